// Building the window and its web view from the context, and the close path.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "app/download_control.h"
#include "app/history_catch_up.h"
#include "platform/folders.h"
#include "shell/page_scripts.h"
#include "shell/shell_events.h"

namespace tolvan::shell {
namespace {

std::string random_key() {
  std::random_device device;
  std::string key;
  constexpr const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    auto v = device();
    key += hex[v & 15];
    key += hex[(v >> 4) & 15];
  }
  return key;
}

void add_script(WebKitUserContentManager* content, const std::string& source, WebKitUserContentInjectedFrames frames,
                const char* const* allow = nullptr) {
  if (source.empty()) return;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Every way out of the program ends here, and never comes back. Every running yt-dlp
// child ends first, so no orphan keeps writing a file that a later resume would write too.
// The history lock is then held to the end: a job that is saving the history finishes its
// save, and none starts one that the exit would cut short. Jobs are not waited for beyond
// that. The settings are saved only on this thread, so no save of them is under way. A
// change that the file missed while the disk refused it gets its last chance here.
[[noreturn]] void end_program() {
  Shell& shell = the_shell();
  std::optional<Result<Guarded<History>::Locked>> history;
  if (shell.setup.state) {
    AppState& state = *shell.setup.state;
    end_all_downloads(state);
    history.emplace(state.download_history->lock());
    if (*history && state.history_lag) save_if_behind(state.data_dir, ***history, *state.history_lag);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

// Closing the window ends the program.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { end_program(); }

// A page or a driver that closes the view closes the window, through the same path.
void on_view_close(WebKitWebView*, gpointer) {
  if (the_shell().window) gtk_window_close(GTK_WINDOW(the_shell().window));
}

// Asked to stop (a logout, a service manager, the run script): end as a window close
// does, without asking the window. A modal dialog such as the folder picker holds a grab
// that makes GTK drop a close of the main window, and the dialog's own loop would keep
// the program waiting for it.
gboolean on_stop_signal(gpointer) { end_program(); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  the_shell().minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// A new document has none of the old one's listeners, and waits for none of its answers.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Shell& shell = the_shell();
  shell.listeners.clear();
  ++shell.page_generation;
}

// Files dragged in from outside never reach the page, so a drop cannot navigate it away.
bool from_outside(GtkWidget* view, GdkDragContext* context) { return gtk_drag_get_source_widget(context) != view; }

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_outside(view, context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_outside(view, context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

void apply_window_config(Shell& shell) {
  const auto& c = shell.window_config;
  auto* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(c.width), static_cast<int>(c.height));
  GdkGeometry hints{};
  int mask = 0;
  if (c.min_width || c.min_height) {
    hints.min_width = static_cast<int>(c.min_width.value_or(0));
    hints.min_height = static_cast<int>(c.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    hints.max_width = c.max_width ? static_cast<int>(*c.max_width) : G_MAXSHORT;
    hints.max_height = c.max_height ? static_cast<int>(*c.max_height) : G_MAXSHORT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, c.resizable);
  if (c.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, c.decorations);
  gtk_window_set_keep_above(window, c.always_on_top);
  gtk_window_set_keep_below(window, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  gtk_window_set_accept_focus(window, c.focusable);
  gtk_window_set_deletable(window, c.closable);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(shell.window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(shell.window, visual);
    gtk_widget_set_app_paintable(shell.window, TRUE);
  }
  const auto& icon = shell.context->default_window_icon;
  if (icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
}

void make_web_view(Shell& shell) {
  WebKitWebsiteDataManager* data = nullptr;
  if (auto base = local_app_data_folder()) {
    // The web view's profile is named by the identifier, apart from our own data folder.
    auto folder = *base / shell.context->config.identifier;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto cache = folder / "cache";
    data = webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  shell.web_context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  register_app_scheme(shell);
  if (kAutomationAllowed) enable_automation(shell);

  shell.content = webkit_user_content_manager_new();
  shell.local_key = random_key();
  auto scripts = page_scripts(shell.setup.link_opener);
  std::string local_pattern = app_origin() + "/*";
  const char* const local_only[] = {local_pattern.c_str(), nullptr};
  add_script(shell.content, local_key_script(shell.local_key), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, local_only);
  for (const auto* source : {&scripts.bridge_core, &scripts.window_label, &scripts.path_constants,
                             &scripts.event_unlisten_hook, &scripts.drag_region_rule, &scripts.link_rule}) {
    add_script(shell.content, *source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  }
  install_bridge(shell);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                            "user-content-manager", shell.content, "is-controlled-by-automation",
                                            kAutomationAllowed ? TRUE : FALSE, nullptr));
  // A small window of ordinary page content draws fine without compositing layers, and
  // without them the page's first frame comes sooner and the web process holds far less
  // memory (each layer keeps a backing store of its own).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(shell.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (shell.window_config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(shell.view, &clear);
  }
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), nullptr);
  if (shell.window_config.drag_drop_enabled) {
    g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  }
}

// The loop is running: the window opens, then the start-up hook runs.
gboolean open_main_window(gpointer) {
  Shell& shell = the_shell();
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_config(shell);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(shell.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  make_web_view(shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  webkit_web_view_load_uri(shell.view, app_start_url().c_str());
  gtk_widget_show_all(shell.window);
  if (shell.window_config.focus) gtk_window_present(GTK_WINDOW(shell.window));
  if (shell.setup.setup_hook) {
    if (auto ready = shell.setup.setup_hook(); !ready) std::fprintf(stderr, "%s\n", ready.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Shell& the_shell() {
  static Shell shell;
  return shell;
}

std::string app_origin() {
#ifdef TOLVAN_DEV_BUILD
  // A development build shows the page from the Vite server, which then is the app.
  return "http://localhost:1420";
#else
  return kAppOrigin;
#endif
}

std::string app_start_url() {
#ifdef TOLVAN_DEV_BUILD
  return the_shell().context->config.build.dev_url;
#else
  return kAppRoot;
#endif
}

bool is_app_url(std::string_view uri) {
  auto origin = app_origin();
  return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
}

}  // namespace tolvan::shell

namespace tolvan {

Status build_shell(ShellSetup setup, std::unique_ptr<Context> context) {
  // Started already when the bus was asked for a running copy; again here otherwise.
  if (!shell::start_gtk()) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("failed to initialize GTK: cannot open display ") + (display ? display : ""));
  }
  auto& shell = shell::the_shell();
  shell.setup = std::move(setup);
  shell.context = std::move(context);
  if (shell.context->config.windows.empty()) return fail("the configuration names no window");
  shell.window_config = shell.context->config.windows.front();
  shell.files = std::make_unique<FileProvider>(*shell.context->files);
  shell.files->setup();
  shell.events = std::make_shared<shell::ShellEvents>();
  if (shell::kAutomationAllowed) {
    if (const char* record = std::getenv("TOLVAN_TEST_RECORD"); record && *record) shell.record_file = record;
    if (const char* held = std::getenv("TOLVAN_TEST_LATE_ANSWERS")) shell.held_answers = shell::held_answers_from(held);
  }
  shell::register_folder_picker(shell);
  g_unix_signal_add(SIGTERM, shell::on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, shell::on_stop_signal, nullptr);
  if (shell.window_config.create) g_idle_add(shell::open_main_window, nullptr);
  return {};
}

void run_shell_event_loop() {
  if (auto* app = shell::running_application) {
    // The window is not the application's own, so nothing else keeps it running; the
    // window's close ends the program by itself.
    g_application_hold(G_APPLICATION(app));
    g_application_run(G_APPLICATION(app), 0, nullptr);
  } else {
    gtk_main();
  }
  // A close ends the program on its own; this is for a loop ended some other way.
  shell::end_program();
}

}  // namespace tolvan
