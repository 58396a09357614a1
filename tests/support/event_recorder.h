#pragma once
// An event sink that keeps every "download-updated" payload, parsed, for tests to wait on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/event_sink.h"

namespace tolvan::test {

class EventRecorder : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(event);
    payloads_.push_back(nlohmann::json::parse(payload_json));
    raw_.push_back(std::move(payload_json));
    changed_.notify_all();
  }

  std::vector<nlohmann::json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // The payloads for one download id, in the order they were sent.
  std::vector<nlohmann::json> for_id(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& p : payloads_) {
      if (p.value("id", "") == id) out.push_back(p);
    }
    return out;
  }

  // Waits until a payload for the id has a status other than "downloading"; gives it,
  // or null when the time runs out.
  nlohmann::json wait_final(const std::string& id, std::chrono::milliseconds limit) const {
    nlohmann::json found;
    wait_until([&](const std::vector<nlohmann::json>& all) {
      for (const auto& p : all) {
        if (p.value("id", "") == id && p.value("status", "") != "downloading") {
          found = p;
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

  bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(payloads_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<nlohmann::json> payloads_;
  std::vector<std::string> raw_;
};

}  // namespace tolvan::test
