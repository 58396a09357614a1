// Faults that come from outside the program: folders it cannot create or write, a full
// disk, a yt-dlp killed by someone else, a server that drops the connection, and a tool
// that floods its output. Each case checks what the user is told, that the console keeps
// answering, and that no half-done state or damaged file is left behind.
//
// Read-only folders and the full disk are mounts in a mount namespace of the test's own
// (tests run as root, where permission bits stop no write). The console stays outside it
// and reaches the mounts through /proc/<holder>/root, so nothing leaks to the machine and
// everything goes with the holder process.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/download_driver.h"
#include "support/private_mounts.h"
#include "support/python_server.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DownloadDriver;
using test::PrivateMounts;
using test::fill_disk;
using test::quoted;
using test::read_only_bind;

constexpr const char* kReadOnly = "Read-only file system (os error 30)";
constexpr const char* kNotAFolder = "Not a directory (os error 20)";
constexpr const char* kFileInTheWay = "File exists (os error 17)";
constexpr const char* kDiskFull = "No space left on device (os error 28)";

// What the driver's data folder holds moves to `files_to`, and the folder becomes a link
// to `link_to` (the same folder, or a view of it), so the console and the driver's own
// reads go there.
void move_data_folder(DownloadDriver& driver, const fs::path& files_to, const fs::path& link_to) {
  for (const auto& entry : fs::directory_iterator(driver.data_dir())) {
    fs::copy(entry.path(), files_to / entry.path().filename());
  }
  fs::remove_all(driver.data_dir());
  fs::create_directory_symlink(link_to, driver.data_dir());
}

void write_settings(const fs::path& data_dir, const fs::path& save_directory) {
  json settings = {{"alwaysCheckUpdates", false},
                   {"saveDirectory", save_directory.string()},
                   {"useBrowserCookies", false},
                   {"cookieBrowser", "chrome"}};
  test::write_file(data_dir / "settings.json", settings.dump(2));
}

json entry(const std::string& id, const std::string& url, const std::string& status) {
  return {{"id", id},       {"url", url},
          {"title", id},    {"filePath", nullptr},
          {"status", status}, {"error", nullptr},
          {"downloadedAt", 1700000000}, {"thumbnailUrl", nullptr},
          {"quality", "best"}, {"format", "mp4"},
          {"progress", nullptr}};
}

json start_args(const std::string& url) {
  return {{"url", url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::size_t event_count(const std::vector<json>& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.contains("event") ? 1 : 0;
  return n;
}

// Writes into the folder until the disk refuses more; the file holding it is "filler".
// ---------------------------------------------------------------------------------------
// The save folder cannot be made: the start answers the system's text and leaves nothing.

TEST(OutsideFaults, SaveFolderThatCannotBeMadeStartsNothing) {
  enum class Where { under_a_file, on_a_file, under_a_read_only_mount };
  struct Case {
    const char* name;
    Where where;
    const char* expected;
  };
  const Case cases[] = {
      {"its parent is a regular file", Where::under_a_file, kNotAFolder},
      {"it is a regular file itself", Where::on_a_file, kFileInTheWay},
      {"it lies under a read-only mount", Where::under_a_read_only_mount, kReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDriver driver(0, {"clip.mp4"});
    const fs::path home = driver.data_dir().parent_path();
    const fs::path locked = home / "locked";
    fs::create_directories(locked);
    test::write_file(home / "a-file", "not a folder");
    std::unique_ptr<PrivateMounts> mounts;
    fs::path save_folder = home / "a-file";
    if (c.where == Where::under_a_file) save_folder = home / "a-file" / "videos";
    if (c.where == Where::under_a_read_only_mount) {
      mounts = std::make_unique<PrivateMounts>(read_only_bind(locked));
      if (!mounts->ready()) {
        std::cout << "skipped: " << mounts->reason() << "\n";
        continue;
      }
      save_folder = mounts->view(locked) / "videos";
    }
    write_settings(driver.data_dir(), save_folder);
    const json earlier = json::array({entry("1700000000-1700000000000", driver.server().url("clip.mp4"), "paused")});
    test::write_file(driver.data_dir() / "downloads.json", earlier.dump(2));
    const std::string stored = test::read_file(driver.data_dir() / "downloads.json");

    auto reply = driver.call("start_download", start_args(driver.server().url("clip.mp4")));
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], c.expected);
    auto state = driver.call("get_app_state", json::object());
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["downloads"], earlier);
    EXPECT_EQ(test::read_file(driver.data_dir() / "downloads.json"), stored);
    EXPECT_FALSE(fs::exists(home / "videos"));
    // The console waits for every job before it ends: an event here would be one.
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_EQ(event_count(driver.console().lines()), 0u);
  }
}

// ---------------------------------------------------------------------------------------
// An existing save folder nothing can be written into: the job fails with the system's
// text for the folder it could not make there.

TEST(OutsideFaults, ReadOnlySaveFolderFailsTheJobWithYtDlpsLine) {
  DownloadDriver driver(0, {"clip.mp4"});
  const fs::path videos = driver.data_dir().parent_path() / "locked-videos";
  fs::create_directories(videos);
  PrivateMounts mounts(read_only_bind(videos));
  if (!mounts.ready()) GTEST_SKIP() << mounts.reason();
  write_settings(driver.data_dir(), mounts.view(videos));

  auto reply = driver.call("start_download", start_args(driver.server().url("clip.mp4")));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["value"]["id"];
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "failed") << done.dump();
  const std::string error = done["error"];
  EXPECT_NE(error.find("Read-only file system"), std::string::npos) << error;
  EXPECT_FALSE(error.starts_with("ERROR:")) << error;
  EXPECT_TRUE(done["progress"].is_null());
  EXPECT_EQ(driver.stored_entry(id), done);
  EXPECT_TRUE(fs::is_empty(videos));
  EXPECT_EQ(driver.finish(), 0);
}

// ---------------------------------------------------------------------------------------
// The data folder cannot be written: every save answers the system's text, the files
// there keep their bytes, and no job starts.

struct SaveCall {
  const char* name;
  const char* cmd;
  json args;
};

// Ids of the history that the save tables start from.
constexpr const char* kDoneId = "1700000000-1700000000001";
constexpr const char* kPausedId = "1700000000-1700000000002";
constexpr const char* kOtherId = "1700000000-1700000000003";

std::vector<SaveCall> save_calls(const std::string& url) {
  return {
      {"save_settings", "save_settings",
       {{"settings",
         {{"alwaysCheckUpdates", true},
          {"saveDirectory", "/elsewhere"},
          {"useBrowserCookies", false},
          {"cookieBrowser", "firefox"}}}}},
      {"delete_download", "delete_download", {{"id", kDoneId}}},
      {"start_download", "start_download", start_args(url)},
      {"resume_download", "resume_download", {{"id", kPausedId}}},
  };
}

json seeded_history(const std::string& url) {
  return json::array({entry(kDoneId, url, "complete"), entry(kPausedId, url, "paused"),
                      entry(kOtherId, url, "failed")});
}

TEST(OutsideFaults, ReadOnlyDataFolderRefusesEverySaveAndKeepsItsFiles) {
  DownloadDriver driver(0, {"clip.mp4"});
  const std::string url = driver.server().url("clip.mp4");
  const fs::path real = driver.data_dir().parent_path() / "data-real";
  fs::create_directories(real);
  write_settings(driver.data_dir(), driver.data_dir().parent_path() / "videos");
  test::write_file(driver.data_dir() / "downloads.json", seeded_history(url).dump(2));
  PrivateMounts locked(read_only_bind(real));
  if (!locked.ready()) GTEST_SKIP() << locked.reason();
  move_data_folder(driver, real, locked.view(real));

  const std::string settings = test::read_file(real / "settings.json");
  const std::string history = test::read_file(real / "downloads.json");
  const auto names = names_in(real);
  for (const auto& c : save_calls(url)) {
    SCOPED_TRACE(c.name);
    auto reply = driver.call(c.cmd, c.args);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], kReadOnly);
    EXPECT_EQ(test::read_file(real / "settings.json"), settings);
    EXPECT_EQ(test::read_file(real / "downloads.json"), history);
    EXPECT_EQ(names_in(real), names);
  }
  auto state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["value"]["settings"]["saveDirectory"], (driver.data_dir().parent_path() / "videos").string());
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_EQ(event_count(driver.console().lines()), 0u);
  EXPECT_FALSE(fs::exists(driver.data_dir().parent_path() / "videos" / "clip.mp4"));
}

TEST(OutsideFaults, DataFolderUnderARegularFileRefusesTheSettingsSave) {
  test::TempDir temp;
  const fs::path data_home = temp / "data-home";
  test::write_file(data_home, "not a folder");
  const json save = {{"call", 1},
                     {"cmd", "save_settings"},
                     {"args",
                      {{"settings",
                        {{"alwaysCheckUpdates", false},
                         {"saveDirectory", (temp / "videos").string()},
                         {"useBrowserCookies", false},
                         {"cookieBrowser", "chrome"}}}}}};
  const json state = {{"call", 2}, {"cmd", "get_app_state"}, {"args", json::object()}};
  auto run = test::run_console(data_home, {save, state});
  EXPECT_EQ(run.exit_code, 0);
  auto saved = test::find_answer(run.lines, 1);
  EXPECT_EQ(saved["error"], kNotAFolder) << saved.dump();
  auto answered = test::find_answer(run.lines, 2);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  // Nothing could be stored, so the built-in settings still hold.
  EXPECT_EQ(answered["value"]["settings"]["alwaysCheckUpdates"], true);
  EXPECT_EQ(test::read_file(data_home), "not a folder");
}

// ---------------------------------------------------------------------------------------
// The disk is full while the history is saved: the old file stays whole and readable and
// no temporary file is left over.

// The driver's data folder on a small tmpfs of its own.
struct SmallDisk {
  explicit SmallDisk(DownloadDriver& driver)
      : folder(driver.data_dir().parent_path() / "small-disk"),
        mounts((fs::create_directories(folder), "mount -t tmpfs -o size=2m tmpfs " + quoted(folder))) {
    if (!mounts.ready()) return;
    view = mounts.view(folder);
    move_data_folder(driver, view, view);
  }
  fs::path folder;
  PrivateMounts mounts;
  fs::path view;
};

TEST(OutsideFaults, FullDiskRefusesEverySaveAndKeepsTheOldFiles) {
  DownloadDriver driver(0, {"clip.mp4"});
  const std::string url = driver.server().url("clip.mp4");
  write_settings(driver.data_dir(), driver.data_dir().parent_path() / "videos");
  test::write_file(driver.data_dir() / "downloads.json", seeded_history(url).dump(2));
  SmallDisk disk(driver);
  if (!disk.mounts.ready()) GTEST_SKIP() << disk.mounts.reason();
  fill_disk(disk.view);

  const std::string settings = test::read_file(disk.view / "settings.json");
  const std::string history = test::read_file(disk.view / "downloads.json");
  const auto names = names_in(disk.view);
  for (const auto& c : save_calls(url)) {
    SCOPED_TRACE(c.name);
    auto reply = driver.call(c.cmd, c.args);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], kDiskFull);
    EXPECT_EQ(test::read_file(disk.view / "settings.json"), settings);
    EXPECT_EQ(test::read_file(disk.view / "downloads.json"), history);
    EXPECT_EQ(names_in(disk.view), names);
  }

  // With room again the next save goes through and the file reads back whole.
  fs::remove(disk.view / "filler");
  auto deleted = driver.call("delete_download", {{"id", kOtherId}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  auto stored = driver.stored_history();
  ASSERT_TRUE(stored.is_array());
  // The removal that was refused took nothing away, not even with this later save.
  int done_entries = 0;
  for (const auto& e : stored) {
    EXPECT_NE(e["id"], kOtherId);
    if (e["id"] == kDoneId) ++done_entries;
  }
  EXPECT_EQ(done_entries, 1);
  EXPECT_EQ(names_in(disk.view), (std::set<std::string>{"downloads.json", "settings.json", "yt-dlp"}));
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_EQ(event_count(driver.console().lines()), 0u);
}

TEST(OutsideFaults, JobWhoseSavesMeetAFullDiskStillEndsAndTheFileCatchesUpLater) {
  DownloadDriver driver(0, {});
  test::TempDir signals;
  write_settings(driver.data_dir(), driver.data_dir().parent_path() / "videos");
  // A tool that reports some progress, waits until the disk is full, then finishes.
  test::write_script(driver.data_dir() / "yt-dlp",
                     "echo '__TOLVAN_PROGRESS__ 10.0%'\n"
                     "while [ ! -e " + quoted(signals / "go") + " ]; do sleep 0.02; done\n"
                     "echo '__TOLVAN_TITLE__\"late title\"'\n"
                     "echo '__TOLVAN_PROGRESS__ 60.0%'\n"
                     "touch \"$PWD/late.mp4\"\n"
                     "printf '__TOLVAN_PATH__\"%s\"\\n' \"$PWD/late.mp4\"\n");
  const json other = entry(kOtherId, "https://example.invalid/x", "failed");
  test::write_file(driver.data_dir() / "downloads.json", json::array({other}).dump(2));
  SmallDisk disk(driver);
  if (!disk.mounts.ready()) GTEST_SKIP() << disk.mounts.reason();

  auto reply = driver.call("start_download", start_args("https://example.invalid/late"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["value"]["id"];
  auto first = driver.wait_event([&](const json& e) { return e["id"] == id && e["progress"] == 10.0; });
  ASSERT_FALSE(first.is_null());
  // Nothing is being written while the disk fills: a progress tick writes nothing.
  fill_disk(disk.view);
  const std::string before = test::read_file(disk.view / "downloads.json");
  test::write_file(signals / "go", "");

  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(done["title"], "late title");
  EXPECT_EQ(done["filePath"], (driver.data_dir().parent_path() / "videos" / "late.mp4").string());
  // The page heard of 60 % and of the end; the file still holds the last save that fit.
  EXPECT_FALSE(driver.wait_event([&](const json& e) { return e["id"] == id && e["progress"] == 60.0; }, 0ms).is_null());
  EXPECT_EQ(test::read_file(disk.view / "downloads.json"), before);
  // A progress alone is never written: the file holds the entry as the start saved it.
  json saved_by_the_start = first;
  saved_by_the_start["progress"] = nullptr;
  EXPECT_EQ(driver.stored_entry(id), saved_by_the_start);
  // While the file does not hold the end, the finished download keeps the note of where its
  // folder is, and the folder the note of its moved file: a restart now would end it on
  // that file instead of fetching it again.
  EXPECT_EQ(names_in(disk.view),
            (std::set<std::string>{"downloads.json", "filler", "job-folders", "settings.json", "yt-dlp"}));

  fs::remove(disk.view / "filler");
  auto deleted = driver.call("delete_download", {{"id", kOtherId}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(driver.stored_history(), json::array({done}));
  // Once it does, both notes go.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!test::empty_or_missing(disk.view / "job-folders") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(names_in(disk.view), (std::set<std::string>{"downloads.json", "job-folders", "settings.json", "yt-dlp"}));
  EXPECT_TRUE(test::empty_or_missing(disk.view / "job-folders"));
  EXPECT_FALSE(fs::exists(driver.data_dir().parent_path() / "videos" / ".tolvan-partial"));
  EXPECT_EQ(driver.finish(), 0);
}

// ---------------------------------------------------------------------------------------
// yt-dlp killed by another process: the entry fails and a resume completes the file.

TEST(OutsideFaults, YtDlpKilledFromOutsideFailsAndResumesToTheWholeFile) {
  DownloadDriver driver(60, {"clip.mp4"});
  const std::string url = driver.server().url("clip.mp4");
  auto reply = driver.call("start_download", start_args(url));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["value"]["id"];
  ASSERT_FALSE(driver.wait_event([&](const json& e) {
                       return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() >= 5;
                     }).is_null());
  const auto pids = test::processes_with_argument(url);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);

  auto failed = driver.wait_final(id);
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_TRUE(failed["progress"].is_null());
  ASSERT_TRUE(failed["error"].is_string());
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  // The last lines yt-dlp printed were progress lines, which are ours and say nothing.
  EXPECT_EQ(failed["error"].get<std::string>().find("__TOLVAN_"), std::string::npos) << failed.dump();
  EXPECT_EQ(driver.stored_entry(id), failed);

  auto resumed = driver.call("resume_download", {{"id", id}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_TRUE(resumed["value"]["error"].is_null());
  auto done = driver.wait_final(id, 1);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  EXPECT_EQ(driver.stored_entry(id), done);
  EXPECT_EQ(names_in(driver.videos()), std::set<std::string>{fs::path(done["filePath"].get<std::string>()).filename()});
  EXPECT_EQ(driver.finish(), 0);
}

// A tool killed from outside right after a progress line: the card says why as far as
// the tool said it, and never shows the progress line itself.
TEST(OutsideFaults, ToolKilledAfterAProgressLineNeverShowsTheMarker) {
  struct Case {
    const char* name;
    const char* printed;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing but marker lines", "", "yt-dlp could not download this video"},
      {"an error line before the progress line", "echo 'ERROR: unable to write part file' >&2\nsleep 0.2\n",
       "unable to write part file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDriver driver(0, {});
    test::TempDir signals;
    write_settings(driver.data_dir(), driver.data_dir().parent_path() / "videos");
    // The shell becomes the sleep, so the one process killed holds both streams.
    test::write_script(driver.data_dir() / "yt-dlp", "echo $$ > " + quoted(signals / "pid") +
                                                         "\necho '__TOLVAN_TITLE__\"killed\"'\n" + c.printed +
                                                         "echo '__TOLVAN_PROGRESS__ 50.0%'\n"
                                                         "exec sleep 60\n");
    auto reply = driver.call("start_download", start_args("https://example.invalid/killed"));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const std::string id = reply["value"]["id"];
    ASSERT_FALSE(driver.wait_event([&](const json& e) { return e["id"] == id && e["progress"] == 50.0; }).is_null());
    ASSERT_EQ(::kill(std::stoi(test::read_file(signals / "pid")), SIGKILL), 0);

    auto failed = driver.wait_final(id);
    ASSERT_EQ(failed["status"], "failed") << failed.dump();
    EXPECT_EQ(failed["error"], c.expected);
    EXPECT_EQ(failed["title"], "killed");
    EXPECT_TRUE(failed["progress"].is_null());
    EXPECT_EQ(driver.stored_entry(id), failed);
    EXPECT_EQ(driver.finish(), 0);
  }
}

// ---------------------------------------------------------------------------------------
// The server drops the connection part way: the entry must say what really happened.

TEST(OutsideFaults, ConnectionCutMidTransferEndsTruthfully) {
  struct Case {
    const char* name;
    const char* drop_after;
    const char* drop_times;  // "0": every answer
    const char* expected;
  };
  const Case cases[] = {
      {"cut once, yt-dlp asks again for the rest", "300000", "1", "complete"},
      {"cut every time right after the headers", "0", "0", "failed"},
      {"cut every time after 64 KiB", "65536", "0", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDriver driver(0, {});
    const fs::path served = driver.data_dir().parent_path() / "cut";
    fs::create_directories(served);
    fs::create_symlink(driver.served_file(), served / "clip.mp4");
    test::PythonServer server("media_server.py",
                              {served.string(), "--drop-after", c.drop_after, "--drop-times", c.drop_times},
                              "cutting media server");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4";
    auto reply = driver.call("start_download", start_args(url));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const std::string id = reply["value"]["id"];
    auto done = driver.wait_final(id);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["status"], c.expected) << done.dump();
    EXPECT_TRUE(done["progress"].is_null());
    EXPECT_EQ(driver.stored_entry(id), done);
    if (done["status"] == "complete") {
      EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
    } else {
      EXPECT_EQ(done["status"], "failed");
      ASSERT_TRUE(done["error"].is_string());
      EXPECT_FALSE(done["error"].get<std::string>().empty());
      // yt-dlp gives up with "ERROR: \r[download] Got error: ..."; the text is what a
      // terminal shows of that line.
      EXPECT_EQ(done["error"].get<std::string>().find('\r'), std::string::npos) << done.dump();
      // No finished file may stand where only a part of one arrived.
      EXPECT_FALSE(fs::exists(driver.videos() / "clip.mp4"));
    }
    EXPECT_EQ(driver.finish(), 0);
  }
}

// ---------------------------------------------------------------------------------------
// A tool that floods both output streams: commands keep answering, memory stays bounded
// and the end is reported right.

std::string status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return {};
}

TEST(OutsideFaults, FloodingToolKeepsTheConsoleAnsweringInBoundedMemory) {
  DownloadDriver driver(0, {});
  test::TempDir signals;
  write_settings(driver.data_dir(), driver.data_dir().parent_path() / "videos");
  // 25 MB on each stream, most in short lines with the same progress value again and
  // again, some as one 4 MB run without a line feed, then a climb of real progress.
  // The second half comes only after the test has asked the console something.
  const std::string flood =
      "flood() {\n"
      "  yes 'frag 42/9000 [download]  12.3% of ~1.00GiB at 9.99MiB/s ETA 00:42\n"
      "__TOLVAN_PROGRESS__ 12.3%' | head -c 8000000\n"
      "  echo\n"
      "  head -c 4000000 /dev/zero | tr '\\0' x\n"
      "  echo\n"
      "}\n";
  test::write_script(driver.data_dir() / "yt-dlp",
                     "[ \"$1\" = --version ] && { echo 2024.04.09; exit 0; }\n"
                     "echo $PPID > " + quoted(signals / "console.pid") + "\n" + flood +
                     "echo '__TOLVAN_TITLE__\"flood\"'\n"
                     "{ flood; seq -f '__TOLVAN_PROGRESS__%.0f%%' 0 50; } &\n"
                     "flood >&2 &\n"
                     "wait\n"
                     "while [ ! -e " + quoted(signals / "go") + " ]; do sleep 0.02; done\n"
                     "{ flood; seq -f '__TOLVAN_PROGRESS__%.0f%%' 51 100; } &\n"
                     "{ flood; printf 'a last run without a line feed'; } >&2 &\n"
                     "wait\n"
                     "touch \"$PWD/flood.mp4\"\n"
                     "printf '__TOLVAN_PATH__\"%s\"\\n' \"$PWD/flood.mp4\"\n");

  auto reply = driver.call("start_download", start_args("https://example.invalid/flood"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["value"]["id"];
  ASSERT_FALSE(driver.wait_event([&](const json& e) { return e["id"] == id && e["progress"].is_number(); }).is_null());
  auto state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["value"]["ytDlpVersion"], "2024.04.09");
  auto pause_other = driver.call("pause_download", {{"id", "no-such-id"}});
  EXPECT_EQ(pause_other["error"], "Only active downloads can be paused");
  test::write_file(signals / "go", "");

  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(done["title"], "flood");
  EXPECT_EQ(done["filePath"], (driver.data_dir().parent_path() / "videos" / "flood.mp4").string());
  EXPECT_TRUE(done["progress"].is_null());
  EXPECT_EQ(driver.stored_entry(id), done);
  // Every climb step was told once and in order.
  std::vector<double> told;
  for (const auto& e : driver.events_for(id)) {
    if (e["progress"].is_number() && e["progress"] != 12.3) told.push_back(e["progress"].get<double>());
  }
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 100.0);
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GT(told[i], told[i - 1]);

  const int console = std::stoi(test::read_file(signals / "console.pid"));
  const std::string peak = status_field(console, "VmHWM");
  ASSERT_FALSE(peak.empty());
  const long peak_kb = std::stol(peak);
  std::cout << "console peak resident memory after a 50 MB flood: " << peak_kb / 1024 << " MB\n";
  // The flood is 50 MB; kept whole, in the queue or as the captured output, it would
  // take several times that.
  EXPECT_LT(peak_kb, 100L * 1024);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tolvan
