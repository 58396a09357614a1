/*
 * Serves a JSON table of routes from a temporary folder through a Python process and answers
 * questions about the requests it logged. The log file is the only link back from the server, so
 * each count or wait reads it again from the start.
 */
#include "support/release_server.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "support/python_server.h"

namespace tolvan::test {

ReleaseServer::ReleaseServer(const nlohmann::json& routes, const ReleaseServerOptions& options) {
  // Written before the server starts, as its path is among the arguments.
  write_file(folder_ / "routes.json", routes.dump());
  std::string folder = folder_.path().string();
  std::string routes_file = (folder_ / "routes.json").string();
  std::string log_file = (folder_ / "requests.log").string();

  std::vector<std::string> arguments{folder, routes_file, "--log", log_file, "--lifetime", "300", "--names",
                                     options.names};
  // Without an authority the option is left out altogether.
  if (options.authority) {
    arguments.push_back("--authority");
    arguments.push_back(options.authority->folder().string());
  }
  server_ = std::make_unique<PythonServer>("release_server.py", arguments, "release server");
}

ReleaseServer::~ReleaseServer() = default;

std::string ReleaseServer::base(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(server_->port());
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ / "requests.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

int ReleaseServer::count_requests(const std::string& path) const {
  int count = 0;
  for (const std::string& line : requests()) {
    // The space after the path makes it match whole: "/a" does not count a request for "/a/b" or
    // "/ab".
    if (line.starts_with("GET " + path + " ")) ++count;
  }
  return count;
}

bool ReleaseServer::wait_for_request(const std::string& path, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms. The deadline is tested before the log, so a limit of zero gives false
  // without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_requests(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tolvan::test
