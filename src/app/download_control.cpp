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

}  // namespace tolvan
