/*
 * Validates, decodes and trims UTF-8 text and picks single lines out of longer text. One strict
 * decoder reads the sequence at the front of a view, and validation, lossy decoding and both trims
 * are loops around it. The trims and the line pickers return views into the caller's text, so that
 * text must outlive their results; the lossy decoder builds a new string.
 */
#include "platform/text.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvan {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the sequence at the start of bytes. When it is invalid, length is the size of
// its maximal subpart (at least 1): the bytes one U+FFFD stands for.
std::optional<Decoded> decode_one(std::string_view bytes, std::size_t& invalid_length) {
  // The first byte is read without a length check, so bytes must not be empty; the callers loop
  // only while text is left.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  invalid_length = 1;
  const auto [length, bits] = utf8_lead(lead);
  if (length == 0) return std::nullopt;
  if (length == 1) return Decoded{bits, 1};

  const std::size_t needed = length - 1;
  char32_t value = bits;
  // The allowed range of the second byte excludes overlongs, surrogates and values past
  // U+10FFFF right away, so the maximal subpart ends where it should.
  unsigned char low = 0x80, high = 0xBF;
  // For example ED A0 80, an encoded surrogate, stops at its second byte with invalid_length still
  // 1, and lossy decoding then gives three U+FFFD, one for each byte.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;

  for (std::size_t i = 1; i <= needed; ++i) {
    // Text cut off inside a character ends here: E2 82 alone leaves invalid_length at 2, so both
    // bytes become one U+FFFD.
    if (i >= bytes.size()) return std::nullopt;
    unsigned char next = byte(i);
    if (next < low || next > high) return std::nullopt;
    // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF.
    low = 0x80;
    high = 0xBF;
    // Each further byte adds six bits: E2 82 AC starts with 0x2, grows to 0x82 and ends as 0x20AC.
    value = (value << 6) | (next & 0x3F);
    invalid_length = i + 1;
  }
  return Decoded{value, needed + 1};
}


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 character that ends at the end of text (1 for a stray byte).
std::size_t last_char_length(std::string_view text) {
  std::size_t n = 1;
  while (n < 4 && n < text.size() &&
         (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

}  // namespace

Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1, lead};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, static_cast<char32_t>(lead & 0x1F)};
  if (lead >= 0xE0 && lead <= 0xEF) return {3, static_cast<char32_t>(lead & 0x0F)};
  if (lead >= 0xF0 && lead <= 0xF4) return {4, static_cast<char32_t>(lead & 0x07)};
  return {0, 0};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid_length = 0;
  while (!bytes.empty()) {
    auto decoded = decode_one(bytes, invalid_length);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid_length = 0;
  while (!bytes.empty()) {
    if (auto decoded = decode_one(bytes, invalid_length)) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      out.append(kReplacement);
      // The decoder sets invalid_length to at least 1, so the loop moves on even over bytes that
      // decode to nothing.
      bytes.remove_prefix(invalid_length);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t invalid_length = 0;
  while (!text.empty()) {
    auto decoded = decode_one(text, invalid_length);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t invalid_length = 0;
  while (!text.empty()) {
    std::size_t length = last_char_length(text);
    std::string_view last = text.substr(text.size() - length);
    auto decoded = decode_one(last, invalid_length);
    // The slice was found by stepping back over continuation bytes, so it may hold a shorter
    // character and a stray byte. A space followed by 0x80 gives a slice of 2 that decodes with
    // length 1, and trimming stops there.
    if (!decoded || decoded->length != length || !is_white_space(decoded->code_point)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string_view last_line_where(std::string_view text, const std::function<bool(std::string_view)>& keep) {
  std::string_view taken;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A later accepted line replaces an earlier one, so keep is called for every line, in order,
    // blank ones included.
    if (keep(line)) taken = line;
  }
  return taken;
}

std::string_view shown_on_terminal(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    // The search goes backwards: for "10%\r50%\r  " the last part is blank, so the text is cut
    // before that carriage return and "50%" is returned.
    std::size_t start = rest.rfind('\r');
    std::string_view part = start == std::string_view::npos ? rest : rest.substr(start + 1);
    if (!trim_white_space(part).empty()) return part;
    if (start == std::string_view::npos) break;
    rest = rest.substr(0, start);
  }
  return line;
}

}  // namespace tolvan
