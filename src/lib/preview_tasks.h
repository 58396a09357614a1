#pragma once
// The get_video_preview and initialize_yt_dlp command tasks: short steps on a worker,
// the yt-dlp run or fetch on the blocking pool.
#include <string>

#include "app/records.h"
#include "lib/command_call.h"
#include "platform/runtime.h"

namespace tolvan {

Task<Result<VideoPreview>> get_video_preview(CommandEnv env, std::string url);

// The version text, after yt-dlp's self-update when asked.
Task<Result<std::string>> initialize_yt_dlp(CommandEnv env, bool check_for_update);

}  // namespace tolvan
