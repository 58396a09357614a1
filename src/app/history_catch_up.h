#pragma once
// Bringing "downloads.json" level with memory after a save failed: when a download ends
// while the data folder is full or read-only, nothing else would write the file again, and
// a restart would find the finished download "paused" and fetch it a second time.
#include <chrono>
#include <filesystem>

#include "app/app_state.h"

namespace tolvan {

inline constexpr std::chrono::milliseconds kCatchUpPause{1000};

// Saves the history, which the caller has locked, when the file is behind it. Gives
// whether the file is level with memory now.
bool save_if_behind(const std::filesystem::path& data_dir, const History& history, HistoryLag& lag);

// Tries the save again every `pause` for as long as the file is behind; returns at once
// when it is not, or when another thread already tries. Holds its thread meanwhile.
void catch_up_history(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                      const SharedHistoryLag& lag, std::chrono::milliseconds pause = kCatchUpPause);

}  // namespace tolvan
