// A console killed fifty times in the middle of real downloads. After every kill its
// yt-dlp children are gone, and the next start reads both files whole: the settings the
// test wrote, every entry the console had announced, the interrupted ones "paused" and
// resumable to the served bytes. The data folder is kept across all the kills, so the
// history grows the whole time, and interrupted entries of earlier rounds are resumed
// and killed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "app/history_store.h"
#include "app/json_read.h"
#include "app/json_write.h"
#include "app/records.h"
#include "app/settings_store.h"
#include "platform/files.h"
#include "support/download_driver.h"
#include "support/loopback_media.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DownloadDriver;

constexpr int kRounds = 50;
// A plain download takes about a second at this pace.
constexpr int kPlainDelayMs = 25;
// A stalled download gets one chunk every few seconds: an orphan of it would sit waiting
// on its socket well past the grace time instead of dying on its next write.
constexpr int kStalledDelayMs = 6000;
constexpr auto kGrace = 3s;
// Generous: only a hang may run into it, never a slow machine.
constexpr auto kWaitLimit = 90s;

// Where in a round the kill falls.
enum class Moment { starting, mid_download, around_pause, around_finish };
constexpr std::array<const char*, 4> kMomentNames = {"while starting", "mid-download", "around a pause/resume",
                                                     "around a finish"};

struct Entry {
  std::string name;  // served file name
  int round = 0;
  bool stalled = false;
  std::string status;  // as the test last saw it
};

json settings_json(const AppSettings& settings) {
  std::string out;
  write_app_settings(settings, out);
  return json::parse(out);
}

json item_json(const DownloadItem& item) {
  std::string out;
  write_download_item(item, out);
  return json::parse(out);
}

std::string served_name(const std::string& url) { return url.substr(url.rfind('/') + 1); }

std::string round_name(const char* form, int round) {
  char name[32];
  std::snprintf(name, sizeof name, form, round);
  return name;
}

class CrashRounds {
 public:
  CrashRounds() : driver_(kPlainDelayMs, plain_names()) {
    for (int round = 0; round < kRounds; ++round) {
      fs::create_symlink(test::media_fixtures() / "clip.mp4", stalled_folder_ / round_name("s%02d.mp4", round));
    }
    stalled_ = std::make_unique<test::LoopbackMedia>(stalled_folder_.path(), kStalledDelayMs);
    auto settings = read_app_settings(test::read_file(driver_.data_dir() / kSettingsFileName));
    if (!settings) throw std::runtime_error(settings.error());
    settings_ = *settings;
  }

  DownloadDriver& driver() { return driver_; }

  // The first start reads what the test prepared; every later one what the killed
  // console left behind.
  void check_start(int round) {
    SCOPED_TRACE("start after round " + std::to_string(round - 1));
    const fs::path history_file = driver_.data_dir() / kHistoryFileName;
    std::vector<DownloadItem> stored;
    if (round > 0 || fs::exists(history_file)) {
      auto bytes = read_whole_file(history_file);
      ASSERT_TRUE(bytes) << bytes.error();
      auto read = read_download_list(*bytes);
      ASSERT_TRUE(read) << "the history no longer reads: " << read.error();
      stored = std::move(*read);
    }
    auto settings_bytes = read_whole_file(driver_.data_dir() / kSettingsFileName);
    ASSERT_TRUE(settings_bytes) << settings_bytes.error();
    auto settings = read_app_settings(*settings_bytes);
    ASSERT_TRUE(settings) << "the settings no longer read: " << settings.error();
    // The last save that was answered, or a later one that was still under way.
    if (pending_settings_ && *settings == *pending_settings_) settings_ = *pending_settings_;
    pending_settings_.reset();
    EXPECT_EQ(settings_json(*settings), settings_json(settings_));

    auto state = driver_.call("get_app_state", json::object(), kWaitLimit);
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["settings"], settings_json(settings_)) << "the start fell back to other settings";

    const json& shown = state["value"]["downloads"];
    ASSERT_EQ(shown.size(), stored.size()) << "the start fell back to another history";
    std::set<std::string> ids;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const DownloadItem& item = stored[i];
      SCOPED_TRACE(item.id);
      ids.insert(item.id);
      json expected = item_json(item);
      if (item.status == download_status::downloading) {
        // No process of the new run stands behind it.
        expected["status"] = "paused";
        expected["progress"] = nullptr;
      }
      EXPECT_EQ(shown[i], expected);
      EXPECT_NE(shown[i]["status"], "failed") << "a crash is no failure";

      auto known = entries_.find(item.id);
      if (known == entries_.end()) {
        // Saved by a start whose answer the kill took away: it must be one the test sent.
        const std::string name = served_name(item.url);
        ASSERT_TRUE(started_last_round_.contains(name)) << "an entry nobody started: " << item.url;
        known = entries_.emplace(item.id, Entry{name, round - 1, name.starts_with("s"), ""}).first;
        ++adopted_;
      }
      Entry& entry = known->second;
      const bool was_complete = entry.status == "complete" && checked_files_.contains(item.id);
      if (entry.status == "complete") {
        EXPECT_EQ(shown[i]["status"], "complete") << "a finished download went back";
      }
      if (entry.status == "downloading" && shown[i]["status"] == "paused") ++interrupted_;
      entry.status = shown[i]["status"].get<std::string>();
      // Each finished file is compared once.
      if (entry.status == "complete" && !was_complete) {
        EXPECT_TRUE(test::same_bytes(item.file_path.value_or(""), driver_.served_file())) << shown[i].dump();
        checked_files_.insert(item.id);
      }
    }
    EXPECT_EQ(ids.size(), stored.size()) << "an entry appears twice";
    for (const auto& [id, entry] : entries_) {
      EXPECT_TRUE(ids.contains(id)) << "round " << entry.round << " lost " << id << " (" << entry.name << ")";
    }
    largest_history_ = std::max(largest_history_, stored.size());
    started_last_round_.clear();
  }

  // Resumes the plain downloads the last kill interrupted and waits for their files.
  void resume_interrupted(int round) {
    SCOPED_TRACE("resume of round " + std::to_string(round));
    std::vector<std::string> ids;
    for (const auto& [id, entry] : entries_) {
      if (entry.round == round && !entry.stalled && entry.status == "paused") ids.push_back(id);
    }
    for (const auto& id : ids) {
      auto resumed = driver_.call("resume_download", {{"id", id}}, kWaitLimit);
      ASSERT_EQ(resumed["ok"], true) << resumed.dump();
    }
    for (const auto& id : ids) {
      auto done = driver_.wait_final(id, 0, kWaitLimit);
      ASSERT_FALSE(done.is_null()) << id << " did not end";
      ASSERT_EQ(done["status"], "complete") << done.dump();
      EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver_.served_file())) << done.dump();
      entries_[id].status = "complete";
      checked_files_.insert(id);
      ++resumed_to_the_end_;
    }
  }

  // Starts downloads, leads up to the moment, and kills the console.
  void run_round(int round, Moment moment, std::mt19937& random) {
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", kill " + kMomentNames[static_cast<int>(moment)]);
    const std::string first = round_name("p%02da.mp4", round);
    const std::string second = round_name("p%02db.mp4", round);
    const std::string stalled = round_name("s%02d.mp4", round);
    for (const auto& [name, url] : {std::pair{first, driver_.server().url(first)},
                                    std::pair{second, driver_.server().url(second)},
                                    std::pair{stalled, stalled_->url(stalled)}}) {
      started_last_round_.insert(name);
      driver_.send("start_download", {{"url", url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}});
    }
    // Some rounds also save the settings on the way to the kill.
    const bool save_settings = std::bernoulli_distribution(0.5)(random);
    auto progress_of = [&](const std::string& name, double at_least) {
      return [name, at_least](const json& e) {
        if (served_name(e["url"].get<std::string>()) != name) return false;
        if (e["status"] != "downloading") return true;
        return e["progress"].is_number() && e["progress"].get<double>() >= at_least;
      };
    };
    std::chrono::milliseconds delay{0};
    switch (moment) {
      case Moment::starting:
        delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random));
        break;
      case Moment::mid_download: {
        const double at = std::uniform_real_distribution<double>(1, 70)(random);
        ASSERT_FALSE(driver_.wait_event(progress_of(first, at), kWaitLimit).is_null());
        delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random));
        break;
      }
      case Moment::around_pause: {
        auto event = driver_.wait_event(progress_of(first, 1), kWaitLimit);
        ASSERT_FALSE(event.is_null());
        driver_.send("pause_download", {{"id", event["id"]}});
        // And an interrupted download of an earlier round starts again.
        std::vector<std::string> earlier;
        for (const auto& [id, entry] : entries_) {
          if (!entry.stalled && entry.status == "paused") earlier.push_back(id);
        }
        if (!earlier.empty()) {
          const auto& id = earlier[std::uniform_int_distribution<std::size_t>(0, earlier.size() - 1)(random)];
          driver_.send("resume_download", {{"id", id}});
        }
        delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
        break;
      }
      case Moment::around_finish:
        ASSERT_FALSE(driver_.wait_event(progress_of(first, 90), kWaitLimit).is_null());
        delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random));
        break;
    }
    std::optional<int> settings_call;
    AppSettings next_settings = settings_;
    if (save_settings) {
      static constexpr std::array<const char*, 4> kBrowsers = {"firefox", "brave", "vivaldi", "chromium"};
      next_settings.cookie_browser = kBrowsers[round % kBrowsers.size()];
      next_settings.always_check_updates = false;
      settings_call = driver_.send("save_settings", {{"settings", settings_json(next_settings)}});
    }
    const auto kill_at = std::chrono::steady_clock::now() + delay;
    auto& console = driver_.console();
    while (std::chrono::steady_clock::now() < kill_at) (void)console.next(5ms);
    // Every line written so far, so that all the console announced is known.
    while (console.next(1ms)) {
    }
    note_lines(console.lines(), round);
    if (settings_call) {
      auto answer = test::find_answer(console.lines(), *settings_call);
      if (answer.is_null()) {
        pending_settings_ = next_settings;
      } else {
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        settings_ = next_settings;
      }
    }

    driver_.kill_console();
    ++kills_[static_cast<int>(moment)];
    // The death signal ends them at once; the grace covers only the scheduling.
    const std::string videos = driver_.videos().string();
    const auto until = std::chrono::steady_clock::now() + kGrace;
    auto left = test::processes_with_argument(videos);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      left = test::processes_with_argument(videos);
    }
    for (int pid : left) {
      std::string command = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      ADD_FAILURE() << "process " << pid << " outlived the console: " << command;
      ::kill(pid, SIGKILL);
    }
  }

  void report() const {
    int temporary = 0;
    for (const auto& file : fs::directory_iterator(driver_.data_dir())) {
      if (file.path().filename().string().find(".tmp-") != std::string::npos) ++temporary;
    }
    std::printf("crash safety: kills");
    for (std::size_t i = 0; i < kills_.size(); ++i) std::printf(" %s %d,", kMomentNames[i], kills_[i]);
    std::printf(" history up to %zu entries (%d learnt only from the file), %d seen downloading came back paused, "
                "%d interrupted downloads resumed to the end, %d temporary files left by kills\n",
                largest_history_, adopted_, interrupted_, resumed_to_the_end_, temporary);
  }

 private:
  static std::vector<std::string> plain_names() {
    std::vector<std::string> names;
    for (int round = 0; round < kRounds; ++round) {
      names.push_back(round_name("p%02da.mp4", round));
      names.push_back(round_name("p%02db.mp4", round));
    }
    return names;
  }

  // What the console told: the entries of the start answers and of the events.
  void note_lines(const std::vector<json>& lines, int round) {
    for (const auto& line : lines) {
      const json* item = nullptr;
      if (line.contains("event")) {
        item = &line["payload"];
      } else if (line.value("ok", false) && line["value"].is_object() && line["value"].contains("id")) {
        item = &line["value"];
      }
      if (!item) continue;
      const std::string id = (*item)["id"].get<std::string>();
      const std::string name = served_name((*item)["url"].get<std::string>());
      auto [it, added] = entries_.try_emplace(id, Entry{name, round, name.starts_with("s"), ""});
      it->second.status = (*item)["status"].get<std::string>();
    }
  }

  DownloadDriver driver_;
  test::TempDir stalled_folder_;
  std::unique_ptr<test::LoopbackMedia> stalled_;
  AppSettings settings_;
  std::optional<AppSettings> pending_settings_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> started_last_round_;
  std::set<std::string> checked_files_;
  std::array<int, 4> kills_{};
  std::size_t largest_history_ = 0;
  int adopted_ = 0;
  int interrupted_ = 0;
  int resumed_to_the_end_ = 0;
};

TEST(CrashSafety, FiftyKillsDuringDownloadsLoseNothingAndLeaveNoOrphans) {
  const auto seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  std::printf("crash safety: seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  CrashRounds rounds;

  for (int round = 0; round <= kRounds; ++round) {
    rounds.check_start(round);
    if (::testing::Test::HasFatalFailure()) return;
    // Every fifth kill, and the last, is followed by the resumes to the end.
    if (round > 0 && (round - 1) % 5 == 4) {
      rounds.resume_interrupted(round - 1);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (round == kRounds) break;
    rounds.run_round(round, static_cast<Moment>(round % 4), random);
    if (::testing::Test::HasFatalFailure()) return;
  }
  rounds.report();
  EXPECT_EQ(rounds.driver().finish(), 0);
}

}  // namespace
}  // namespace tolvan
