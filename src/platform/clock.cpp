#include "platform/clock.h"

#include <time.h>

namespace tolvan {
namespace {

// The wall clock, not a monotonic one: these values are stored and shown as dates.
bool wall_clock(timespec& now) {
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec >= 0;
}

}  // namespace

std::uint64_t now_secs() {
  timespec now{};
  if (!wall_clock(now)) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

std::uint64_t now_millis() {
  timespec now{};
  if (!wall_clock(now)) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

}  // namespace tolvan
