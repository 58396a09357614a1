#include "app/job_folder_sweep.h"

#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/job_files.h"
#include "app/job_folder_notes.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// What the history says of a job folder: whether an entry can still go on from it.
enum class Standing { gone, ended, open };

bool held_by_a_job(const ActiveJobs& jobs, const std::string& name) {
  for (const auto& [id, file] : jobs) {
    if (job_folder_name(id) == name) return true;
  }
  return false;
}

bool folder_there(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(folder, error));
}

}  // namespace

void sweep_job_folders(const fs::path& data_dir, const SharedGuarded<History>& history,
                       const SharedGuarded<ActiveJobs>& active_jobs, const SharedHistoryLag& lag) {
  if (!history || !active_jobs) return;
  const std::vector<JobFolderNote> notes = job_folder_notes(data_dir);
  if (notes.empty()) return;

  std::unordered_map<std::string, Standing> standing;
  for (const JobFolderNote& note : notes) standing.emplace(note.name, Standing::gone);
  {
    auto locked = history->lock();
    // Without the history nothing is known to be gone.
    if (!locked) return;
    const bool file_level = !lag || !lag->behind;
    for (const DownloadItem& entry : **locked) {
      auto it = standing.find(job_folder_name(entry.id));
      if (it == standing.end()) continue;
      // A finished download's folder holds the note of its moved file: a stop before the
      // file holds the end must still find it, so it stays until then.
      const Standing said =
          entry.status == download_status::complete && file_level ? Standing::ended : Standing::open;
      if (said > it->second) it->second = said;
    }
  }

  for (const JobFolderNote& note : notes) {
    // Held while the folder goes: a job claims its id before it notes or makes its folder,
    // so none can start on it meanwhile.
    auto jobs = active_jobs->lock();
    if (!jobs) return;
    if (held_by_a_job(**jobs, note.name)) continue;
    if (standing[note.name] == Standing::open) {
      // Nothing to go on from: the note only leads nowhere.
      if (!note.folder || !folder_there(*note.folder)) forget_job_folder_note(data_dir, note.name);
      continue;
    }
    if (note.folder) remove_job_folder(*note.folder);
    forget_job_folder_note(data_dir, note.name);
  }
}

void sweep_job_folders(const AppState& state) {
  sweep_job_folders(state.data_dir, state.download_history, state.active_jobs, state.history_lag);
}

}  // namespace tolvan
