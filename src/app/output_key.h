#pragma once
// Which file a download writes, as a value two jobs can be compared by.
#include <compare>
#include <optional>
#include <string>

#include "app/records.h"

namespace tolvan {

// What the name and place of a download's file are made from: the address as stored
// (yt-dlp names the file after the video it leads to), the save folder, the format and
// the height limit. Two jobs with one key download the same thing into the same folder;
// each writes into a folder of its own, so the second would only bring a copy.
struct OutputKey {
  std::string url;
  std::string save_folder;
  std::string format;
  std::optional<std::string> height;

  friend auto operator<=>(const OutputKey&, const OutputKey&) = default;
};

// options are those the job runs with (for a resume, resume_options of the entry).
OutputKey output_key(const std::string& url, const std::string& save_directory, const DownloadOptions& options);

}  // namespace tolvan
