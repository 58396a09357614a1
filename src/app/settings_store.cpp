/*
 * Loads and saves the settings as one JSON file in the data folder. load_settings reports no
 * failure: a file that cannot be read or parsed gives the result of builtin_settings.
 * save_settings stops at the first step that fails and returns its error.
 */
#include "app/settings_store.h"

#include <array>

#include "app/json_read.h"
#include "app/json_write.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tolvan {

AppSettings builtin_settings() {
  AppSettings settings;
  settings.always_check_updates = true;
  // Falls back from the downloads folder to the profile folder and then the temporary one. The
  // argument of value_or is evaluated even when an earlier lookup succeeds.
  std::filesystem::path save_folder = downloads_folder().or_else(profile_folder).value_or(temp_folder());
  settings.save_directory = path_to_text(save_folder);
  settings.use_browser_cookies = false;
  settings.cookie_browser = default_cookie_browser();
  return settings;
}

AppSettings load_settings(const std::filesystem::path& data_dir) {
  // The file is only ever replaced whole, so a read never meets a half-written one.
  auto bytes = read_whole_file(data_dir / kSettingsFileName);
  if (!bytes) return builtin_settings();
  auto settings = read_app_settings(*bytes);
  if (!settings) return builtin_settings();
  return *settings;
}

bool is_supported_cookie_browser(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kBrowsers = {
      "chrome", "firefox", "safari", "edge", "brave", "chromium", "opera", "vivaldi"};
  for (std::string_view browser : kBrowsers) {
    if (browser == name) return true;
  }
  return false;
}

Status save_settings(const std::filesystem::path& data_dir, const AppSettings& settings) {
  // Checked before the disk is touched, so a refused name leaves the stored file as it was.
  // "Chrome" is refused, since case counts.
  if (!is_supported_cookie_browser(settings.cookie_browser)) return fail(kUnsupportedCookieBrowser);
  // The folder must exist before the file can be written into it.
  if (auto created = create_folders(data_dir); !created) return created;
  std::string content;
  write_app_settings_pretty(settings, content);
  return write_file_atomically(data_dir / kSettingsFileName, content);
}

Status save_settings(const AppState& state, const AppSettings& settings) {
  return save_settings(state.data_dir, settings);
}

}  // namespace tolvan
