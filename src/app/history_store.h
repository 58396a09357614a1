#pragma once
// "downloads.json": read once at start-up, written whole after every change while the
// caller holds the history lock.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/app_state.h"
#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kHistoryFileName = "downloads.json";

// The stored history; empty when the file is missing, unreadable or holds one bad entry.
// Entries left "downloading" by an earlier run come back "paused" with no progress,
// since no process stands behind them any more.
History load_history(const std::filesystem::path& data_dir);

// Replaces "downloads.json" whole (creating the data folder first); a crash at any
// moment leaves either the old or the new file.
Status save_history(const std::filesystem::path& data_dir, const History& history);

// Removes every entry with this id (byte for byte), keeping the order of the others.
// Gives the number removed.
std::size_t remove_download_entry(History& history, std::string_view id);

}  // namespace tolvan
