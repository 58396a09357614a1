// How a request for the app origin resolves against the embedded files, over any request
// address. The table here is a small fixed page packed by the same build step as the real
// one. Every request must give a file of the table: the one its path names, or the page
// document to fall back to. A path that climbs with ".." never names anything, and nothing
// is read from anywhere but the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "lib/asset_serving.h"
#include "lib/embedded_files.h"
#include "platform/text.h"

namespace {

using tolvan::fuzz::require;

constexpr std::string_view kOrigin = "tolvan://localhost";

// Each file of the table with the body it is served with.
const std::vector<std::pair<std::string, std::string>>& served_bodies() {
  static const auto bodies = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, stored] : tolvan::FileProvider(tolvan::embedded_ui_files()).list()) {
      auto bytes = tolvan::brotli_unpack(stored);
      require(bytes.has_value(), "a packed file does not unpack");
      std::string body = key.ends_with(".html") ? tolvan::decode_utf8_lossy(*bytes) : *bytes;
      out.emplace_back(std::string(key), std::move(body));
    }
    return out;
  }();
  return bodies;
}

std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= key.size()) {
    auto end = std::min(key.find('/', start), key.size());
    out.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvan;
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  const std::string path = request_path(url);
  const std::string key = asset_key(path);
  require(key.starts_with('/'), "a key that is not rooted in the table");
  require(key.find('\\') == std::string::npos, "a key that keeps a backslash");
  bool climbs = false;
  if (key != "/") {
    for (auto segment : segments(key)) {
      require(!segment.empty() && segment != ".", "a key with an empty or \".\" segment");
      climbs = climbs || segment == "..";
    }
  }

  const FileProvider files(embedded_ui_files());
  const AssetResponse response = serve_app_request(files, url, kOrigin);
  require(response.status == 200, "no answer although the page document is there to fall back to");
  require(response.header("Access-Control-Allow-Origin") == kOrigin, "the answer names another origin");
  require(!response.header("Content-Type").empty(), "an answer without a type");

  const std::string* served = nullptr;
  for (const auto& [file, body] : served_bodies()) {
    if (body == response.body) {
      served = &file;
      break;
    }
  }
  require(served != nullptr, "the answer is no file of the table");
  const bool named = *served == key || *served == asset_key(path + ".html") || *served == asset_key(path + "/index.html");
  require(named || *served == "/index.html", "the answer is a file the path does not name");
  if (climbs) require(!named || *served == "/index.html", "a path with \"..\" named a file");
  return 0;
}
