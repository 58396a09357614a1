#include "app/url_checks.h"

#include "platform/url.h"

namespace tolvan {

Status validate_url(std::string_view url) {
  // The address goes to yt-dlp as a process argument, which ends at a NUL byte: the tool
  // would be given another address than the one stored and shown. The parser cannot
  // tell, since it strips a NUL at either end and percent-encodes one inside.
  if (url.find('\0') != std::string_view::npos) return fail("Enter a valid video URL");
  auto parsed = parse_url(url);
  if (!parsed) return fail("Enter a valid video URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("Only http and https URLs are supported");
  return {};
}

std::string title_from_url(std::string_view url) {
  auto parsed = parse_url(url);
  // An empty host (as in "file:///clip.mp4") would leave the download without a
  // visible title, so it counts as no host.
  if (!parsed || !parsed->host || parsed->host->empty()) return "New download";
  return *parsed->host;
}

}  // namespace tolvan
