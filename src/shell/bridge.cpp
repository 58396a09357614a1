// The page's calls: each passes the permission check, then goes to the commands or to
// the shell. A call counts as local only with the secret that the shell gives the top
// frame of its own pages, while the view shows the app origin: nothing the page reports
// about itself is trusted.
//
// WebKit hands a message over as a value of a script engine that it shares between
// messages, lets go some seconds after the last one and makes anew for the next. A reply
// made or let go after that, in the old engine, destroys it beside the new one, and that
// crashes the program. So the handler keeps nothing of the message and replies before it
// returns: with the whole answer where it has one (a refused or unreadable call), else
// with a word that the answer follows. That answer, however late and from whichever
// thread, reaches the page by a script the shell runs in it, which settles the call by
// the number the page gave it. The engine thus holds no more than a few bytes of any
// reply either, however long the history.
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/json_document.h"
#include "shell/page_scripts.h"
#include "shell/shell.h"
#include "shell/shell_events.h"

namespace tolvan::shell {
namespace {

std::string value_envelope(const std::string& value_json) { return "{\"value\":" + value_json + "}"; }
std::string error_envelope(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

// The reply's value belongs to the engine that holds the message, and is made only here,
// while the handler runs.
void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// On the main loop. The page that made the call may have gone meanwhile: a new document,
// or another address in the view, never hears an answer meant for the old one.
void settle(std::uint32_t call, std::uint64_t page, const std::string& envelope) {
  Shell& shell = the_shell();
  if (!shell.view || page != shell.page_generation) return;
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (!uri || !is_app_url(uri)) return;
  std::string script = settle_script(call, envelope);
  webkit_web_view_evaluate_javascript(shell.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Answers once, whichever thread the answer comes from, on the main loop and in turn with
// the events handed over before it.
std::function<void(Result<std::string>)> answer_later(std::uint32_t call, std::uint64_t page) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [call, page, answered](Result<std::string> result) {
    if (answered->exchange(true)) return;
    std::string envelope = result ? value_envelope(*result) : error_envelope(result.error());
    on_main_loop([call, page, envelope = std::move(envelope)] { settle(call, page, envelope); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  Shell& shell = the_shell();
  auto refuse = [&](const std::string& text) {
    reply_now(message, reply, error_envelope(text));
    return TRUE;
  };

  // Any frame can post here, remote ones too, so the message is read with the nesting
  // limit: copying or writing a value nested thousands deep would overflow the stack.
  nlohmann::json call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    if (auto parsed = parse_json_document(text)) call = std::move(*parsed);
    g_free(text);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return refuse("invalid message from the page");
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
  if (!admitted) return refuse(admitted.error());
  // A later answer reaches only the top frame of the app's own page, the one that holds
  // the secret; no grant admits a call from anywhere else.
  if (!origin.local) return refuse("Command " + name + " not allowed by ACL");
  if (!call.contains("call") || !call["call"].is_number_unsigned() ||
      call["call"].get<std::uint64_t>() > UINT32_MAX) {
    return refuse("invalid message from the page");
  }
  auto answer = answer_later(call["call"].get<std::uint32_t>(), shell.page_generation);
  reply_now(message, reply, "{\"later\":true}");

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
