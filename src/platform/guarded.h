#pragma once
// A value behind a mutex that turns broken when an exception escapes while it is held,
// so that later takers get a fixed text instead of data left half changed.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/result.h"

namespace tolvan {

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded(T value, std::string broken_text)
      : value_(std::move(value)), broken_text_(std::move(broken_text)) {}

  // Waits for the lock; a broken value gives its fixed text and nothing to touch.
  Result<Locked> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_) return fail(broken_text_);
    return Locked(this, std::move(lock));
  }

  // For tests of the broken paths.
  void mark_broken() {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  T value_;
  std::string broken_text_;
  bool broken_ = false;
};

template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

inline constexpr const char* kHistoryUnavailable = "Download history is unavailable";
inline constexpr const char* kControlsUnavailable = "Download controls are unavailable";

}  // namespace tolvan
