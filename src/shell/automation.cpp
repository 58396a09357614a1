// The test build lets WebKitWebDriver drive the main window; the program itself never
// calls this.
#include "shell/shell.h"

namespace tolvan::shell {
namespace {

// Asked for a browsing context, the session gets the window's existing view; no new one is made.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return the_shell().view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  Shell& shell = the_shell();
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.context->package.name.c_str());
  const auto& v = shell.context->package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                       static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference to the info, so ours can go.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

// Connects the chain: once a driver asks for a session, the context emits automation-started, and
// that handler names the program and hooks up create-web-view on the new session.
void enable_automation(Shell& shell) {
  webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
  g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace tolvan::shell
