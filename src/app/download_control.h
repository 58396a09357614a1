#pragma once
#include <string>

#include "app/app_state.h"
#include "platform/result.h"

namespace tolvan {

// Ends every registered yt-dlp child, as a pause does, when the window closes.
void end_all_downloads(AppState& state);

// Stops the job of the id, as a pause does, when one is starting or running; gives
// whether one was. For an entry that was just removed: no job may run on without its
// entry, with nothing left to pause it.
bool stop_download_job(const AppState& state, const std::string& id);

// Ends the yt-dlp child registered for the id, when there is one. Whoever wants the job
// to end as paused records the request first, so the job that sees the end finds it.
Status end_registered_child(const AppState& state, const std::string& id);

}  // namespace tolvan
