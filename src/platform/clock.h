#pragma once
#include <cstdint>

namespace tolvan {

// Seconds and milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_secs();
std::uint64_t now_millis();

}  // namespace tolvan
