#pragma once
// One HTTPS GET, its body held in memory or handed on as it arrives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tolvan {

struct HttpRequest {
  std::string url;
  // The only authorities whose certificates are accepted.
  std::filesystem::path ca_file;
  std::string user_agent;
  int max_redirects = 10;
  // From the start of the request to the final response head, redirects included.
  std::chrono::milliseconds head_limit{30'000};
  // The body may take as long as it takes while it keeps coming: the transfer ends only
  // when fewer than silence_bytes arrived in silence_limit, counted from the final
  // response head. A whole-body limit would fail every slow line on a large file.
  std::chrono::milliseconds silence_limit{30'000};
  std::uint64_t silence_bytes = 1024;
  // The most body bytes taken: a server that sends more, or never stops, ends the
  // transfer as soon as the body passes this size.
  std::uint64_t body_size_limit = 1 << 20;
  // When set, the body goes here piece by piece as it arrives instead of into
  // HttpResponse::body; a failure it gives ends the transfer (HttpStage::sink).
  std::function<Status(std::string_view)> body_sink;
};

struct HttpResponse {
  long status = 0;
  // Every address requested, the first one and each redirect target in order.
  std::vector<std::string> addresses;
  // Empty when the request had a body_sink.
  std::string body;
};

enum class HttpStage {
  request,  // before the final response head: connection, proxy tunnel, TLS, redirects, time-outs
  status,   // the final status was 400 to 599; its body is not read
  body,     // reading the body
  too_large,  // the body passed body_size_limit
  sink,       // the body_sink failed; the text is its own
};

struct HttpError {
  HttpStage stage;
  // In the usual client wording: "error sending request for url (...)", "error following
  // redirect for url (...)", "HTTP status client error (404 Not Found) for url (...)",
  // "error decoding response body", "response body larger than 1 MiB for url (...)",
  // "the server stopped sending (less than 1 KiB in 30 seconds)".
  std::string text;
};

// HTTP/1.1 only, redirects only to https addresses, proxies only from the environment
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY and their other case), a final status of
// 400 to 599 refused.
std::expected<HttpResponse, HttpError> http_get(const HttpRequest& request);

// "404 Not Found": the code and its usual reason phrase.
std::string status_with_reason(long status);

}  // namespace tolvan
