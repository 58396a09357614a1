#pragma once
#include "app/app_state.h"

namespace tolvan {

// Ends every registered yt-dlp child, as a pause does, when the window closes.
void end_all_downloads(AppState& state);

}  // namespace tolvan
