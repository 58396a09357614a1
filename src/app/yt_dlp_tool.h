#pragma once
// Our own copy of yt-dlp in the data folder: fetching it, updating it, asking its
// version, and turning its failure output into one line for the user.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

inline constexpr const char* kToolFileName = "yt-dlp";
inline constexpr const char* kToolDownloadFileName = "yt-dlp.download";
inline constexpr const char* kUserAgent = "tolvan-vdl";
inline constexpr const char* kChecksumFileName = "SHA2-256SUMS";
inline constexpr const char* kVersionUnreadable = "Could not read the yt-dlp version";
inline constexpr const char* kNoUsableErrorLine = "yt-dlp could not download this video";
// A version query that has not answered by then counts as not answering.
inline constexpr std::chrono::seconds kVersionTimeLimit{15};
// The fetched tool is refused past this size. The real file is about 35 MB; the limit
// leaves it room to grow and stops a server that never ends its answer.
inline constexpr std::uint64_t kToolSizeLimit = std::uint64_t{200} << 20;
// A checksum file is a few lines; it is held in memory, so it gets a small limit.
inline constexpr std::uint64_t kChecksumSizeLimit = std::uint64_t{1} << 20;

// The release file for this machine: "yt-dlp_linux" on x86-64, "yt-dlp_linux_aarch64"
// on 64-bit ARM.
std::string default_tool_asset();

// Where the tool comes from. The shipped program always uses the defaults; tests point
// them at a loopback server with its own certificate authority.
struct ToolSource {
  // "<releases>/latest/download/<asset>" is fetched; its first redirect names the
  // release whose checksum file is read.
  std::string releases_address = "https://github.com/yt-dlp/yt-dlp/releases";
  std::string asset = default_tool_asset();
  std::filesystem::path ca_file = "/etc/ssl/certs/ca-certificates.crt";
  // How long an answer's body may stay (nearly) silent before the fetch gives up; tests
  // shorten it.
  std::chrono::milliseconds silence_limit{30'000};
};

std::filesystem::path tool_path(const std::filesystem::path& data_dir);
std::filesystem::path tool_download_path(const std::filesystem::path& data_dir);

// The tool path, after fetching and checking the tool when no entry exists there.
// One fetch runs at a time; a caller that waited looks for the file again first.
Result<std::filesystem::path> ensure_yt_dlp(const std::filesystem::path& data_dir,
                                            const ToolSource& source = {});

// yt-dlp's own self-update ("-U").
Status update_yt_dlp(const std::filesystem::path& tool);

// The trimmed "--version" output (possibly empty); none when the tool is missing, fails
// or does not answer within kVersionTimeLimit. Never fetches.
std::optional<std::string> yt_dlp_version(const std::filesystem::path& tool);

// The last non-blank line of the output without its "ERROR: " prefixes.
std::string friendly_error(std::string_view output);

// The blocking step of starting or resuming a download.
Result<std::filesystem::path> resolve_yt_dlp_task(std::filesystem::path data_dir,
                                                  const ToolSource& source = {});

// The blocking step of initialize_yt_dlp: the tool's version, after an update if asked.
Result<std::string> initialize_task(std::filesystem::path data_dir, bool check_for_update,
                                    const ToolSource& source = {});

}  // namespace tolvan
