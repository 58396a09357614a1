#pragma once
#include <string>
#include <string_view>

namespace tolvan {

bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD, as a lossy UTF-8 decoder does.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space characters (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace tolvan
