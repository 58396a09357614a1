#include "support/loopback_media.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tolvan::test {

std::filesystem::path media_fixtures() {
  const auto folder = std::filesystem::temp_directory_path() / ("tolvan-media-" + std::to_string(::getuid()));
  const std::string script = std::string(TOLVAN_SOURCE_DIR) + "/tests/support/make_media.sh";
  const std::string command = "flock '" + folder.string() + ".lock' '" + script + "' '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the media fixtures");
  return folder;
}

LoopbackMedia::LoopbackMedia(int delay_ms) {
  const std::string folder = media_fixtures().string();
  const std::string script = std::string(TOLVAN_SOURCE_DIR) + "/tests/support/media_server.py";
  const std::string delay = std::to_string(delay_ms);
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
    ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), "--delay-ms", delay.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(pipe_fds[0]);
  if (line.empty()) throw std::runtime_error("the media server did not start");
  port_ = std::stoi(line);
}

LoopbackMedia::~LoopbackMedia() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string LoopbackMedia::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace tolvan::test
