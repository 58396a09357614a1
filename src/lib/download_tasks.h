#pragma once
// The start_download and resume_download command tasks.
#include <optional>
#include <string>

#include "app/records.h"
#include "lib/command_call.h"
#include "platform/runtime.h"

namespace tolvan {

Task<Result<DownloadItem>> start_download(CommandEnv env, std::string url, DownloadOptions options,
                                          std::optional<VideoPreview> preview);

Task<Result<DownloadItem>> resume_download(CommandEnv env, std::string id);

}  // namespace tolvan
