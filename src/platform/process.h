#pragma once
// Child processes: a captured run to its end, and a streaming child for downloads.
// Every child gets the null device as standard input and is started so that it dies
// with the thread that started it (PR_SET_PDEATHSIG): start a child on the thread that
// will wait for it. The signal follows the starting thread, not the program: a child
// started on a short-lived thread is killed as soon as that thread ends, even while the
// program and the ChildProcess that owns it go on.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tolvan {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The program search for a bare name: the folder of this program's own executable, then
// each PATH entry in order (empty entries skipped). The current folder is never searched
// and no extension is added. Gives the absolute path of the first executable file found.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct CapturedRun {
  int exit_code = -1;        // a child ended by a signal counts as 128 + the signal number
  std::string stdout_bytes;  // raw bytes, not decoded
  std::string stderr_bytes;
  bool timed_out = false;    // the time limit passed and the child was killed
};

// Runs a program (a path, or a bare name found by find_program) to its end with both
// outputs read concurrently. The error is the system's text for a start failure, for
// example "No such file or directory (os error 2)". Once the time limit passes, the
// child gets SIGKILL and the run ends at once with what was read so far, even when a
// grandchild still holds the pipes open.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// A running child whose two outputs are read by whoever takes the pipes.
class ChildProcess {
 public:
  // With a working folder, the child starts in that open folder: names it is handed
  // relative to it reach that very folder, whatever is later put at the path by which it
  // was opened. A relative program path is still read from this process's own folder.
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                    std::optional<int> working_folder = std::nullopt);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps a child that has ended; one still running is left to run.
  ~ChildProcess();

  // The read ends of the two pipes; each can be taken once.
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Non-waiting exit check: the exit code once the child has ended, none while it runs.
  std::optional<int> try_wait();
  // Waits for the end.
  int wait();
  // Forced end (SIGKILL) of the child and of what it started in its process group. A
  // child already reaped is left alone.
  Status kill();
  int pid() const { return pid_; }

 private:
  ChildProcess() = default;
  int pid_ = -1;
  std::optional<int> exit_code_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace tolvan
