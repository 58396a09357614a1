#include "app/job_folder_sweep.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/job_files.h"
#include "app/job_folder_notes.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// What this run knows of a job folder's entry: nothing (a history it could not read may
// hold it), that it is gone, that it ended with its end on the disk, or that it can still
// go on from the folder.
enum class Standing { unknown, gone, ended, open };

bool held_by_a_job(const ActiveJobs& jobs, const std::string& name) {
  for (const auto& [id, file] : jobs) {
    if (job_folder_name(id) == name) return true;
  }
  return false;
}

std::unordered_map<std::string, Standing> standing_of(const AppState& state, const std::vector<JobFolderNote>& notes) {
  std::unordered_map<std::string, Standing> standing;
  auto locked = state.download_history->lock();
  // Without the history nothing is known to be gone.
  if (!locked) return standing;
  // A history that was not read from the file holds only this run's entries: an id that
  // it lacks is gone only when this run removed it.
  std::unordered_set<std::string> removed;
  const bool read = !state.unreadable_history;
  if (!read) {
    for (const std::string& id : state.removed_ids) removed.insert(job_folder_name(id));
  }
  for (const JobFolderNote& note : notes) {
    standing[note.name] = read || removed.contains(note.name) ? Standing::gone : Standing::unknown;
  }
  const bool file_level = !state.history_lag || !state.history_lag->behind;
  for (const DownloadItem& entry : **locked) {
    auto it = standing.find(job_folder_name(entry.id));
    if (it == standing.end()) continue;
    // A finished download's folder holds the note of its moved file: a stop before the
    // file holds the end must still find it, so it stays until then.
    const Standing said = entry.status == download_status::complete && file_level ? Standing::ended : Standing::open;
    if (said > it->second) it->second = said;
  }
  return standing;
}

bool same_note(const JobFolderNote& a, const JobFolderNote& b) { return a.name == b.name && a.folder == b.folder; }

// One note, while no job can take its id: acted on only as it reads now.
void sweep_one(const fs::path& data_dir, const JobFolderNote& listed, Standing standing) {
  const auto note = job_folder_note(data_dir, listed.name);
  if (!note || !same_note(*note, listed)) return;
  if (!note->folder) {
    // It leads to no job folder of its name, so it helps nobody.
    forget_job_folder_note(data_dir, note->name);
    return;
  }
  if (standing == Standing::open) {
    // Nothing to go on from: the note only leads nowhere.
    if (look_for_job_folder(*note->folder) == JobFolderLook::gone) forget_job_folder_note(data_dir, note->name);
    return;
  }
  const JobFolderLook removal = remove_job_folder(*note->folder);
  // A folder out of reach keeps its note, for a later sweep.
  if (removal == JobFolderLook::removed || removal == JobFolderLook::gone) forget_job_folder_note(data_dir, note->name);
}

}  // namespace

void sweep_listed_job_folders(const AppState& state, const std::vector<JobFolderNote>& notes) {
  if (!state.download_history || !state.active_jobs || notes.empty()) return;
  auto standing = standing_of(state, notes);
  for (const JobFolderNote& note : notes) {
    const Standing said = standing[note.name];
    if (said == Standing::unknown) continue;
    // Held while the folder goes: a job claims its id before it notes or makes its folder,
    // so none can start on it meanwhile, nor change its note.
    auto jobs = state.active_jobs->lock();
    if (!jobs) return;
    if (held_by_a_job(**jobs, note.name)) continue;
    sweep_one(state.data_dir, note, said);
  }
}

void sweep_job_folders(const AppState& state) { sweep_listed_job_folders(state, job_folder_notes(state.data_dir)); }

}  // namespace tolvan
