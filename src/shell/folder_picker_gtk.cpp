// The folder chooser of choose_download_directory, modal over the main window.
#include "app/folder_picker.h"
#include "shell/shell.h"

namespace tolvan::shell {

void register_folder_picker(Shell&) {
  // The shell is looked up at each call, not captured, so the dialog gets the window of that
  // moment, or no parent when there is none.
  set_folder_picker([](std::string_view title) -> std::optional<std::filesystem::path> {
    Shell& shell = the_shell();
    // GTK needs a NUL-terminated title, which a string_view does not promise.
    std::string title_text(title);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title_text.c_str(), shell.window ? GTK_WINDOW(shell.window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    std::optional<std::filesystem::path> chosen;
    // Blocks the caller in a nested main loop, so other main loop callbacks can run meanwhile.
    // Cancelling leaves the result empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      if (folder) chosen = std::filesystem::path(folder);
      g_free(folder);
    }
    g_object_unref(chooser);
    return chosen;
  });
}

}  // namespace tolvan::shell
