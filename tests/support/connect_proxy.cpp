/*
 * Starts connect_proxy.py through PythonServer and reads back the request log that the script is
 * told to write. The log lives in the object's own temporary folder, so each proxy sees only its
 * own requests.
 */
#include "support/connect_proxy.h"

#include <fstream>

#include "support/python_server.h"

namespace tolvan::test {

namespace {

const char* mode_name(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::tunnel:
      return "tunnel";
    case ProxyMode::cut:
      return "cut";
    case ProxyMode::refuse:
      return "refuse";
  }
  return "tunnel";
}

}  // namespace

ConnectProxy::ConnectProxy(ProxyMode mode) {
  server_ = std::make_unique<PythonServer>(
      "connect_proxy.py",
      std::vector<std::string>{mode_name(mode), "--log", (folder_ / "requests.log").string(), "--lifetime", "300"},
      "proxy");
}

// Defaulted here and not in the header, where PythonServer is only declared and unique_ptr could
// not delete it.
ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<std::string> ConnectProxy::requests() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ / "requests.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace tolvan::test
