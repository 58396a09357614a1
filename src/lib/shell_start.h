#pragma once
// What start-up hands the window shell, and the two steps the shell offers: building it
// (which can fail, for example without a display) and running its event loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "lib/app_context.h"
#include "lib/command_call.h"
#include "platform/result.h"

namespace tolvan {

class Runtime;

struct ShellSetup {
  // Opens clicked web, mail and telephone links outside the page.
  bool link_opener = false;
  std::shared_ptr<AppState> state;
  std::function<Status()> setup_hook;
  std::function<bool(CommandCall, const CommandEnv&)> command_handler;
  std::shared_ptr<Runtime> runtime;
};

// Defined by the shell. Before anything is loaded: hands this start over to a copy that
// already runs on the same data folder, through the session bus; true when that copy took
// it (and brings its window forward), so this one should end. False without a display or
// a session bus, or when no copy runs there.
bool hand_over_to_running_copy(const std::filesystem::path& data_dir);
// Tells the person why this copy ends at once, where a window can be shown; returns when
// they close it or the program is asked to stop.
void show_start_refusal(const std::string& text);

// build_shell prepares everything up to the event loop.
Status build_shell(ShellSetup setup, std::unique_ptr<Context> context);
// Runs until the main window is closed; the window opens when the loop starts.
void run_shell_event_loop();

}  // namespace tolvan
