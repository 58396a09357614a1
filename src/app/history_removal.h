#pragma once
// Removals from the history, written in groups. The page removes a selection with one
// call per entry, all at once; a rewrite of the whole history for each of them made the
// removal of a long history cost the square of its length.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/result.h"

namespace tolvan {

// Takes the entries of every id out of the history and writes it once, all under the
// history lock. One answer per id, in order: done once the file lacks the entries; "not
// found" for an id that no entry has, or that an earlier id of the group already took;
// the save's error for every removal when the file could not be written, and the history
// then keeps every entry it had, as the file does. Once written, a job that runs under a
// removed id is stopped, the job folders are swept (those of stopped jobs go once the jobs
// have ended), and no removed id is handed out again.
std::vector<Status> remove_downloads(const AppState& state, std::span<const std::string> ids);

// Queues the removal of the entries with this id; `answer` gets its outcome once its group
// is written. True when no writer is at work, so the caller must run write_queued_removals
// (on a thread that may wait for the disk).
bool queue_removal(const AppState& state, std::string id, std::function<void(Status)> answer);

// Writes the queued removals until none is waiting: those that queued while one group was
// being written make the next group. The answers go out after their group's write and
// outside every lock.
void write_queued_removals(const AppState& state);

}  // namespace tolvan
