#pragma once
// Whether FFmpeg is there and what version it reports. Nothing is remembered between
// calls, so installing or removing FFmpeg shows at the next request.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/records.h"

namespace tolvan {

inline constexpr const char* kFfmpegInstallHint = "Open a terminal and run:\nsudo apt install ffmpeg";
// A probe that has not answered by then counts as not answering.
inline constexpr std::chrono::seconds kProbeTimeLimit{15};

// The first line of the program's "-version" standard output (without its line end,
// possibly empty); none when it cannot start, fails, prints nothing or hangs.
std::optional<std::string> probe_program_version(const std::string& program);

// The first candidate whose probe gives a text, as the absolute path the program search
// found for it (yt-dlp takes --ffmpeg-location as a file path, not a name to search).
std::optional<std::filesystem::path> find_ffmpeg_candidate(const std::vector<std::string>& candidates);

// find_ffmpeg_candidate over the one candidate "ffmpeg".
std::optional<std::filesystem::path> find_ffmpeg();

FfmpegStatus get_ffmpeg_status();

}  // namespace tolvan
