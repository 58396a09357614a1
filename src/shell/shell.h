#pragma once
// The one window of the program and what hangs off it. Everything here runs on the
// main thread unless it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/asset_serving.h"
#include "lib/shell_start.h"

namespace tolvan::shell {

// The app origin that pages of the program are served from.
inline constexpr const char* kAppScheme = "tolvan";
inline constexpr const char* kAppOrigin = "tolvan://localhost";
inline constexpr const char* kAppRoot = "tolvan://localhost/";

struct Listener {
  std::string event;
  std::uint32_t handler = 0;
  std::string target;  // "" for any target, else a window or web view label
};

class ShellEvents;

// Commands whose answers the test build holds back, and for how long.
struct HeldAnswers {
  unsigned seconds = 0;
  std::set<std::string, std::less<>> commands;
};

struct Shell {
  ShellSetup setup;
  std::unique_ptr<Context> context;
  std::unique_ptr<FileProvider> files;
  std::shared_ptr<ShellEvents> events;
  WindowConfig window_config;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string local_key;
  // Counted up with each new document in the view; an answer goes only to the document
  // that made its call.
  std::uint64_t page_generation = 0;
  bool minimized = false;

  std::map<std::uint32_t, Listener> listeners;
  std::uint32_t next_listener_id = 1;

  // The test build notes some window and opener calls here instead of carrying them out.
  std::optional<std::filesystem::path> record_file;
  // The test build answers these commands late.
  std::optional<HeldAnswers> held_answers;
};

Shell& the_shell();

// Whether this build lets WebKit's automation drive the window (the test build only).
extern const bool kAutomationAllowed;

// The app origin this build's pages are local content under.
std::string app_origin();
std::string app_start_url();
bool is_app_url(std::string_view uri);

// The bridge: the page's script message handler.
void install_bridge(Shell& shell);

// Shell commands the page may call; answers through respond, maybe later.
using Respond = std::function<void(Result<nlohmann::json>)>;
void run_shell_command(Shell& shell, const std::string& name, const nlohmann::json& args, const Admission& admission,
                       Respond respond);

// Hands a payload to every listener of the event; on the main thread.
void deliver_event(Shell& shell, const std::string& event, const std::string& payload_json,
                   const std::string& target);

// "<seconds>:<command>,<command>…"; nothing when the text does not read so.
std::optional<HeldAnswers> held_answers_from(std::string_view text);
// The answer itself, or, for a held command, one that passes the result on that many
// seconds later, on the main loop.
std::function<void(Result<std::string>)> hold_answer(const std::optional<HeldAnswers>& held, const std::string& name,
                                                     std::function<void(Result<std::string>)> answer);

// The app origin's requests.
void register_app_scheme(Shell& shell);

// The folder chooser for choose_download_directory.
void register_folder_picker(Shell& shell);

// Opening files and addresses with the system's programs. Both return at once and answer
// through `done` on the main loop, once the program was started or the file manager
// took the call.
using Opened = std::function<void(Status)>;
void open_with_default(const std::string& uri, Opened done);
void reveal_in_file_manager(const std::vector<std::string>& paths, Opened done);

// The test build: WebDriver sessions drive the main window.
void enable_automation(Shell& shell);

// Starts GTK under the program's own window class; false without a display.
bool start_gtk();

// The first copy on its data folder, registered on the session bus; none without a display
// or a bus that took the name.
extern GtkApplication* running_application;

// Runs fn on the main loop, after whatever was handed over before it (at once when
// already there and nothing waits); a few milliseconds' worth per turn of the loop.
void on_main_loop(std::function<void()> fn);

}  // namespace tolvan::shell
