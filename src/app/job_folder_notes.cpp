/*
 * Keeps one symbolic link per job in the data folder and trusts it only after testing where it
 * points. Lookup by id and listing by name both go through that test in noted_at. Errors are
 * swallowed throughout, so a failed write or read simply leaves no usable note.
 */
#include "app/job_folder_notes.h"

#include <system_error>

#include "app/job_files.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// The job folder's own name: one plain name for any id.
fs::path note_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / kJobFolderNotesName / job_folder_name(id);
}

// Only a path that is a job folder of this name counts, so no hand-made link can lead a
// removal anywhere else.
std::optional<fs::path> noted_at(const fs::path& note) {
  std::error_code error;
  const fs::path target = fs::read_symlink(note, error);
  if (error) return std::nullopt;
  // For a note "a1", "/save/.tolvan-partial/a1" passes, while "/save/a1" fails on its parent's
  // name.
  if (!target.is_absolute() || target.filename() != note.filename() ||
      target.parent_path().filename() != kJobFoldersName) {
    return std::nullopt;
  }
  return target;
}

}  // namespace

void note_job_folder(const fs::path& data_dir, std::string_view id, const fs::path& folder) {
  const fs::path note = note_path(data_dir, id);
  std::error_code error;
  fs::create_directories(note.parent_path(), error);
  // A link cannot be created over an existing name, so the old note goes first; remove takes the
  // link itself, never the folder behind it.
  fs::remove(note, error);
  const fs::path target = fs::absolute(folder, error);
  if (error) return;
  fs::create_directory_symlink(target, note, error);
}

std::optional<fs::path> noted_job_folder(const fs::path& data_dir, std::string_view id) {
  return noted_at(note_path(data_dir, id));
}

void forget_job_folder_note(const fs::path& data_dir, const std::string& name) {
  std::error_code ignored;
  fs::remove(data_dir / kJobFolderNotesName / name, ignored);
}

void note_unnoted_job_folder(const fs::path& data_dir, std::string_view id, std::string_view save_directory) {
  if (save_directory.empty()) return;
  std::error_code error;
  if (fs::is_symlink(note_path(data_dir, id), error)) return;
  const fs::path folder = job_folder(save_directory, id);
  // symlink_status does not follow a link at the job's own name, so such a link gets no note.
  if (fs::is_directory(fs::symlink_status(folder, error))) note_job_folder(data_dir, id, folder);
}

std::optional<JobFolderNote> job_folder_note(const fs::path& data_dir, const std::string& name) {
  const fs::path note = data_dir / kJobFolderNotesName / name;
  std::error_code error;
  // Looks at the link itself, so a note whose job folder is gone still counts as there.
  if (!fs::exists(fs::symlink_status(note, error))) return std::nullopt;
  return JobFolderNote{name, noted_at(note)};
}

std::vector<JobFolderNote> job_folder_notes(const fs::path& data_dir) {
  std::vector<JobFolderNote> notes;
  std::error_code error;
  // A missing notes folder gives an empty list, and an error midway ends the walk with the notes
  // gathered so far.
  for (fs::directory_iterator it(data_dir / kJobFolderNotesName, error), end; !error && it != end;
       it.increment(error)) {
    notes.push_back({it->path().filename().string(), noted_at(it->path())});
  }
  return notes;
}

}  // namespace tolvan
