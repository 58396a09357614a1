#pragma once
#include <string>

#include "app/app_state.h"
#include "platform/result.h"

namespace tolvan {

// The pause_download command: records the pause request and ends the running child.
Status pause_download(AppState& state, const std::string& id);

}  // namespace tolvan
