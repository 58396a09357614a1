// Thirty real downloads at once, with pauses, resumes, removals and state reads sent at
// random moments: every call is answered and every job ends in bounded time, every kept
// entry ends complete with the served bytes, a removed entry never comes back (its running
// job is stopped and says nothing more of it, but for one word already on its way, and
// leaves no hidden file), and the last event of every kept entry is what the history holds.
//
// Also run under ThreadSanitizer. TOLVAN_STRESS_SEED=<n> repeats one run's choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/download_driver.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::DownloadDriver;
using Clock = std::chrono::steady_clock;

constexpr int kDownloads = 30;
// A plain download takes a second or two at this pace, longer with thirty at once.
constexpr int kChunkDelayMs = 30;
// Generous, for ThreadSanitizer on two cores: only a hang may run into these.
constexpr auto kAnswerLimit = 90s;
constexpr auto kRunLimit = 480s;

// when the removal goes out: at a random moment, on the paused event instead of the
// resume, right behind the resume that answers the paused event, or once complete.
enum class Removal { none, while_downloading, once_paused, while_resuming, once_complete };
enum class Kind { start, pause, resume, remove, state };
constexpr const char* kKindNames[] = {"start_download", "pause_download", "resume_download", "delete_download",
                                      "get_app_state"};

struct Download {
  std::string name;
  std::string url;
  std::string id;
  Removal removal = Removal::none;
  int pauses_left = 0;
  bool double_resume = false;  // answers a paused event with two resumes at once
  Clock::time_point next_pause;
  Clock::time_point remove_at;
  int jobs = 1;  // the start and every accepted resume
  int finals = 0;  // events with a status other than "downloading"
  int calls_pending = 0;
  bool remove_sent = false;
  bool removed = false;
  std::size_t removed_after_line = 0;  // lines read when the removal was answered
  int events_after_removal = 0;
  bool complete = false;
  json last_event;
};

struct Pending {
  int download = -1;  // none for state reads
  Kind kind = Kind::start;
  Clock::time_point sent;
  std::size_t lines_before = 0;  // lines read when it was sent
};

unsigned run_seed() {
  if (const char* given = std::getenv("TOLVAN_STRESS_SEED")) return static_cast<unsigned>(std::stoul(given));
  return static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
}

class Stress {
 public:
  Stress(DownloadDriver& driver, std::vector<Download> downloads, unsigned seed)
      : driver_(driver), downloads_(std::move(downloads)), random_(seed) {
    for (std::size_t i = 0; i < downloads_.size(); ++i) by_url_[downloads_[i].url] = static_cast<int>(i);
  }

  void run() {
    const auto started = Clock::now();
    for (std::size_t i = 0; i < downloads_.size(); ++i) {
      send(static_cast<int>(i), Kind::start, "start_download",
           {{"url", downloads_[i].url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}});
      plan(downloads_[i], started);
    }
    auto& console = driver_.console();
    for (;;) {
      const auto now = Clock::now();
      ASSERT_LT(now, started + kRunLimit) << "the downloads did not all end";
      for (const auto& [call, pending] : pending_) {
        ASSERT_LT(now, pending.sent + kAnswerLimit)
            << "no answer to " << kKindNames[static_cast<int>(pending.kind)] << " (call " << call << ")";
      }
      if (auto line = console.next(20ms)) {
        ++lines_read_;
        handle(*line);
        if (::testing::Test::HasFatalFailure()) return;
      }
      act(Clock::now());
      if (done()) return;
    }
  }

  const std::vector<Download>& downloads() const { return downloads_; }
  int state_reads() const { return state_reads_; }
  int pauses() const { return pauses_; }
  int resumes() const { return resumes_; }
  int events_after_removal() const { return events_after_removal_; }
  int double_resumes() const { return double_resumes_; }
  int refused_resumes() const { return refused_resumes_; }

 private:
  void plan(Download& d, Clock::time_point started) {
    auto within = [&](int low_ms, int high_ms) {
      return started + std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(random_));
    };
    d.next_pause = within(0, 4000);
    d.remove_at = within(0, 4000);
  }

  void send(int download, Kind kind, const std::string& cmd, const json& args) {
    const int call = driver_.send(cmd, args);
    pending_[call] = Pending{download, kind, Clock::now(), lines_read_};
    if (download >= 0) ++downloads_[download].calls_pending;
  }

  void handle(const json& line) {
    if (line.contains("event")) {
      const json& payload = line["payload"];
      auto found = by_url_.find(payload["url"].get<std::string>());
      ASSERT_NE(found, by_url_.end()) << "an event of no download: " << line.dump();
      on_event(downloads_[found->second], payload);
      return;
    }
    auto found = pending_.find(line["call"].get<int>());
    ASSERT_NE(found, pending_.end()) << "an answer to nothing: " << line.dump();
    const Pending pending = found->second;
    pending_.erase(found);
    if (pending.kind == Kind::state) {
      on_state(line, pending);
      return;
    }
    Download& d = downloads_[pending.download];
    --d.calls_pending;
    SCOPED_TRACE(d.name + ": " + line.dump());
    switch (pending.kind) {
      case Kind::start:
        ASSERT_EQ(line["ok"], true);
        d.id = line["value"]["id"].get<std::string>();
        break;
      case Kind::pause:
        // A job that has just ended, or an entry removed meanwhile, refuses the pause.
        if (line["ok"] != true) {
          EXPECT_EQ(line["error"], "Only active downloads can be paused");
        } else {
          ++pauses_;
        }
        break;
      case Kind::resume:
        if (line["ok"] == true) {
          EXPECT_EQ(line["value"]["status"], "downloading");
          ++d.jobs;
          ++resumes_;
        } else if (d.double_resume) {
          // At most one job per download: the second resume of a pair is refused.
          EXPECT_EQ(line["error"], "Only paused or failed downloads can be resumed");
          ++refused_resumes_;
        } else {
          // A removal sent before this answer came first: the one right behind the resume,
          // or one due at a random moment that fell just after it.
          EXPECT_TRUE(d.remove_sent) << "a resume refused with no removal under way";
          EXPECT_EQ(line["error"], "Download history entry was not found");
        }
        break;
      case Kind::remove:
        // Removal is the history's business only, and is accepted also while the job runs.
        ASSERT_EQ(line["ok"], true);
        d.removed = true;
        d.removed_after_line = lines_read_;
        break;
      case Kind::state:
        break;
    }
  }

  void on_event(Download& d, const json& payload) {
    SCOPED_TRACE(d.name + ": " + payload.dump());
    d.last_event = payload;
    if (d.removed) {
      ++events_after_removal_;
      // At most one job runs for a download, and the removal stops it: only what it was
      // sending while the removal took the entry may still come.
      EXPECT_LE(++d.events_after_removal, 1) << "the job of a removed entry runs on";
      return;
    }
    const std::string status = payload["status"].get<std::string>();
    if (status == "downloading") return;
    ++d.finals;
    ASSERT_LE(d.finals, d.jobs) << "more final events than jobs";
    if (status == "paused") {
      if (d.removal == Removal::once_paused && !d.remove_sent) {
        d.remove_sent = true;
        send(index_of(d), Kind::remove, "delete_download", {{"id", payload["id"]}});
      } else if (!d.remove_sent) {
        send(index_of(d), Kind::resume, "resume_download", {{"id", payload["id"]}});
        if (d.double_resume) {
          ++double_resumes_;
          send(index_of(d), Kind::resume, "resume_download", {{"id", payload["id"]}});
        }
        if (d.removal == Removal::while_resuming) {
          d.remove_sent = true;
          send(index_of(d), Kind::remove, "delete_download", {{"id", payload["id"]}});
        }
        d.next_pause = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random_));
      }
    } else {
      ASSERT_EQ(status, "complete");
      d.complete = true;
      if (d.removal == Removal::once_complete && !d.remove_sent) {
        d.remove_sent = true;
        send(index_of(d), Kind::remove, "delete_download", {{"id", payload["id"]}});
      }
    }
  }

  void on_state(const json& line, const Pending& pending) {
    ASSERT_EQ(line["ok"], true) << line.dump();
    ++state_reads_;
    std::set<std::string> ids;
    for (const auto& item : line["value"]["downloads"]) ids.insert(item["id"].get<std::string>());
    EXPECT_EQ(ids.size(), line["value"]["downloads"].size()) << "an entry appears twice";
    EXPECT_LE(ids.size(), downloads_.size());
    for (const auto& d : downloads_) {
      // Removed before this read was asked for: gone for good.
      if (d.removed && d.removed_after_line <= pending.lines_before) {
        EXPECT_FALSE(ids.contains(d.id)) << d.name << " came back after its removal";
      }
    }
  }

  void act(Clock::time_point now) {
    for (auto& d : downloads_) {
      if (d.id.empty() || d.remove_sent) continue;
      const bool running = d.finals < d.jobs;
      if (d.removal == Removal::while_downloading && now >= d.remove_at) {
        d.remove_sent = true;
        send(index_of(d), Kind::remove, "delete_download", {{"id", d.id}});
      } else if (d.pauses_left > 0 && running && d.calls_pending == 0 && now >= d.next_pause) {
        --d.pauses_left;
        send(index_of(d), Kind::pause, "pause_download", {{"id", d.id}});
      }
    }
    // One state read under way at any time, the next right after its answer.
    bool reading = false;
    for (const auto& [call, pending] : pending_) reading = reading || pending.kind == Kind::state;
    if (!reading) send(-1, Kind::state, "get_app_state", json::object());
  }

  bool done() const {
    for (const auto& d : downloads_) {
      if (d.id.empty() || d.calls_pending > 0) return false;
      // A removed entry's job ends without a word.
      if (!d.removed && d.finals < d.jobs) return false;
      switch (d.removal) {
        case Removal::none:
          if (!d.complete) return false;
          break;
        case Removal::once_paused:
        case Removal::while_resuming:
          // A pause that came too late leaves nothing to remove.
          if (!d.removed && !d.complete) return false;
          break;
        case Removal::while_downloading:
        case Removal::once_complete:
          if (!d.removed) return false;
          break;
      }
    }
    return true;
  }

  int index_of(const Download& d) const { return static_cast<int>(&d - downloads_.data()); }

  DownloadDriver& driver_;
  std::vector<Download> downloads_;
  std::mt19937 random_;
  std::map<std::string, int> by_url_;
  std::map<int, Pending> pending_;
  std::size_t lines_read_ = 0;
  int state_reads_ = 0;
  int pauses_ = 0;
  int resumes_ = 0;
  int events_after_removal_ = 0;
  int double_resumes_ = 0;
  int refused_resumes_ = 0;
};

TEST(DownloadConcurrency, ThirtyDownloadsWithPausesResumesRemovalsAndStateReads) {
  const unsigned seed = run_seed();
  std::printf("concurrency: seed %u (TOLVAN_STRESS_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::vector<std::string> names;
  for (int i = 0; i < kDownloads; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%02d.mp4", i);
    names.push_back(name);
  }
  DownloadDriver driver(kChunkDelayMs, names);

  // Every kind of removal and of pause occurs in every run; which download gets which is
  // the seed's choice.
  std::vector<Download> downloads(kDownloads);
  std::vector<int> order(kDownloads);
  for (int i = 0; i < kDownloads; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (int rank = 0; rank < kDownloads; ++rank) {
    Download& d = downloads[order[rank]];
    d.name = names[order[rank]];
    d.url = driver.server().url(d.name);
    if (rank < 4) {
      d.removal = Removal::while_downloading;
      d.pauses_left = rank % 2;
    } else if (rank < 8) {
      d.removal = Removal::once_paused;
      d.pauses_left = 1;
    } else if (rank < 11) {
      d.removal = Removal::once_complete;
      d.pauses_left = rank % 2;
    } else if (rank < 14) {
      d.removal = Removal::while_resuming;
      d.pauses_left = 1;
    } else if (rank < 26) {
      d.pauses_left = 1 + rank % 2;
      d.double_resume = rank < 18;
    }
  }

  Stress stress(driver, std::move(downloads), seed);
  stress.run();
  if (::testing::Test::HasFatalFailure()) return;

  // The final picture: the kept entries, complete, with the served bytes, and the file
  // holding what the last events said.
  auto state = driver.call("get_app_state", json::object(), kAnswerLimit);
  ASSERT_EQ(state["ok"], true) << state.dump();
  const json& list = state["value"]["downloads"];
  std::map<std::string, json> final_entries;
  for (const auto& item : list) final_entries[item["id"].get<std::string>()] = item;
  EXPECT_EQ(final_entries.size(), list.size()) << "an entry appears twice";
  EXPECT_EQ(driver.stored_history(), list);
  int kept = 0;
  int removed = 0;
  for (const auto& d : stress.downloads()) {
    SCOPED_TRACE(d.name + " " + d.id);
    if (d.removed) {
      ++removed;
      EXPECT_FALSE(final_entries.contains(d.id)) << "a removed entry came back";
      EXPECT_TRUE(driver.stored_entry(d.id).is_null());
    } else {
      ++kept;
      ASSERT_TRUE(final_entries.contains(d.id));
      EXPECT_EQ(final_entries[d.id]["status"], "complete");
      EXPECT_EQ(final_entries[d.id], d.last_event) << "the last event differs from the history";
    }
    // A download removed before it said anything has no last word.
    if (!d.last_event.is_null() && d.last_event["status"] == "complete") {
      EXPECT_TRUE(test::same_bytes(d.last_event["filePath"].get<std::string>(), driver.served_file()));
    }
  }
  EXPECT_EQ(final_entries.size(), static_cast<std::size_t>(kept));
  // Every job has ended, the removed entries' too, and left nothing hidden behind.
  for (const auto& d : stress.downloads()) {
    const auto until = Clock::now() + kAnswerLimit;
    while (!test::processes_with_argument(d.url).empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(test::processes_with_argument(d.url).empty()) << d.name << " still downloads";
  }
  EXPECT_GT(stress.state_reads(), 0);
  EXPECT_EQ(stress.refused_resumes(), stress.double_resumes()) << "two jobs ran for one download";
  std::printf("concurrency: %d kept, %d removed, %d pauses, %d resumes (%d pairs at once), %d state reads, %d events "
              "after a removal\n",
              kept, removed, stress.pauses(), stress.resumes(), stress.double_resumes(), stress.state_reads(),
              stress.events_after_removal());
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(test::unfinished_files(driver.videos()).empty());
}

}  // namespace
}  // namespace tolvan
