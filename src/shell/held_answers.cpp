// The test build can hold back the answers of chosen commands for some seconds, so a
// window test can have a start or a removal answered as late as a slow machine answers
// it. The program itself never holds an answer.
#include <charconv>
#include <utility>

#include "shell/shell.h"

namespace tolvan::shell {

std::optional<HeldAnswers> held_answers_from(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HeldAnswers held;
  auto seconds = text.substr(0, colon);
  auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), held.seconds);
  if (error != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
  for (auto rest = text.substr(colon + 1); !rest.empty();) {
    auto comma = rest.find(',');
    if (auto name = rest.substr(0, comma); !name.empty()) held.commands.emplace(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return held;
}

std::function<void(Result<std::string>)> hold_answer(const std::optional<HeldAnswers>& held, const std::string& name,
                                                     std::function<void(Result<std::string>)> answer) {
  if (!held || !held->commands.contains(name)) return answer;
  const unsigned seconds = held->seconds;
  return [seconds, answer = std::move(answer)](Result<std::string> result) {
    on_main_loop([seconds, answer, result = std::move(result)] {
      auto* later = new std::function<void()>([answer, result] { answer(result); });
      g_timeout_add_seconds_full(
          G_PRIORITY_DEFAULT, seconds,
          [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          later, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
  };
}

}  // namespace tolvan::shell
