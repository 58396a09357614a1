#pragma once
// "settings.json": read afresh at every use, never held in memory.
#include <filesystem>
#include <string_view>

#include "app/app_state.h"
#include "app/records.h"
#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kUnsupportedCookieBrowser = "Unsupported cookie browser";

// Built afresh for every use: the save folder is looked up at this moment.
AppSettings builtin_settings();

// The stored settings as read, or the built-in ones when the file is missing or bad.
// Never writes anything.
AppSettings load_settings(const std::filesystem::path& data_dir);

// One of "chrome", "firefox", "safari", "edge", "brave", "chromium", "opera", "vivaldi",
// exactly as written.
bool is_supported_cookie_browser(std::string_view name);

// Checks the cookie browser, then replaces "settings.json" whole.
Status save_settings(const std::filesystem::path& data_dir, const AppSettings& settings);
Status save_settings(const AppState& state, const AppSettings& settings);

}  // namespace tolvan
