#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts PATH (or the current folder) back at the end of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Reads a pipe to its end.
std::string read_all(UniqueFd fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True once the process is gone or only a zombie waiting for its new parent.
bool ended(int pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class Process : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    return test::write_script(dir_ / name, body);
  }
  test::TempDir dir_;
};

TEST_F(Process, ExitCodes) {
  struct Case {
    const char* body;
    int exit_code;
  };
  for (auto c : {Case{"exit 0\n", 0}, Case{"exit 1\n", 1}, Case{"exit 3\n", 3},
                 Case{"exit 255\n", 255}, Case{"kill -TERM $$\n", 128 + SIGTERM},
                 Case{"kill -KILL $$\n", 128 + SIGKILL}}) {
    auto run = run_captured(script("exit.sh", c.body).string(), {});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.exit_code) << c.body;
    EXPECT_FALSE(run->timed_out);
  }
}

TEST_F(Process, ArgumentsArriveAsSeparateTexts) {
  auto path = script("args.sh", "printf '[%s]\\n' \"$0\" \"$@\"\n");
  auto run = run_captured(path.string(), {"a b", "", "\"quoted\"", "$HOME", "*", "ü"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes,
            "[" + path.string() + "]\n[a b]\n[]\n[\"quoted\"]\n[$HOME]\n[*]\n[ü]\n");
}

TEST_F(Process, BothStreamsOfAMebibyteEachDoNotStall) {
  // All of standard error comes first: a reader that waited for the end of standard
  // output before reading standard error would leave the child stuck on a full pipe.
  auto path = script("big.sh",
                     "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                     "head -c 1048576 /dev/zero | tr '\\0' o\n"
                     "exit 4\n");
  auto run = run_captured(path.string(), {}, 60s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->stdout_bytes, std::string(1 << 20, 'o'));
  EXPECT_EQ(run->stderr_bytes, std::string(1 << 20, 'e'));
}

TEST_F(Process, InvalidUtf8IsKeptRaw) {
  auto run = run_captured(script("bytes.sh", "printf 'a\\377b\\n'\nprintf '\\355\\240\\200' >&2\n").string(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "a\xFF" "b\n");
  EXPECT_EQ(run->stderr_bytes, "\xED\xA0\x80");
  EXPECT_EQ(decode_utf8_lossy(run->stdout_bytes), "a\xEF\xBF\xBD" "b\n");
  EXPECT_EQ(decode_utf8_lossy(run->stderr_bytes), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(Process, StandardInputIsTheNullDevice) {
  auto run = run_captured(script("stdin.sh", "readlink /proc/$$/fd/0\ncat\n").string(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "/dev/null\n");
}

TEST_F(Process, StartFailuresAreErrorsNotExitCodes) {
  fs::path not_executable = dir_ / "plain.sh";
  test::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::path no_interpreter_line = dir_ / "garbage";
  test::write_file(no_interpreter_line, "\x7f" "ELFnot really\n");
  ::chmod(no_interpreter_line.c_str(), 0755);
  fs::path bad_interpreter = script("bad.sh", "");
  test::write_file(bad_interpreter, "#!/nonexistent/interpreter\n");
  ::chmod(bad_interpreter.c_str(), 0755);

  struct Case {
    std::string program;
    const char* error;
  };
  for (const auto& c : {Case{(dir_ / "missing").string(), "No such file or directory (os error 2)"},
                        Case{"tolvan-no-such-program-anywhere", "No such file or directory (os error 2)"},
                        Case{"", "No such file or directory (os error 2)"},
                        Case{not_executable.string(), "Permission denied (os error 13)"},
                        Case{dir_.path().string(), "Permission denied (os error 13)"},
                        Case{no_interpreter_line.string(), "Exec format error (os error 8)"},
                        Case{bad_interpreter.string(), "No such file or directory (os error 2)"}}) {
    auto run = run_captured(c.program, {});
    ASSERT_FALSE(run) << c.program << " ran with exit code " << run->exit_code;
    EXPECT_EQ(run.error(), c.error) << c.program;
    auto child = ChildProcess::start(c.program, {});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

TEST_F(Process, TimeLimitKillsTheChild) {
  // The second script's sleep is a grandchild that keeps the pipes open after the
  // script itself is killed; the run must not wait for it.
  for (const char* body : {"exec sleep 30\n", "echo started\nsleep 30\necho never\n"}) {
    auto start = std::chrono::steady_clock::now();
    auto run = run_captured(script("sleepy.sh", body).string(), {}, 300ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->timed_out) << body;
    EXPECT_EQ(run->exit_code, 128 + SIGKILL) << body;
    EXPECT_LT(elapsed, 20s) << body;
  }
}

TEST_F(Process, TimeLimitNotReachedLeavesTheRunAlone) {
  auto run = run_captured(script("quick.sh", "echo done\n").string(), {}, 30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->stdout_bytes, "done\n");
}

TEST_F(Process, OnlyTheThreeStandardFdsAreInherited) {
  // An fd of ours without close-on-exec, at a number the shell does not use itself.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int leaky = ::fcntl(null_fd, F_DUPFD, 100);
  ::close(null_fd);
  ASSERT_GE(leaky, 100);
  auto run = run_captured(
      script("fds.sh", "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo closed; fi\n").string(),
      {std::to_string(leaky)});
  ::close(leaky);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "closed\n");
}

TEST_F(Process, SignalsStartAtTheirDefaults) {
  // The program's own ignored and blocked signals must not reach the child: an ignored
  // SIGPIPE would make it write into a closed pipe forever.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  // grep reads its own status: the shell blocks every signal while it waits for a child.
  auto run = run_captured(
      script("sig.sh", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n").string(), {});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Process, BareNameFoundOnPath) {
  fs::path first = dir_ / "first";
  fs::path second = dir_ / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  // A file that is not executable does not stop the search.
  test::write_file(first / "tolvan-probe", "#!/bin/sh\necho wrong\n");
  test::write_script(second / "tolvan-probe", "echo found\n");
  ScopedPath path("::" + first.string() + "::" + second.string() + ":");
  auto found = find_program("tolvan-probe");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, second / "tolvan-probe");
  auto run = run_captured("tolvan-probe", {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "found\n");
}

TEST_F(Process, BareNameInTheCurrentFolderIsNotFound) {
  test::write_script(dir_ / "tolvan-here", "echo ran\n");
  fs::create_directories(dir_ / "bin");
  ScopedCurrentFolder current(dir_.path());
  // Neither an empty entry nor a relative one means the current folder.
  ScopedPath path(":.:bin:" + (dir_ / "bin").string());
  EXPECT_FALSE(find_program("tolvan-here"));
  auto run = run_captured("tolvan-here", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
  // With a folder in the name it is a path, and runs.
  auto as_path = run_captured("./tolvan-here", {});
  ASSERT_TRUE(as_path) << as_path.error();
  EXPECT_EQ(as_path->stdout_bytes, "ran\n");
}

TEST_F(Process, NoExtensionIsAdded) {
  test::write_script(dir_ / "tolvan-ext.exe", "echo ran\n");
  ScopedPath path(dir_.path().string());
  EXPECT_FALSE(find_program("tolvan-ext"));
}

TEST_F(Process, ExecutableFolderIsSearchedBeforePath) {
  auto own = executable_folder();
  ASSERT_TRUE(own);
  std::string name = "tolvan-own-folder-probe-" + std::to_string(::getpid());
  fs::path own_copy = test::write_script(*own / name, "echo own\n");
  test::write_script(dir_ / name, "echo path\n");
  ScopedPath path(dir_.path().string());
  auto found = find_program(name);
  auto run = run_captured(name, {});
  fs::remove(own_copy);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, own_copy);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "own\n");
}

TEST_F(Process, ChildPipesAndExit) {
  auto path = script("child.sh", "echo out\necho err >&2\nexit 7\n");
  auto child = ChildProcess::start(path.string(), {});
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(child->take_stdout());  // taken once only
  EXPECT_EQ(read_all(std::move(out)), "out\n");
  EXPECT_EQ(read_all(std::move(err)), "err\n");
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(child->try_wait(), 7);  // cached after the reap
  EXPECT_TRUE(child->kill());       // reaped: nothing to kill, and no error
}

// A child started in an open folder writes by relative names into that folder, also once
// it has been moved away and a link put at its old path; a relative program path still
// names the program from this process's folder.
TEST_F(Process, ChildStartsInTheOpenFolderWhateverIsPutAtItsPath) {
  const fs::path work = dir_ / "work";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(work);
  fs::create_directories(elsewhere);
  UniqueFd folder(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  script("writer.sh", "while [ ! -e \"$1\" ]; do sleep 0.02; done\necho written > file\n");
  const fs::path go = dir_ / "go";
  std::optional<Result<ChildProcess>> started;
  {
    ScopedCurrentFolder here(dir_.path());
    started = ChildProcess::start("./writer.sh", {go.string()}, folder.get());
  }
  ASSERT_TRUE(*started) << started->error();
  fs::rename(work, dir_ / "moved");
  fs::create_directory_symlink(elsewhere, work);
  test::write_file(go, "");
  EXPECT_EQ((*started)->wait(), 0);
  EXPECT_EQ(test::read_file(dir_ / "moved" / "file"), "written\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Process, TryWaitBeforeAndAfterTheEnd) {
  // The child ends once its marker file appears.
  fs::path marker = dir_ / "go";
  auto path = script("wait.sh", "while [ ! -e \"$1\" ]; do sleep 0.02; done\nexit 5\n");
  auto child = ChildProcess::start(path.string(), {marker.string()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->try_wait(), std::nullopt);
  test::write_file(marker, "");
  std::optional<int> code;
  for (int i = 0; i < 1000 && !code; ++i) {
    code = child->try_wait();
    if (!code) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(code, 5);
  EXPECT_EQ(child->wait(), 5);
}

TEST_F(Process, KillEndsARunningChild) {
  auto child = ChildProcess::start(script("long.sh", "exec sleep 30\n").string(), {});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->try_wait(), std::nullopt);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  // The pipes reach their end once the child is gone.
  EXPECT_EQ(read_all(child->take_stdout()), "");
}

TEST_F(Process, ForcedEndsReachWhatTheChildStarted) {
  // A grandchild (yt-dlp's FFmpeg, say) would otherwise go on writing after the end.
  const std::string body = "sleep 30 &\necho $!\nwait\n";
  auto grandchild_of = [](const std::string& out) { return std::atoi(out.c_str()); };

  auto child = ChildProcess::start(script("parent.sh", body).string(), {});
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  std::string first;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') first += c;
  int grandchild = grandchild_of(first);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  EXPECT_TRUE(ended(grandchild)) << "kill() left " << grandchild;

  auto run = run_captured(script("limited.sh", body).string(), {}, 300ms);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  int limited_grandchild = grandchild_of(run->stdout_bytes);
  ASSERT_GT(limited_grandchild, 0);
  EXPECT_TRUE(ended(limited_grandchild)) << "the time limit left " << limited_grandchild;
}

TEST_F(Process, MovedChildKeepsItsState) {
  auto started = ChildProcess::start(script("m.sh", "exit 9\n").string(), {});
  ASSERT_TRUE(started) << started.error();
  int pid = started->pid();
  ChildProcess moved = std::move(*started);
  EXPECT_EQ(moved.pid(), pid);
  EXPECT_EQ(moved.wait(), 9);
}

TEST_F(Process, ChildDiesWithTheThreadThatStartedIt) {
  // The death signal follows the starting thread, not the process: a child started on a
  // thread that then ends is killed although the program goes on.
  std::optional<Result<ChildProcess>> started;
  fs::path path = script("orphan.sh", "exec sleep 30\n");
  std::thread starter([&] { started = ChildProcess::start(path.string(), {}); });
  starter.join();
  ASSERT_TRUE(started && *started) << (started ? started->error() : "not run");
  ChildProcess child = std::move(**started);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
}

TEST_F(Process, ChildOfALivingThreadKeepsRunning) {
  auto child = ChildProcess::start(script("alive.sh", "exec sleep 30\n").string(), {});
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  // Nothing ends it on its own: the pipe stays silent and open.
  pollfd polled{out.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&polled, 1, 300), 0);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace tolvan
