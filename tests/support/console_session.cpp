/*
 * Runs the console as a child process and talks to it through two pipes, one line of JSON at a
 * time. Output takes a single path: fill() reads bytes into buffer_, cuts the complete lines out
 * and appends them, parsed, to lines_. next(), answer() and finish() call it until they have what
 * they want or their limit passes, and send() calls it while it writes. finish() ends the child by
 * closing its input, the destructor by killing it.
 */
#include "support/console_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace tolvan::test {

std::filesystem::path console_path() { return TOLVAN_CONSOLE; }

std::filesystem::path prepare_console_data(const std::filesystem::path& data_home) {
  const auto data_dir = data_home / "tolvan-vdl";
  std::filesystem::create_directories(data_dir);
  write_script(data_dir / "yt-dlp", "exec /usr/bin/yt-dlp \"$@\"\n");
  nlohmann::json settings = {{"alwaysCheckUpdates", false},
                             {"saveDirectory", (data_home / "videos").string()},
                             {"useBrowserCookies", false},
                             {"cookieBrowser", "chrome"}};
  write_file(data_dir / "settings.json", settings.dump(2));
  return data_dir;
}

ConsoleSession::ConsoleSession(const std::filesystem::path& data_home,
                               const std::map<std::string, std::string>& environment) {
  // Everything the child needs is made before the fork: after it only plain system calls.
  std::map<std::string, std::string> variables;
  // Split at the first '=' only, as a value may hold more of them: "A=b=c" gives A the value
  // "b=c".
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Set over the inherited value but before the caller's variables, which can therefore still
  // replace or remove it.
  variables["XDG_DATA_HOME"] = data_home.string();
  for (const auto& [name, value] : environment) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  // These pointers lead into the strings of texts, which must stay unchanged until the child has
  // called execve.
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string program = console_path().string();

  int in_fds[2];
  int out_fds[2];
  // Close-on-exec keeps the pipe ends themselves out of the console; the copies dup2 makes do not
  // carry the flag. A console holding the write end of its own input would never see that input
  // end.
  if (::pipe2(in_fds, O_CLOEXEC) != 0 || ::pipe2(out_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in_fds[0], STDIN_FILENO);
    ::dup2(out_fds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in_fds[0]);
  ::close(out_fds[1]);
  input_ = in_fds[1];
  output_ = out_fds[0];
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  // A console that died must fail the test, not kill it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ConsoleSession::~ConsoleSession() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ConsoleSession::send(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // Reads the console's output meanwhile: a console blocked on a full output pipe
    // would stop reading its input.
    pollfd fds[2] = {{input_, POLLOUT, 0}, {ended_ ? -1 : output_, POLLIN, 0}};
    // poll skips a negative descriptor, so an output that has ended no longer wakes this loop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    if (fds[1].revents) fill(std::chrono::milliseconds(0));
    // An error or hangup also goes on to the write, which then fails and throws instead of looping
    // here for ever.
    if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) throw std::runtime_error("the console no longer reads its input");
    done += static_cast<std::size_t>(n);
  }
}

// Does one poll and at most one read. True means bytes came, not that a line is complete; false
// covers a timeout, an interrupted poll and the end of output, so callers check ended_ and their
// own deadline.
bool ConsoleSession::fill(std::chrono::milliseconds limit) {
  if (ended_) return false;
  pollfd wait_for{output_, POLLIN, 0};
  int ready = ::poll(&wait_for, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(output_, chunk, sizeof chunk);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  std::size_t end;
  // One read may hold several lines or part of one: after {"a":1}, a newline and {"b" the first is
  // parsed and {"b" waits in buffer_ for the rest.
  while ((end = buffer_.find('\n')) != std::string::npos) {
    lines_.push_back(nlohmann::json::parse(buffer_.substr(0, end)));
    buffer_.erase(0, end + 1);
  }
  return true;
}

std::optional<nlohmann::json> ConsoleSession::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Lines already read by send() or answer() are handed out first, even with a limit of zero or
  // after the output has ended.
  while (consumed_ >= lines_.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ended_) return std::nullopt;
    fill(left);
  }
  return lines_[consumed_++];
}

std::optional<nlohmann::json> ConsoleSession::answer(const nlohmann::json& call, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searches from the first line each time and leaves consumed_ alone, so an answer read earlier
    // is found and next() will still give it out.
    auto found = find_answer(lines_, call);
    if (!found.is_null()) return found;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ended_) return std::nullopt;
    fill(left);
  }
}

int ConsoleSession::finish(std::chrono::milliseconds limit) {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fill(left);
  }
  // Output still open at the limit means the console hangs; without the kill, waitpid would block.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child has been reaped and its number may be reused, so the destructor must not signal it.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is given the shell's way: SIGKILL, 9, becomes 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

ConsoleRun run_console(const std::filesystem::path& data_home, const std::vector<nlohmann::json>& requests,
                       const std::map<std::string, std::string>& environment) {
  ConsoleSession session(data_home, environment);
  for (const auto& request : requests) session.send(request);
  ConsoleRun run;
  run.exit_code = session.finish();
  run.lines = session.lines();
  return run;
}

nlohmann::json find_answer(const std::vector<nlohmann::json>& lines, const nlohmann::json& call) {
  for (const auto& line : lines) {
    if (line.is_object() && line.contains("call") && line["call"] == call) return line;
  }
  return nullptr;
}

}  // namespace tolvan::test
