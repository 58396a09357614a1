#pragma once
// A loopback HTTPS server with its own certificate authority, answering from a table of
// routes (see release_server.py); ended when the object goes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tolvan::test {

class PythonServer;

class ReleaseServer;

struct ReleaseServerOptions {
  // The subject names of the server's certificate.
  std::string names = "IP:127.0.0.1,DNS:localhost";
  // Sign with this server's authority instead of a new one, so a client that trusts one
  // trusts both.
  const ReleaseServer* authority = nullptr;
};

class ReleaseServer {
 public:
  explicit ReleaseServer(const nlohmann::json& routes, const ReleaseServerOptions& options = {});
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "https://127.0.0.1:PORT", or with another host name ("localhost").
  std::string base(const std::string& host = "127.0.0.1") const;
  // The only authority that signed the server's certificate.
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  // The folder where the test may put files for "body_file" and "wait_for".
  std::filesystem::path folder() const { return folder_.path(); }
  // "GET /path HTTP/1.1 ua=<User-Agent>" per request, in order of arrival.
  std::vector<std::string> requests() const;
  // How many requests asked for this path.
  int count_requests(const std::string& path) const;
  // Waits until a request for this path has arrived; false after the limit.
  bool wait_for_request(const std::string& path, std::chrono::milliseconds limit) const;

 private:
  TempDir folder_;
  std::unique_ptr<PythonServer> server_;
};

}  // namespace tolvan::test
