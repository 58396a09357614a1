#pragma once
// Drives tolvan-console (tests/tools/console): one JSON request per line in, one JSON
// answer or event per line out.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::test {

// The console built with the tests.
std::filesystem::path console_path();

// Makes the data folder of a console whose XDG_DATA_HOME is data_home hold a "yt-dlp"
// that runs Debian's yt-dlp, and "settings.json" with updates off, so nothing goes out
// to the network. Gives the data folder.
std::filesystem::path prepare_console_data(const std::filesystem::path& data_home);

class ConsoleSession {
 public:
  // Starts the console with XDG_DATA_HOME set to data_home, plus the given variables
  // (an empty value removes the variable).
  explicit ConsoleSession(const std::filesystem::path& data_home,
                          const std::map<std::string, std::string>& environment = {});
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // Writes one request line.
  void send(const std::string& line);
  void send(const nlohmann::json& request) { send(request.dump()); }

  // The next output line, parsed; none when nothing came within the limit or the output
  // has ended.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Reads lines until the answer to this call arrives; none after the limit.
  std::optional<nlohmann::json> answer(const nlohmann::json& call,
                                       std::chrono::milliseconds limit = std::chrono::seconds(120));

  // Closes the input, reads everything that is left and gives the exit code.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(300));

  // Every line read so far, in order.
  const std::vector<nlohmann::json>& lines() const { return lines_; }

 private:
  bool fill(std::chrono::milliseconds limit);

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::size_t consumed_ = 0;  // lines_ handed out by next()
  bool ended_ = false;
  std::vector<nlohmann::json> lines_;
};

// Runs a console over the given requests to its end: every output line, parsed.
struct ConsoleRun {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;
};
ConsoleRun run_console(const std::filesystem::path& data_home, const std::vector<nlohmann::json>& requests,
                       const std::map<std::string, std::string>& environment = {});

// The answer line to a call among the output lines, or null.
nlohmann::json find_answer(const std::vector<nlohmann::json>& lines, const nlohmann::json& call);

}  // namespace tolvan::test
