#pragma once
// The long histories that tests set beside a download: finished entries, each of its own
// id, as a user's file holds them after years of use.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/app_state.h"

namespace tolvan::test {

// Entry `i` of an older history in its stored form.
nlohmann::json old_entry(int i);

// `entries` finished entries whose ids start at the second `first_second`.
History long_history(int entries, std::uint64_t first_second);

}  // namespace tolvan::test
