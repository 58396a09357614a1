#include "support/release_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvan::test {

ReleaseServer::ReleaseServer(const nlohmann::json& routes) {
  write_file(folder_ / "routes.json", routes.dump());
  std::string script = std::string(TOLVAN_SOURCE_DIR) + "/tests/support/release_server.py";
  std::string folder = folder_.path().string();
  std::string routes_file = (folder_ / "routes.json").string();
  std::string log_file = (folder_ / "requests.log").string();

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), routes_file.c_str(), "--log",
            log_file.c_str(), "--lifetime", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(pipe_fds[0]);
  if (line.empty()) throw std::runtime_error("the release server did not start");
  port_ = std::stoi(line);
}

ReleaseServer::~ReleaseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ReleaseServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ / "requests.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

int ReleaseServer::count_requests(const std::string& path) const {
  int count = 0;
  for (const std::string& line : requests()) {
    if (line.starts_with("GET " + path + " ")) ++count;
  }
  return count;
}

bool ReleaseServer::wait_for_request(const std::string& path, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_requests(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tolvan::test
