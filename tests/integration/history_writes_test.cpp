// How often a real download rewrites "downloads.json", and what a kill in the middle of
// one leaves. The whole history is written when what it keeps changes (the new entry,
// the title, the end), never for a progress tick: a long history would otherwise be
// rewritten hundreds of times per download. A later run never reads a stored progress
// back, so a kill at any moment must leave what the page was last told, less the progress.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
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
using namespace std::chrono_literals;
using nlohmann::json;
using test::old_entry;
using test::DownloadDriver;

constexpr const char* kClip = "clip.mp4";
// About two seconds for the clip, some ten progress ticks.
constexpr int kDelayMs = 40;

json start_args(const std::string& url) {
  return {{"url", url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}};
}

// Counts the files put in place under one name in a folder: every save replaces the
// file by a rename, so one rename is one whole write.
class Replacements {
 public:
  Replacements(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The kernel merges an event into an unread one just like it, so the creation of
    // each temporary file is watched too: it stands between two renames.
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~Replacements() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  int count() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count_;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

TEST(HistoryWrites, ADownloadBesideALongHistoryWritesItAFewTimes) {
  DownloadDriver driver(kDelayMs, {kClip});
  json history = json::array();
  for (int i = 0; i < 2000; ++i) history.push_back(old_entry(i));
  test::write_file(driver.data_dir() / kHistoryFileName, history.dump(2));
  Replacements writes(driver.data_dir(), kHistoryFileName);
  ASSERT_TRUE(writes.ready());

  auto reply = driver.call("start_download", start_args(driver.server().url(kClip)));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["value"]["id"];
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "complete") << done.dump();

  std::size_t ticks = 0;
  for (const auto& event : driver.events_for(id)) ticks += event["status"] == "downloading";
  // Each of them was a whole write before.
  ASSERT_GE(ticks, 6u) << "too few ticks to tell";
  // The new entry, its title, its end.
  EXPECT_LE(writes.count(), 3) << ticks << " ticks";
  EXPECT_GE(writes.count(), 2);
  EXPECT_EQ(driver.stored_entry(id), done);
  EXPECT_EQ(driver.stored_history().size(), 2001u);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(HistoryWrites, AKillDuringADownloadLeavesWhatThePageWasLastTold) {
  enum class Moment { before_the_first_tick, mid_download, near_the_end };
  struct Case {
    const char* name;
    Moment moment;
  };
  const Case cases[] = {
      {"right after the start's answer", Moment::before_the_first_tick},
      {"mid-download", Moment::mid_download},
      {"near the end", Moment::near_the_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDriver driver(kDelayMs, {kClip});
    auto reply = driver.call("start_download", start_args(driver.server().url(kClip)));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const std::string id = reply["value"]["id"];
    json last_told = reply["value"];
    if (c.moment != Moment::before_the_first_tick) {
      const double at = c.moment == Moment::mid_download ? 30 : 99;
      last_told = driver.wait_event([&](const json& e) {
        return e["id"] == id && (e["status"] != "downloading" ||
                                      (e["progress"].is_number() && e["progress"].get<double>() >= at));
      });
      ASSERT_FALSE(last_told.is_null());
    }
    // Every line the console wrote so far, then the kill.
    while (driver.console().next(1ms)) {
    }
    const auto told = driver.events_for(id);
    if (!told.empty()) last_told = told.back();
    driver.kill_console();

    auto state = driver.call("get_app_state", json::object());
    ASSERT_EQ(state["ok"], true) << state.dump();
    const json& shown = state["value"]["downloads"];
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    if (shown[0]["status"] == "complete") {
      // The end was saved before its event could leave.
      EXPECT_TRUE(test::same_bytes(shown[0]["filePath"].get<std::string>(), driver.served_file()));
    } else {
      json expected = last_told;
      expected["status"] = "paused";
      expected["progress"] = nullptr;
      EXPECT_EQ(shown[0], expected);
    }
    EXPECT_EQ(driver.finish(), 0);
  }
}

}  // namespace
}  // namespace tolvan
