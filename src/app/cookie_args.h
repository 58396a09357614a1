#pragma once
// The browser-cookie arguments that every run of yt-dlp for a video gets alike: the
// preview and the download.
#include <string>
#include <vector>

#include "app/records.h"

namespace tolvan {

// "--cookies-from-browser" and the stored browser name when the user lends a browser
// session; nothing otherwise. The name is passed on as stored.
std::vector<std::string> cookie_args(const AppSettings& settings);

}  // namespace tolvan
