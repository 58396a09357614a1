#pragma once
// What a download asks of yt-dlp, and the option rules around it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"
#include "platform/result.h"

namespace tolvan {

// The lines yt-dlp prints for us start with these; handle_output_line reads them back.
inline constexpr std::string_view kProgressMarker = "__TOLVAN_PROGRESS__";
inline constexpr std::string_view kTitleMarker = "__TOLVAN_TITLE__";
inline constexpr std::string_view kPathMarker = "__TOLVAN_PATH__";

// The file name of a download without a height limit ("best", MP3).
inline constexpr std::string_view kOutputTemplate = "%(title).180B [%(id)s].%(ext)s";

// Quality first, then format; the options themselves are never rewritten.
Status validate_options(const DownloadOptions& options);

// The height limit of a video download as one normal decimal ("+360" and "0360" both give
// "360"), the part of the file name that keeps qualities of one video apart. None for
// "best", for MP3, and for a stored quality that reads as no height.
std::optional<std::string> height_label(const DownloadOptions& options);

// The options a stored entry is downloaded with again.
DownloadOptions resume_options(const DownloadItem& item);

// The file name yt-dlp fills in. A video with a height limit carries the limit
// ("%(title).180B [%(id)s] 360p.%(ext)s"), so two qualities of one video tell apart by
// their names in the save folder.
std::string output_template(const DownloadOptions& options);

// The yt-dlp arguments of one download (the program itself not included). yt-dlp runs in
// the job's own folder (job_folder) and is given file names alone; the job moves the
// finished file into the save folder. ffmpeg is the absolute path the program search
// found, if any. The title and the final path come back as JSON strings after their
// markers, so no title or path can break a line.
std::vector<std::string> download_arguments(const AppSettings& settings, const DownloadOptions& options,
                                            const std::string& url,
                                            const std::optional<std::filesystem::path>& ffmpeg);

}  // namespace tolvan
