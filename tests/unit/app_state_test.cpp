// The application state and its two stored files: what is read at start-up, what the
// short commands answer, and what they leave on disk.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/folder_picker.h"
#include "app/history_removal.h"
#include "app/history_store.h"
#include "app/json_write.h"
#include "app/settings_store.h"
#include "app/unreadable_history.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;
using test::read_file;

// Builds an entry in which just the id, status and progress vary; the address and title follow
// from the id and the remaining fields keep their defaults. Two calls with the same arguments
// therefore compare equal, which lets tests compare whole lists.
DownloadItem item(std::string id, std::string status = "complete", std::optional<double> progress = std::nullopt) {
  DownloadItem entry;
  entry.id = std::move(id);
  entry.url = "https://example.com/watch?v=" + entry.id;
  entry.title = "Video " + entry.id;
  entry.status = std::move(status);
  entry.downloaded_at = 1700000000;
  entry.quality = "best";
  entry.format = "mp4";
  entry.progress = progress;
  return entry;
}

// Gives the text that save_history is expected to put on disk, so the tests can both prepare
// downloads.json with it and compare the file byte by byte.
std::string pretty(const History& history) {
  std::string out;
  write_download_list_pretty(history, out);
  return out;
}

// The same for settings.json.
std::string pretty(const AppSettings& settings) {
  std::string out;
  write_app_settings_pretty(settings, out);
  return out;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive the object; the tests pass literals. The old
  // value is copied, because the pointer from getenv may not survive the change that follows.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  // No value removes the variable, which is not the same as setting it to an empty text.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each test its own data folder path. temp_ must stay declared before data_, whose
// initializer uses it. The data folder and its parent "share" are not created here, so a test can
// check whether the code under test makes them.
class StoredState : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path data_ = temp_ / "share" / "tolvan-vdl";
};

// The three blocks go down the order of choice: XDG_DATA_HOME, then .local/share under HOME, then
// the temporary folder when neither is set. Each block's end restores the variables before the
// next begins.
TEST_F(StoredState, DataFolderUnderLocalAppData) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", (temp_ / "xdg").string());
    EXPECT_EQ(find_data_dir(), temp_ / "xdg" / "tolvan-vdl");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", (temp_ / "home").string());
    EXPECT_EQ(find_data_dir(), temp_ / "home" / ".local" / "share" / "tolvan-vdl");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(find_data_dir(), temp_folder() / "tolvan-vdl");
  }
}

TEST_F(StoredState, FirstStartWritesNothing) {
  auto state = AppState::load(data_);
  EXPECT_EQ(state->data_dir, data_);
  // lock() can fail, so it gives a result around a guard: the first star opens the result, the
  // second reaches the list behind the guard.
  EXPECT_TRUE((**state->download_history->lock()).empty());
  EXPECT_TRUE((**state->download_processes->lock()).empty());
  EXPECT_TRUE((**state->pause_requests->lock()).empty());
  EXPECT_TRUE((**state->active_jobs->lock()).empty());

  AppSnapshot snapshot = get_app_state(*state);
  EXPECT_EQ(snapshot.settings, builtin_settings());
  EXPECT_TRUE(snapshot.downloads.empty());
  EXPECT_EQ(snapshot.yt_dlp_version, std::nullopt);
  // Checking the parent shows that loading did not even make the folders on the way to the data
  // folder.
  EXPECT_FALSE(fs::exists(temp_ / "share"));
}

// A stored list is taken whole or not at all: one bad entry among good ones gives an empty list,
// not the good part of it.
TEST_F(StoredState, HistoryIsReadAsStoredOrNotAtAll) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    History expected;
  };
  // None of these is "downloading", a status that loading changes to "paused", so the list must
  // come back exactly equal.
  const History three = {item("3-3000", "failed"), item("2-2000", "paused", 0.25), item("1-1000")};
  History with_duplicates = {item("1-1000"), item("1-1000", "failed")};
  const std::string valid_entry = R"({"id":"1","url":"u","title":"t","filePath":null,"status":"complete",)"
                                  R"("error":null,"downloadedAt":1,"thumbnailUrl":null,"quality":"best",)"
                                  R"("format":"mp4","progress":null})";
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"stored list in order", pretty(three), three},
      {"duplicate ids kept", pretty(with_duplicates), with_duplicates},
      {"empty list", "[]", {}},
      {"not JSON", "{[", {}},
      {"cut short", pretty(three).substr(0, 100), {}},
      {"second entry lacks status",
       "[" + valid_entry + "," + R"({"id":"2","url":"u","title":"t","filePath":null,)"
           R"("error":null,"downloadedAt":1,"thumbnailUrl":null,"quality":"best","format":"mp4","progress":null})" + "]",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.content) write_file(data_ / "downloads.json", *c.content);
    auto state = AppState::load(data_);
    EXPECT_EQ(**state->download_history->lock(), c.expected);
    // Only a file that is there and does not read is reported.
    const bool read_as_stored = !c.content || !c.expected.empty() || *c.content == "[]";
    EXPECT_EQ(get_app_state(*state).unreadable_history.has_value(), !read_as_stored);
    // Reading never rewrites the file.
    if (c.content) {
      EXPECT_EQ(read_file(data_ / "downloads.json"), *c.content);
    }
  }
}

TEST_F(StoredState, BadHistoryIsReplacedByTheFirstChange) {
  fs::create_directories(data_);
  write_file(data_ / "downloads.json", "[{\"id\": \"half\"");
  auto state = AppState::load(data_);
  auto history = state->download_history->lock();
  ASSERT_TRUE(history);
  (*history)->push_back(item("5-5000"));
  // save_history gets the folder and the list, not the state, so the lock taken above is still
  // held while the list is written.
  ASSERT_TRUE(save_history(data_, **history));
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(History{item("5-5000")}));
  // What the file held before is kept beside it.
  std::vector<std::string> kept;
  // The name of the kept file holds a time, so it is found by its prefix. Comparing the whole
  // vector also shows that there is exactly one.
  for (const auto& entry : fs::directory_iterator(data_)) {
    if (entry.path().filename().string().starts_with(kUnreadableHistoryPrefix)) {
      kept.push_back(read_file(entry.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{"[{\"id\": \"half\""});
}

// The names a file kept in this second, or one of the next few, would take.
std::vector<fs::path> kept_names_from_now(const fs::path& data_dir) {
  // Takes five names in a row, starting at the current second, so that a load running a moment
  // later still finds its name taken if the clock has moved on meanwhile.
  std::vector<fs::path> names;
  for (std::uint64_t second = now_secs(); names.size() < 5; ++second) {
    const auto when = static_cast<std::time_t>(second);
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    // The time is written in UTC, so the names do not depend on the time zone of the machine.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    names.push_back(data_dir / (std::string(kUnreadableHistoryPrefix) + text));
  }
  return names;
}

std::vector<fs::path> kept_files(const fs::path& data_dir) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    if (entry.path().filename().string().starts_with(kUnreadableHistoryPrefix)) kept.push_back(entry.path());
  }
  // A directory iterator gives no fixed order, so the names are sorted.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Each case empties the data folder, prepares it, notes what is there, loads, and compares. Some
// preparations load once themselves, to act as an earlier start of the program; the load that is
// checked comes later, in the loop.
TEST_F(StoredState, AnUnreadableHistoryIsKeptOnce) {
  const std::string bad = "[{\"id\": \"half\"";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::size_t kept;  // files kept afterwards
    bool unreadable;   // what the page is told: the list could not be read
  };
  const fs::path file = data_ / "downloads.json";
  const Case cases[] = {
      {"no file", [] {}, 0, false},
      {"an empty file holds nothing to keep", [&] { write_file(file, ""); }, 0, true},
      {"a folder in its place, which no save replaces",
       [&] { fs::create_directories(file / "inside"); }, 0, true},
      {"unreadable bytes", [&] { write_file(file, bad); }, 1, true},
      {"kept at an earlier start, under the same file",
       [&] {
         write_file(file, bad);
         (void)AppState::load(data_);
       },
       1, true},
      {"kept at an earlier start, now the same bytes under another file",
       [&] {
         write_file(file, bad);
         (void)AppState::load(data_);
         // Removing the file first means the bytes come back in a newly created file rather than
         // in the old one written again. The bytes are already kept, so the count stays at one.
         fs::remove(file);
         write_file(file, bad);
       },
       1, true},
      {"other bytes of the same length kept before",
       [&] {
         write_file(file, "[{\"id\": \"other\"");
         (void)AppState::load(data_);
         // The earlier start has kept the first text. The new bytes differ from it, so they need a
         // copy of their own, which makes two.
         fs::remove(file);
         write_file(file, "[{\"id\": \"HALF\"");
       },
       2, true},
      {"the names of this second and the next taken by other files",
       [&] {
         write_file(file, bad);
         // These five files carry the prefix and are counted too: with the copy that loading adds
         // under a free name that makes six.
         for (const auto& name : kept_names_from_now(data_)) write_file(name, "not ours");
       },
       6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    c.prepare();
    // False both for a missing file and for a folder in its place; in both cases the text read
    // below is empty.
    const bool was_file = fs::is_regular_file(file);
    const std::string before = read_file(file);
    // Names and bytes are noted before the load under test, so that a kept file overwritten or
    // removed by it would show.
    std::vector<fs::path> earlier = kept_files(data_);
    std::vector<std::string> earlier_bytes;
    for (const auto& name : earlier) earlier_bytes.push_back(read_file(name));

    auto state = AppState::load(data_);
    EXPECT_TRUE((**state->download_history->lock()).empty());
    const auto kept = kept_files(data_);
    EXPECT_EQ(kept.size(), c.kept);
    // Nothing kept earlier is touched, and the bytes are among what is kept.
    for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(read_file(earlier[i]), earlier_bytes[i]);
    // An empty file leaves nothing to look for among the kept ones.
    if (was_file && !before.empty()) {
      EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const fs::path& p) { return read_file(p) == before; }));
    }
    // The page is told, by name, which kept file holds these very bytes.
    const auto told = get_app_state(*state).unreadable_history;
    EXPECT_EQ(told.has_value(), c.unreadable);
    // With bytes to keep, the report must name a file. The empty file and the folder are reported
    // as unreadable too, but without a name.
    if (told && !before.empty()) {
      ASSERT_TRUE(told->kept_as);
      // A path equal to its own filename has no folder part, so the page gets a bare name; the
      // next line has to add the data folder to open it.
      EXPECT_EQ(fs::path(*told->kept_as).filename(), fs::path(*told->kept_as));
      EXPECT_EQ(read_file(data_ / *told->kept_as), before);
    } else if (told) {
      EXPECT_EQ(told->kept_as, std::nullopt);
    }
    // The history itself is left as it was until a save.
    if (was_file) {
      EXPECT_EQ(read_file(file), before);
    }
  }
}

TEST_F(StoredState, EntriesLeftDownloadingComeBackPaused) {
  fs::create_directories(data_);
  const History stored = {item("2-2000", "downloading", 0.5), item("1-1000", "failed", 0.75),
                          item("0-0500", "downloading")};
  write_file(data_ / "downloads.json", pretty(stored));
  auto state = AppState::load(data_);
  // The two interrupted entries become "paused" and the first also loses its 0.5 progress. The
  // failed entry keeps its status and its 0.75.
  History expected = {item("2-2000", "paused"), item("1-1000", "failed", 0.75), item("0-0500", "paused")};
  EXPECT_EQ(**state->download_history->lock(), expected);
  // The file stays as it was until the next change.
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(stored));
}

TEST_F(StoredState, SettingsAreReadAsStoredOrBuiltIn) {
  // Both flags and the browser differ from the built-in values, so falling back to those cannot
  // pass for reading the file.
  AppSettings stored{false, "/media/videos", true, "firefox"};
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool use_stored;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"stored", pretty(stored), true},
      // No field is checked on reading: an odd browser name comes back as stored.
      {"unknown browser kept", R"({"alwaysCheckUpdates":true,"saveDirectory":"","useBrowserCookies":false,"cookieBrowser":"netscape"})", true},
      {"missing saveDirectory", R"({"alwaysCheckUpdates":false,"useBrowserCookies":true,"cookieBrowser":"opera"})", false},
      {"empty file", "", false},
      {"half written", pretty(stored).substr(0, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.content) write_file(data_ / "settings.json", *c.content);
    AppSettings loaded = load_settings(data_);
    if (!c.use_stored) {
      // One missing field discards the whole file: the case without saveDirectory names "opera",
      // yet "chrome" comes back.
      EXPECT_EQ(loaded, builtin_settings());
      EXPECT_EQ(loaded.cookie_browser, "chrome");
    } else if (c.name == "stored") {
      EXPECT_EQ(loaded, stored);
    } else {
      // This case is written by hand and has no AppSettings to compare with, so the browser name
      // stands for it.
      EXPECT_EQ(loaded.cookie_browser, "netscape");
    }
    if (c.content) {
      EXPECT_EQ(read_file(data_ / "settings.json"), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(data_ / "settings.json"));
    }
  }
}

// The same process asks three times while the surroundings change: without a user-dirs file it
// gets HOME itself, with one the folder named there, and without HOME or the file the temporary
// folder. A value remembered from the first call would fail the later checks.
TEST_F(StoredState, BuiltInSaveFolderIsLookedUpAtEachUse) {
  ScopedEnv config("XDG_CONFIG_HOME", (temp_ / "config").string());
  ScopedEnv home("HOME", (temp_ / "home").string());
  EXPECT_EQ(builtin_settings().save_directory, (temp_ / "home").string());

  fs::create_directories(temp_ / "config");
  write_file(temp_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // No settings.json exists under data_, so this gives the built-in settings, with $HOME in the
  // user-dirs entry replaced by the test's home.
  AppSettings settings = load_settings(data_);
  EXPECT_EQ(settings.save_directory, (temp_ / "home" / "Fetched").string());
  EXPECT_TRUE(settings.always_check_updates);
  EXPECT_FALSE(settings.use_browser_cookies);
  EXPECT_EQ(settings.cookie_browser, "chrome");

  // A second guard on the same variable works because locals are destroyed in reverse order: this
  // one puts back the test's home, then the earlier one puts back the real value.
  ScopedEnv no_home("HOME", std::nullopt);
  fs::remove(temp_ / "config" / "user-dirs.dirs");
  EXPECT_EQ(builtin_settings().save_directory, temp_folder().string());
}

TEST_F(StoredState, SaveSettingsAcceptsExactlyTheEightBrowsers) {
  for (const char* browser : {"chrome", "firefox", "safari", "edge", "brave", "chromium", "opera", "vivaldi"}) {
    SCOPED_TRACE(browser);
    AppSettings settings{true, "/videos", true, browser};
    ASSERT_TRUE(save_settings(data_, settings));
    EXPECT_EQ(read_file(data_ / "settings.json"), pretty(settings));
    EXPECT_EQ(load_settings(data_), settings);
  }
  // An empty save folder is no concern of this command.
  AppSettings empty_folder{false, "", false, "edge"};
  // This goes through the overload that takes the state, which must write to the state's own data
  // folder.
  ASSERT_TRUE(save_settings(*AppState::load(data_), empty_folder));
  EXPECT_EQ(load_settings(data_), empty_folder);

  // Names are compared exactly, so a capital letter or a space at either end is enough for a
  // refusal.
  for (const char* browser : {"Chrome", "", " chrome", "chrome ", "internet explorer"}) {
    SCOPED_TRACE(browser);
    AppSettings settings{true, "/elsewhere", false, browser};
    EXPECT_EQ(save_settings(data_, settings), Status(fail("Unsupported cookie browser")));
    // The file still holds the last accepted settings, so a refused save has not touched it.
    EXPECT_EQ(read_file(data_ / "settings.json"), pretty(empty_folder));
  }
}

TEST_F(StoredState, RefusedSettingsCreateNoFolder) {
  AppSettings settings{true, "/videos", false, "CHROME"};
  EXPECT_EQ(save_settings(data_, settings), Status(fail("Unsupported cookie browser")));
  // The browser name must be checked before any folder is made; otherwise "share" would be left
  // behind by a refused save.
  EXPECT_FALSE(fs::exists(temp_ / "share"));
}

TEST_F(StoredState, WritesFailWithTheSystemText) {
  // A plain file where a parent folder belongs makes creating the data folder fail with ENOTDIR.
  // Unlike taking away rights, this also works when the tests run as root.
  write_file(temp_ / "share", "a file where the folder should be");
  AppSettings settings{true, "/videos", false, "chrome"};
  EXPECT_EQ(save_settings(data_, settings), Status(fail(system_error_text(ENOTDIR))));
  EXPECT_EQ(save_history(data_, {item("1-1")}), Status(fail(system_error_text(ENOTDIR))));
}

TEST_F(StoredState, SavedHistoryReadsBack) {
  // Saving writes "downloading" and its progress unchanged; turning it into "paused" belongs to
  // loading.
  const History history = {item("2-2000", "downloading", 0.125), item("1-1000", "failed")};
  ASSERT_TRUE(save_history(data_, history));
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(history));
  ASSERT_TRUE(save_history(data_, {}));
  EXPECT_EQ(read_file(data_ / "downloads.json"), "[]");
  // Only the file itself is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir temp;
  fs::path target = temp / "file.json";
  ASSERT_TRUE(write_file_atomically(target, std::string(100000, 'a')));
  // The second text is far shorter than the first, so bytes left over from the 100000 would show.
  ASSERT_TRUE(write_file_atomically(target, "short"));
  EXPECT_EQ(read_file(target), "short");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // Made like any new file, not private to the writer.
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask can be read just by setting it, so it is set to 0 and put back at once. With a mask
  // of 022, for example, the file must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // A missing parent folder is an error here, whereas save_settings and save_history create the
  // data folder themselves.
  EXPECT_EQ(write_file_atomically(temp / "missing" / "file.json", "x"), Status(fail(system_error_text(ENOENT))));
  // A target that a rename cannot replace keeps no temporary file either.
  fs::create_directories(temp / "folder" / "inside");
  EXPECT_EQ(write_file_atomically(temp / "folder", "x"), Status(fail(system_error_text(EISDIR))));
  entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
  // The two entries are file.json and the folder that could not be replaced.
  EXPECT_EQ(entries, 2);
}

// The result is the number of entries removed, so 0 tells the caller that the id was not found.
// Ids match exactly: "A" survives the removal of "a", and "b " does not match "b".
TEST(RemoveDownloadEntry, RemovesEveryMatchKeepingTheOrder) {
  History history = {item("a"), item("b"), item("a", "failed"), item("c"), item("A")};
  EXPECT_EQ(remove_download_entry(history, "a"), 2u);
  EXPECT_EQ(history, (History{item("b"), item("c"), item("A")}));
  EXPECT_EQ(remove_download_entry(history, "x"), 0u);
  EXPECT_EQ(remove_download_entry(history, ""), 0u);
  EXPECT_EQ(remove_download_entry(history, "b "), 0u);
  EXPECT_EQ(history.size(), 3u);
}

TEST_F(StoredState, DeleteDownload) {
  fs::create_directories(data_);
  // Hand-written, so any rewrite would show.
  const History stored = {item("2-2000"), item("1-1000", "failed"), item("2-2000", "paused")};
  // The added newline is not something the writer produces, so the file stays equal to this text
  // just as long as nobody saves it.
  const std::string by_hand = pretty(stored) + "\n";
  write_file(data_ / "downloads.json", by_hand);
  auto state = AppState::load(data_);

  EXPECT_EQ(delete_download(*state, "9-9000"), Status(fail("Download history entry was not found")));
  EXPECT_EQ(read_file(data_ / "downloads.json"), by_hand);

  // Both entries with this id go, although they differ in status.
  ASSERT_TRUE(delete_download(*state, "2-2000"));
  EXPECT_EQ(**state->download_history->lock(), History{item("1-1000", "failed")});
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(History{item("1-1000", "failed")}));
}

TEST_F(StoredState, DeleteThatCannotSaveKeepsTheEntry) {
  fs::create_directories(data_);
  // The two entries to delete stand on either side of another one, so putting them back at the end
  // or side by side would change the order and be noticed.
  const History stored = {item("1-1000"), item("0-0500"), item("1-1000", "failed")};
  write_file(data_ / "downloads.json", pretty(stored));
  auto state = AppState::load(data_);
  // The folder is moved away after loading and a file takes its place, so the list in memory is
  // intact but saving it must fail.
  fs::rename(temp_ / "share", temp_ / "away");
  write_file(temp_ / "share", "in the way");
  EXPECT_EQ(delete_download(*state, "1-1000"), Status(fail(system_error_text(ENOTDIR))));
  // The next save of any writer puts the whole list on disk, which must not lose entries
  // whose removal was answered with a failure.
  EXPECT_EQ(**state->download_history->lock(), stored);
  fs::remove(temp_ / "share");
  fs::rename(temp_ / "away", temp_ / "share");
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(stored));
  // With the folder back, the same removal succeeds, which it could not do if the failed attempt
  // had dropped the entries.
  ASSERT_TRUE(delete_download(*state, "1-1000"));
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(History{item("0-0500")}));
}

// Each place is the entry's index in the list before anything was taken: taking "d" and "a" gives
// 0, 2 and 5, in list order and not in the order of the ids. Since the places rise, inserting the
// entries in that order brings each one back to its old index.
TEST(TakeDownloadEntries, TakesInOnePassAndPutsBackInPlace) {
  const History whole = {item("a"), item("b"), item("a", "failed"), item("c"), item("A"), item("d")};
  struct Case {
    std::unordered_set<std::string_view> ids;
    std::vector<std::string> left;
    std::vector<std::size_t> places;
  };
  const Case cases[] = {
      {{}, {"a", "b", "a", "c", "A", "d"}, {}},
      {{"x", "", "b "}, {"a", "b", "a", "c", "A", "d"}, {}},
      {{"a"}, {"b", "c", "A", "d"}, {0, 2}},
      {{"d", "a"}, {"b", "c", "A"}, {0, 2, 5}},
      {{"b", "c", "A", "x"}, {"a", "a", "d"}, {1, 3, 4}},
      {{"a", "b", "c", "A", "d"}, {}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    History history = whole;
    std::vector<TakenEntry> taken = take_download_entries(history, c.ids);
    std::vector<std::string> left;
    for (const DownloadItem& entry : history) left.push_back(entry.id);
    EXPECT_EQ(left, c.left);
    std::vector<std::size_t> places;
    for (const TakenEntry& entry : taken) {
      places.push_back(entry.place);
      EXPECT_EQ(entry.item, whole[entry.place]);
    }
    EXPECT_EQ(places, c.places);
    put_back_download_entries(history, std::move(taken));
    EXPECT_EQ(history, whole);
  }
}

TEST_F(StoredState, GroupOfRemovalsIsWrittenOnce) {
  fs::create_directories(data_);
  write_file(data_ / "downloads.json", pretty(History{item("1-1"), item("2-2"), item("3-3"), item("2-2", "failed")}));
  auto state = AppState::load(data_);
  const Status done;
  const Status not_found = fail("Download history entry was not found");
  struct Case {
    std::vector<std::string> ids;
    std::vector<Status> answers;
    History left;
  };
  // The cases share one state and build on each other: the first leaves just "1-1", which the next
  // two must keep and the last removes. Answers come in the order of the ids asked for.
  const Case cases[] = {
      // An id twice in one group: the second comes after the first has taken its entries.
      {{"2-2", "9-9", "2-2", "3-3"}, {done, not_found, not_found, done}, {item("1-1")}},
      {{"3-3"}, {not_found}, {item("1-1")}},
      {{}, {}, {item("1-1")}},
      {{"1-1", "1-1"}, {done, not_found}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remove_downloads(*state, c.ids), c.answers);
    EXPECT_EQ(**state->download_history->lock(), c.left);
    EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(c.left));
  }

  // A group that cannot be written: every removal in it answers the save's error, and
  // the list stays whole, in its order.
  const History stored = {item("4-4"), item("5-5"), item("6-6"), item("5-5", "paused")};
  ASSERT_TRUE(save_history(data_, stored));
  // The list above was saved straight to disk, past the existing state, so a new state is loaded
  // to hold it.
  state = AppState::load(data_);
  fs::rename(temp_ / "share", temp_ / "away");
  write_file(temp_ / "share", "in the way");
  const Status unwritable = fail(system_error_text(ENOTDIR));
  // The second "5-5" gets the save's error, not "not found" as a repeated id does after a
  // successful save, because its entries are still in the list. "9-9" was never there, so its
  // answer does not depend on the save.
  EXPECT_EQ(remove_downloads(*state, std::vector<std::string>{"6-6", "9-9", "5-5", "4-4", "5-5"}),
            (std::vector<Status>{unwritable, not_found, unwritable, unwritable, unwritable}));
  EXPECT_EQ(**state->download_history->lock(), stored);
}

TEST_F(StoredState, BrokenHistoryLock) {
  fs::create_directories(data_);
  write_file(data_ / "downloads.json", pretty(History{item("1-1000")}));
  auto state = AppState::load(data_);
  // From here lock() fails. A removal then answers with an error, while the snapshot shows an
  // empty list instead of failing, and the file keeps its entry.
  state->download_history->mark_broken();
  EXPECT_EQ(delete_download(*state, "1-1000"), Status(fail("Download history is unavailable")));
  EXPECT_TRUE(get_app_state(*state).downloads.empty());
  std::string expected;
  write_app_snapshot(get_app_state(*state), expected);
  // The text made directly from the state must match the one made from the snapshot in this case
  // too.
  EXPECT_EQ(get_app_state_json(*state), expected);
  EXPECT_EQ(read_file(data_ / "downloads.json"), pretty(History{item("1-1000")}));
}

TEST_F(StoredState, SnapshotHoldsSettingsHistoryAndVersion) {
  AppSettings settings{false, "/videos", true, "brave"};
  ASSERT_TRUE(save_settings(data_, settings));
  const History history = {item("1-1000", "paused", 0.5)};
  ASSERT_TRUE(save_history(data_, history));
  // save_settings has already created the folder, which write_script does not do. The script
  // prints leading spaces and an extra line end, so the version below also shows that white space
  // is trimmed.
  test::write_script(data_ / "yt-dlp", "echo '  2024.03.10\n'\n");
  auto state = AppState::load(data_);
  AppSnapshot snapshot = get_app_state(*state);
  EXPECT_EQ(snapshot.settings, settings);
  EXPECT_EQ(snapshot.downloads, history);
  EXPECT_EQ(snapshot.yt_dlp_version, std::optional<std::string>("2024.03.10"));
  // The reply is written from the history itself, and says the same.
  std::string expected;
  write_app_snapshot(snapshot, expected);
  EXPECT_EQ(get_app_state_json(*state), expected);
}

TEST(FolderPicker, AnswersWithThePickedFolderOrNone) {
  // The picker is shared by the whole process, so it is cleared at the start and again at the end,
  // where a picker left in place would reach into other tests.
  set_folder_picker({});
  EXPECT_EQ(choose_download_directory(), std::nullopt);

  std::string asked_title;
  set_folder_picker([&](std::string_view title) -> std::optional<fs::path> {
    asked_title = title;
    // The byte 0xff cannot occur in UTF-8 and must come back as U+FFFD. The literal is split
    // because the "e" after it would otherwise be read as another hex digit.
    return fs::path("/home/someone/Vid\xff" "eos");
  });
  EXPECT_EQ(choose_download_directory(), std::optional<std::string>("/home/someone/Vid\uFFFD" "eos"));
  EXPECT_EQ(asked_title, "Choose where to save videos");

  // A picker that returns nothing, as when the user cancels, gives the same answer as having no
  // picker.
  set_folder_picker([](std::string_view) -> std::optional<fs::path> { return std::nullopt; });
  EXPECT_EQ(choose_download_directory(), std::nullopt);
  set_folder_picker({});
}

}  // namespace
}  // namespace tolvan
