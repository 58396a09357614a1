// A "downloads.json" that cannot be read as a history starts the program with an empty
// list, and the first change then writes a new file. The bytes the user had must not go
// with it: before that save they are kept beside the file, under a name of their own that
// no later start or save reuses. A byte-order mark in front of a good history is no flaw.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history_store.h"
#include "support/download_driver.h"
#include "support/long_history.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::old_entry;
using test::DownloadDriver;

constexpr const char* kClip = "clip.mp4";
constexpr const char* kKeptPrefix = "downloads.json.unreadable-";

json history_of(int entries) {
  json history = json::array();
  for (int i = 0; i < entries; ++i) history.push_back(old_entry(i));
  return history;
}

// The history with one field of its middle entry changed, as a hand edit would leave it.
std::string with_field(const char* key, const json& value) {
  json history = history_of(1000);
  history[500][key] = value;
  return history.dump(2);
}

json start_args(const std::string& url) {
  return {{"url", url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}};
}

// The files kept beside the history, by name.
std::vector<fs::path> kept_files(const fs::path& data_dir) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    if (entry.path().filename().string().starts_with(kKeptPrefix)) kept.push_back(entry.path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Ends the program at the end of its input; the next call starts it anew.
void end_run(DownloadDriver& driver) {
  EXPECT_EQ(driver.finish(), 0);
  driver.kill_console();
}

// A start that saves nothing: the page's first call, then the end. Gives what the call
// said of the stored history.
json start_without_saving(DownloadDriver& driver) {
  auto state = driver.call("get_app_state", json::object());
  EXPECT_EQ(state["ok"], true) << state.dump();
  end_run(driver);
  return state["value"]["unreadableHistory"];
}

// A start and one finished download; what the list showed before it.
json start_and_download(DownloadDriver& driver) {
  auto state = driver.call("get_app_state", json::object());
  EXPECT_EQ(state["ok"], true) << state.dump();
  auto reply = driver.call("start_download", start_args(driver.server().url(kClip)));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  if (reply["ok"] == true) {
    auto done = driver.wait_final(reply["value"]["id"]);
    EXPECT_EQ(done["status"], "complete") << done.dump();
  }
  end_run(driver);
  return state["value"]["downloads"];
}

TEST(UnreadableHistory, TheBytesAreKeptBesideTheFileBeforeTheFirstSave) {
  const std::string good = history_of(1000).dump(2);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string trailing_comma = good;
  trailing_comma.insert(trailing_comma.rfind('}') + 1, ",");
  const Case cases[] = {
      {"cut short by 200 bytes", good.substr(0, good.size() - 200)},
      {"a comma after the last entry", trailing_comma},
      {"downloadedAt 1.5", with_field("downloadedAt", 1.5)},
      {"downloadedAt -1", with_field("downloadedAt", -1)},
      {"progress as the text \"50\"", with_field("progress", "50")},
      {"title null", with_field("title", nullptr)},
      {"not JSON at all", std::string("\0\x01 binary \xff", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDriver driver(0, {kClip});
    const fs::path file = driver.data_dir() / kHistoryFileName;
    test::write_file(file, c.content);

    // A start that saves nothing, then one that does: one copy of the bytes, whole.
    const json told = start_without_saving(driver);
    const json shown = start_and_download(driver);
    EXPECT_TRUE(shown.empty()) << shown.size() << " entries shown";
    const auto kept = kept_files(driver.data_dir());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(test::read_file(kept[0]) == c.content) << "the kept bytes differ";
    // The page was told which file holds them, by its name in the data folder.
    EXPECT_EQ(told, json({{"keptAs", kept[0].filename().string()}}));
    // The rule for what such a file reads as is unchanged: the new list alone.
    const json stored = driver.stored_history();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["url"], driver.server().url(kClip));
  }
}

TEST(UnreadableHistory, AByteOrderMarkInFrontReadsAsNothing) {
  DownloadDriver driver(0, {kClip});
  const json history = history_of(1000);
  test::write_file(driver.data_dir() / kHistoryFileName, "\xEF\xBB\xBF" + history.dump(2));

  EXPECT_EQ(start_without_saving(driver), nullptr);
  const json shown = start_and_download(driver);
  EXPECT_EQ(shown.size(), 1000u);
  const json stored = driver.stored_history();
  ASSERT_EQ(stored.size(), 1001u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(stored[i + 1], history[i]) << "entry " << i;
  EXPECT_TRUE(kept_files(driver.data_dir()).empty());
}

TEST(UnreadableHistory, AnEarlierKeptFileIsNeverReplaced) {
  DownloadDriver driver(0, {kClip});
  const fs::path file = driver.data_dir() / kHistoryFileName;
  const std::string first = "[{\"id\": \"first\"";
  const std::string second = "[{\"id\": \"second\"";
  test::write_file(file, first);
  start_and_download(driver);

  // Another bad file, within the same second as likely as not: a name of its own.
  test::write_file(file, second);
  start_without_saving(driver);
  start_and_download(driver);
  const auto kept = kept_files(driver.data_dir());
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> contents = {test::read_file(kept[0]), test::read_file(kept[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{first, second}));

  // The same bad bytes again, under a new file: they are kept already.
  test::write_file(file, first);
  start_and_download(driver);
  EXPECT_EQ(kept_files(driver.data_dir()).size(), 2u);
  EXPECT_EQ(driver.stored_history().size(), 1u);
}

// The kept bytes are a file of their own: an editor that mends "downloads.json" in place
// must not change them too, and the user must be able to read them whatever the history's
// own access rights were.
TEST(UnreadableHistory, TheKeptBytesAreAFileOfTheirOwnThatTheUserCanRead) {
  const std::string bad = "[{\"id\": \"half\"";
  struct Case {
    const char* name;
    mode_t mode;     // of the history file
    bool dangling;   // a link at the history that leads nowhere
  };
  const Case cases[] = {
      {"a damaged file", 0644, false},
      {"a damaged file nobody may read", 0000, false},
      {"a link that leads nowhere", 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / kHistoryFileName;
    if (c.dangling) {
      fs::create_symlink(dir / "nowhere", file);
    } else {
      test::write_file(file, bad);
      fs::permissions(file, static_cast<fs::perms>(c.mode));
    }

    const LoadedHistory loaded = load_history(dir.path());
    ASSERT_TRUE(loaded.unreadable);
    const auto kept = kept_files(dir.path());
    if (c.dangling) {
      // Nothing was read, so there is nothing to keep: no second link to nowhere.
      EXPECT_TRUE(kept.empty());
      EXPECT_FALSE(loaded.unreadable->kept_as);
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(loaded.unreadable->kept_as, kept[0].filename().string());
    struct stat info {};
    ASSERT_EQ(::lstat(kept[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_TRUE(info.st_mode & S_IRUSR);
    EXPECT_EQ(test::read_file(kept[0]), bad);
    // Mended in place, as many editors do.
    if (fs::exists(file)) {
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << "[]";
    }
    EXPECT_EQ(test::read_file(kept[0]), bad);
  }
}

}  // namespace
}  // namespace tolvan
