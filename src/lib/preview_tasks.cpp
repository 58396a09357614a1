#include "lib/preview_tasks.h"

#include <filesystem>
#include <utility>

#include "app/preview.h"
#include "app/settings_store.h"
#include "app/url_checks.h"
#include "app/yt_dlp_tool.h"

namespace tolvan {

Task<Result<VideoPreview>> get_video_preview(CommandEnv env, std::string url) {
  if (auto valid = validate_url(url); !valid) co_return fail(valid.error());
  std::filesystem::path data_dir = env.state->data_dir;
  // Read afresh on the worker: a small local file, and the user may just have changed it.
  AppSettings settings = load_settings(data_dir);
  // The step takes the values over, so the task keeps no share while it waits; the
  // address goes on exactly as the page sent it.
  co_return co_await env.runtime->blocking(
      [&] { return preview_task(std::move(data_dir), std::move(settings), std::move(url)); });
}

Task<Result<std::string>> initialize_yt_dlp(CommandEnv env, bool check_for_update) {
  std::filesystem::path data_dir = env.state->data_dir;
  co_return co_await env.runtime->blocking(
      [&] { return initialize_task(std::move(data_dir), check_for_update); });
}

}  // namespace tolvan
