#include "app/download_args.h"

#include <cstdint>

#include "app/cookie_args.h"

namespace tolvan {
namespace {

// "+"? then ASCII digits only, read as an unsigned 16-bit number.
std::optional<std::uint32_t> read_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

bool quality_supported(std::string_view quality) {
  if (quality == "best") return true;
  auto height = read_u16(quality);
  return height && *height >= 144 && *height <= 8640;
}

std::string format_selector(const DownloadOptions& options) {
  const std::string& format = options.format;
  const std::string video = format == "webm" ? "webm" : "mp4";
  const std::string audio = format == "webm" ? "webm" : "m4a";
  // yt-dlp's filter takes no sign ("height<=+720" is a syntax error that fails every such
  // download), so an accepted quality goes in as its plain number. A stored quality that
  // reads as no number (only a hand-edited history has one) goes in as it is.
  const std::string limit = height_label(options).value_or(options.quality);
  const std::string height = options.quality == "best" ? "" : "[height<=" + limit + "]";
  return "bestvideo[ext=" + video + "]" + height + "+bestaudio[ext=" + audio + "]/best[ext=" + video +
         "]" + height + "/best" + height;
}

}  // namespace

Status validate_options(const DownloadOptions& options) {
  if (!quality_supported(options.quality)) return fail("Unsupported video quality");
  if (options.format != "mp4" && options.format != "mp3" && options.format != "webm") {
    return fail("Unsupported download format");
  }
  return {};
}

std::optional<std::string> height_label(const DownloadOptions& options) {
  if (options.format == "mp3" || options.quality == "best") return std::nullopt;
  auto height = read_u16(options.quality);
  if (!height) return std::nullopt;
  return std::to_string(*height);
}

DownloadOptions resume_options(const DownloadItem& item) {
  DownloadOptions options;
  options.quality = item.quality.empty() ? "best" : item.quality;
  const bool known = item.format == "webm" || item.format == "mp4" || item.format == "mp3";
  options.format = known ? item.format : "mp4";
  return options;
}

std::string output_template(const DownloadOptions& options) {
  auto label = height_label(options);
  if (!label) return std::string(kOutputTemplate);
  return "%(title).180B [%(id)s] " + *label + "p.%(ext)s";
}

std::vector<std::string> download_arguments(const AppSettings& settings, const DownloadOptions& options,
                                            const std::string& url,
                                            const std::optional<std::filesystem::path>& ffmpeg) {
  std::vector<std::string> args = {
      "--no-playlist",
      "--newline",
      "--no-warnings",
      "--continue",
      // yt-dlp would otherwise skip a piece of a stream that cannot be had and call the
      // rest, with a gap in it, finished.
      "--abort-on-unavailable-fragment",
      "--no-color",
      // yt-dlp takes --print as --quiet and would then hide every progress line.
      "--progress",
      "--progress-template",
      "download:" + std::string(kProgressMarker) + "%(progress._percent_str)s",
      // A name alone: yt-dlp runs in the job's folder, and every file it and FFmpeg write
      // stays in that folder, whatever is put at the path that leads there.
      "--output",
      output_template(options),
      // Folders from a yt-dlp configuration file would otherwise come before the name.
      "--paths",
      "home,temp:.",
      "--print",
      "before_dl:" + std::string(kTitleMarker) + "%(title)j",
      "--print",
      "after_move:" + std::string(kPathMarker) + "%(filepath)j",
  };
  if (ffmpeg) {
    // yt-dlp reads this as a file path; a bare program name would not be found.
    args.push_back("--ffmpeg-location");
    args.push_back(ffmpeg->string());
  }
  if (options.format == "mp3") {
    args.insert(args.end(), {"--format", "bestaudio/best", "--extract-audio", "--audio-format", "mp3"});
  } else {
    args.insert(args.end(), {"--format", format_selector(options),
                             "--merge-output-format", options.format});
  }
  for (auto& arg : cookie_args(settings)) args.push_back(std::move(arg));
  // yt-dlp's generic reader takes a page with several videos for a list, whatever
  // --no-playlist says, and would fetch them all for one entry that can keep only one
  // file. The entry stands for the first, as the preview shows it.
  args.insert(args.end(), {"--playlist-items", "1"});
  args.push_back("--");
  args.push_back(url);
  return args;
}

}  // namespace tolvan
