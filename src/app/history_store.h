#pragma once
// "downloads.json": read once at start-up, written whole after every change of what it
// keeps (a progress alone is none) while the caller holds the history lock.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/app_state.h"
#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kHistoryFileName = "downloads.json";

struct LoadedHistory {
  History entries;
  // Set when the file is there but does not read as a history.
  std::optional<UnreadableHistory> unreadable;
};

// The stored history; empty when the file is missing, unreadable or holds one bad entry.
// The bytes of a file that is there but does not read are kept beside it (see
// keep_unreadable_history) before anything can replace it, and the name they were kept
// under comes back with the empty list, so the window can point the user to it.
// Entries left "downloading" by an earlier run come back "paused" with no progress,
// since no process stands behind them any more.
LoadedHistory load_history(const std::filesystem::path& data_dir);

// Replaces "downloads.json" whole (creating the data folder first); a crash at any
// moment leaves either the old or the new file.
Status save_history(const std::filesystem::path& data_dir, const History& history);

// Removes every entry with this id (byte for byte), keeping the order of the others.
// Gives the number removed.
std::size_t remove_download_entry(History& history, std::string_view id);

// An entry taken out of the history, with the place it had there.
struct TakenEntry {
  std::size_t place = 0;
  DownloadItem item;
};

// Takes out every entry whose id (byte for byte) is in the set, in one pass over the
// history, keeping the order of the others; the taken ones come in their old order.
std::vector<TakenEntry> take_download_entries(History& history, const std::unordered_set<std::string_view>& ids);

// Puts taken entries back where they were, as if they had never been taken.
void put_back_download_entries(History& history, std::vector<TakenEntry> taken);

}  // namespace tolvan
