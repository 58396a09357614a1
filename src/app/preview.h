#pragma once
// What a video address offers before anything is downloaded: yt-dlp's metadata turned
// into the title, thumbnail, length, qualities and formats the page shows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/records.h"
#include "app/yt_dlp_tool.h"
#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kUntitledVideo = "Untitled video";
inline constexpr const char* kCouldNotInspect = "Could not inspect this URL: ";
inline constexpr const char* kCouldNotReadDetails = "Could not read video details: ";

// yt-dlp's arguments for a preview of the address, which is passed exactly as given.
std::vector<std::string> preview_arguments(const AppSettings& settings, const std::string& url);

struct PreviewCapabilities {
  std::vector<std::string> supported_qualities;
  std::vector<std::string> supported_formats;
};

// Calls `each` with the height of every format that carries video, in format order.
void video_heights(const nlohmann::json& info, const std::function<void(std::uint64_t)>& each);
// Those heights, in format order, repeats included.
std::vector<std::uint64_t> collect_video_heights(const nlohmann::json& info);
// Each height as plain decimal digits.
std::vector<std::string> height_texts(const std::vector<std::uint64_t>& heights);

// "best" then the heights highest first without repeats; the containers and "mp3" that
// can be produced, in the order "mp4", "webm", "mp3", never empty.
PreviewCapabilities preview_capabilities(const nlohmann::json& info);

// The top-level "duration" in whole seconds: rounded half away from zero, negative values
// as 0, values beyond 64 bits as the largest one; none unless it is a number.
std::optional<std::uint64_t> preview_duration(const nlohmann::json& info);

// The preview from yt-dlp's standard output (one JSON document).
Result<VideoPreview> preview_from_output(std::string_view stdout_bytes);

// The blocking step of get_video_preview: makes sure the tool is there, runs it for the
// address and reads what it printed.
Result<VideoPreview> preview_task(std::filesystem::path data_dir, AppSettings settings, std::string url,
                                  const ToolSource& source = {});

}  // namespace tolvan
