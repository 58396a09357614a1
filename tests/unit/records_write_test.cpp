/*
 * Pins the exact text that the JSON writer gives for strings, doubles and the app's records, both
 * compact and indented, and checks that the reader turns such text back into equal values. Two
 * builders supply fixed download items, one nearly full and one with its optional fields empty,
 * and the record tests share them. The writers append to the string they are given, so a test that
 * reuses a buffer clears or reassigns it before the next call. Most expected texts are spelt out
 * by hand, so a changed key name, key order or number form fails here.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "app/json_read.h"
#include "app/json_write.h"
#include "app/records.h"
#include "platform/text.h"

namespace tolvan {
namespace {

// Starts from an empty string because json_float appends; the result is therefore the text of this
// one number and nothing else.
std::string float_text(double value) {
  std::string out;
  json_float(out, value);
  return out;
}

std::string string_text(std::string_view value) {
  std::string out;
  json_string(out, value);
  return out;
}

// The tab and quotes in the title and the backslashes in the path take the record tests through
// string escaping as well. The error is the one field set to no value, so it must come out as
// null.
DownloadItem full_item() {
  DownloadItem item;
  item.id = "1700000000-1700000000123";
  item.url = "https://example.com/watch?v=1";
  item.title = "Tab\there \"quoted\"";
  item.file_path = "C:\\Videos\\clip.mp4";
  item.status = "complete";
  item.error = std::nullopt;
  item.downloaded_at = 1700000100;
  item.thumbnail_url = "https://example.com/t.jpg";
  item.quality = "720";
  item.format = "mp4";
  item.progress = 100;
  return item;
}

// Leaves the file path, error, thumbnail and progress at their defaults, which the writer must
// show as null rather than drop. The non-ASCII title must pass through unescaped.
DownloadItem new_item() {
  DownloadItem item;
  item.id = "1700000200-1700000200456";
  item.url = "https://example.com/v/2";
  item.title = "Ünïcode ✓";
  item.status = "downloading";
  item.downloaded_at = 1700000200;
  item.quality = "best";
  item.format = "mp3";
  return item;
}

struct FloatCase {
  double value;
  const char* text;
};

// Numbers from 1e-5 up to just below 1e16 are written in plain decimals, the rest with an
// exponent. Thus 1e-5 gives 0.00001 but 9.99e-6 keeps its exponent, and 9999999999999998.0 is
// plain where 1e16 becomes 1e+16. A whole number in plain form ends in ".0", and minus zero keeps
// its sign. JSON has no NaN or infinity, so those become null.
TEST(RecordsWrite, FloatForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {12.3, "12.3"},
      {50.0, "50.0"},
      {99.9, "99.9"},
      {0.1, "0.1"},
      {-42.5, "-42.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {-1e-5, "-0.00001"},
      {1.25e-5, "0.0000125"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << "value " << c.value;
  }
}

// Whatever is written must read back as the very same double.
TEST(RecordsWrite, FloatsReadBackExactly) {
  // The fixed seed gives the same sequence on each run, so a failing value can be reproduced.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach all sizes of exponent, from tiny to huge, which a random range of
    // numbers would hardly do. Copying the bytes is the well-defined way to view them as a double.
    std::uint64_t bits = rng();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinity are written as null, which from_chars cannot parse as a number.
    if (!std::isfinite(value)) continue;
    // Odd rounds use one-decimal values from 0.0 to 9999.9 instead; a remainder of 123, for
    // example, gives 12.3.
    if (i % 2) value = static_cast<double>(rng() % 100000) / 10.0;  // progress-like values
    const std::string text = float_text(value);
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // Parsing must stop at the very end of the text, otherwise a valid number followed by stray
    // characters would pass.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Compares bits rather than values, since 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

TEST(RecordsWrite, StringEscapes) {
  // The input is a std::string so that it can hold a NUL: the row with length 5 keeps the NUL and
  // the x behind it, where a plain C string would end after "nul".
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users\\me\\Videos", R"("C:\\Users\\me\\Videos")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1a\x1f", R"("\u0001\u001a\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"é ✓ 😀", "\"é ✓ 😀\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out);
}

// The writer scans long texts several bytes at a time: every special byte must still be
// found wherever it sits, next to non-ASCII bytes too.
TEST(RecordsWrite, EscapesFoundAtEveryPosition) {
  // A plain writer that looks at one byte at a time, used as the yardstick for the faster one. It
  // does not repair bad UTF-8, so its input has to be decoded first.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative and
    // would wrongly count as below 0x20.
    for (const unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            // Holds the backslash, the u, four hex digits and the closing NUL, seven bytes in all.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // Both fillers are at least 40 bytes long, because the loops write as far as index 33 + 5 = 38.
  // The second mixes multi-byte characters with printable ASCII that needs no escape, to catch a
  // scan that stops too often as well as one that misses a byte.
  const std::string fillers[] = {std::string(40, 'a'), "\xC3\xA9\xE2\x9C\x93 \x7f~!#$%&'()*+,-./0123456789:;<=>?@[]^_`{|}"};
  for (const auto& filler : fillers) {
    for (std::size_t at = 0; at < 34; ++at) {
      for (const char special : {'"', '\\', '\0', '\x01', '\n', '\x1f', '\r', '\t'}) {
        std::string text = filler;
        text[at] = special;
        // A second special byte five places on checks that the scan resumes properly after an
        // escape, at a different offset from the first.
        text[at + 5] = special;
        // A special byte may have cut a UTF-8 sequence: that part is written as U+FFFD.
        EXPECT_EQ(string_text(text), reference(decode_utf8_lossy(text))) << "at " << at << " byte " << int(special);
      }
    }
  }
}

// Text that is no UTF-8 (a folder name from the system, say) must not make the written
// file unreadable: each broken sequence is written as U+FFFD.
TEST(RecordsWrite, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  // A valid start that is cut short counts as one broken sequence, so E2 9C gives one U+FFFD.
  // Bytes that can form no valid sequence count one each, so ED A0 80 gives three. The byte after
  // a cut is kept if it is good: C3 followed by "(" gives U+FFFD and then "(".
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/\xFFme", "\"/home/\xEF\xBF\xBDme\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"a\xC3(", "\"a\xEF\xBF\xBD(\""},
      {"\xE2\x9C", "\"\xEF\xBF\xBD\""},           // a cut three-byte sequence is one character
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
      {"ok \xF0\x9F\x98\x80 \xC3\xA9", "\"ok \xF0\x9F\x98\x80 \xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_text(c.in), c.out);
    // Decoding first must change nothing, which ties the writer's own repair to the rules of
    // decode_utf8_lossy.
    EXPECT_EQ(string_text(c.in), string_text(decode_utf8_lossy(c.in)));
  }
  AppSettings settings;
  // E9 would open a three-byte sequence, but a "t" or the end of the text follows, so each E9 is
  // replaced alone and the "t" survives.
  settings.save_directory = "/home/\xE9t\xE9";  // Latin-1 bytes
  std::string file;
  write_app_settings_pretty(settings, file);
  auto back = read_app_settings(file);
  ASSERT_TRUE(back) << back.error();
  // The repair is lossy: the file can be read again, but the original bytes of the folder name do
  // not come back.
  EXPECT_EQ(back->save_directory, "/home/\xEF\xBF\xBDt\xEF\xBF\xBD");
}

TEST(RecordsWrite, CompactDownloadItem) {
  std::string out;
  write_download_item(full_item(), out);
  EXPECT_EQ(out,
            R"({"id":"1700000000-1700000000123","url":"https://example.com/watch?v=1",)"
            R"("title":"Tab\there \"quoted\"","filePath":"C:\\Videos\\clip.mp4","status":"complete",)"
            R"("error":null,"downloadedAt":1700000100,"thumbnailUrl":"https://example.com/t.jpg",)"
            R"("quality":"720","format":"mp4","progress":100.0})");

  out = "prefix:";  // appends to what the buffer holds
  write_download_item(new_item(), out);
  EXPECT_EQ(out,
            R"(prefix:{"id":"1700000200-1700000200456","url":"https://example.com/v/2",)"
            R"("title":"Ünïcode ✓","filePath":null,"status":"downloading","error":null,)"
            R"("downloadedAt":1700000200,"thumbnailUrl":null,"quality":"best","format":"mp3","progress":null})");
}

TEST(RecordsWrite, ProgressValuesInItem) {
  const struct {
    std::optional<double> progress;
    const char* text;
  } cases[] = {{std::nullopt, "null"},
               {12.3, "12.3"},
               {100.0, "100.0"},
               {0.0, "0.0"},
               {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    DownloadItem item = new_item();
    item.progress = c.progress;
    std::string out;
    write_download_item(item, out);
    // Progress is the last key, so the check includes the closing brace. It also starts at the
    // comma before the key, so the whole value is compared. NaN and a missing progress give the
    // same null.
    EXPECT_TRUE(out.ends_with(std::string(",\"progress\":") + c.text + "}")) << out;
  }
}

TEST(RecordsWrite, CompactSettingsAndSnapshot) {
  AppSettings settings;
  settings.always_check_updates = false;
  settings.save_directory = "C:\\Users\\me\\Downloads";
  settings.use_browser_cookies = true;
  settings.cookie_browser = "firefox";
  std::string out;
  write_app_settings(settings, out);
  EXPECT_EQ(out,
            R"({"alwaysCheckUpdates":false,"saveDirectory":"C:\\Users\\me\\Downloads",)"
            R"("useBrowserCookies":true,"cookieBrowser":"firefox"})");

  // The fourth member is left out here and takes its default, which must be written as null.
  AppSnapshot empty{settings, {}, std::nullopt};
  out.clear();
  write_app_snapshot(empty, out);
  EXPECT_EQ(out,
            R"({"settings":{"alwaysCheckUpdates":false,"saveDirectory":"C:\\Users\\me\\Downloads",)"
            R"("useBrowserCookies":true,"cookieBrowser":"firefox"},"downloads":[],"ytDlpVersion":null,)"
            R"("unreadableHistory":null})");

  // Default settings show their values in the text: update checks on, an empty folder, cookies off
  // and "chrome".
  AppSnapshot full{AppSettings{}, {new_item(), full_item()}, "2024.08.06"};
  out.clear();
  write_app_snapshot(full, out);
  // The item texts come from the writer itself. This part checks only that items are nested
  // unchanged, in order and with a single comma between them; CompactDownloadItem pins their own
  // form.
  std::string item1, item2;
  write_download_item(new_item(), item1);
  write_download_item(full_item(), item2);
  EXPECT_EQ(out, R"({"settings":{"alwaysCheckUpdates":true,"saveDirectory":"","useBrowserCookies":false,)"
                 R"("cookieBrowser":"chrome"},"downloads":[)" +
                     item1 + "," + item2 + R"(],"ytDlpVersion":"2024.08.06","unreadableHistory":null})");

  // A history that could not be read at start, with and without a kept copy to name.
  AppSnapshot unreadable{AppSettings{}, {}, std::nullopt, UnreadableHistory{"downloads.json.unreadable-20261217T214049Z"}};
  out.clear();
  write_app_snapshot(unreadable, out);
  EXPECT_TRUE(out.ends_with(R"("ytDlpVersion":null,"unreadableHistory":{"keptAs":"downloads.json.unreadable-20261217T214049Z"}})"))
      << out;
  // A history that failed to load without a kept copy is still an object, with a null name inside.
  // A plain null would mean that nothing went wrong.
  unreadable.unreadable_history = UnreadableHistory{};
  out.clear();
  write_app_snapshot(unreadable, out);
  EXPECT_TRUE(out.ends_with(R"("unreadableHistory":{"keptAs":null}})")) << out;
}

// A missing version is null, while an empty guide stays an empty string. The line break in the
// guide must be escaped to keep the JSON valid.
TEST(RecordsWrite, FfmpegStatus) {
  std::string out;
  write_ffmpeg_status({false, std::nullopt, "Open a terminal and run:\nsudo apt install ffmpeg"}, out);
  EXPECT_EQ(out, R"({"installed":false,"version":null,"installGuide":"Open a terminal and run:\nsudo apt install ffmpeg"})");
  out.clear();
  write_ffmpeg_status({true, "ffmpeg version 5.1.6-0+deb12u1", ""}, out);
  EXPECT_EQ(out, R"({"installed":true,"version":"ffmpeg version 5.1.6-0+deb12u1","installGuide":""})");
}

TEST(RecordsWrite, VideoPreview) {
  VideoPreview preview{"A \"clip\"", "https://i.example/t.jpg", 213, {"best", "1080", "720"}, {"mp4", "webm", "mp3"}};
  const char* expected =
      R"({"title":"A \"clip\"","thumbnailUrl":"https://i.example/t.jpg","duration":213,)"
      R"("supportedQualities":["best","1080","720"],"supportedFormats":["mp4","webm","mp3"]})";
  std::string out;
  write_video_preview(preview, out);
  EXPECT_EQ(out, expected);
  // The variant that returns its text must agree byte for byte with the one that appends to a
  // buffer.
  EXPECT_EQ(video_preview_to_json(preview).value(), expected);

  // Empty lists are written as [] and missing values as null, so the keys are present in either
  // case. The duration above is a whole number and gets no ".0", unlike progress.
  VideoPreview bare{"Untitled video", std::nullopt, std::nullopt, {}, {"mp4"}};
  EXPECT_EQ(video_preview_to_json(bare).value(),
            R"({"title":"Untitled video","thumbnailUrl":null,"duration":null,"supportedQualities":[],)"
            R"("supportedFormats":["mp4"]})");
}

// The indented form uses two spaces per level and one space after each colon, and ends at the
// brace without a line break.
TEST(RecordsWrite, SettingsFileLayout) {
  AppSettings settings;
  settings.save_directory = "C:\\Users\\me\\Downloads";
  std::string out;
  write_app_settings_pretty(settings, out);
  EXPECT_EQ(out,
            "{\n"
            "  \"alwaysCheckUpdates\": true,\n"
            "  \"saveDirectory\": \"C:\\\\Users\\\\me\\\\Downloads\",\n"
            "  \"useBrowserCookies\": false,\n"
            "  \"cookieBrowser\": \"chrome\"\n"
            "}");
}

// An empty list stays on one line, with no break between the brackets.
TEST(RecordsWrite, EmptyHistoryFile) {
  std::string out;
  write_download_list_pretty({}, out);
  EXPECT_EQ(out, "[]");
}

TEST(RecordsWrite, HistoryFileLayout) {
  std::string out;
  write_download_list_pretty({new_item(), full_item()}, out);
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"1700000200-1700000200456\",\n"
      "    \"url\": \"https://example.com/v/2\",\n"
      "    \"title\": \"Ünïcode ✓\",\n"
      "    \"filePath\": null,\n"
      "    \"status\": \"downloading\",\n"
      "    \"error\": null,\n"
      "    \"downloadedAt\": 1700000200,\n"
      "    \"thumbnailUrl\": null,\n"
      "    \"quality\": \"best\",\n"
      "    \"format\": \"mp3\",\n"
      "    \"progress\": null\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"1700000000-1700000000123\",\n"
      "    \"url\": \"https://example.com/watch?v=1\",\n"
      "    \"title\": \"Tab\\there \\\"quoted\\\"\",\n"
      "    \"filePath\": \"C:\\\\Videos\\\\clip.mp4\",\n"
      "    \"status\": \"complete\",\n"
      "    \"error\": null,\n"
      "    \"downloadedAt\": 1700000100,\n"
      "    \"thumbnailUrl\": \"https://example.com/t.jpg\",\n"
      "    \"quality\": \"720\",\n"
      "    \"format\": \"mp4\",\n"
      "    \"progress\": 100.0\n"
      "  }\n"
      "]";
  EXPECT_EQ(out, expected);
  // Each item takes 11 key lines and 2 brace lines; two items and the outer brackets make 2 * 13 +
  // 2 = 28. The last line has no line break, hence the added one.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') + 1, 28);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.back(), '\n');
}

TEST(RecordsWrite, FilesReadBackAsWritten) {
  std::vector<DownloadItem> items{new_item(), full_item()};
  items[0].error = "yt-dlp exited with code 1\nERROR: \x01 bad";
  items[0].progress = 12.3;
  std::string out;
  write_download_list_pretty(items, out);
  EXPECT_EQ(read_download_list(out).value(), items);

  // All four values differ from the defaults, so a field lost in writing or reading cannot pass by
  // falling back to its default.
  AppSettings settings{false, "/home/me/Videos \"x\"", true, "brave"};
  out.clear();
  write_app_settings_pretty(settings, out);
  EXPECT_EQ(read_app_settings(out).value(), settings);
}

TEST(RecordsWrite, CloneIsAFullCopy) {
  const DownloadItem original = full_item();
  DownloadItem copy = clone_download_item(original);
  EXPECT_EQ(copy, original);
  // Changes a plain string and one held inside an optional, then compares the source with a
  // freshly built item to show that the two share no storage.
  copy.title += " changed";
  copy.file_path->append(".part");
  EXPECT_EQ(original.title, full_item().title);
  EXPECT_EQ(original.file_path, full_item().file_path);
  EXPECT_EQ(default_cookie_browser(), "chrome");
}

}  // namespace
}  // namespace tolvan
