/*
 * Gathers the stored state for one reply, and hands single removals and the folder choice on to
 * their own modules. Both state readers load the settings on every call and ask for the tool's
 * version outside the history lock.
 */
#include "app/app_commands.h"

#include "app/folder_picker.h"
#include "app/history_removal.h"
#include "app/json_write.h"
#include "app/settings_store.h"
#include "app/yt_dlp_tool.h"
#include "platform/folders.h"

namespace tolvan {

AppSnapshot get_app_state(const AppState& state) {
  AppSnapshot snapshot;
  snapshot.settings = load_settings(state.data_dir);
  if (auto history = state.download_history->lock()) {
    snapshot.downloads = **history;
    snapshot.unreadable_history = state.unreadable_history;
  }
  // Asked with no lock held: the tool may take its time to answer.
  snapshot.yt_dlp_version = yt_dlp_version(tool_path(state.data_dir));
  return snapshot;
}

std::string get_app_state_json(const AppState& state) {
  AppSettings settings = load_settings(state.data_dir);
  // Asked before the lock is taken, since the history stays locked for the whole write below.
  std::optional<std::string> version = yt_dlp_version(tool_path(state.data_dir));
  std::string out;
  if (auto history = state.download_history->lock()) {
    write_app_snapshot(settings, **history, version, state.unreadable_history, out);
  } else {
    write_app_snapshot(settings, {}, version, std::nullopt, out);
  }
  return out;
}

Status delete_download(const AppState& state, const std::string& id) {
  // The span covers just the caller's string, so front() relies on one status coming back for it.
  return remove_downloads(state, std::span(&id, 1)).front();
}

std::optional<std::string> choose_download_directory() {
  std::optional<std::filesystem::path> folder = pick_folder(kFolderPickerTitle);
  if (!folder) return std::nullopt;
  return path_to_text(*folder);
}

}  // namespace tolvan
