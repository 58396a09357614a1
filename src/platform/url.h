#pragma once
// Addresses parsed the way browsers parse them (the WHATWG URL Standard's basic URL
// parser, without a base address), so that what the program accepts matches what the
// page and yt-dlp will make of the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

// Every part is held already in its serialised form.
struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  // A domain in its ASCII form, an IPv4 address dotted, an IPv6 address compressed in
  // square brackets, or an opaque host; null when the address has no authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // null when absent or the scheme's default
  // Each segment with its leading "/", or the whole opaque path when opaque_path is set.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// Fails with a short English reason when the text is no valid absolute address.
// Invalid UTF-8 in the input counts as U+FFFD.
Result<Url> parse_url(std::string_view input);

// The whole address as text (the href).
std::string url_href(const Url& url);

// One of ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);

}  // namespace tolvan
