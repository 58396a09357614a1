// pause_download and end_all_downloads against registered children and running jobs.
#include "app/pause_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/download_control.h"
#include "app/download_job.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DownloadItem entry(const std::string& id, const std::string& status) {
  DownloadItem item;
  item.id = id;
  item.url = "https://example.com/" + id;
  item.title = id;
  item.status = status;
  item.quality = "best";
  item.format = "mp4";
  return item;
}

// Returns a copy made while the lock is held, so tests can compare it without holding up the code
// under test.
IdSet pauses(AppState& state) { return **state.pause_requests->lock(); }

ChildHandle start_sleeper() {
  // Thirty seconds is longer than the waits in these tests, so a child that exits within them was
  // ended and did not run out.
  auto child = ChildProcess::start("/bin/sleep", {"30"});
  EXPECT_TRUE(child.has_value());
  return std::make_shared<Guarded<ChildProcess>>(std::move(*child), kControlsUnavailable);
}

// Polls for the exit code and gives nullopt once the limit has passed. The child's lock is taken
// anew for each try and released before the sleep, so other code can reach the child in between.
std::optional<int> wait_exit(const ChildHandle& child, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto code = (*child->lock())->try_wait()) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

struct PauseTest : ::testing::Test {
  test::TempDir dir;
  // "odd" differs from an active entry only by its capital letter. "dup" appears twice with the
  // paused entry first, so a lookup that stopped at the first match would wrongly refuse it.
  std::shared_ptr<AppState> state =
      AppState::make(dir / "data", {entry("p", "paused"), entry("f", "failed"), entry("c", "complete"),
                                entry("odd", "Downloading"), entry("dup", "paused"), entry("dup", "downloading"),
                                entry("run", "downloading")});
};

TEST_F(PauseTest, OnlyDownloadingEntriesCanBePaused) {
  // The last two ids match no entry and must give the same text as an entry in the wrong state.
  for (const std::string id : {"p", "f", "c", "odd", "unknown", ""}) {
    auto result = pause_download(*state, id);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), "Only active downloads can be paused") << id;
  }
  // A refused pause must leave no request behind.
  EXPECT_TRUE(pauses(*state).empty());
  // Another entry with the same id that is downloading counts.
  EXPECT_TRUE(pause_download(*state, "dup").has_value());
  EXPECT_EQ(pauses(*state), (IdSet{"dup"}));
}

TEST_F(PauseTest, WithoutARegisteredChildTheRequestIsOnlyRecorded) {
  EXPECT_TRUE(pause_download(*state, "run").has_value());
  // Repeating the request succeeds and the set still holds the id once.
  EXPECT_TRUE(pause_download(*state, "run").has_value());
  EXPECT_EQ(pauses(*state), (IdSet{"run"}));
}

TEST_F(PauseTest, EndsTheRegisteredChildAndToleratesASecondPause) {
  // The test keeps its own handle beside the registered one, so it can wait for the exit itself.
  auto child = start_sleeper();
  (**state->download_processes->lock())["run"] = child;
  EXPECT_TRUE(pause_download(*state, "run").has_value());
  auto code = wait_exit(child, 5s);
  ASSERT_TRUE(code.has_value());
  // A sleep that ran its full time would exit with 0.
  EXPECT_NE(*code, 0);
  // The child has ended and been reaped; ending it again is no failure.
  EXPECT_TRUE(pause_download(*state, "run").has_value());
}

// Each block breaks one lock in a fresh state, so the error text can come only from that lock.
TEST_F(PauseTest, BrokenLocksGiveTheirTexts) {
  {
    auto s = AppState::make(dir / "a", {entry("run", "downloading")});
    s->download_history->mark_broken();
    EXPECT_EQ(pause_download(*s, "run").error(), "Download history is unavailable");
  }
  {
    auto s = AppState::make(dir / "b", {entry("run", "downloading")});
    s->pause_requests->mark_broken();
    EXPECT_EQ(pause_download(*s, "run").error(), "Download controls are unavailable");
  }
  {
    auto s = AppState::make(dir / "c", {entry("run", "downloading")});
    // The request is recorded before the process lock is needed, so the call fails and yet the id
    // stays in the set.
    s->download_processes->mark_broken();
    EXPECT_EQ(pause_download(*s, "run").error(), "Download controls are unavailable");
    EXPECT_EQ(pauses(*s), (IdSet{"run"}));  // the job still ends paused
  }
  {
    auto s = AppState::make(dir / "d", {entry("run", "downloading")});
    auto child = start_sleeper();
    // The pid has to be read before the lock is broken; the cleanup below needs it to kill and
    // reap the sleeper without going through the handle.
    const int pid = (*child->lock())->pid();
    (**s->download_processes->lock())["run"] = child;
    child->mark_broken();
    EXPECT_EQ(pause_download(*s, "run").error(), "Download controls are unavailable");
    EXPECT_EQ(pauses(*s), (IdSet{"run"}));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(EndAllDownloads, EndsEveryRunningJobAsPaused) {
  test::TempDir dir;
  History history;
  for (int i = 0; i < 3; ++i) history.push_back(entry("job" + std::to_string(i), "downloading"));
  auto state = AppState::make(dir / "data", history);
  auto events = std::make_shared<test::EventRecorder>();
  // With exec the sleep replaces the shell and keeps its pid, so ending the started process ends
  // the sleep too and leaves no grandchild running.
  auto tool = test::write_script(dir / "yt-dlp", "echo '__TOLVAN_PROGRESS__ 3%'\nexec sleep 30\n");

  // Sized before the threads start: each job writes only its own slot, so no lock is needed, and
  // the slots are read after the joins.
  std::vector<std::optional<DownloadItem>> results(history.size());
  std::vector<std::thread> jobs;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < history.size(); ++i) {
    jobs.emplace_back([&, i] {
      JobContext context{state->download_history, state->data_dir, events};
      results[i] = run_download_job(tool, AppSettings{}, {"best", "mp4"}, history[i], context,
                                    state->download_processes, state->pause_requests);
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  // All three children must be registered before the call under test. The ten-second cap turns a
  // job that never starts into a failed assertion instead of a hang.
  while ((*state->download_processes->lock())->size() < history.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*state->download_processes->lock())->size(), history.size());

  end_all_downloads(*state);
  for (auto& job : jobs) job.join();
  // The clock started before the jobs did, so staying under 10 seconds shows that the 30-second
  // sleeps were cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "paused");
  }
  // Once joined, the jobs have left neither a registered child nor a pause request that could
  // affect a later run of the same id.
  EXPECT_TRUE((*state->download_processes->lock())->empty());
  EXPECT_TRUE(pauses(*state).empty());
}

// The entry says "downloading" but has no child. Unlike pause_download, which records a request in
// that case, ending all downloads records none.
TEST(EndAllDownloads, NothingRegisteredChangesNothing) {
  test::TempDir dir;
  auto state = AppState::make(dir / "data", {entry("run", "downloading")});
  end_all_downloads(*state);
  EXPECT_TRUE(pauses(*state).empty());
}

}  // namespace
}  // namespace tolvan
