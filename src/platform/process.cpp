#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/folders.h"

extern char** environ;

namespace tolvan {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The fds handed to the child must not sit on 0, 1 or 2 (possible when the program
// itself was started with one of them closed), or the dup2 calls would overwrite one
// with another.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd = UniqueFd(lifted);
  return true;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return lift_above_stdio(read_end) && lift_above_stdio(write_end);
}

// SIGKILL to the child's whole group, or to the child alone should the group be gone.
// Until the child is reaped its pid, and so its group id, cannot be taken by another
// process. False, with errno set, when neither could be signalled.
bool kill_child_group(pid_t pid) { return ::kill(-pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0; }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Blocking reap; -1 when the child cannot be waited for.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

// Child side, between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void child_after_fork(pid_t parent, const char* path, char* const* argv, int null_fd,
                                   int out_fd, int err_fd, int report_fd, int folder_fd) {
  auto fail = [report_fd](int error) {
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };

  // Die with the starting thread; when it is already gone, the signal was missed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);

  // A group of its own, so that a forced end also reaches what the child starts (yt-dlp's
  // FFmpeg, or the real program behind a self-extracting launcher), which would otherwise
  // keep writing the file. It is made before exec, so before the parent hears of the child.
  if (::setpgid(0, 0) != 0) fail(errno);

  // Ignored signals would survive exec; handlers would not, but the child must not run
  // one of ours before exec either (signals are blocked by the parent until then).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &default_action, nullptr);
  }

  // Before the dup2 calls, which may reuse the folder's number.
  if (folder_fd >= 0 && ::fchdir(folder_fd) != 0) fail(errno);

  if (::dup2(null_fd, STDIN_FILENO) < 0) fail(errno);
  if (::dup2(out_fd, STDOUT_FILENO) < 0) fail(errno);
  if (::dup2(err_fd, STDERR_FILENO) < 0) fail(errno);

  // Nothing else of ours reaches the child: every fd above 2 closes at exec, the report
  // pipe included, whose closing tells the parent that exec succeeded.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    int top = (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
               limit.rlim_cur < 65536)
                  ? static_cast<int>(limit.rlim_cur)
                  : 65536;
    for (int fd = 3; fd < top; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }

  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  ::execve(path, argv, environ);
  fail(errno);
  ::_exit(127);
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args, int folder_fd = -1) {
  std::string path;
  if (program.find('/') != std::string::npos) {
    // In another folder a relative path would name another program.
    std::error_code error;
    path = folder_fd >= 0 ? fs::absolute(program, error).string() : program;
    if (error) return fail(system_error_text(error.value()));
  } else if (auto found = find_program(program)) {
    path = found->string();
  } else {
    return fail(system_error_text(ENOENT));
  }

  // Everything the child needs is built here: it may not allocate after fork.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size() + 1);
  arg_texts.push_back(program);
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arg_texts.size() + 1);
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd || !lift_above_stdio(null_fd)) return fail(last_system_error_text());
  UniqueFd out_read, out_write, err_read, err_write, report_read, report_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
      !make_pipe(report_read, report_write)) {
    return fail(last_system_error_text());
  }

  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    child_after_fork(parent, path.c_str(), argv.data(), null_fd.get(), out_write.get(),
                     err_write.get(), report_write.get(), folder_fd);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(system_error_text(fork_error));

  report_write = UniqueFd();
  out_write = UniqueFd();
  err_write = UniqueFd();
  null_fd = UniqueFd();

  int child_error = 0;
  std::size_t got = 0;
  while (got < sizeof child_error) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_error) + got,
                       sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    wait_for(pid);
    return fail(system_error_text(got == sizeof child_error ? child_error : EIO));
  }

  Spawned spawned;
  spawned.pid = pid;
  spawned.stdout_read = std::move(out_read);
  spawned.stderr_read = std::move(err_read);
  return spawned;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  if (auto own = executable_folder()) {
    fs::path candidate = *own / name;
    if (is_executable_file(candidate)) return candidate;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view entries = path_env ? path_env : "";
  while (true) {
    std::size_t colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    // A relative entry (".", "bin") would search the current folder after all.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> time_limit) {
  auto spawned = spawn(program, args);
  if (!spawned) return fail(std::move(spawned.error()));

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (time_limit) deadline = Clock::now() + *time_limit;

  CapturedRun run;
  UniqueFd* fds[2] = {&spawned->stdout_read, &spawned->stderr_read};
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  char buffer[65536];

  // Both streams are read as they come, so a child that fills one pipe while the
  // other is being waited on never stalls.
  while (*fds[0] || *fds[1]) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        // Waiting for the end of the pipes would also wait for any grandchild that
        // holds them, so the run stops reading here.
        kill_child_group(spawned->pid);
        run.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd polled[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    int ready = ::poll(polled, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without poll nothing more can be read; the child still gets reaped below.
      kill_child_group(spawned->pid);
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      int i = which[k];
      ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        *fds[i] = UniqueFd();
      }
    }
  }
  spawned->stdout_read = UniqueFd();
  spawned->stderr_read = UniqueFd();
  run.exit_code = wait_for(spawned->pid);
  return run;
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         std::optional<int> working_folder) {
  auto spawned = spawn(program, args, working_folder.value_or(-1));
  if (!spawned) return fail(std::move(spawned.error()));
  ChildProcess child;
  child.pid_ = spawned->pid;
  child.stdout_ = std::move(spawned->stdout_read);
  child.stderr_ = std::move(spawned->stderr_read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !exit_code_) try_wait();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) try_wait();
}

UniqueFd ChildProcess::take_stdout() { return std::move(stdout_); }
UniqueFd ChildProcess::take_stderr() { return std::move(stderr_); }

std::optional<int> ChildProcess::try_wait() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) exit_code_ = exit_code_of(status);
  return exit_code_;
}

int ChildProcess::wait() {
  if (exit_code_ || pid_ <= 0) return exit_code_.value_or(-1);
  int code = wait_for(pid_);
  if (code != -1) exit_code_ = code;
  return code;
}

Status ChildProcess::kill() {
  if (exit_code_ || pid_ <= 0) return {};
  // An ended child that is not reaped yet keeps its pid, so this never hits a stranger.
  if (!kill_child_group(pid_)) return fail(last_system_error_text());
  return {};
}

}  // namespace tolvan
