#include "platform/runtime.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

using namespace std::chrono_literals;

Task<int> add_one(int value) { co_return value + 1; }

Task<int> nested(int value) {
  int first = co_await add_one(value);
  co_return co_await add_one(first);
}

TEST(Runtime, TasksAwaitOtherTasks) {
  auto runtime = Runtime::create();
  std::atomic<int> seen = 0;
  runtime->spawn([](std::atomic<int>& out) -> Task<void> { out = co_await nested(40); }(seen));
  runtime->wait_idle();
  EXPECT_EQ(seen.load(), 42);
}

// Each step waits on a latch that only opens once all of them run at the same time, so
// the test ends only when the pool really runs them side by side and the workers are
// not held by the waiting tasks.
TEST(Runtime, ManyBlockingStepsRunSideBySide) {
  auto runtime = Runtime::create(2);
  constexpr int kSteps = 200;
  std::latch all_running(kSteps);
  std::atomic<int> finished = 0;
  std::atomic<int> timed_out = 0;
  for (int i = 0; i < kSteps; ++i) {
    runtime->spawn([](std::shared_ptr<Runtime> rt, std::latch& latch, std::atomic<int>& done,
                      std::atomic<int>& late, int index) -> Task<void> {
      Result<int> r = co_await rt->blocking([&latch, &late, index] {
        latch.count_down();
        // A generous bound so a broken pool fails the test instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!latch.try_wait()) {
          if (std::chrono::steady_clock::now() > deadline) {
            ++late;
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
        return index;
      });
      if (r && *r == index) ++done;
    }(runtime, all_running, finished, timed_out, i));
  }
  runtime->wait_idle();
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(finished.load(), kSteps);
}

TEST(Runtime, ResultsOfTheStepPassThrough) {
  auto runtime = Runtime::create();
  std::mutex mutex;
  std::vector<std::string> seen;
  runtime->spawn([](std::shared_ptr<Runtime> rt, std::mutex& m, std::vector<std::string>& out) -> Task<void> {
    Result<std::string> ok = co_await rt->blocking([]() -> Result<std::string> { return "fine"; });
    Result<std::string> bad =
        co_await rt->blocking([]() -> Result<std::string> { return fail("its own error"); });
    Status done = co_await rt->blocking([] {});
    std::lock_guard lock(m);
    out = {ok.value_or("?"), bad ? "?" : bad.error(), done ? "void ok" : done.error()};
  }(runtime, mutex, seen));
  runtime->wait_idle();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"fine", "its own error", "void ok"}));
}

// Values reach the step whole, whether the work captures the task's locals by reference
// and takes them over, or is a named object that is moved in.
TEST(Runtime, TheStepTakesItsValuesOver) {
  auto runtime = Runtime::create();
  std::mutex mutex;
  std::vector<std::string> seen;
  runtime->spawn([](std::shared_ptr<Runtime> rt, std::mutex& m, std::vector<std::string>& out) -> Task<void> {
    std::string short_text = "chrome";
    std::string long_text(200, 'x');
    Result<std::string> by_reference = co_await rt->blocking([&] {
      std::string first = std::move(short_text);
      std::string second = std::move(long_text);
      return first + "|" + second;
    });
    auto named = [kept = std::string(100, 'y'), tail = std::string("z")] { return kept + tail; };
    Result<std::string> by_name = co_await rt->blocking(named);
    std::lock_guard lock(m);
    out = {by_reference.value_or("?"), by_name.value_or("?"), short_text + long_text};
  }(runtime, mutex, seen));
  runtime->wait_idle();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "chrome|" + std::string(200, 'x'));
  EXPECT_EQ(seen[1], std::string(100, 'y') + "z");
  EXPECT_EQ(seen[2], "") << "the task keeps no share of what it handed over";
}

struct ThrowCase {
  const char* name;
  std::function<int()> step;
  std::string expected_tail;
};

TEST(Runtime, AThrowingStepGivesTheFailedTaskText) {
  const std::vector<ThrowCase> cases = {
      {"runtime_error", [] () -> int { throw std::runtime_error("disk on fire"); }, " failed with message \"disk on fire\""},
      {"string", [] () -> int { throw std::string("plain text"); }, " failed with message \"plain text\""},
      {"no message", [] () -> int { throw 17; }, " failed"},
  };
  auto runtime = Runtime::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string error;
    runtime->spawn([](std::shared_ptr<Runtime> rt, std::function<int()> step, std::mutex& m,
                      std::string& out) -> Task<void> {
      Result<int> r = co_await rt->blocking(step);
      std::lock_guard lock(m);
      out = r ? "no error" : r.error();
    }(runtime, c.step, mutex, error));
    runtime->wait_idle();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(error.starts_with("task ")) << error;
    EXPECT_TRUE(error.ends_with(c.expected_tail)) << error;
    // The number between names the step.
    const auto number = error.substr(5, error.size() - 5 - c.expected_tail.size());
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << error;
  }
}

// More work than the pool may hold waits in the queue instead of starting more threads.
TEST(Runtime, ABurstNeverRunsMoreThanTheLimitAtOnce) {
  auto runtime = Runtime::create(4, 512);
  constexpr int kJobs = 600;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < kJobs; ++i) {
    runtime->spawn_blocking([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  runtime->wait_idle();
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(most.load(), 512);
  EXPECT_LE(runtime->peak_blocking_threads(), 512u);
  EXPECT_GT(most.load(), 4);
}

TEST(Runtime, DroppingTheRuntimeCancelsQueuedSteps) {
  // One pool thread: the second step stays queued behind the first until the runtime goes.
  auto runtime = Runtime::create(1, 1);
  std::latch first_started(1);
  std::atomic<bool> release = false;
  std::mutex mutex;
  std::string second_outcome;
  runtime->spawn_blocking([&] {
    first_started.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  first_started.wait();
  // The task holds no share of the runtime, so dropping the last one really ends it.
  runtime->spawn([](Runtime* rt, std::mutex& m, std::string& out) -> Task<void> {
    Result<int> r = co_await rt->blocking([] { return 1; });
    std::lock_guard lock(m);
    out = r ? "ran" : r.error();
  }(runtime.get(), mutex, second_outcome));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  // Whether the step is queued already or only asks once the pool has stopped, it is
  // dropped unrun; the runtime's end waits for the running step and for the task.
  runtime.reset();
  releaser.join();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(second_outcome.starts_with("task ")) << second_outcome;
  EXPECT_TRUE(second_outcome.ends_with(" was cancelled")) << second_outcome;
}

}  // namespace
}  // namespace tolvan
