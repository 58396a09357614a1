#pragma once
// The address checks of the preview and download commands.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

// Accepts an address that parses as an absolute http or https URL and holds no NUL byte.
// The caller keeps the text it was given: the parsed form is only looked at, never
// passed on.
Status validate_url(std::string_view url);

// The title of a new download that has no preview yet: the address's host as parsed,
// else "New download".
std::string title_from_url(std::string_view url);

}  // namespace tolvan
