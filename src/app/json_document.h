#pragma once
// Reading one whole JSON document from a program's output, with error texts that say
// what went wrong and where ("trailing characters at line 1 column 3"), so the user sees
// more than "could not parse".
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tolvan {

// Nesting deeper than this is refused rather than risking the stack on hostile output.
inline constexpr int kJsonDepthLimit = 128;

// Exactly one JSON value (RFC 8259, strings valid UTF-8), optionally surrounded by
// spaces, tabs, line feeds and carriage returns. The error is "<what> at line N column M",
// the column counting the bytes of that line read so far.
Result<nlohmann::json> parse_json_document(std::string_view bytes);

}  // namespace tolvan
