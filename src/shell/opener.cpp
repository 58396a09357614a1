// Files and addresses go to the desktop's default programs; a file is shown in the file
// manager through its D-Bus interface, or by opening its folder when none answers.
#include "shell/shell.h"

namespace tolvan::shell {

Status open_with_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no program opens " + uri;
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

Status reveal_in_file_manager(const std::vector<std::string>& paths) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    g_object_unref(file);
  }
  GVariant* arguments = g_variant_new("(ass)", &uris, "");
  g_variant_ref_sink(arguments);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                   "org.freedesktop.FileManager1", "ShowItems", arguments, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (answer) {
      g_variant_unref(answer);
      g_variant_unref(arguments);
      return {};
    }
  }
  g_variant_unref(arguments);
  if (error) g_error_free(error);

  GFile* file = g_file_new_for_path(paths.front().c_str());
  GFile* parent = g_file_get_parent(file);
  gchar* uri = g_file_get_uri(parent ? parent : file);
  std::string folder = uri;
  g_free(uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);
  return open_with_default(folder);
}

}  // namespace tolvan::shell
