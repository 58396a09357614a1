#pragma once
// Where download jobs send "download-updated"; the window connects it to the page.
#include <memory>
#include <string>
#include <string_view>

namespace tolvan {

inline constexpr std::string_view kDownloadUpdated = "download-updated";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json is compact JSON. May be called from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

using SharedEventSink = std::shared_ptr<EventSink>;

}  // namespace tolvan
