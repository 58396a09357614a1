/*
 * Starts a Python media server as a child process and learns its port through a pipe. The
 * constructor returns only once the port line has arrived, so url() is usable from then on;
 * requests() reads the log file the server was told to write, and the destructor kills and reaps
 * the child.
 */
#include "support/logged_media_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace tolvan::test {

LoggedMediaServer::LoggedMediaServer(const std::filesystem::path& folder, int delay_ms,
                                     const std::filesystem::path& log_file)
    : log_file_(log_file) {
  // The strings are made before the fork and outlive it, so the child can pass their pointers
  // straight to exec.
  const std::string script = std::string(TOLVAN_SOURCE_DIR) + "/tests/support/media_server.py";
  const std::string folder_text = folder.string();
  const std::string delay = std::to_string(delay_ms);
  const std::string log_text = log_file.string();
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
    ::execl("/usr/bin/python3", "python3", script.c_str(), folder_text.c_str(), "--delay-ms", delay.c_str(),
            "--log", log_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Read byte by byte up to the newline. The parent has closed its own write end, so a child that
  // dies early brings end of file instead of an endless wait, and the line stays empty.
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(pipe_fds[0]);
  if (line.empty()) throw std::runtime_error("the media server did not start");
  port_ = std::stoi(line);
}

LoggedMediaServer::~LoggedMediaServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The path comes without a leading slash, as one is added here.
std::string LoggedMediaServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> LoggedMediaServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_file_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tolvan::test
