// Files and addresses go to the desktop's default programs; a file is shown in the file
// manager through its D-Bus interface, or by opening its folder when none can take the
// call. The window never waits for either: a file manager that is slow to start, or a
// file whose type is read from a slow disk, would otherwise stop it drawing and taking
// input until they answer. Every answer comes back on the main loop.
#include "shell/shell.h"

namespace tolvan::shell {
namespace {

std::string error_text(GError* error, const std::string& otherwise) {
  std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

struct Launch {
  std::string uri;
  Opened done;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    launch->done({});
  } else {
    launch->done(fail(error_text(error, "no program opens " + launch->uri)));
  }
  delete launch;
}

struct Reveal {
  std::string folder_uri;
  GVariant* arguments = nullptr;
  Opened done;
  ~Reveal() {
    if (arguments) g_variant_unref(arguments);
  }
};

void open_folder_instead(Reveal* reveal) {
  open_with_default(reveal->folder_uri, std::move(reveal->done));
  delete reveal;
}

// The file manager got the call but has not answered in time, as one that is still
// starting does: it shows the file when it is up, so opening the folder as well would give
// the user two windows. Only a time-out says that: our own (a GIO time-out) or the bus's
// while it starts the file manager. "No reply" is what the bus says when the file manager
// left it with the call unanswered, as one that crashes on the call does; nothing will
// show the file then.
bool only_slow(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

void on_items_shown(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer || only_slow(error)) {
    if (answer) g_variant_unref(answer);
    if (error) g_error_free(error);
    reveal->done({});
    delete reveal;
    return;
  }
  // No file manager owns the name and none can be started, the one there refused, or it
  // left the bus without answering.
  g_error_free(error);
  open_folder_instead(reveal);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (error) g_error_free(error);
    open_folder_instead(reveal);
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", reveal->arguments, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_items_shown, reveal);
  g_object_unref(bus);
}

std::string uri_of(GFile* file) {
  gchar* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

void open_with_default(const std::string& uri, Opened done) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched, new Launch{uri, std::move(done)});
}

void reveal_in_file_manager(const std::vector<std::string>& paths, Opened done) {
  auto* reveal = new Reveal;
  reveal->done = std::move(done);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    GFile* file = g_file_new_for_path(path.c_str());
    g_variant_builder_add(&uris, "s", uri_of(file).c_str());
    g_object_unref(file);
  }
  reveal->arguments = g_variant_ref_sink(g_variant_new("(ass)", &uris, ""));

  GFile* file = g_file_new_for_path(paths.front().c_str());
  GFile* parent = g_file_get_parent(file);
  reveal->folder_uri = uri_of(parent ? parent : file);
  if (parent) g_object_unref(parent);
  g_object_unref(file);

  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, reveal);
}

}  // namespace tolvan::shell
