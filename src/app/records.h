#pragma once
// The records the program keeps, stores and exchanges with its page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

struct AppSettings {
  bool always_check_updates = true;
  std::string save_directory;
  bool use_browser_cookies = false;
  std::string cookie_browser = "chrome";
};

namespace download_status {
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view paused = "paused";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view complete = "complete";
}  // namespace download_status

struct DownloadItem {
  std::string id;
  std::string url;
  std::string title;
  std::optional<std::string> file_path;
  std::string status;  // one of download_status; kept as read
  std::optional<std::string> error;
  std::uint64_t downloaded_at = 0;
  std::optional<std::string> thumbnail_url;
  std::string quality;
  std::string format;
  std::optional<double> progress;

  bool operator==(const DownloadItem&) const = default;
};

struct DownloadOptions {
  std::string quality;
  std::string format;
  bool operator==(const DownloadOptions&) const = default;
};

struct VideoPreview {
  std::string title;
  std::optional<std::string> thumbnail_url;
  std::optional<std::uint64_t> duration;
  std::vector<std::string> supported_qualities;
  std::vector<std::string> supported_formats;
  bool operator==(const VideoPreview&) const = default;
};

// A "downloads.json" that was there at start and did not read as a history, so the list
// started empty.
struct UnreadableHistory {
  // The name, in the data folder, of the file its bytes were kept in; none when there was
  // nothing to keep (an empty file, a folder) or keeping them failed.
  std::optional<std::string> kept_as;
  bool operator==(const UnreadableHistory&) const = default;
};

struct AppSnapshot {
  AppSettings settings;
  std::vector<DownloadItem> downloads;
  std::optional<std::string> yt_dlp_version;
  // Tells the page why the list is empty when the stored one could not be read.
  std::optional<UnreadableHistory> unreadable_history = std::nullopt;
};

struct FfmpegStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::string install_guide;
};

inline bool operator==(const AppSettings& a, const AppSettings& b) {
  return a.always_check_updates == b.always_check_updates && a.save_directory == b.save_directory &&
         a.use_browser_cookies == b.use_browser_cookies && a.cookie_browser == b.cookie_browser;
}

std::string default_cookie_browser();
DownloadItem clone_download_item(const DownloadItem& item);

}  // namespace tolvan
