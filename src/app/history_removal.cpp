#include "app/history_removal.h"

#include <exception>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/app_commands.h"
#include "app/download_control.h"
#include "app/history_store.h"
#include "app/job_folder_notes.h"
#include "app/job_folder_sweep.h"
#include "app/settings_store.h"

namespace tolvan {

std::vector<Status> remove_downloads(const AppState& state, std::span<const std::string> ids) {
  std::vector<std::string> removed;
  std::vector<Status> answers;
  answers.reserve(ids.size());
  {
    auto history = state.download_history->lock();
    if (!history) return std::vector<Status>(ids.size(), fail(history.error()));

    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    std::vector<TakenEntry> taken = take_download_entries(**history, wanted);
    std::unordered_set<std::string_view> found;
    for (const TakenEntry& entry : taken) found.insert(entry.item.id);

    // Nothing taken, nothing to write: the file stays as it is, byte for byte.
    Status saved;
    if (!taken.empty()) saved = save_history(state.data_dir, **history);

    std::unordered_set<std::string_view> answered;
    for (const std::string& id : ids) {
      if (!found.contains(id)) {
        answers.push_back(fail(kHistoryEntryNotFound));
      } else if (!saved) {
        // Each of them would have met the same unwritable file.
        answers.push_back(saved);
      } else if (answered.insert(id).second) {
        answers.emplace_back();
        removed.push_back(id);
      } else {
        // As if it came after the first: that one removed the entries already.
        answers.push_back(fail(kHistoryEntryNotFound));
      }
    }
    if (saved) {
      if (!taken.empty()) state.history_lag->behind = false;
      for (const std::string& id : removed) state.removed_ids.insert(id);
    } else {
      // Other writers save the whole list too: a removal kept in memory alone would reach
      // the file with their next save, although its caller heard that it failed.
      put_back_download_entries(**history, std::move(taken));
    }
  }
  // Outside the history lock, which a job takes to publish. A job that holds a removed id
  // ends as a pause ends it; the sweep then takes the unfinished files of every removed
  // entry that nothing holds, and those of a job's entry once the job has let go of it.
  std::optional<AppSettings> settings;
  for (const std::string& id : removed) {
    if (stop_download_job(state, id)) continue;
    if (!settings) settings = load_settings(state.data_dir);
    note_unnoted_job_folder(state.data_dir, id, settings->save_directory);
  }
  if (!removed.empty()) sweep_job_folders(state);
  return answers;
}

bool queue_removal(const AppState& state, std::string id, std::function<void(Status)> answer) {
  {
    auto queue = state.removal_queue->lock();
    if (queue) {
      (*queue)->waiting.push_back({std::move(id), std::move(answer)});
      return !std::exchange((*queue)->writer_at_work, true);
    }
  }
  answer(fail(kHistoryUnavailable));
  return false;
}

namespace {

// Should an answer throw, the writer is no longer at work: the next removal starts
// another one instead of waiting for good.
class WriterShift {
 public:
  explicit WriterShift(const AppState& state) : state_(state), exceptions_(std::uncaught_exceptions()) {}
  WriterShift(const WriterShift&) = delete;
  WriterShift& operator=(const WriterShift&) = delete;
  ~WriterShift() {
    if (std::uncaught_exceptions() == exceptions_) return;
    if (auto queue = state_.removal_queue->lock()) (*queue)->writer_at_work = false;
  }

  // The next group, or none, and then the writer has stopped.
  std::vector<QueuedRemoval> next_group() {
    auto queue = state_.removal_queue->lock();
    if (!queue) return {};
    if ((*queue)->waiting.empty()) (*queue)->writer_at_work = false;
    return std::exchange((*queue)->waiting, {});
  }

 private:
  const AppState& state_;
  int exceptions_;
};

}  // namespace

void write_queued_removals(const AppState& state) {
  WriterShift shift(state);
  for (auto group = shift.next_group(); !group.empty(); group = shift.next_group()) {
    std::vector<std::string> ids;
    ids.reserve(group.size());
    for (QueuedRemoval& removal : group) ids.push_back(std::move(removal.id));
    std::vector<Status> answers;
    try {
      answers = remove_downloads(state, ids);
    } catch (...) {
      // Every removal of the group is still answered; one that threw while the history
      // was locked has left it unavailable, which is what the others will hear too.
      answers.assign(ids.size(), fail(kHistoryUnavailable));
    }
    for (std::size_t i = 0; i < group.size(); ++i) group[i].answer(std::move(answers[i]));
  }
}

}  // namespace tolvan
