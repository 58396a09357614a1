#pragma once
// A many-senders, one-receiver queue of text lines whose receive waits at most a given
// time and learns when every sender has gone. It may hold a limit of queued bytes: a
// sender then waits for room, so a producer faster than the receiver cannot fill the
// memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tolvan {

namespace line_channel_detail {
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  std::size_t byte_limit = std::numeric_limits<std::size_t>::max();
  std::size_t senders = 0;
  bool receiving = true;

  // What a queued line costs; empty lines too take room.
  static std::size_t cost(const std::string& line) { return line.size() + sizeof(std::string); }

  // The caller holds the mutex and has checked that a line is queued.
  std::string pop() {
    std::string line = std::move(lines.front());
    lines.pop_front();
    queued_bytes -= cost(line);
    // Waiting senders go on once half the room is free, not at every line taken: that
    // would wake them once a line.
    if (queued_bytes < byte_limit / 2) room.notify_all();
    return line;
  }
};
}  // namespace line_channel_detail

class LineSender {
 public:
  LineSender(const LineSender& other) : state_(other.state_) { attach(); }
  LineSender(LineSender&& other) noexcept = default;
  LineSender& operator=(const LineSender&) = delete;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender() { detach(); }

  // False when the receiver is gone; the line is then dropped. Waits while the queue
  // holds its limit of bytes; below it any line goes in, however long.
  bool send(std::string line) {
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] { return !state_->receiving || state_->queued_bytes < state_->byte_limit; });
    if (!state_->receiving) return false;
    state_->queued_bytes += line_channel_detail::State::cost(line);
    state_->lines.push_back(std::move(line));
    state_->ready.notify_one();
    return true;
  }

 private:
  friend struct LineChannel;
  explicit LineSender(std::shared_ptr<line_channel_detail::State> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }
  std::shared_ptr<line_channel_detail::State> state_;
};

class LineReceiver {
 public:
  enum class Outcome { line, timed_out, closed };

  LineReceiver(LineReceiver&& other) noexcept = default;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  LineReceiver& operator=(LineReceiver&&) = delete;
  ~LineReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
    state_->lines.clear();
    state_->queued_bytes = 0;
    state_->room.notify_all();
  }

  // Waits at most `limit` for a line. `closed` once the queue is empty and no sender is
  // left, at once.
  Outcome receive_for(std::chrono::milliseconds limit, std::string& line) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit, [&] { return !state_->lines.empty() || state_->senders == 0; });
    if (!state_->lines.empty()) {
      line = state_->pop();
      return Outcome::line;
    }
    return state_->senders == 0 ? Outcome::closed : Outcome::timed_out;
  }

  // A queued line without waiting.
  bool try_receive(std::string& line) {
    std::lock_guard lock(state_->mutex);
    if (state_->lines.empty()) return false;
    line = state_->pop();
    return true;
  }

 private:
  friend struct LineChannel;
  explicit LineReceiver(std::shared_ptr<line_channel_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<line_channel_detail::State> state_;
};

struct LineChannel {
  // Without a limit, senders never wait.
  static std::pair<LineSender, LineReceiver> make(
      std::size_t byte_limit = std::numeric_limits<std::size_t>::max()) {
    auto state = std::make_shared<line_channel_detail::State>();
    state->byte_limit = byte_limit;
    return {LineSender(state), LineReceiver(state)};
  }
};

}  // namespace tolvan
