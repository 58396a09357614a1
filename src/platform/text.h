#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvan {

bool is_valid_utf8(std::string_view bytes);

// What the first byte of a UTF-8 sequence says: the length of the sequence (1 for ASCII,
// 2 to 4, or 0 for a byte that can lead none: a continuation byte, 0xC0, 0xC1, or 0xF5
// and up) and the code point bits it carries. The bytes after it still decide whether
// the sequence is valid.
struct Utf8Lead {
  std::size_t length;
  char32_t bits;
};
Utf8Lead utf8_lead(unsigned char lead);

// Every invalid sequence becomes U+FFFD, as a lossy UTF-8 decoder does.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space characters (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The last line of the text that keep accepts, or empty text when none does. Lines end at
// each line feed; a final line feed starts no further line.
std::string_view last_line_where(std::string_view text, const std::function<bool(std::string_view)>& keep);

// What a terminal shows of a line that was written over in place with carriage returns:
// the part after the last carriage return that has text (more than White_Space), or the
// whole line when no part has.
std::string_view shown_on_terminal(std::string_view line);

}  // namespace tolvan
