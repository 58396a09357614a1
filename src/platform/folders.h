#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tolvan {

// $XDG_DATA_HOME, else $HOME/.local/share; none when neither is usable.
std::optional<std::filesystem::path> local_app_data_folder();
// The XDG download folder (~/.config/user-dirs.dirs), none when it is not set.
std::optional<std::filesystem::path> downloads_folder();
// $HOME, none when it is not set.
std::optional<std::filesystem::path> profile_folder();
// $TMPDIR, else /tmp.
std::filesystem::path temp_folder();

// A path as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The folder of this program's own executable (for the program search).
std::optional<std::filesystem::path> executable_folder();

}  // namespace tolvan
