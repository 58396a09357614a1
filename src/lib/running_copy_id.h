#pragma once
// The name a running copy holds on the session bus. A second launch that finds the name
// taken hands over to its holder; so the name must stand for the data folder, not for the
// program: copies on different data folders (a test beside the desktop's own copy, or two
// users' folders in one session) must not find each other.
#include <filesystem>
#include <optional>
#include <string>

namespace tolvan {

// The identifier itself for the usual data folder ("<home>/.local/share/<package>"), so the
// desktop's own copy is known by the name of its desktop entry. Any other folder adds
// ".data-" and a hash of the folder's full path (symbolic links resolved) to it, which keeps
// it a valid application id.
std::string running_copy_id(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& home);

}  // namespace tolvan
