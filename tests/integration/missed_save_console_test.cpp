// A download that ends while the data folder takes no writes, through tolvan-console with
// the real yt-dlp on loopback media: the page hears "complete" at once, and
// "downloads.json", which missed it, hears it within seconds of the folder taking writes
// again, with no other call or change in between. Else a restart would find the download
// "paused" and fetch it a second time.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/download_driver.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DownloadDriver;
using test::PrivateMounts;

// A few seconds of download, long enough to turn the folder read-only under it.
constexpr int kDelayMs = 80;

// Points the link at another folder in one step, so the data folder is never missing.
void point(const fs::path& link, const fs::path& target) {
  const fs::path next = link.string() + ".next";
  fs::remove(next);
  fs::create_directory_symlink(target, next);
  fs::rename(next, link);
}

// The data folder of a driver, made a link to its files: writable, or read-only through
// the mount. `locked` is not ready where the machine gives no mount namespace.
struct LockableData {
  explicit LockableData(DownloadDriver& driver)
      : link(driver.data_dir()), real(made(driver.data_dir().parent_path() / "data-real")),
        locked(test::read_only_bind(real)) {}
  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }
  void take_over() {
    for (const auto& entry : fs::directory_iterator(link)) fs::copy(entry.path(), real / entry.path().filename());
    fs::remove_all(link);
    fs::create_directory_symlink(real, link);
  }
  void lock() { point(link, locked.view(real)); }
  void unlock() { point(link, real); }

  fs::path link;
  fs::path real;
  PrivateMounts locked;
};

// Starts a download, locks the data folder once it is under way, and waits for the end,
// which the file misses: gives the final event, or null after a failure the test has heard.
json end_while_locked(DownloadDriver& driver, LockableData& data) {
  data.take_over();
  auto started = driver.call("start_download", {{"url", driver.server().url("clip.mp4")},
                                                {"options", {{"quality", "best"}, {"format", "mp4"}}}});
  EXPECT_EQ(started["ok"], true) << started;
  if (started["ok"] != true) return json();
  const std::string id = started["value"]["id"];
  const bool under_way = !driver.wait_event([&](const json& e) {
                                  return e["id"] == id && e["progress"].is_number() &&
                                         e["progress"].get<double>() > 0;
                                }).is_null();
  EXPECT_TRUE(under_way);
  data.lock();
  const json done = driver.wait_final(id);
  EXPECT_EQ(done["status"], "complete") << done;
  if (!under_way || done["status"] != "complete") return json();
  EXPECT_EQ(driver.stored_entry(id)["status"], "downloading");
  return done;
}

// A download that ended complete while the data folder took no writes.
struct MissedSave : ::testing::Test {
  DownloadDriver driver{kDelayMs, {"clip.mp4"}};
  LockableData data{driver};
  json done;
  std::string id;

  void SetUp() override {
    if (!data.locked.ready()) GTEST_SKIP() << data.locked.reason();
    done = end_while_locked(driver, data);
    ASSERT_FALSE(done.is_null());
    id = done["id"];
  }
};

TEST_F(MissedSave, AFinishedDownloadReachesTheFileOnceTheDataFolderTakesWritesAgain) {
  ASSERT_TRUE(fs::exists(done["filePath"].get<std::string>()));

  data.unlock();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (driver.stored_entry(id)["status"] != "complete" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  json stored = driver.stored_entry(id);
  EXPECT_EQ(stored["status"], "complete") << stored;
  EXPECT_EQ(stored["filePath"], done["filePath"]);
  // Memory and file agree now.
  auto state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["ok"], true) << state;
  EXPECT_EQ(state["value"]["downloads"], driver.stored_history());
  EXPECT_EQ(driver.finish(), 0);
}

// The same end, missed by the file; then the program is killed, the user picks another save
// folder and resumes. The download ends on the video it has, where it is, and fetches
// nothing again: the note of the move is read before the old folder goes.
TEST_F(MissedSave, AResumeInAnotherSaveFolderEndsOnTheVideoThatAKillLeftUnsaved) {
  driver.kill_console();
  data.unlock();
  auto fetches = [&] {
    int count = 0;
    for (const auto& request : driver.server().requests()) count += request.starts_with("GET /clip.mp4");
    return count;
  };
  const int fetched = fetches();

  const fs::path elsewhere = driver.videos().parent_path() / "elsewhere";
  const json settings = {{"alwaysCheckUpdates", false},
                         {"saveDirectory", elsewhere.string()},
                         {"useBrowserCookies", false},
                         {"cookieBrowser", "chrome"}};
  test::write_file(data.real / "settings.json", settings.dump(2));
  auto resumed = driver.call("resume_download", {{"id", id}});
  ASSERT_EQ(resumed["ok"], true) << resumed;
  const json again = driver.wait_final(id);
  EXPECT_EQ(again["status"], "complete") << again;
  EXPECT_EQ(again["filePath"], done["filePath"]);
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  EXPECT_EQ(fetches(), fetched);
  EXPECT_FALSE(fs::exists(elsewhere / "clip [clip].mp4"));
  EXPECT_EQ(driver.stored_entry(id), again);
  // Its folder goes once the end is in the file.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(driver.videos() / ".tolvan-partial") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(driver.videos() / ".tolvan-partial"));
  EXPECT_FALSE(fs::exists(elsewhere / ".tolvan-partial"));
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(test::empty_or_missing(data.real / "job-folders"));
}

}  // namespace
}  // namespace tolvan
