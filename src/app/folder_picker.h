#pragma once
// The window registers its folder picker here at start-up, so the engine can ask for a
// folder without knowing about any toolkit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tolvan {

inline constexpr const char* kFolderPickerTitle = "Choose where to save videos";

// Shows a modal folder chooser titled `title` and waits; none when cancelled or when it
// cannot be shown.
using FolderPicker = std::function<std::optional<std::filesystem::path>(std::string_view title)>;

// Replaces the registered picker; an empty function removes it.
void set_folder_picker(FolderPicker picker);

// Runs the registered picker; none without one.
std::optional<std::filesystem::path> pick_folder(std::string_view title);

}  // namespace tolvan
