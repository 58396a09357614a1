#pragma once
// The short commands that read or change the stored state.
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/records.h"
#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kHistoryEntryNotFound = "Download history entry was not found";

// Settings, a copy of the history (empty when its lock is broken) and the tool's version.
AppSnapshot get_app_state(const AppState& state);
// The same as the reply's JSON, written from the history itself under its lock. A long
// history copied first would cost its size again, and the many small blocks of that copy
// stay with the process long after the reply.
std::string get_app_state_json(const AppState& state);

// Removes every entry with this id and rewrites "downloads.json"; on a failed write the
// entries stay. (The page's calls go through the removal queue instead, which writes the
// removals that come in together once: history_removal.h.)
Status delete_download(const AppState& state, const std::string& id);

// The folder the user picked, none when cancelled or when no picker is registered.
std::optional<std::string> choose_download_directory();

}  // namespace tolvan
