#pragma once
// An unbounded many-senders, one-receiver queue of text lines whose receive waits at most
// a given time and learns when every sender has gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tolvan {

namespace line_channel_detail {
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  std::size_t senders = 0;
  bool receiving = true;
};
}  // namespace line_channel_detail

class LineSender {
 public:
  LineSender(const LineSender& other) : state_(other.state_) { attach(); }
  LineSender(LineSender&& other) noexcept = default;
  LineSender& operator=(const LineSender&) = delete;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender() { detach(); }

  // False when the receiver is gone; the line is then dropped.
  bool send(std::string line) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving) return false;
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
  }

  // Waits at most `limit` for a line. `closed` once the queue is empty and no sender is
  // left, at once.
  Outcome receive_for(std::chrono::milliseconds limit, std::string& line) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit, [&] { return !state_->lines.empty() || state_->senders == 0; });
    if (!state_->lines.empty()) {
      line = std::move(state_->lines.front());
      state_->lines.pop_front();
      return Outcome::line;
    }
    return state_->senders == 0 ? Outcome::closed : Outcome::timed_out;
  }

  // A queued line without waiting.
  bool try_receive(std::string& line) {
    std::lock_guard lock(state_->mutex);
    if (state_->lines.empty()) return false;
    line = std::move(state_->lines.front());
    state_->lines.pop_front();
    return true;
  }

 private:
  friend struct LineChannel;
  explicit LineReceiver(std::shared_ptr<line_channel_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<line_channel_detail::State> state_;
};

struct LineChannel {
  static std::pair<LineSender, LineReceiver> make() {
    auto state = std::make_shared<line_channel_detail::State>();
    return {LineSender(state), LineReceiver(state)};
  }
};

}  // namespace tolvan
