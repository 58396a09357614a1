#include "platform/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace tolvan {

namespace {
// A pool thread with nothing to do for this long ends, so a burst of downloads or
// previews does not leave hundreds of sleeping threads behind.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
}  // namespace

struct RuntimeCore {
  explicit RuntimeCore(std::size_t max) : max_blocking(std::max<std::size_t>(max, 1)) {}

  const std::size_t max_blocking;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex work_mutex;
  std::condition_variable work_ready;
  std::deque<std::coroutine_handle<>> ready;
  bool workers_stop = false;

  std::mutex pool_mutex;
  std::condition_variable pool_wake;
  std::condition_variable pool_exited;
  std::deque<BlockingJob> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Idle threads already promised a job by a submitter.
  std::size_t notified = 0;
  std::size_t peak = 0;
  bool pool_stop = false;

  std::mutex idle_mutex;
  std::condition_variable all_done;
  std::size_t outstanding = 0;

  void begin_work() {
    std::lock_guard lock(idle_mutex);
    ++outstanding;
  }
  void end_work() {
    std::lock_guard lock(idle_mutex);
    if (--outstanding == 0) all_done.notify_all();
  }
};

namespace {

thread_local RuntimeCore* pool_thread_of = nullptr;

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
  std::coroutine_handle<promise_type> handle;
};

// Starts suspended; whoever spawns it queues its handle for a worker.
Detached run_detached(Task<void> task, std::shared_ptr<RuntimeCore> core, std::uint64_t id) {
  {
    // The task's frame (and what it holds) is gone before the runtime counts it done.
    Task<void> owned = std::move(task);
    try {
      co_await std::move(owned);
    } catch (...) {
      std::fprintf(stderr, "%s\n", failed_task_text(id, std::current_exception()).c_str());
    }
  }
  core->end_work();
}

void worker_loop(std::shared_ptr<RuntimeCore> core) {
  for (;;) {
    std::coroutine_handle<> next;
    {
      std::unique_lock lock(core->work_mutex);
      core->work_ready.wait(lock, [&] { return !core->ready.empty() || core->workers_stop; });
      if (core->ready.empty()) return;
      next = core->ready.front();
      core->ready.pop_front();
    }
    next.resume();
  }
}

void pool_loop(std::shared_ptr<RuntimeCore> core) {
  pool_thread_of = core.get();
  std::unique_lock lock(core->pool_mutex);
  for (;;) {
    if (!core->jobs.empty()) {
      BlockingJob job = std::move(core->jobs.front());
      core->jobs.pop_front();
      lock.unlock();
      job.run(job.id);
      job = BlockingJob{};
      lock.lock();
      continue;
    }
    if (core->pool_stop) break;
    ++core->idle;
    const auto status = core->pool_wake.wait_for(lock, kBlockingKeepAlive);
    if (core->notified > 0) {
      // A submitter counted this thread out of the idle ones already.
      --core->notified;
      continue;
    }
    --core->idle;
    if (core->pool_stop) break;
    if (status == std::cv_status::timeout && core->jobs.empty()) break;
  }
  --core->threads;
  core->pool_exited.notify_all();
  lock.unlock();
  pool_thread_of = nullptr;
}

std::string quoted_message(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(" with message \"") + e.what() + "\"";
  } catch (const std::string& text) {
    return " with message \"" + text + "\"";
  } catch (const char* text) {
    return std::string(" with message \"") + text + "\"";
  } catch (...) {
  }
  return {};
}

}  // namespace

std::string failed_task_text(std::uint64_t id, std::exception_ptr error) {
  return "task " + std::to_string(id) + " failed" + quoted_message(error);
}

std::string cancelled_task_text(std::uint64_t id) {
  return "task " + std::to_string(id) + " was cancelled";
}

std::shared_ptr<Runtime> Runtime::create(std::size_t workers, std::size_t max_blocking) {
  auto core = std::make_shared<RuntimeCore>(max_blocking);
  std::shared_ptr<Runtime> runtime(new Runtime(core));
  workers = std::max<std::size_t>(workers, 1);
  runtime->workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) runtime->workers_.emplace_back(worker_loop, core);
  return runtime;
}

Runtime::Runtime(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}

Runtime::~Runtime() {
  // Blocking work that no thread has taken yet is dropped; its tasks go on with the
  // cancelled text. Work already running is waited for.
  std::deque<BlockingJob> dropped;
  {
    std::lock_guard lock(core_->pool_mutex);
    core_->pool_stop = true;
    dropped.swap(core_->jobs);
  }
  core_->pool_wake.notify_all();
  for (auto& job : dropped) {
    if (job.cancel) job.cancel(job.id);
  }
  dropped.clear();
  {
    std::unique_lock lock(core_->pool_mutex);
    // The last owner may be a job on a pool thread: that thread cannot wait for itself.
    const std::size_t self = pool_thread_of == core_.get() ? 1 : 0;
    core_->pool_exited.wait(lock, [&] { return core_->threads <= self; });
  }
  {
    std::lock_guard lock(core_->work_mutex);
    core_->workers_stop = true;
  }
  core_->work_ready.notify_all();
  for (auto& worker : workers_) {
    // The last owner may be a task finishing on a worker: that worker drains the queue
    // and ends by itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

void Runtime::post(const std::shared_ptr<RuntimeCore>& core, std::coroutine_handle<> handle) {
  {
    std::lock_guard lock(core->work_mutex);
    core->ready.push_back(handle);
  }
  core->work_ready.notify_one();
}

std::uint64_t Runtime::next_id(const std::shared_ptr<RuntimeCore>& core) {
  return core->next_id.fetch_add(1, std::memory_order_relaxed);
}

bool Runtime::submit(const std::shared_ptr<RuntimeCore>& core, BlockingJob job) {
  std::unique_lock lock(core->pool_mutex);
  if (core->pool_stop) return false;
  core->jobs.push_back(std::move(job));
  if (core->idle > 0) {
    --core->idle;
    ++core->notified;
    lock.unlock();
    core->pool_wake.notify_one();
    return true;
  }
  if (core->threads < core->max_blocking) {
    ++core->threads;
    core->peak = std::max(core->peak, core->threads);
    try {
      std::thread(pool_loop, core).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for one of the running threads.
      --core->threads;
    }
  }
  return true;
}

void Runtime::spawn(Task<void> task) {
  if (!task.valid()) return;
  const std::uint64_t id = next_id(core_);
  core_->begin_work();
  post(core_, run_detached(std::move(task), core_, id).handle);
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  BlockingJob job;
  job.id = next_id(core_);
  auto core = core_;
  job.run = [fn = std::move(fn), core](std::uint64_t id) mutable {
    try {
      fn();
    } catch (...) {
      std::fprintf(stderr, "%s\n", failed_task_text(id, std::current_exception()).c_str());
    }
    fn = nullptr;
    core->end_work();
  };
  job.cancel = [core](std::uint64_t) { core->end_work(); };
  core_->begin_work();
  if (!submit(core_, std::move(job))) core_->end_work();
}

void Runtime::wait_idle() {
  std::unique_lock lock(core_->idle_mutex);
  core_->all_done.wait(lock, [&] { return core_->outstanding == 0; });
}

std::size_t Runtime::peak_blocking_threads() const {
  std::lock_guard lock(core_->pool_mutex);
  return core_->peak;
}

}  // namespace tolvan
