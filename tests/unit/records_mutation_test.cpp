// Truncated and altered copies of valid files and argument values, fed to every reader.
// None may crash or hang; whatever a reader accepts must be well-formed JSON that writes
// and reads back to the same record.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json_read.h"
#include "app/json_write.h"
#include "app/record_args.h"

namespace tolvan {
namespace {

using nlohmann::json;

// Bytes put in place of each byte of a document: JSON's structure, number and literal
// characters, a control character and bytes that are never UTF-8 on their own.
const std::string kAsciiReplacements = std::string("\"\\{}[],:0-+.eEnt5 u/\n", 21) + std::string(1, '\0');
const std::string kHighReplacements = "\x80\xC3\xED\xFF";

struct Mutant {
  std::string text;
  bool has_new_high_byte;  // a lone byte >= 0x80 was put in
};

// Makes single edits at each position first, then 3000 copies with several edits. A seed of 10
// bytes gives at most 289 single edits: 26 replacements, one deletion and one doubling for each
// byte, and 9 swaps. Swapping two equal neighbours gives the seed back, which does no harm.
std::vector<Mutant> mutants(const std::string& seed) {
  std::vector<Mutant> out;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    for (char c : kAsciiReplacements) {
      if (seed[i] == c) continue;
      std::string m = seed;
      m[i] = c;
      out.push_back({std::move(m), false});
    }
    for (char c : kHighReplacements) {
      std::string m = seed;
      m[i] = c;
      out.push_back({std::move(m), true});
    }
    // Deleting or swapping can split a two-byte character such as é and leave a lone high byte.
    // The flag stays false for these, so an accepted one must still pass json::accept.
    std::string deleted = seed;
    deleted.erase(i, 1);
    out.push_back({std::move(deleted), false});
    std::string doubled = seed;
    doubled.insert(i, 1, seed[i]);
    out.push_back({std::move(doubled), false});
    if (i + 1 < seed.size()) {
      std::string swapped = seed;
      std::swap(swapped[i], swapped[i + 1]);
      out.push_back({std::move(swapped), false});
    }
  }
  // Several changes at once, from a fixed seed so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int n = 0; n < 3000; ++n) {
    std::string m = seed;
    const int changes = 2 + static_cast<int>(rng() % 4);
    // 2 to 5 edits are made, one on top of the other. An erase can take the last bytes, and rng()
    // % m.size() would then divide by zero, so the loop stops on an empty text.
    for (int k = 0; k < changes && !m.empty(); ++k) {
      const std::size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = kAsciiReplacements[rng() % kAsciiReplacements.size()]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 16)); break;
      }
    }
    out.push_back({std::move(m), false});
  }
  return out;
}

struct FileReader {
  const char* name;
  // Reads the bytes; on success writes the records back in their file form.
  std::function<Result<std::string>(std::string_view)> read_and_write;
};

// Turns a read result into text, so that readers of different record types can share one check.
// The error of a failed read is passed on unchanged. T is also deduced from the function pointer,
// so the writer has to be a function with exactly these two parameters.
template <class T>
Result<std::string> rewritten(const Result<T>& value, void (*write)(const T&, std::string&)) {
  if (!value) return fail(value.error());
  std::string out;
  write(*value, out);
  return out;
}

void write_one_item(const DownloadItem& item, std::string& out) { write_download_item(item, out); }

const FileReader kSettingsReader{"settings", [](std::string_view bytes) {
                                   return rewritten(read_app_settings(bytes), write_app_settings_pretty);
                                 }};
const FileReader kListReader{"history", [](std::string_view bytes) {
                               return rewritten(read_download_list(bytes), write_download_list_pretty);
                             }};
const FileReader kItemReader{"entry", [](std::string_view bytes) {
                               return rewritten(read_download_item(bytes), write_one_item);
                             }};

// The seed must read, and it must end with its closing bracket: with a line feed after it, the
// prefix that lacks only the line feed would be a complete document and fail the prefix check. A
// failed ASSERT leaves this function only, so the calling test goes on with its next seed.
void check_file_reader(const FileReader& reader, const std::string& seed) {
  auto original = reader.read_and_write(seed);
  ASSERT_TRUE(original) << reader.name << " seed: " << original.error();

  // Every proper prefix of a document is incomplete.
  for (std::size_t n = 0; n < seed.size(); ++n) {
    EXPECT_FALSE(reader.read_and_write(std::string_view(seed).substr(0, n))) << reader.name << " prefix " << n;
  }

  int accepted = 0;
  for (const auto& m : mutants(seed)) {
    auto got = reader.read_and_write(m.text);
    if (!got) {
      EXPECT_FALSE(got.error().empty());
      continue;
    }
    ++accepted;
    // Only a byte that is no UTF-8 may pass unnoticed in a skipped value, where the
    // reader checks syntax alone.
    if (!m.has_new_high_byte) {
      EXPECT_TRUE(json::accept(m.text)) << reader.name << " accepted malformed JSON: " << m.text;
    }
    // The mutant may hold other values than the seed, so it is compared with itself: what was
    // written must read back and write the same text again.
    auto again = reader.read_and_write(*got);
    ASSERT_TRUE(again) << reader.name << " cannot read its own output: " << *got;
    EXPECT_EQ(*again, *got) << reader.name;
  }
  EXPECT_GT(accepted, 0) << reader.name;  // some changes (inside texts) still read
}

// The two entries complement each other: the first has progress and leaves the file path, error
// and thumbnail unset, the second has these three and no progress. The reset is needed because b
// starts as a copy of a, with 42.5 in it.
std::vector<DownloadItem> sample_history() {
  DownloadItem a;
  a.id = "1700000200-1700000200456";
  a.url = "https://example.com/v/2?a=1&b=2";
  a.title = "Ünïcode \"title\"\twith\\escapes";
  a.status = "downloading";
  a.downloaded_at = 1700000200;
  a.quality = "best";
  a.format = "mp3";
  a.progress = 42.5;
  DownloadItem b = a;
  b.id = "1700000000-1700000000123";
  b.title = "Plain";
  b.file_path = "C:\\Videos\\clip.mp4";
  b.error = "exit 1\nERROR: gone";
  b.thumbnail_url = "https://example.com/t.jpg";
  b.status = "failed";
  b.progress.reset();
  return {a, b};
}

TEST(RecordsMutation, SettingsFile) {
  std::string pretty;
  write_app_settings_pretty({false, "C:\\Users\\me\\Vidéos", true, "firefox"}, pretty);
  check_file_reader(kSettingsReader, pretty);
  check_file_reader(kSettingsReader, R"([true,"/home/me/dl",false,"edge"])");
  check_file_reader(kSettingsReader,
                    R"({"future":{"list":[1,-2.5e+3,true,null,"x"],"o":{}},"alwaysCheckUpdates":true,)"
                    R"("saveDirectory":"\ud83d\ude00\/d"})");
}

// The second seed mixes both entry forms. Its first entry is an array with all 11 positions, where
// 1e2 is a progress of 100; its second is an object with a member that the reader must skip.
TEST(RecordsMutation, HistoryFile) {
  std::string pretty;
  write_download_list_pretty(sample_history(), pretty);
  check_file_reader(kListReader, pretty);
  check_file_reader(kListReader,
                    R"([["1-1","u","t",null,"paused",null,7,null,"720","webm",1e2],)"
                    R"({"id":"2-2","url":"u","title":"\u00e9","status":"complete","downloadedAt":0,)"
                    R"("skipped":[{"a":[]},0.5]}])");
}

TEST(RecordsMutation, SingleEntry) {
  std::string compact;
  write_download_item(sample_history()[1], compact);
  check_file_reader(kItemReader, compact);
}

struct ArgReader {
  const char* name;
  std::function<Result<std::string>(const json&)> read_and_write;
};

template <class T>
Result<std::string> compact(const Result<T>& value, void (*write)(const T&, std::string&)) {
  return rewritten(value, write);
}

// The array form is enough, as download_options_from_json reads it back by position. dump() throws
// on text that is not UTF-8, but these strings come out of a parsed value, which json::parse has
// already checked.
void write_options(const DownloadOptions& o, std::string& out) {
  out += json::array({o.quality, o.format}).dump();
}

const ArgReader kArgReaders[] = {
    {"settings", [](const json& v) { return compact(app_settings_from_json(v), write_app_settings); }},
    {"options", [](const json& v) { return compact(download_options_from_json(v), write_options); }},
    {"preview", [](const json& v) { return compact(video_preview_from_json(v), write_video_preview); }},
};

// Duplicate field is not among the openings: a parsed object holds each key once, so a repeated
// key is gone before these readers see the value.
bool known_reason(const std::string& text) {
  for (const char* start : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `"}) {
    if (text.starts_with(start)) return true;
  }
  return false;
}

TEST(RecordsMutation, ArgumentValues) {
  const std::string seeds[] = {
      R"({"alwaysCheckUpdates":true,"saveDirectory":"C:\\dl","useBrowserCookies":false,"cookieBrowser":"chrome"})",
      R"([false,"/d",true,"brave"])",
      R"({"quality":"720","format":"mp4"})",
      R"(["best","mp3"])",
      R"({"title":"A \"clip\"","thumbnailUrl":"https://t/1.jpg","duration":213,"supportedQualities":["best","1080"],)"
      R"("supportedFormats":["mp4","webm","mp3"]})",
      R"(["T",null,12,["best"],["mp4"]])",
  };
  int parsed = 0;
  for (const auto& seed : seeds) {
    for (const auto& m : mutants(seed)) {
      json value = json::parse(m.text, nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) continue;
      ++parsed;
      // Each value goes to all three readers, whichever record the seed was made for, so wrong
      // shapes are covered too. The array ["best","mp3"], for one, must be refused by the settings
      // reader, which wants a boolean first.
      for (const auto& reader : kArgReaders) {
        auto got = reader.read_and_write(value);
        if (!got) {
          EXPECT_TRUE(known_reason(got.error())) << reader.name << ": " << got.error();
          continue;
        }
        auto again = reader.read_and_write(json::parse(*got));
        ASSERT_TRUE(again) << reader.name << " cannot read its own output: " << *got;
        EXPECT_EQ(*again, *got);
      }
    }
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace tolvan
