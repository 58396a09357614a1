// The page's calls: each passes the permission check, then goes to the commands or to
// the shell. A call counts as local only with the secret that the shell gives the top
// frame of its own pages, while the view shows the app origin: nothing the page reports
// about itself is trusted.
#include <atomic>
#include <memory>

#include "app/json_document.h"
#include "shell/shell.h"
#include "shell/shell_events.h"

namespace tolvan::shell {
namespace {

// Made on the main thread with the first large reply, and kept for the program's life.
JSCVirtualMachine* bridge_engine() {
  static JSCVirtualMachine* const engine = jsc_virtual_machine_new();
  return engine;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& envelope) {
    // The text of a reply is a string of a script engine in this process. The engine that
    // received the call is shared by the views and kept, with every string made in it,
    // until some seconds after its last call: tens of megabytes for the state of a long
    // history. A large reply is made in a context of an engine of the bridge's own, which
    // collects it soon after the context is let go. Ending that engine altogether with
    // each reply is no choice: the engine library aborts when a reply's text outlives it.
    JSCContext* own = envelope.size() >= kOwnEngineBytes ? jsc_context_new_with_virtual_machine(bridge_engine())
                                                         : nullptr;
    JSCValue* text = jsc_value_new_string(own ? own : js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
    if (own) g_object_unref(own);
  }

  static constexpr std::size_t kOwnEngineBytes = 1024 * 1024;
};

std::string value_envelope(const std::string& value_json) { return "{\"value\":" + value_json + "}"; }
std::string error_envelope(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

// The reply and its script context belong to the main thread: whichever thread answers,
// and whichever thread drops the last copy of the answering function, they are sent and
// released there.
struct ReplySlot {
  std::atomic<PendingReply*> pending;
  explicit ReplySlot(PendingReply* p) : pending(p) {}
  ~ReplySlot() {
    if (auto* p = pending.exchange(nullptr)) on_main_loop([p] { delete p; });
  }
};

// Answers once, on the main loop, whichever thread the answer comes from.
std::function<void(Result<std::string>)> answer_once(PendingReply* pending) {
  auto slot = std::make_shared<ReplySlot>(pending);
  return [slot](Result<std::string> result) {
    auto* p = slot->pending.exchange(nullptr);
    if (!p) return;
    std::string envelope = result ? value_envelope(*result) : error_envelope(result.error());
    on_main_loop([p, envelope = std::move(envelope)] {
      p->send(envelope);
      delete p;
    });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  Shell& shell = the_shell();
  auto answer = answer_once(new PendingReply(reply, jsc_value_get_context(message)));

  // Any frame can post here, remote ones too, so the message is read with the nesting
  // limit: copying or writing a value nested thousands deep would overflow the stack.
  nlohmann::json call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    if (auto parsed = parse_json_document(text)) call = std::move(*parsed);
    g_free(text);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    answer(fail("invalid message from the page"));
    return TRUE;
  }
  std::string name = call["cmd"].get<std::string>();
  nlohmann::json args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();

  const char* uri = webkit_web_view_get_uri(shell.view);
  CallOrigin origin;
  origin.url = uri ? uri : "";
  origin.window_label = shell.window_config.label;
  origin.webview_label = shell.window_config.label;
  origin.local = is_app_url(origin.url) && call.contains("key") && call["key"].is_string() &&
                 call["key"].get<std::string>() == shell.local_key;

  auto admitted = shell.context->permissions->check(name, origin);
  if (!admitted) {
    answer(fail(admitted.error()));
    return TRUE;
  }
  if (admitted->app_command) {
    CommandEnv env{shell.setup.state, shell.events, shell.setup.runtime};
    CommandCall command{name, std::move(args), hold_answer(shell.held_answers, name, answer)};
    if (!shell.setup.command_handler(std::move(command), env)) answer(fail("Command " + name + " not found"));
    return TRUE;
  }
  run_shell_command(shell, name, args, *admitted, [answer](Result<nlohmann::json> result) {
    if (result) {
      answer(result->dump());
    } else {
      answer(fail(result.error()));
    }
  });
  return TRUE;
}

}  // namespace

void install_bridge(Shell& shell) {
  g_signal_connect(shell.content, "script-message-with-reply-received::tolvan", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.content, "tolvan", nullptr);
}

}  // namespace tolvan::shell
