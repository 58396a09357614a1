#include "app/job_folder_notes.h"

#include <system_error>

#include "app/job_files.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// The job folder's own name: one plain name for any id.
fs::path note_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / kJobFolderNotesName / job_folder("", id).filename();
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal();
}

}  // namespace

void note_job_folder(const fs::path& data_dir, std::string_view id, const fs::path& folder) {
  const fs::path note = note_path(data_dir, id);
  std::error_code error;
  fs::create_directories(note.parent_path(), error);
  fs::remove(note, error);
  const fs::path target = fs::absolute(folder, error);
  if (error) return;
  fs::create_directory_symlink(target, note, error);
}

std::optional<fs::path> noted_job_folder(const fs::path& data_dir, std::string_view id) {
  std::error_code error;
  const fs::path target = fs::read_symlink(note_path(data_dir, id), error);
  if (error) return std::nullopt;
  const fs::path own = job_folder("", id);
  if (!target.is_absolute() || target.filename() != own.filename() ||
      target.parent_path().filename() != own.parent_path().filename()) {
    return std::nullopt;
  }
  return target;
}

void forget_job_folder(const fs::path& data_dir, std::string_view id) {
  std::error_code ignored;
  fs::remove(note_path(data_dir, id), ignored);
  // Fails, as it should, while another note is there.
  fs::remove(data_dir / kJobFolderNotesName, ignored);
}

void move_job_folder_note(const fs::path& data_dir, std::string_view id, const fs::path& folder) {
  if (auto old = noted_job_folder(data_dir, id); old && !same_folder(*old, folder)) remove_job_folder(*old);
  note_job_folder(data_dir, id, folder);
}

void remove_unfinished_files(const fs::path& data_dir, std::string_view id, std::string_view save_directory) {
  if (auto noted = noted_job_folder(data_dir, id)) remove_job_folder(*noted);
  if (!save_directory.empty()) remove_job_folder(job_folder(save_directory, id));
  forget_job_folder(data_dir, id);
}

}  // namespace tolvan
