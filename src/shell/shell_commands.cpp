// The shell's own commands: window operations, event subscriptions, the opener and the
// identity queries.
#include <fstream>

#include "shell/shell.h"

namespace tolvan::shell {
namespace {

using json = nlohmann::json;

// Reads one required string from the arguments. The object and key tests come before the lookup
// because indexing a const json by a missing key is undefined in nlohmann. An empty string passes
// as present; a number or null under the key gets the same error as a missing key.
Result<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return fail(std::string("missing required key ") + key);
  }
  return args[key].get<std::string>();
}

// The test build notes these calls instead of moving the window or starting programs,
// so a test can see what the page asked for without a window manager or a browser.
bool recorded(Shell& shell, const std::string& name, const json& args) {
  // With no record file set, the caller reads false as leave to carry the call out; true means the
  // note stands in for the action.
  if (!shell.record_file) return false;
  std::ofstream out(*shell.record_file, std::ios::app);
  // One JSON object per line, appended, with keys in sorted order: a drag with empty arguments
  // gives {"args":{},"cmd":"plugin:window|start_dragging"}.
  out << json{{"cmd", name}, {"args", args}}.dump() << "\n";
  return true;
}

void toggle_maximize(Shell& shell) {
  // Both settings must allow it, and this holds for restoring as well as for maximising.
  if (!shell.window_config.resizable || !shell.window_config.maximizable) return;
  if (gtk_window_is_maximized(GTK_WINDOW(shell.window))) {
    gtk_window_unmaximize(GTK_WINDOW(shell.window));
  } else {
    gtk_window_maximize(GTK_WINDOW(shell.window));
  }
}

// The system's move loop, started where the pointer is now: the press that asked for it
// has already been handled by the page.
void start_dragging(Shell& shell) {
  // Null until the widget is realized; there is then nothing to move and the call does nothing.
  GdkWindow* gdk_window = gtk_widget_get_window(shell.window);
  if (!gdk_window) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  // These are root window coordinates, as the move loop expects, not positions within the page.
  // The 1 passed below is the primary button, the one the page's drag rule answers to.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(shell.window), 1, x, y, gtk_get_current_event_time());
}

// GTK reports the size in logical pixels, and the scale factor turns it into device pixels: 800 by
// 600 at scale 2 is answered as 1600 by 1200.
json size_json(Shell& shell) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(shell.window), &w, &h);
  int scale = gtk_widget_get_scale_factor(shell.window);
  return json{{"width", w * scale}, {"height", h * scale}};
}

std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  gchar* name = nullptr;
  // The name comes back as a copy that this function must free. Without settings both values keep
  // their defaults, and the answer is "light".
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  // Either the preference or the theme's own name is enough: "Adwaita-dark" counts as dark even
  // when the preference is off.
  bool is_dark = dark || (name && g_str_has_suffix(name, "-dark")) || (name && g_str_has_suffix(name, ":dark"));
  g_free(name);
  return is_dark ? "dark" : "light";
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

// Every branch answers at once by its return value, with JSON null where there is nothing to tell;
// an unknown command is an error that names it in full.
Result<json> window_command(Shell& shell, const std::string& command, const json& args) {
  auto* window = GTK_WINDOW(shell.window);
  if (command == "close") {
    gtk_window_close(window);
    return json(nullptr);
  }
  if (command == "minimize") {
    gtk_window_iconify(window);
    return json(nullptr);
  }
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    // The note keeps whichever of the two names the page used, so a double press on a drag region
    // can be told from a direct call.
    if (!recorded(shell, "plugin:window|" + command, args)) toggle_maximize(shell);
    return json(nullptr);
  }
  if (command == "start_dragging") {
    if (!recorded(shell, "plugin:window|start_dragging", args)) start_dragging(shell);
    return json(nullptr);
  }
  // gboolean is an int, so without the cast the page would receive 1 or 0 instead of true or
  // false.
  if (command == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(window)));
  if (command == "is_minimized") return json(shell.minimized);
  if (command == "is_focused") return json(static_cast<bool>(gtk_window_is_active(window)));
  if (command == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(shell.window)));
  // GTK gives null for a window without a title, and a std::string must not be built from null.
  if (command == "title") return json(std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : ""));
  if (command == "inner_size" || command == "outer_size") return size_json(shell);
  if (command == "scale_factor") return json(static_cast<double>(gtk_widget_get_scale_factor(shell.window)));
  if (command == "theme") return json(theme_name());
  return fail("Command plugin:window|" + command + " not found");
}

Result<json> event_command(Shell& shell, const std::string& command, const json& args) {
  // Success here also proves that args is an object, which the lookups in the branches below rely
  // on.
  auto event = text_arg(args, "event");
  if (!event) return fail(event.error());
  if (command == "listen") {
    if (!args.contains("handler") || !args["handler"].is_number_unsigned()) return fail("missing required key handler");
    std::string target;
    // A target of another shape, or none, leaves the label empty, and deliver_event lets such a
    // listener hear the event whatever target it is sent to.
    if (args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
        args["target"]["label"].is_string()) {
      target = args["target"]["label"].get<std::string>();
    }
    // The page keeps this id beside its handler number and sends it back as eventId to unlisten.
    auto id = shell.next_listener_id++;
    shell.listeners[id] = Listener{*event, args["handler"].get<std::uint32_t>(), target};
    return json(id);
  }
  if (command == "unlisten") {
    if (args.contains("eventId") && args["eventId"].is_number_unsigned()) {
      // The id must belong to the named event; otherwise the listener stays. An unknown id is no
      // error, so unlistening twice is harmless.
      auto it = shell.listeners.find(args["eventId"].get<std::uint32_t>());
      if (it != shell.listeners.end() && it->second.event == *event) shell.listeners.erase(it);
    }
    return json(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    // An empty target reaches each listener of the event. Plain emit leaves it so even if the
    // arguments carry a target.
    std::string target;
    if (command == "emit_to" && args.contains("target")) {
      const auto& t = args["target"];
      if (t.is_string()) target = t.get<std::string>();
      if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
    }
    // deliver_event pastes this text into a script, so it must be serialized JSON; a missing
    // payload becomes null.
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    deliver_event(shell, *event, payload, target);
    return json(nullptr);
  }
  return fail("Command plugin:event|" + command + " not found");
}

// Null once the program was started or the file manager took the call, else the error.
Opened reply_when_opened(Respond respond) {
  // The callback owns respond, since it may run from the main loop after opener_command has
  // returned.
  return [respond = std::move(respond)](Status opened) {
    if (opened) {
      respond(json(nullptr));
    } else {
      respond(fail(opened.error()));
    }
  };
}

// Answers a refused or recorded call at once, and one that opens something once it has.
void opener_command(Shell& shell, const std::string& command, const json& args, const Admission& admission,
                    Respond respond) {
  const auto& checker = *shell.context->permissions;
  std::string with;
  // A missing or non-string value reads as no program named.
  if (args.is_object() && args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
  if (command == "open_path") {
    auto path = text_arg(args, "path");
    if (!path) return respond(fail(path.error()));
    if (auto allowed = checker.check_open_path(admission, *path); !allowed) return respond(fail(allowed.error()));
    // No scope names a program, so a call that names one is refused.
    if (!with.empty()) return respond(fail("Not allowed to open path " + *path + " with " + with));
    // Noted after the permission checks, so the test build refuses the same calls with the same
    // errors.
    if (recorded(shell, "plugin:opener|open_path", args)) return respond(json(nullptr));
    return open_with_default(file_uri(*path), reply_when_opened(std::move(respond)));
  }
  if (command == "open_url") {
    auto url = text_arg(args, "url");
    if (!url) return respond(fail(url.error()));
    if (auto allowed = checker.check_open_url(admission, *url); !allowed) return respond(fail(allowed.error()));
    if (!with.empty()) return respond(fail("Not allowed to open url " + *url + " with " + with));
    if (recorded(shell, "plugin:opener|open_url", args)) return respond(json(nullptr));
    return open_with_default(*url, reply_when_opened(std::move(respond)));
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
      for (const auto& p : args["paths"]) {
        // Entries that are not strings are skipped; the call fails when none is left.
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
    if (paths.empty()) return respond(fail("missing required key paths"));
    if (recorded(shell, "plugin:opener|reveal_item_in_dir", args)) return respond(json(nullptr));
    return reveal_in_file_manager(paths, reply_when_opened(std::move(respond)));
  }
  respond(fail("Command plugin:opener|" + command + " not found"));
}

// The identity the context was built with. The shell is built with the program, so its
// own version is the program's.
Result<json> app_command(Shell& shell, const std::string& command) {
  const auto& package = shell.context->package;
  // Joined with dots: major 1, minor 4, patch 2 gives "1.4.2".
  const auto version = std::to_string(package.version.major) + "." + std::to_string(package.version.minor) + "." +
                       std::to_string(package.version.patch);
  if (command == "name") return json(package.name);
  if (command == "version" || command == "shell_version") return json(version);
  if (command == "identifier") return json(shell.context->config.identifier);
  return fail("Command plugin:app|" + command + " not found");
}

}  // namespace

void run_shell_command(Shell& shell, const std::string& name, const json& args, const Admission& admission,
                       Respond respond) {
  auto bar = name.find('|');
  // Seven is the length of "plugin:". In "plugin:window|close" the bar is at 13, so six characters
  // give "window" and the rest after the bar is "close". Without a bar the command is empty and
  // the group's own not-found error answers.
  auto plugin = name.substr(7, bar - 7);
  auto command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
  if (plugin == "window") return respond(window_command(shell, command, args));
  if (plugin == "event") return respond(event_command(shell, command, args));
  // The opener gets respond itself, because its answer may come after this function returns; the
  // other groups have their result ready.
  if (plugin == "opener") return opener_command(shell, command, args, admission, std::move(respond));
  if (plugin == "app") return respond(app_command(shell, command));
  respond(fail("Command " + name + " not found"));
}

}  // namespace tolvan::shell
