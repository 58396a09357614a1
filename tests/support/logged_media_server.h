#pragma once
// media_server.py over a folder of the test's own, with a request log, so a test can
// serve files under names of its choosing and see the Range of every request.
#include <filesystem>
#include <string>
#include <vector>

namespace tolvan::test {

class LoggedMediaServer {
 public:
  // delay_ms: pause after each 64 KiB chunk. The log goes to log_file.
  LoggedMediaServer(const std::filesystem::path& folder, int delay_ms, const std::filesystem::path& log_file);
  ~LoggedMediaServer();
  LoggedMediaServer(const LoggedMediaServer&) = delete;
  LoggedMediaServer& operator=(const LoggedMediaServer&) = delete;

  // "http://127.0.0.1:PORT/<path>".
  std::string url(const std::string& path) const;
  // The logged requests so far, one "GET /path range=..." line each.
  std::vector<std::string> requests() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_file_;
};

}  // namespace tolvan::test
