#include "app/pause_control.h"

#include <algorithm>

#include "app/download_control.h"

namespace tolvan {

Status pause_download(AppState& state, const std::string& id) {
  {
    auto history = state.download_history->lock();
    if (!history) return fail(kHistoryUnavailable);
    const bool active = std::any_of((*history)->begin(), (*history)->end(), [&](const DownloadItem& item) {
      return item.id == id && item.status == download_status::downloading;
    });
    if (!active) return fail("Only active downloads can be paused");
  }
  {
    auto pauses = state.pause_requests->lock();
    if (!pauses) return fail(kControlsUnavailable);
    (*pauses)->insert(id);
  }
  // The request is recorded before the child is ended, so the job that sees the end
  // also finds the request and reports "paused" rather than "failed".
  return end_registered_child(state, id);
}

}  // namespace tolvan
