#include "app/yt_dlp_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace tolvan {

namespace {

constexpr std::string_view kErrorPrefix = "ERROR: ";

// An entry of any kind counts, even an empty file or a folder; an entry whose attributes
// cannot be read counts as missing.
bool tool_entry_exists(const std::filesystem::path& tool) {
  struct stat info;
  return ::lstat(tool.c_str(), &info) == 0;
}

std::string download_failed(const HttpError& error) {
  switch (error.stage) {
    case HttpStage::body:
      return "Could not read the yt-dlp download: " + error.text;
    case HttpStage::sink:
      // The temporary file could not be written: the system's own words.
      return error.text;
    case HttpStage::request:
    case HttpStage::status:
    case HttpStage::too_large:
      break;
  }
  return "Could not download yt-dlp: " + error.text;
}

std::string unverified(std::string_view why) { return "Could not verify the yt-dlp download: " + std::string(why); }

// "<releases>/download/<tag>/<asset>" gives "<releases>/download/<tag>/".
std::optional<std::string> release_folder(const std::string& address, const ToolSource& source) {
  std::string prefix = source.releases_address + "/download/";
  std::string suffix = "/" + source.asset;
  if (address.size() <= prefix.size() + suffix.size() || !address.starts_with(prefix) ||
      !address.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string tag = address.substr(prefix.size(), address.size() - prefix.size() - suffix.size());
  if (tag.empty() || tag.find_first_of("/?#") != std::string::npos) return std::nullopt;
  return prefix + tag + "/";
}

// The sum listed for `asset` in a "sha256sum" style file: "<hex>  <name>" per line, the
// name possibly marked binary with a leading '*'.
std::optional<std::string> listed_sum(std::string_view sums, std::string_view asset) {
  while (!sums.empty()) {
    std::size_t end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    sums = end == std::string_view::npos ? std::string_view() : sums.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view hex = line.substr(0, gap);
    std::string_view name = line.substr(gap);
    name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name != asset || hex.size() != 64) continue;
    std::string lower;
    for (char c : hex) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower;
  }
  return std::nullopt;
}

HttpRequest request_for(std::string url, const ToolSource& source) {
  HttpRequest request;
  request.url = std::move(url);
  request.ca_file = source.ca_file;
  request.user_agent = kUserAgent;
  request.silence_limit = source.silence_limit;
  return request;
}

// The tool as it arrives: written to the temporary file and hashed on the way, so that
// its size never weighs on memory. It becomes the tool only once its sum is checked.
class ToolFile {
 public:
  explicit ToolFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~ToolFile() { discard(); }
  ToolFile(const ToolFile&) = delete;
  ToolFile& operator=(const ToolFile&) = delete;

  // Opened at the first piece of the body, so that a refused request touches no file.
  Status add(std::string_view piece) {
    if (auto opened = open(); !opened) return opened;
    sum_.add(piece);
    return write_all(fd_, piece);
  }

  std::string finish_sum() { return sum_.finish_hex(); }

  // Everything on disk and executable; the file stays for the rename. Called only once
  // the sum holds: until then no one may run what came.
  Status close() {
    if (auto opened = open(); !opened) return opened;  // an empty body
    Status done;
    if (::fchmod(fd_, 0755) != 0 || ::fsync(fd_) != 0) done = fail(last_system_error_text());
    if (::close(fd_) != 0 && done) done = fail(last_system_error_text());
    fd_ = -1;
    if (done) kept_ = true;
    return done;
  }

 private:
  // A new file of our own, readable by its owner alone: a leftover of a killed fetch
  // would otherwise lend it its mode, and a link at the name would have the tool
  // written over whatever it leads to.
  Status open() {
    if (fd_ >= 0) return {};
    auto created = replace_with_new_file(path_, 0600);
    if (!created) return fail(created.error());
    fd_ = *created;
    opened_ = true;
    return {};
  }

  // A fetch that failed leaves no half-fetched or unchecked tool behind.
  void discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(path_.c_str());
    } else if (opened_ && !kept_) {
      ::unlink(path_.c_str());
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool opened_ = false;
  bool kept_ = false;
  Sha256Stream sum_;
};

// The asset of the release that "latest" led to, streamed into the file, and checked
// against that release's sum over the same channel.
Status fetch_checked_tool(const ToolSource& source, ToolFile& file) {
  HttpRequest asset_request = request_for(source.releases_address + "/latest/download/" + source.asset, source);
  asset_request.body_size_limit = kToolSizeLimit;
  asset_request.body_sink = [&file](std::string_view piece) { return file.add(piece); };
  auto asset = http_get(asset_request);
  if (!asset) return fail(download_failed(asset.error()));

  // The first redirect names the release; a later "latest" must not decide which sums
  // the asset is checked against.
  std::optional<std::string> release;
  if (asset->addresses.size() >= 2) release = release_folder(asset->addresses[1], source);
  if (!release) return fail(unverified("the release it belongs to is unknown"));

  HttpRequest sums_request = request_for(*release + kChecksumFileName, source);
  sums_request.body_size_limit = kChecksumSizeLimit;
  auto sums = http_get(sums_request);
  if (!sums) return fail(unverified(sums.error().text));
  std::optional<std::string> expected = listed_sum(sums->body, source.asset);
  if (!expected) return fail(unverified(std::string(kChecksumFileName) + " lists no sum for " + source.asset));
  if (file.finish_sum() != *expected) {
    return fail(unverified("its SHA-256 sum does not match the one the release publishes"));
  }
  return file.close();
}

std::mutex& fetch_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string default_tool_asset() {
#if defined(__aarch64__)
  return "yt-dlp_linux_aarch64";
#else
  return "yt-dlp_linux";
#endif
}

std::filesystem::path tool_path(const std::filesystem::path& data_dir) { return data_dir / kToolFileName; }

std::filesystem::path tool_download_path(const std::filesystem::path& data_dir) {
  return data_dir / kToolDownloadFileName;
}

Result<std::filesystem::path> ensure_yt_dlp(const std::filesystem::path& data_dir, const ToolSource& source) {
  std::filesystem::path tool = tool_path(data_dir);
  if (tool_entry_exists(tool)) return tool;

  // Two fetches at once would write the same temporary file; the one that waited finds
  // the tool the other one installed.
  std::lock_guard<std::mutex> lock(fetch_mutex());
  if (tool_entry_exists(tool)) return tool;

  if (auto created = create_folders(data_dir); !created) return fail(created.error());
  std::filesystem::path temporary = tool_download_path(data_dir);
  ToolFile file(temporary);
  if (auto fetched = fetch_checked_tool(source, file); !fetched) return fail(fetched.error());
  // A failed rename leaves the checked file where it is; the next fetch replaces it.
  if (::rename(temporary.c_str(), tool.c_str()) != 0) return fail(last_system_error_text());
  return tool;
}

Status update_yt_dlp(const std::filesystem::path& tool) {
  auto run = run_captured(tool.string(), {"-U"});
  if (!run) return fail("Could not check for yt-dlp updates: " + run.error());
  if (run->exit_code == 0) return {};
  return fail(friendly_error(decode_utf8_lossy(run->stderr_bytes)));
}

std::optional<std::string> yt_dlp_version(const std::filesystem::path& tool) {
  if (!tool_entry_exists(tool)) return std::nullopt;
  auto run = run_captured(tool.string(), {"--version"}, kVersionTimeLimit);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  return std::string(trim_white_space(decode_utf8_lossy(run->stdout_bytes)));
}

std::string friendly_error(std::string_view output) {
  // A carriage return before a line feed is part of the line end, trimmed away here.
  std::string_view taken =
      trim_white_space(last_line_where(output, [](std::string_view line) { return !trim_white_space(line).empty(); }));
  if (taken.empty()) return kNoUsableErrorLine;
  while (taken.starts_with(kErrorPrefix)) taken.remove_prefix(kErrorPrefix.size());
  return std::string(taken);
}

Result<std::filesystem::path> resolve_yt_dlp_task(std::filesystem::path data_dir, const ToolSource& source) {
  return ensure_yt_dlp(data_dir, source);
}

Result<std::string> initialize_task(std::filesystem::path data_dir, bool check_for_update,
                                    const ToolSource& source) {
  auto tool = ensure_yt_dlp(data_dir, source);
  if (!tool) return fail(tool.error());
  if (check_for_update) {
    if (auto updated = update_yt_dlp(*tool); !updated) return fail(updated.error());
  }
  std::optional<std::string> version = yt_dlp_version(*tool);
  if (!version) return fail(kVersionUnreadable);
  return *version;
}

}  // namespace tolvan
