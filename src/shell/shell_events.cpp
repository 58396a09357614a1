#include "shell/shell_events.h"

namespace tolvan::shell {

void on_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ShellEvents::emit(std::string_view event, std::string payload_json) {
  on_main_loop([event = std::string(event), payload = std::move(payload_json)] {
    deliver_event(the_shell(), event, payload, "");
  });
}

void deliver_event(Shell& shell, const std::string& event, const std::string& payload_json,
                   const std::string& target) {
  if (!shell.view) return;
  for (const auto& [id, listener] : shell.listeners) {
    if (listener.event != event) continue;
    if (!target.empty() && !listener.target.empty() && listener.target != target) continue;
    std::string script = "window.__TOLVAN_INTERNALS__ && window.__TOLVAN_INTERNALS__.runCallback(" +
                         std::to_string(listener.handler) + ", {\"event\": " + nlohmann::json(event).dump() +
                         ", \"id\": " + std::to_string(id) + ", \"payload\": " + payload_json + "});";
    webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tolvan::shell
