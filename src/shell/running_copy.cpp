// One running copy per data folder on the session bus, through GtkApplication: a second
// launch finds the first holding the name, asks it to activate, and ends; the first
// brings its window forward. Without a session bus GtkApplication runs each copy on its
// own, and the lock on the data folder (taken after this) refuses the second.
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>

#include "lib/app_identity.h"
#include "lib/running_copy_id.h"
#include "shell/shell.h"

namespace tolvan::shell {

GtkApplication* running_application = nullptr;

namespace {

// The notice of a copy that found the folder locked; it holds the bus name meanwhile.
GtkWidget* refusal_notice = nullptr;

// A later launch on the same folder: the window comes forward, even from behind others.
void on_activate(GApplication*, gpointer) {
  Shell& shell = the_shell();
  if (shell.window) {
    gtk_window_present(GTK_WINDOW(shell.window));
  } else if (refusal_notice) {
    gtk_window_present(GTK_WINDOW(refusal_notice));
  }
}

gboolean on_stop_while_refusing(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// GTK makes the window class from the program name when it starts, so the name is the
// identifier before that, and the class is set again after it: a dock or task switcher then
// finds the installed desktop entry's name and icon for the running window.
bool start_gtk() {
  std::string identifier(identity::kIdentifier);
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_set_program_class(identifier.c_str());
  return true;
}

}  // namespace tolvan::shell

namespace tolvan {

bool hand_over_to_running_copy(const std::filesystem::path& data_dir) {
  // Without a display there is no window to bring forward; building the shell reports it.
  if (!shell::start_gtk()) return false;
  std::optional<std::filesystem::path> home;
  if (const char* value = std::getenv("HOME"); value && *value) home = value;
  auto id = running_copy_id(data_dir, home);
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(shell::on_activate), nullptr);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // The bus refused the name for some other reason: the lock still guards the folder.
    g_error_free(error);
    g_object_unref(app);
    return false;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app))) {
    shell::running_application = app;
    return false;
  }
  g_application_activate(G_APPLICATION(app));
  // The request must have left before this copy ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return true;
}

void show_start_refusal(const std::string& text) {
  if (!gdk_display_get_default()) return;
  std::string product(identity::kProductName);
  std::string headline = product + " is already running";
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                             headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  // Not the main window's title: nothing that looks for the running window finds this.
  gtk_window_set_title(GTK_WINDOW(dialog), headline.c_str());
  // A stop request closes the notice rather than waiting for the person.
  guint term = g_unix_signal_add(SIGTERM, shell::on_stop_while_refusing, dialog);
  guint interrupt = g_unix_signal_add(SIGINT, shell::on_stop_while_refusing, dialog);
  shell::refusal_notice = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  shell::refusal_notice = nullptr;
  g_source_remove(term);
  g_source_remove(interrupt);
  gtk_widget_destroy(dialog);
}

}  // namespace tolvan
