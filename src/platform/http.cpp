#include "platform/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace tolvan {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  Clock::time_point started;
  std::optional<Clock::time_point> head_received;
  long block_status = 0;
  bool block_has_location = false;
  bool redirected = false;
  bool refused_status = false;
  bool head_timed_out = false;
  bool body_stalled = false;
  // The last moment the body had come silence_bytes further, and how far it had come.
  Clock::time_point moved_at;
  std::uint64_t moved_bytes = 0;
  std::vector<std::string> addresses;
  std::string body;
  std::uint64_t body_bytes = 0;
  // Why a callback ended the transfer. Nothing may be thrown through libcurl's C frames,
  // so a callback only notes what happened (without allocating) and returns; the text is
  // made once curl_easy_perform is back.
  enum class Ended { no, too_large, sink, exception } ended = Ended::no;
  std::string sink_error;
};

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string current_address(const Transfer& transfer) {
  return transfer.addresses.empty() ? transfer.request->url : transfer.addresses.back();
}

// libcurl hands over one header line at a time; a blank line ends the head of one
// response, which is final unless it is an interim answer or a redirect to follow.
std::size_t take_header(Transfer& transfer, std::string_view line) {
  if (starts_with_no_case(line, "HTTP/")) {
    transfer.block_status = 0;
    transfer.block_has_location = false;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        status = status * 10 + (line[i] - '0');
      }
      transfer.block_status = status;
    }
    // libcurl has moved its effective address to the request this head answers.
    char* address = nullptr;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK && address &&
        (transfer.addresses.empty() || transfer.addresses.back() != address)) {
      transfer.addresses.emplace_back(address);
    }
    return line.size();
  }
  if (starts_with_no_case(line, "location:")) {
    transfer.block_has_location = true;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long status = transfer.block_status;
    if (status >= 100 && status < 200) return line.size();
    if (status >= 300 && status < 400 && transfer.block_has_location) {
      transfer.redirected = true;
      return line.size();
    }
    transfer.head_received = Clock::now();
    transfer.moved_at = *transfer.head_received;
    if (status >= 400 && status < 600) {
      // Refused as soon as the head says so; its body is of no use.
      transfer.refused_status = true;
      return 0;
    }
  }
  return line.size();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    return take_header(transfer, std::string_view(data, size * count));
  } catch (...) {
    transfer.ended = Transfer::Ended::exception;
    return 0;
  }
}

std::size_t take_body(Transfer& transfer, std::string_view piece) {
  const HttpRequest& request = *transfer.request;
  if (piece.size() > request.body_size_limit - transfer.body_bytes) {
    transfer.ended = Transfer::Ended::too_large;
    return 0;
  }
  transfer.body_bytes += piece.size();
  if (transfer.body_bytes - transfer.moved_bytes >= request.silence_bytes) {
    transfer.moved_at = Clock::now();
    transfer.moved_bytes = transfer.body_bytes;
  }
  if (!request.body_sink) {
    transfer.body.append(piece);
    return piece.size();
  }
  if (Status taken = request.body_sink(piece); !taken) {
    transfer.sink_error = std::move(taken.error());
    transfer.ended = Transfer::Ended::sink;
    return 0;
  }
  return piece.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // The bodies of interim answers and of redirects are not the body.
  if (!transfer.head_received) return size * count;
  try {
    return take_body(transfer, std::string_view(data, size * count));
  } catch (...) {
    transfer.ended = Transfer::Ended::exception;
    return 0;
  }
}

// "1 MiB" for whole mebibytes, else the number of bytes.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMebibyte = 1 << 20;
  if (bytes != 0 && bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// "1 KiB" for whole kibibytes, else the number of bytes.
std::string small_size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// "30 seconds" for whole seconds, else the milliseconds.
std::string duration_text(std::chrono::milliseconds duration) {
  auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + " milliseconds";
}

// Called at least about once a second even while nothing arrives, so both limits hold
// for a peer that goes silent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (!transfer.head_received) {
    if (now - transfer.started > transfer.request->head_limit) {
      transfer.head_timed_out = true;
      return 1;
    }
  } else if (now - transfer.moved_at > transfer.request->silence_limit) {
    transfer.body_stalled = true;
    return 1;
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string status_with_reason(long status) {
  static const std::map<long, const char*> kReasons = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto found = kReasons.find(status);
  return std::to_string(status) + " " + (found != kReasons.end() ? found->second : "<unknown status code>");
}

std::expected<HttpResponse, HttpError> http_get(const HttpRequest& request) {
  global_init();
  Transfer transfer;
  transfer.request = &request;
  transfer.curl = curl_easy_init();
  if (!transfer.curl) {
    return std::unexpected(HttpError{HttpStage::request, "builder error for url (" + request.url + ")"});
  }
  CURL* curl = transfer.curl;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // A redirect to plain http would let anyone on the path swap what we fetch.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A request aborted while a name is being looked up (the server's, a redirect target's
  // or the proxy's) would otherwise wait for the lookup thread to finish, which behind a
  // name server that never answers takes the resolver's own time-outs (90 s with
  // "timeout:30 attempts:3"), long past the head limit. The thread is left to end by
  // itself instead.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  // Behind a proxy the head of its answer to CONNECT would otherwise reach on_header and
  // pass for the server's: a refused tunnel would read as a refused status (of 0, the
  // server's never came), and a handshake or tunnel that fails afterwards as a body that
  // broke off. A refused tunnel is a request that was never sent.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  transfer.started = Clock::now();
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A request that failed after a redirect failed at the address it was sent to, which no
  // head has named yet: a redirect target whose host refused the handshake or never
  // answered.
  std::string requested = current_address(transfer);
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) requested = effective;
  curl_easy_cleanup(curl);

  switch (transfer.ended) {
    case Transfer::Ended::no:
      break;
    case Transfer::Ended::too_large:
      return std::unexpected(HttpError{HttpStage::too_large, "response body larger than " +
                                                                 size_text(request.body_size_limit) + " for url (" +
                                                                 current_address(transfer) + ")"});
    case Transfer::Ended::sink:
      return std::unexpected(HttpError{HttpStage::sink, std::move(transfer.sink_error)});
    case Transfer::Ended::exception:
      if (transfer.head_received) return std::unexpected(HttpError{HttpStage::body, "error decoding response body"});
      return std::unexpected(HttpError{HttpStage::request, "error sending request for url (" + requested + ")"});
  }
  if (transfer.refused_status) {
    std::string kind = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    return std::unexpected(HttpError{
        HttpStage::status, kind + status_with_reason(status) + ") for url (" + current_address(transfer) + ")"});
  }
  if (code == CURLE_OK) {
    if (transfer.addresses.empty()) transfer.addresses.push_back(request.url);
    return HttpResponse{status, std::move(transfer.addresses), std::move(transfer.body)};
  }
  if (transfer.body_stalled) {
    return std::unexpected(HttpError{HttpStage::body, "the server stopped sending (less than " +
                                                          small_size_text(request.silence_bytes) + " in " +
                                                          duration_text(request.silence_limit) + ")"});
  }
  if (transfer.head_received) {
    return std::unexpected(HttpError{HttpStage::body, "error decoding response body"});
  }
  if (!transfer.head_timed_out && transfer.redirected &&
      (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL)) {
    return std::unexpected(
        HttpError{HttpStage::request, "error following redirect for url (" + current_address(transfer) + ")"});
  }
  return std::unexpected(HttpError{HttpStage::request, "error sending request for url (" + requested + ")"});
}

}  // namespace tolvan
