#pragma once
// A "downloads.json" that does not read as a history starts the program with an empty
// list, and the first save replaces it. Its bytes are kept beside it before that, so one
// odd byte never costs the user the list they had.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kUnreadableHistoryPrefix = "downloads.json.unreadable-";

// Keeps the history file as "downloads.json.unreadable-<UTC time>" ("-2", "-3", … after it
// when that name is taken), unless a file kept earlier holds it already: the same file,
// or the same bytes when they could be read. The kept file is one of its own, holding the
// bytes read; a file whose bytes could not be read is moved there itself. Gives the name
// that holds them, or none when there is nothing to keep (no file, an empty one, a
// folder, a link that leads to nothing readable).
Result<std::optional<std::filesystem::path>> keep_unreadable_history(const std::filesystem::path& data_dir,
                                                                     std::optional<std::string_view> bytes);

}  // namespace tolvan
