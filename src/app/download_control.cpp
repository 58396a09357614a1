#include "app/download_control.h"

#include <string>
#include <vector>

namespace tolvan {

void end_all_downloads(AppState& state) {
  std::vector<std::string> ids;
  {
    auto processes = state.download_processes->lock();
    if (!processes) return;
    for (const auto& [id, child] : **processes) ids.push_back(id);
  }
  // Recorded as pauses, so a job that still publishes before the program is gone stores
  // a resumable "paused" rather than a failure.
  if (auto pauses = state.pause_requests->lock()) {
    for (const auto& id : ids) (*pauses)->insert(id);
  }
  auto processes = state.download_processes->lock();
  if (!processes) return;
  for (const auto& [id, handle] : **processes) {
    if (auto child = handle->lock()) (void)(*child)->kill();
  }
}

bool stop_download_job(const AppState& state, const std::string& id) {
  {
    auto jobs = state.active_jobs->lock();
    if (!jobs || !(*jobs)->contains(id)) return false;
  }
  // Recorded before the child is looked for: a job whose child is not registered yet
  // finds the request once it is, and one not yet started finds it at its start.
  if (auto pauses = state.pause_requests->lock()) (*pauses)->insert(id);
  (void)end_registered_child(state, id);
  return true;
}

Status end_registered_child(const AppState& state, const std::string& id) {
  auto processes = state.download_processes->lock();
  if (!processes) return fail(kControlsUnavailable);
  auto it = (*processes)->find(id);
  if (it == (*processes)->end()) return {};
  auto child = it->second->lock();
  if (!child) return fail(kControlsUnavailable);
  // A child that has just ended cannot be ended again; that is no failure.
  (void)(*child)->kill();
  return {};
}

}  // namespace tolvan
