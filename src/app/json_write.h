#pragma once
// The written JSON forms of the records: compact for replies and events, pretty for the
// two files. Each writer appends to the caller's buffer in one pass; nothing can fail.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"
#include "platform/result.h"

namespace tolvan {

// A JSON string: quotes, the six short escapes, \u00xx for other controls, all else as is,
// except bytes that are no UTF-8, which become U+FFFD so the output always reads back.
void json_string(std::string& out, std::string_view text);
// A float as the shortest text that reads back the same; plain notation with at least one
// digit after the point when 1e-5 <= |x| < 1e16, else "1e+16" / "1.5e-7"; NaN and
// infinities as null.
void json_float(std::string& out, double value);

// Compact forms.
void write_download_item(const DownloadItem& item, std::string& out);
void write_app_settings(const AppSettings& settings, std::string& out);
void write_app_snapshot(const AppSnapshot& snapshot, std::string& out);
void write_app_snapshot(const AppSettings& settings, std::span<const DownloadItem> downloads,
                        const std::optional<std::string>& yt_dlp_version,
                        const std::optional<UnreadableHistory>& unreadable_history, std::string& out);
void write_ffmpeg_status(const FfmpegStatus& status, std::string& out);
void write_video_preview(const VideoPreview& preview, std::string& out);
Result<std::string> video_preview_to_json(const VideoPreview& preview);

// Pretty forms: the whole content of "settings.json" and "downloads.json".
void write_app_settings_pretty(const AppSettings& settings, std::string& out);
void write_download_list_pretty(const std::vector<DownloadItem>& items, std::string& out);

}  // namespace tolvan
