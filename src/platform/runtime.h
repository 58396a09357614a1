#pragma once
// The asynchronous runtime: a few worker threads run the command tasks, and a blocking
// pool that grows on demand runs the long steps (yt-dlp runs, the tool fetch, download
// jobs) so that no worker is ever held by them.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tolvan {

template <class T>
class Task;

namespace task_detail {

// Hands control back to whoever awaited the task once its body has ended.
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
    auto next = done.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace task_detail

// A lazily started coroutine: nothing runs until it is awaited or handed to
// Runtime::spawn. Awaiting a task runs it to its end and gives its value (or rethrows).
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() const noexcept { return !handle || handle.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiting) noexcept {
        handle.promise().continuation = waiting;
        return handle;
      }
      T await_resume() { return handle.promise().take(); }
    };
    return Awaiter{handle_};
  }

 private:
  Handle handle_;
};

namespace task_detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// What `co_await runtime->blocking(fn)` gives: a function returning Result<X> gives
// Result<X> (its own error text passes through unchanged), one returning void gives
// Status, any other R gives Result<R>; the failed-task text is the error when fn threw
// or never ran.
template <class R>
struct BlockingOutcome {
  using type = Result<R>;
  template <class F>
  static type call(F& fn) { return fn(); }
};
template <class X>
struct BlockingOutcome<Result<X>> {
  using type = Result<X>;
  template <class F>
  static type call(F& fn) { return fn(); }
};
template <>
struct BlockingOutcome<void> {
  using type = Status;
  template <class F>
  static type call(F& fn) {
    fn();
    return {};
  }
};
}  // namespace task_detail

// The shared inner state of a runtime; its threads keep it alive.
struct RuntimeCore;

// One unit of work for the blocking pool: `run` on a pool thread, or `cancel` when the
// runtime shuts down before a thread took it.
struct BlockingJob {
  std::uint64_t id = 0;
  std::move_only_function<void(std::uint64_t id)> run;
  std::move_only_function<void(std::uint64_t id)> cancel;
};

// The text a long command replies with when its blocking step did not complete.
std::string failed_task_text(std::uint64_t id, std::exception_ptr error);
std::string cancelled_task_text(std::uint64_t id);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(std::size_t workers = 4, std::size_t max_blocking = 512);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on a worker, detached; an exception escaping it is reported on stderr.
  void spawn(Task<void> task);

  // Fire and forget on the blocking pool (download jobs).
  void spawn_blocking(std::function<void()> fn);

  // Waits until no spawned task and no blocking work is left.
  void wait_idle();

  // A fresh number from the sequence that names tasks and blocking steps in the
  // failed-task text.
  std::uint64_t next_task_number() { return next_id(core_); }

  // The most blocking-pool threads that were alive at one time (for tests).
  std::size_t peak_blocking_threads() const;

  // Runs `work` on the blocking pool; the awaiting task holds no thread meanwhile.
  //
  // g++ 12 copies a lambda (or any aggregate) made inside a co_await expression byte for
  // byte and later destroys both copies, so a lambda there that captures a string, a path
  // or a shared_ptr by value corrupts memory. The work therefore either captures by
  // reference: the task's locals live on while it waits, and
  //   co_await runtime->blocking([&] { return step(std::move(dir)); });
  // hands them over so that the task keeps no share; or it is a named object, which is
  // moved from.
  template <class Fn>
  auto blocking(Fn&& work) {
    using F = std::decay_t<Fn>;
    static_assert(std::is_trivially_destructible_v<F> || std::is_lvalue_reference_v<Fn>,
                  "blocking(): capture by reference, or pass a named object (g++ 12 copies a temporary "
                  "lambda inside co_await byte for byte and destroys it twice)");
    using Outcome = task_detail::BlockingOutcome<std::invoke_result_t<F&>>;
    using Value = typename Outcome::type;

    // Not an aggregate, for the same reason as above.
    struct Awaiter {
      Awaiter(std::shared_ptr<RuntimeCore> runtime, F&& step) : core(std::move(runtime)), fn(std::move(step)) {}

      std::shared_ptr<RuntimeCore> core;
      F fn;
      std::optional<Value> value;

      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> waiting) {
        BlockingJob job;
        job.id = Runtime::next_id(core);
        job.run = [this, waiting, core = core](std::uint64_t id) {
          try {
            value.emplace(Outcome::call(fn));
          } catch (...) {
            value.emplace(fail(failed_task_text(id, std::current_exception())));
          }
          // Nothing of this awaiter may be touched past this point: the task may
          // already be running again on a worker.
          Runtime::post(core, waiting);
        };
        job.cancel = [this, waiting, core = core](std::uint64_t id) {
          value.emplace(fail(cancelled_task_text(id)));
          Runtime::post(core, waiting);
        };
        const std::uint64_t id = job.id;
        // Once queued, the job may finish and the task resume and free this awaiter
        // before submit returns: it must work on a runtime handle of its own.
        const std::shared_ptr<RuntimeCore> runtime = core;
        if (!Runtime::submit(runtime, std::move(job))) {
          // The runtime is shutting down: the step is dropped and the task goes on at once.
          value.emplace(fail(cancelled_task_text(id)));
          return false;
        }
        return true;
      }
      Value await_resume() {
        if (!value) return fail(cancelled_task_text(0));
        return std::move(*value);
      }
    };
    return Awaiter(core_, F(std::move(work)));
  }

 private:
  explicit Runtime(std::shared_ptr<RuntimeCore> core);
  // Queues a suspended task for a worker.
  static void post(const std::shared_ptr<RuntimeCore>& core, std::coroutine_handle<> handle);
  static std::uint64_t next_id(const std::shared_ptr<RuntimeCore>& core);
  // Queues blocking work; false, with the job dropped unrun, once the pool takes no more.
  static bool submit(const std::shared_ptr<RuntimeCore>& core, BlockingJob job);

  std::shared_ptr<RuntimeCore> core_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvan
