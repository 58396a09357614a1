#include "app/output_key.h"

#include <filesystem>
#include <system_error>

#include "app/download_args.h"

namespace tolvan {
namespace {

// One folder has many spellings: a trailing separator, "." and ".." parts, a link to it.
// Each of them is the same folder to yt-dlp, so each gives the same text here.
std::string folder_identity(const std::string& save_directory) {
  const std::filesystem::path folder(save_directory);
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
  if (error) resolved = folder.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved.string();
}

}  // namespace

OutputKey output_key(const std::string& url, const std::string& save_directory, const DownloadOptions& options) {
  return OutputKey{url, folder_identity(save_directory), options.format, height_label(options)};
}

}  // namespace tolvan
