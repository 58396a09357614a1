#pragma once
#include "app/event_sink.h"
#include "shell/shell.h"

namespace tolvan::shell {

// Events from the engine's threads, carried to the main loop and on to the page.
class ShellEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override;
};

}  // namespace tolvan::shell
