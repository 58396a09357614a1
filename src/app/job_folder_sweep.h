#pragma once
// The one owner of the folders that unfinished downloads keep in their save folders, once
// no job works in them. A folder stays while its entry can still go on from it (paused,
// failed, or finished with an end the file has not caught); it goes when its entry is
// gone, or finished with the end in "downloads.json". Removals, jobs that end and resumes
// that give up only ask for a sweep; none of them hands the clean-up to another, so none
// can be left waiting on somebody who will never look at the entry again. A stop at any
// moment leaves the work to the sweep at the next start.
#include <vector>

#include "app/app_state.h"
#include "app/job_folder_notes.h"

namespace tolvan {

// Goes through the notes of job folders (see job_folder_notes.h) and removes every noted
// folder, and its note, that nothing needs any more; a note of a folder known gone goes
// too. An id that a job or a command holds (active jobs) is left to it, and so is a note
// that changed since it was listed. Only a real job folder of the noted name is ever
// removed, and while the history was not read from the file, only one of an entry that
// this run removed or saw end.
void sweep_job_folders(const AppState& state);

// The same for notes listed earlier: what the sweep does with a listing that is no longer
// the truth.
void sweep_listed_job_folders(const AppState& state, const std::vector<JobFolderNote>& notes);

}  // namespace tolvan
