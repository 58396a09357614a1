/*
 * Runs yt-dlp for an address and turns the JSON it prints into a VideoPreview. preview_task gets
 * hold of the tool, runs it with preview_arguments and hands its standard output to
 * preview_from_output, which parses it, picks the video to describe and reads the fields from that
 * object. Metadata of an unexpected type counts as absent rather than as an error, so once the
 * output has parsed, a preview comes out. The JSON references passed between the helpers point
 * into the parsed document, which has to outlive them.
 */
#include "app/preview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/cookie_args.h"
#include "app/json_document.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tolvan {

namespace {

// Looking a key up in anything but an object finds nothing, like a missing key.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Takes the result of member() directly, so a null pointer is fine and gives false. yt-dlp writes
// "none" for a stream a format lacks; a missing or null codec counts the same way.
bool is_string_other_than_none(const nlohmann::json* value) {
  return value && value->is_string() && value->get_ref<const std::string&>() != "none";
}

bool has_string(const nlohmann::json& format, std::string_view key, std::string_view expected) {
  const auto* value = member(format, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

const nlohmann::json& formats_of(const nlohmann::json& info) {
  // Static because a reference is returned: without a usable list the callers get an empty array
  // that outlives the call, and loop zero times.
  static const nlohmann::json none = nlohmann::json::array();
  const auto* formats = member(info, "formats");
  return formats && formats->is_array() ? *formats : none;
}

}  // namespace

std::vector<std::string> preview_arguments(const AppSettings& settings, const std::string& url) {
  std::vector<std::string> args = {"--dump-single-json", "--skip-download", "--no-playlist", "--no-warnings"};
  for (auto& arg : cookie_args(settings)) args.push_back(std::move(arg));
  // Ends the options, so an address that begins with a dash is still read as an address. The
  // cookie options have to come before it.
  args.push_back("--");
  args.push_back(url);
  return args;
}

void video_heights(const nlohmann::json& info, const std::function<void(std::uint64_t)>& each) {
  for (const auto& format : formats_of(info)) {
    if (!is_string_other_than_none(member(format, "vcodec"))) continue;
    // Only a plain non-negative integer counts: 720.0, -1 or "720" are no heights.
    const auto* height = member(format, "height");
    if (height && height->is_number_unsigned()) each(height->get<std::uint64_t>());
  }
}

std::vector<std::uint64_t> collect_video_heights(const nlohmann::json& info) {
  std::vector<std::uint64_t> heights;
  video_heights(info, [&](std::uint64_t height) { heights.push_back(height); });
  return heights;
}

std::vector<std::string> height_texts(const std::vector<std::uint64_t>& heights) {
  std::vector<std::string> texts;
  texts.reserve(heights.size());
  for (auto height : heights) texts.push_back(std::to_string(height));
  return texts;
}

PreviewCapabilities preview_capabilities(const nlohmann::json& info) {
  auto heights = collect_video_heights(info);
  // std::unique drops only neighbouring repeats, so the sort must come first: 720, 1080, 720
  // becomes 1080, 720, 720 and then 1080, 720.
  std::sort(heights.begin(), heights.end(), std::greater<>());
  heights.erase(std::unique(heights.begin(), heights.end()), heights.end());

  PreviewCapabilities result;
  result.supported_qualities.push_back("best");
  for (auto& text : height_texts(heights)) result.supported_qualities.push_back(std::move(text));

  // The containers need a format that carries video, while mp3 needs just an audio codec in
  // whatever container. A webm format with vcodec "none" and acodec "opus" therefore sets mp3
  // alone.
  bool mp4 = false, webm = false, mp3 = false;
  for (const auto& format : formats_of(info)) {
    const bool video = is_string_other_than_none(member(format, "vcodec"));
    if (video && has_string(format, "ext", "mp4")) mp4 = true;
    if (video && has_string(format, "ext", "webm")) webm = true;
    if (is_string_other_than_none(member(format, "acodec"))) mp3 = true;
  }
  if (mp4) result.supported_formats.push_back("mp4");
  if (webm) result.supported_formats.push_back("webm");
  if (mp3) result.supported_formats.push_back("mp3");
  if (result.supported_formats.empty()) result.supported_formats.push_back("mp4");
  return result;
}

std::optional<std::uint64_t> preview_duration(const nlohmann::json& info) {
  const auto* duration = member(info, "duration");
  if (!duration || !duration->is_number()) return std::nullopt;
  const double seconds = std::round(duration->get<double>());
  // Written as a negation so that NaN gives 0 too instead of reaching the cast, which is undefined
  // for values outside the 64-bit range. 0.4 rounds to 0 and ends here; 12.5 goes on as 13.
  if (!(seconds > 0)) return 0;
  // 2^64 is the first double past the largest 64-bit value.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

namespace {

// What a download of the address fetches: a list (a page with several videos) gives its
// first video, the one the download takes; a list without one is told as it is.
const nlohmann::json& described_video(const nlohmann::json& info) {
  const auto* type = member(info, "_type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "playlist") return info;
  const auto* entries = member(info, "entries");
  // The empty check must precede front(), which is undefined on an empty array. If the first entry
  // is null, the list itself is described, even when later entries are objects.
  if (!entries || !entries->is_array() || entries->empty() || !entries->front().is_object()) return info;
  return entries->front();
}

}  // namespace

Result<VideoPreview> preview_from_output(std::string_view stdout_bytes) {
  auto parsed = parse_json_document(stdout_bytes);
  if (!parsed) return fail(kCouldNotReadDetails + parsed.error());
  // Points into the parsed document, so parsed must stay in place until the last field is read.
  const nlohmann::json* info = &described_video(*parsed);

  auto capabilities = preview_capabilities(*info);
  VideoPreview preview;
  const auto* title = member(*info, "title");
  // The fallback covers a missing or non-string title; an empty string is kept as it is.
  preview.title = title && title->is_string() ? title->get<std::string>() : kUntitledVideo;
  const auto* thumbnail = member(*info, "thumbnail");
  if (thumbnail && thumbnail->is_string()) preview.thumbnail_url = thumbnail->get<std::string>();
  preview.duration = preview_duration(*info);
  preview.supported_qualities = std::move(capabilities.supported_qualities);
  preview.supported_formats = std::move(capabilities.supported_formats);
  return preview;
}

Result<VideoPreview> preview_task(std::filesystem::path data_dir, AppSettings settings, std::string url,
                                  const ToolSource& source) {
  auto tool = ensure_yt_dlp(data_dir, source);
  if (!tool) return fail(tool.error());

  auto run = run_captured(tool->string(), preview_arguments(settings, url));
  if (!run) return fail(kCouldNotInspect + run.error());
  // A nonzero exit takes its message from standard error and leaves standard output unparsed. This
  // differs from the failure above, where there is no exit code to look at.
  if (run->exit_code != 0) return fail(friendly_error(decode_utf8_lossy(run->stderr_bytes)));
  return preview_from_output(run->stdout_bytes);
}

}  // namespace tolvan
