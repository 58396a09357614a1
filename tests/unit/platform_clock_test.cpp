#include <gtest/gtest.h>

#include "platform/clock.h"

namespace tolvan {
namespace {

TEST(Clock, MillisAndSecsAgree) {
  // Read millis first: the seconds read right after are the same second or the next.
  for (int i = 0; i < 100; ++i) {
    auto millis = now_millis();
    auto secs = now_secs();
    EXPECT_TRUE(millis / 1000 == secs || millis / 1000 + 1 == secs) << millis << " " << secs;
  }
}

TEST(Clock, IsWallClockTime) {
  // 2020-01-01 and 2200-01-01: a monotonic clock (seconds since boot) lands far below.
  EXPECT_GT(now_secs(), 1'577'836'800u);
  EXPECT_LT(now_secs(), 7'258'118'400u);
}

}  // namespace
}  // namespace tolvan
