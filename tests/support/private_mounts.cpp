/*
 * Keeps a child process alive in its own mount namespace and lets others reach its mounts through
 * /proc. The constructor runs the commands there and waits for the word "ready"; on failure it
 * stores a reason, which ready() reports, so callers must check that before using view().
 */
#include "support/private_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan::test {

PrivateMounts::PrivateMounts(const std::string& commands) {
  // The && chain prints "ready" only if the commands succeeded; exec then puts sleep in the
  // shell's place, under the same process id.
  const std::string script = commands + " && echo ready && exec sleep 1000000";
  // Without root, -U and -r add a user namespace in which the caller is mapped to root, so that it
  // may mount.
  std::vector<std::string> words{"unshare", ::geteuid() == 0 ? "-m" : "-Urm", "--propagation", "private",
                                 "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason_ = "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execvp("unshare", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said;
  char c;
  while (::read(fds[0], &c, 1) == 1) {
    said.push_back(c);
    // The sleeping process keeps the pipe open, so waiting for end of file would never return.
    if (said.ends_with("ready\n")) break;
  }
  ::close(fds[0]);
  if (pid_ < 0 || !said.ends_with("ready\n")) {
    reason_ = "no private mount namespace here: " + said;
    stop();
  }
}

PrivateMounts::~PrivateMounts() { stop(); }

std::filesystem::path PrivateMounts::view(const std::filesystem::path& path) const {
  // relative_path() drops the leading slash, since joining an absolute path would replace the
  // /proc prefix. For process 42, /tmp/x becomes /proc/42/root/tmp/x.
  return std::filesystem::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
}

void PrivateMounts::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string read_only_bind(const std::filesystem::path& folder) {
  // Two steps, as the bind must exist before a remount can make it read-only.
  return "mount --bind " + quoted(folder) + " " + quoted(folder) + " && mount -o remount,bind,ro " +
         quoted(folder) + " " + quoted(folder);
}

void fill_disk(const std::filesystem::path& folder) {
  int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(64 * 1024, 'f');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write just goes round again, until a write fails for want of space.
    if (n <= 0) {
      EXPECT_EQ(errno, ENOSPC);
      break;
    }
  }
  ::close(fd);
}

}  // namespace tolvan::test
