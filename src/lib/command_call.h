#pragma once
// One call of the page's commands as the window's bridge (or a test console) hands it to
// dispatch_command, and what the commands need from their surroundings.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/event_sink.h"
#include "platform/result.h"

namespace tolvan {

class Runtime;

// The JSON text of the reply value, or the error text that the page's call fails with.
using Reply = Result<std::string>;

struct CommandCall {
  std::string name;
  // The arguments as sent; none when the call carries a raw byte body instead of JSON.
  std::optional<nlohmann::json> args;
  // Answers the call; called exactly once, from any thread.
  std::function<void(Reply)> respond;
};

struct CommandEnv {
  std::shared_ptr<AppState> state;
  SharedEventSink events;
  std::shared_ptr<Runtime> runtime;
};

// True when the name is one of the ten commands and the call is (or will be) answered;
// false for an unknown name, which the caller answers with "Command {} not found".
bool dispatch_command(CommandCall call, const CommandEnv& env);

}  // namespace tolvan
