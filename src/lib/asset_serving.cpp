// Serving the app origin from the embedded table. Every address that names no file falls
// back to the page document, so the page's own routes and reloads always find it.
#include "lib/asset_serving.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/text.h"

namespace tolvan {
namespace {

// The -1 lets percent_decode tell a bad digit from a zero; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'. A cut-off or malformed one, as in "100%" or
    // "%zz", is kept as written. Decoding is a single pass, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Only the text is lowered, so the suffix must be given in lower case. The size check keeps the
// iterator arithmetic inside the text.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
}

}  // namespace

// Names are compared exactly, case included. The view points into this response's headers and is
// valid only while they stay unchanged; a missing name gives an empty view.
std::string_view AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto rest = url.substr(scheme + 3);
    auto slash = rest.find('/');
    url = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (url.ends_with('/')) url.remove_suffix(1);
  auto path = decode_utf8_lossy(percent_decode(url));
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The <= lets a final empty segment through, which is then skipped; start passes the size and
  // ends the loop. "a//./b" gives "/a/b".
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string_view type_by_extension(std::string_view path) {
  // The count must equal the number of entries: a spare slot would hold an empty extension, which
  // matches every name. Each extension includes its dot, so "a.mjs" cannot match ".js" and the
  // order is free.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {".html", "text/html"}, {".htm", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"}, {".svg", "image/svg+xml"}, {".json", "application/json"}, {".map", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".txt", "text/plain"}, {".wasm", "application/wasm"},
  }};
  // Without a separator, npos + 1 wraps to 0 and the whole path is the name.
  auto name = path.substr(path.find_last_of("/\\") + 1);
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ci(name, ext)) return type;
  }
  return "text/html";
}

std::string_view type_by_content(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container shared by several formats; the four bytes at offset 8 name the one inside.
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the view would otherwise end at the first zero byte.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("%PDF")) return "application/pdf";
  // The literal is split because "\x00a" would read the 'a' as another hex digit.
  if (starts(std::string_view("\x00" "asm", 4))) return "application/wasm";
  // For blank content the search gives npos, and min turns that into an empty rest where substr
  // would throw.
  auto text = bytes.substr(std::min(bytes.find_first_not_of(" \t\r\n"), bytes.size()));
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  if (starts_with_ci(text, "<!doctype html") || starts_with_ci(text, "<html")) return "text/html";
  return {};
}

AssetResponse serve_app_request(const FileProvider& files, std::string_view url, std::string_view window_origin) {
  auto path = request_path(url);
  // Tried in order: "about" looks for "/about", "/about.html", "/about/index.html" and then
  // "/index.html". The 500 below is therefore reached only when the page document itself is
  // absent.
  const std::array<std::string, 4> candidates = {asset_key(path), asset_key(path + ".html"),
                                                 asset_key(path + "/index.html"), asset_key("index.html")};
  std::string key;
  std::optional<std::string> bytes;
  for (const auto& candidate : candidates) {
    bytes = files.fetch(candidate);
    if (bytes) {
      key = candidate;
      break;
    }
  }

  AssetResponse response;
  if (!bytes) {
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = "asset not found: " + path;
    return response;
  }
  // Decided by the key that was found, not the path asked for, so a route that fell back to the
  // page document is covered too.
  if (key.ends_with(".html")) *bytes = decode_utf8_lossy(*bytes);

  std::string_view type;
  // type_by_content has no signature for SVG, so the extension decides at once.
  if (ends_with_ci(path, ".svg")) {
    type = type_by_extension(path);
  } else {
    // Content wins over the name: a missing "app.js" answered with the page document goes out as
    // "text/html" if that starts with a doctype, while real script text has no signature and takes
    // its type from the extension.
    type = type_by_content(*bytes);
    if (type.empty()) type = type_by_extension(path);
  }
  response.headers = {{"Content-Type", std::string(type)}, {"Access-Control-Allow-Origin", std::string(window_origin)}};
  response.body = std::move(*bytes);
  return response;
}

}  // namespace tolvan
