#include "shell/shell_events.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tolvan::shell {

namespace {

// What other threads hand to the main loop: replies and events, in the order they came.
// One source takes them a few milliseconds' worth per turn of the loop, below the
// window's drawing: a source per item would all be ready at once and be dispatched in
// one turn, and a group of thousands of removals answered together would then hold the
// window's frames until the last reply was sent.
struct MainLoopQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  bool scheduled = false;
};

constexpr gint64 kTurnBudgetUs = 4000;

MainLoopQueue& main_loop_queue() {
  // Never destroyed: its source may still be attached when the program exits.
  static auto* queue = new MainLoopQueue;
  return *queue;
}

gboolean run_queued(gpointer) {
  MainLoopQueue& queue = main_loop_queue();
  const gint64 start = g_get_monotonic_time();
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.waiting.empty()) {
        queue.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
    }
    next();
    if (g_get_monotonic_time() - start >= kTurnBudgetUs) return G_SOURCE_CONTINUE;
  }
}

}  // namespace

void on_main_loop(std::function<void()> fn) {
  MainLoopQueue& queue = main_loop_queue();
  std::unique_lock lock(queue.mutex);
  // On the main loop already and nothing waiting that should go first: at once.
  if (queue.waiting.empty() && g_main_context_is_owner(g_main_context_default())) {
    lock.unlock();
    fn();
    return;
  }
  queue.waiting.push_back(std::move(fn));
  if (!std::exchange(queue.scheduled, true)) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_queued, nullptr, nullptr);
  }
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
