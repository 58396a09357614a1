// tolvan-console: hands each request line to dispatch_command as the window's bridge
// would, and writes every answer and every event as one JSON line.
//
// Requests, one JSON object per line:
//   {"call": N, "cmd": "<name>", "args": <any JSON value, or the key absent>}
//   {"call": N, "cmd": "<name>", "bytes": "<base64>"}
// Output, one JSON object per line, flushed at once:
//   {"call": N, "ok": true, "value": <reply>}
//   {"call": N, "ok": false, "error": "<text>"}
//   {"event": "download-updated", "payload": <the item>}
// Every call passes the page permission check first, as a call from the program's own
// page in window "main". At the end of input it waits for every answer and every download
// job, then exits 0.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/event_sink.h"
#include "app/json_write.h"
#include "lib/command_call.h"
#include "lib/permissions.h"
#include "platform/runtime.h"

namespace tolvan {
namespace {

// Answers come from worker and pool threads and events from download jobs: one lock
// keeps every line whole and in the order it was written.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class ConsoleEvents : public EventSink {
 public:
  explicit ConsoleEvents(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  void emit(std::string_view event, std::string payload_json) override {
    std::string text = "{\"event\":";
    json_string(text, event);
    text.append(",\"payload\":").append(payload_json).append("}");
    out_->line(text);
  }

 private:
  std::shared_ptr<Output> out_;
};

std::string answer_line(const nlohmann::json& call, const Reply& reply) {
  std::string text = "{\"call\":" + call.dump();
  if (reply) {
    text.append(",\"ok\":true,\"value\":").append(*reply);
  } else {
    text.append(",\"ok\":false,\"error\":");
    json_string(text, reply.error());
  }
  text.push_back('}');
  return text;
}

void handle_line(const std::string& line, const CommandEnv& env, const PermissionChecker& permissions,
                 const std::shared_ptr<Output>& out) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "tolvan-console: unreadable request: %s\n", e.what());
    return;
  }
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    std::fprintf(stderr, "tolvan-console: a request needs \"cmd\" as a text: %s\n", line.c_str());
    return;
  }
  const nlohmann::json call_id = request.value("call", nlohmann::json());

  CommandCall call;
  call.name = request["cmd"].get<std::string>();
  if (request.contains("bytes")) {
    call.args = std::nullopt;
  } else if (request.contains("args")) {
    call.args = request["args"];
  } else {
    // The page's bridge sends an empty object for a call without arguments.
    call.args = nlohmann::json::object();
  }
  call.respond = [out, call_id](Reply reply) { out->line(answer_line(call_id, reply)); };

  const std::string name = call.name;
  CallOrigin origin;
  origin.local = true;
  origin.url = "tolvan://localhost/";
  origin.window_label = "main";
  origin.webview_label = "main";
  auto admitted = permissions.check(name, origin);
  if (!admitted) {
    out->line(answer_line(call_id, fail(admitted.error())));
    return;
  }
  // Without a window there is nothing to carry out the shell's own commands.
  if (!admitted->app_command || !dispatch_command(std::move(call), env)) {
    out->line(answer_line(call_id, fail("Command " + name + " not found")));
  }
}

int run_console() {
  auto out = std::make_shared<Output>();
  CommandEnv env;
  env.state = AppState::create();
  env.events = std::make_shared<ConsoleEvents>(out);
  env.runtime = Runtime::create();
  auto manifests = make_manifest_table();
  auto resolved = resolve_page_permissions(manifests);
  const PermissionChecker permissions(std::move(manifests), std::move(resolved));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_line(line, env, permissions, out);
  }
  env.runtime->wait_idle();
  return 0;
}

}  // namespace
}  // namespace tolvan

int main() {
  std::ios::sync_with_stdio(false);
  return tolvan::run_console();
}
