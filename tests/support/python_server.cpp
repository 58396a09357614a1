#include "support/python_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvan::test {

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& arguments,
                           const std::string& what) {
  std::vector<std::string> words{"python3", std::string(TOLVAN_SOURCE_DIR) + "/tests/support/" + script};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Built before the fork: the child only execs.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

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
    ::execv("/usr/bin/python3", argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(pipe_fds[0]);
  if (line.empty()) {
    // The destructor does not run for a throwing constructor, so the child is reaped here.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the " + what + " did not start");
  }
  port_ = std::stoi(line);
}

PythonServer::~PythonServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tolvan::test
