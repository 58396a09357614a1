#pragma once
// Turning a request of the web view for the app origin into one of the page's files.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/embedded_files.h"

namespace tolvan {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view header(std::string_view name) const;
};

// The decoded path of a request address: cut at "?" or "#", origin dropped, one trailing
// "/" dropped, percent escapes decoded; the bare root gives "index.html".
std::string request_path(std::string_view url);

// The table key of a path: "/" and "\" separate segments, empty and "." segments go,
// ".." stays (and so matches nothing).
std::string asset_key(std::string_view path);

// The content type by the path's extension; "text/html" when it names no known type.
std::string_view type_by_extension(std::string_view path);

// The content type the leading bytes identify, empty for plain text and unknown formats.
std::string_view type_by_content(std::string_view bytes);

AssetResponse serve_app_request(const FileProvider& files, std::string_view url, std::string_view window_origin);

}  // namespace tolvan
