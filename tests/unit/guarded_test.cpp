/*
 * Checks that lock() hands out a guarded value, and that an exception thrown while it is held
 * makes later locks give an error text instead. A lock is let go by scope exit or by unwinding,
 * then a second lock() shows what state was left. Each test builds its own Guarded, so none
 * depends on another.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/guarded.h"

namespace tolvan {
namespace {

TEST(Guarded, LockGivesTheValue) {
  Guarded<std::vector<int>> guarded({1, 2}, "broken");
  {
    // The inner block ends this lock's life before the next lock() on the same thread.
    auto locked = guarded.lock();
    ASSERT_TRUE(locked);
    (*locked)->push_back(3);
  }
  auto again = guarded.lock();
  ASSERT_TRUE(again);
  // The first star opens the result, the second reaches the value through the lock.
  EXPECT_EQ(**again, (std::vector<int>{1, 2, 3}));
}

TEST(Guarded, ExceptionWhileLockedBreaksIt) {
  Guarded<int> guarded(0, kHistoryUnavailable);
  // No exception is in flight when the lock is taken, but one is when unwinding releases it.
  EXPECT_THROW(
      {
        auto locked = guarded.lock();
        ASSERT_TRUE(locked);
        **locked = 5;  // half done
        throw std::runtime_error("failed midway");
      },
      std::runtime_error);
  auto after = guarded.lock();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Download history is unavailable");
}

TEST(Guarded, ExceptionAlreadyInFlightDoesNotBreakIt) {
  // A lock taken and released inside a destructor that runs during unwinding sees the
  // same number of exceptions at both ends, so it leaves the value usable.
  Guarded<int> guarded(0, kControlsUnavailable);
  struct UsesLockWhileUnwinding {
    Guarded<int>* g;
    ~UsesLockWhileUnwinding() {
      auto locked = g->lock();
      if (locked) **locked = 7;
    }
  };
  try {
    // Destroyed before the handler runs, so its destructor locks and unlocks with one exception in
    // flight throughout.
    UsesLockWhileUnwinding user{&guarded};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto after = guarded.lock();
  ASSERT_TRUE(after);
  // The destructor writes 7 only if it got the lock.
  EXPECT_EQ(**after, 7);
}

TEST(Guarded, MarkBrokenGivesFixedText) {
  Guarded<int> guarded(0, kControlsUnavailable);
  guarded.mark_broken();
  auto locked = guarded.lock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Download controls are unavailable");
}

TEST(Guarded, MovedLockStillBreaksOnce) {
  Guarded<int> guarded(0, "broken");
  EXPECT_THROW(
      {
        auto locked = guarded.lock();
        ASSERT_TRUE(locked);
        auto moved = std::move(*locked);
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // Unwinding destroys both the moved-to lock and the one it was moved from.
  EXPECT_FALSE(guarded.lock());
}

TEST(Guarded, ThreadsSerialise) {
  Guarded<long> guarded(0, "broken");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&guarded] {
      for (int i = 0; i < 10000; ++i) {
        auto locked = guarded.lock();
        if (locked) ++**locked;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto locked = guarded.lock();
  ASSERT_TRUE(locked);
  // 4 threads times 10000 increments; a lost update or a refused lock would leave less.
  EXPECT_EQ(**locked, 40000);
}

}  // namespace
}  // namespace tolvan
