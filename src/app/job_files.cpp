#include "app/job_files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/errors.h"
#include "platform/files.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// More numbered copies of one name than anybody keeps.
constexpr int kNumberedNames = 1000;

bool plain(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string folder_name(std::string_view id) {
  // No other id gives a lone "_": an empty id must not name the folder of all the jobs.
  if (id.empty()) return "_";
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : id) {
    if (plain(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '_';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace

fs::path job_folder(std::string_view save_directory, std::string_view id) {
  return fs::path(save_directory) / kJobFoldersName / folder_name(id);
}

Result<fs::path> move_finished_file(const fs::path& folder, const fs::path& named, std::string_view save_directory) {
  // Only the name counts: whatever the path said, the file is looked for in the job's own
  // folder, so no other file can ever be moved.
  const fs::path name = named.filename();
  if (name.empty() || name == "." || name == "..") return fail(system_error_text(ENOENT));
  const fs::path source = folder / name;
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  const fs::path save_folder(save_directory);
  for (int n = 0; n < kNumberedNames; ++n) {
    const fs::path target =
        save_folder / (n == 0 ? name : fs::path(stem + " (" + std::to_string(n) + ")" + extension));
    auto moved = move_to_free_name(source, target);
    if (!moved) return fail(moved.error());
    if (*moved) {
      // As yt-dlp gives it: the entry must still lead to the file when the program runs
      // from another folder.
      std::error_code error;
      fs::path absolute = fs::absolute(target, error);
      return error ? target : absolute;
    }
  }
  return fail(system_error_text(EEXIST));
}

Status make_job_folder(const fs::path& folder) {
  // Another job may take away the folder of the job folders between the making of it and
  // of ours inside it; once ours is in it, it stays.
  Status made;
  for (int attempt = 0; attempt < 3; ++attempt) {
    made = create_folders(folder);
    if (made) break;
  }
  return made;
}

void remove_job_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // Fails, as it should, while another job's folder is there.
  fs::remove(folder.parent_path(), ignored);
}

void remove_empty_job_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder, ignored);
  fs::remove(folder.parent_path(), ignored);
}

}  // namespace tolvan
