#include "app/app_state.h"

#include "app/history_store.h"
#include "app/job_folder_sweep.h"
#include "platform/folders.h"

namespace tolvan {

std::filesystem::path find_data_dir() {
  return local_app_data_folder().value_or(temp_folder()) / "tolvan-vdl";
}

std::shared_ptr<AppState> AppState::create() { return load(find_data_dir()); }

std::shared_ptr<AppState> AppState::load(std::filesystem::path data_dir) {
  LoadedHistory loaded = load_history(data_dir);
  auto state = make(std::move(data_dir), {});
  start_with_history(*state, std::move(loaded.entries), std::move(loaded.unreadable));
  return state;
}

std::shared_ptr<AppState> AppState::make(std::filesystem::path data_dir, History history) {
  auto state = std::make_shared<AppState>();
  state->download_history = std::make_shared<Guarded<History>>(std::move(history), kHistoryUnavailable);
  state->download_processes = std::make_shared<Guarded<ProcessMap>>(ProcessMap{}, kControlsUnavailable);
  state->pause_requests = std::make_shared<Guarded<IdSet>>(IdSet{}, kControlsUnavailable);
  state->active_jobs = std::make_shared<Guarded<ActiveJobs>>(ActiveJobs{}, kControlsUnavailable);
  state->removal_queue = std::make_shared<Guarded<RemovalQueue>>(RemovalQueue{}, kHistoryUnavailable);
  state->data_dir = std::move(data_dir);
  return state;
}

void start_with_history(AppState& state, History history, std::optional<UnreadableHistory> unreadable) {
  if (auto stored = state.download_history->lock()) {
    **stored = std::move(history);
    state.unreadable_history = std::move(unreadable);
  }
  // What a stop of the last run left, swept before any job runs. While the list could not
  // be read the sweep leaves the folders alone: they may be those of its entries, should
  // the user bring it back.
  sweep_job_folders(state);
}

}  // namespace tolvan
