// The URL parser and the two address checks built on it, over any text. A parsed
// address's href must be plain printable ASCII that parses again to the same address;
// invalid UTF-8 must count as U+FFFD, as in the page's own text; and the checks must
// agree with what the parser made of the text, and refuse a NUL byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/url_checks.h"
#include "check.h"
#include "platform/text.h"
#include "platform/url.h"

namespace {

using tolvan::fuzz::require;

bool same_parts(const tolvan::Url& a, const tolvan::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvan;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto url = parse_url(input);
  if (!is_valid_utf8(input)) {
    auto decoded = parse_url(decode_utf8_lossy(input));
    require(decoded.has_value() == url.has_value() && (!url || url_href(*url) == url_href(*decoded)),
            "invalid UTF-8 read otherwise than its U+FFFD");
  }
  auto valid = validate_url(input);
  auto title = title_from_url(input);
  if (!url) {
    require(!url.error().empty(), "a parse failure without a reason");
    require(!valid, "an address the parser refused passed the check");
    require(title == "New download", "an address the parser refused gave a title");
    return 0;
  }

  // A NUL would cut the address short as a process argument, so the check refuses it
  // whatever the parser made of it.
  const bool web = url->scheme == "http" || url->scheme == "https";
  const bool has_nul = input.find('\0') != std::string_view::npos;
  require(valid.has_value() == (web && !has_nul), "the check disagrees with the parsed scheme");
  require(title == (url->host && !url->host->empty() ? *url->host : "New download"),
          "the title is not the parsed host");

  const std::string href = url_href(*url);
  require(std::all_of(href.begin(), href.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }),
          "an href with bytes other than printable ASCII");
  auto again = parse_url(href);
  require(again.has_value(), "the href of a parsed address does not parse");
  require(url_href(*again) == href, "the href does not parse to itself");
  require(same_parts(*url, *again), "the href parses to other parts");
  return 0;
}
