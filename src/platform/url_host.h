#pragma once
// The host part of an address: domains (through UTS #46 to their ASCII form), IPv4 and
// IPv6 addresses, and the opaque hosts of schemes other than the special ones.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

// Gives the host as it is serialised in an href. is_opaque is set for schemes that are
// not special: their hosts are kept as written, only percent-encoded.
Result<std::string> parse_url_host(std::string_view input, bool is_opaque);

}  // namespace tolvan
