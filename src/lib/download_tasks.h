#pragma once
// The start_download and resume_download command tasks.
#include <optional>
#include <string>

#include "app/records.h"
#include "app/yt_dlp_tool.h"
#include "lib/command_call.h"
#include "platform/runtime.h"

namespace tolvan {

Task<Result<DownloadItem>> start_download(CommandEnv env, std::string url, DownloadOptions options,
                                          std::optional<VideoPreview> preview);
Task<Result<DownloadItem>> resume_download(CommandEnv env, std::string id);

// The same with another tool source, which only tests give. (No default argument: g++ 12
// destroys a coroutine's defaulted by-value argument twice.)
Task<Result<DownloadItem>> start_download(CommandEnv env, std::string url, DownloadOptions options,
                                          std::optional<VideoPreview> preview, ToolSource source);
Task<Result<DownloadItem>> resume_download(CommandEnv env, std::string id, ToolSource source);

}  // namespace tolvan
