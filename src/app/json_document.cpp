/*
 * Turns JSON text into a tree in two steps: a recursive descent check over the raw bytes, then the
 * nlohmann parser on the same bytes. The checking methods share one cursor, pos_, and hand back
 * either nothing, with the cursor just past what they accepted, or a fault text that ends the
 * whole check. value picks the method by the first byte, and list and object call value again with
 * one level less, which bounds the recursion.
 */
#include "app/json_document.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/text.h"

namespace tolvan {

namespace {

// Checks the syntax in one pass before the tree is built, so that every fault gets a
// precise text and position and the tree builder only ever sees sound input.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  // Runs once per Checker, since pos_ is never set back. Blanks may follow the top value, but
  // nothing else may.
  std::optional<std::string> check() {
    if (auto fault = value(kJsonDepthLimit)) return fault;
    skip_blanks();
    if (!at_end()) return at_peek("trailing characters");
    return std::nullopt;
  }

 private:
  using Fault = std::optional<std::string>;

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_blanks() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::string where(std::size_t index) const {
    index = std::min(index, text_.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  }
  // A fault found after consuming the bytes up to pos_.
  std::string at_pos(std::string_view what) const { return std::string(what) + where(pos_); }
  // A fault in the byte not yet consumed.
  std::string at_peek(std::string_view what) const { return std::string(what) + where(pos_ + 1); }

  Fault value(int depth) {
    skip_blanks();
    if (at_end()) return at_peek("EOF while parsing a value");
    switch (peek()) {
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      // string expects the opening quote to be consumed already; object does the same before it
      // reads a key.
      case '"': ++pos_; return string();
      case '[': return list(depth);
      case '{': return object(depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return at_peek("expected value");
    }
  }

  // The caller has matched the first letter, so comparison starts at the second. What follows the
  // word is left to the caller: "nullx" passes here and fails in check as trailing characters.
  Fault word(std::string_view expected) {
    ++pos_;
    for (std::size_t i = 1; i < expected.size(); ++i) {
      if (at_end()) return at_pos("EOF while parsing a value");
      const char c = text_[pos_++];
      if (c != expected[i]) return at_pos("expected ident");
    }
    return std::nullopt;
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  Fault number() {
    const std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (at_end()) return at_pos("EOF while parsing a value");
      if (!is_digit(peek())) {
        ++pos_;
        return at_pos("invalid number");
      }
    }
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at column 2.
      if (!at_end() && is_digit(peek())) return at_peek("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return at_pos("EOF while parsing a value");
      if (!is_digit(peek())) return at_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return at_pos("EOF while parsing a value");
      if (!is_digit(peek())) return at_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    // Whole numbers too large for 64 bits are kept as floats, so both kinds can overflow.
    const bool long_integer = !is_float && pos_ - start > 19;
    // Up to 19 characters, sign included, a whole number always fits 64 bits and needs no
    // conversion. Longer ones and floats are converted to see whether they overflow: "1e400"
    // becomes infinite and is refused, while a value too small for a double passes.
    if (is_float || long_integer) {
      const std::string token(text_.substr(start, pos_ - start));
      errno = 0;
      const double parsed = std::strtod(token.c_str(), nullptr);
      if (std::isinf(parsed)) return at_pos("number out of range");
    }
    return std::nullopt;
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u".
  Fault hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return at_pos("EOF while parsing a string");
      const int digit = hex_digit(peek());
      ++pos_;
      // The bad byte is already consumed, so at_pos points at it and not at the one before.
      if (digit < 0) return at_pos("invalid escape");
      out = out * 16 + static_cast<unsigned>(digit);
    }
    return std::nullopt;
  }

  // One UTF-8 sequence starting at pos_ (its lead byte at least 0x80).
  Fault utf8_sequence() {
    const auto [length, bits] = utf8_lead(peek());
    ++pos_;
    if (length < 2) return at_pos("invalid unicode code point");
    char32_t code = bits;
    for (std::size_t i = 1; i < length; ++i) {
      if (at_end()) return at_pos("EOF while parsing a string");
      const unsigned char next = peek();
      ++pos_;
      if ((next & 0xC0) != 0x80) return at_pos("invalid unicode code point");
      // Each continuation byte adds six bits: E2 82 AC starts from 2, goes to 0x82 and ends at
      // 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses codes written longer than needed, such as E0 80 AF for 0x2F, and surrogates, such as
    // ED A0 80 for 0xD800, although their bytes have the right shape.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return at_pos("invalid unicode code point");
    }
    return std::nullopt;
  }

  // Starts after the opening quote and consumes the closing one. Nothing is decoded or stored; the
  // text is only checked.
  Fault string() {
    for (;;) {
      if (at_end()) return at_pos("EOF while parsing a string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) {
        ++pos_;
        return at_pos("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return at_pos("EOF while parsing a string");
        const char escape = text_[pos_++];
        switch (escape) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case 'u': {
            unsigned code = 0;
            if (auto fault = hex4(code)) return fault;
            if (code >= 0xDC00 && code <= 0xDFFF) return at_pos("lone leading surrogate in hex escape");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (at_end()) return at_pos("EOF while parsing a string");
              // The size test comes before the read of the second byte, which could otherwise lie
              // past the end.
              if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
                return at_pos("unexpected end of hex escape");
              }
              pos_ += 2;
              unsigned low = 0;
              if (auto fault = hex4(low)) return fault;
              if (low < 0xDC00 || low > 0xDFFF) return at_pos("lone leading surrogate in hex escape");
            }
            break;
          }
          default:
            return at_pos("invalid escape");
        }
        continue;
      }
      if (c >= 0x80) {
        if (auto fault = utf8_sequence()) return fault;
        continue;
      }
      ++pos_;
    }
  }

  Fault list(int depth) {
    // Zero means the levels are used up: with a limit of 2, "[[1]]" passes, because a number needs
    // no level of its own, and "[[[1]]]" fails at the third bracket.
    if (depth == 0) return at_peek("recursion limit exceeded");
    ++pos_;
    skip_blanks();
    if (at_end()) return at_peek("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      if (auto fault = value(depth - 1)) return fault;
      skip_blanks();
      if (at_end()) return at_peek("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return std::nullopt;
      }
      if (peek() != ',') return at_peek("expected `,` or `]`");
      ++pos_;
      skip_blanks();
      // Caught here to name the real fault; value would only say that it expected a value.
      if (!at_end() && peek() == ']') return at_peek("trailing comma");
    }
  }

  Fault object(int depth) {
    if (depth == 0) return at_peek("recursion limit exceeded");
    ++pos_;
    skip_blanks();
    if (at_end()) return at_peek("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      // Reached with the text at its end when it stops after a comma, so this must come before
      // peek.
      if (at_end()) return at_peek("EOF while parsing an object");
      if (peek() != '"') return at_peek("key must be a string");
      ++pos_;
      // Keys are not compared with each other, so an object with a repeated key passes.
      if (auto fault = string()) return fault;
      skip_blanks();
      if (at_end()) return at_peek("EOF while parsing an object");
      if (peek() != ':') return at_peek("expected `:`");
      ++pos_;
      if (auto fault = value(depth - 1)) return fault;
      skip_blanks();
      if (at_end()) return at_peek("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return std::nullopt;
      }
      if (peek() != ',') return at_peek("expected `,` or `}`");
      ++pos_;
      skip_blanks();
      if (!at_end() && peek() == '}') return at_peek("trailing comma");
    }
  }

  // Only a view: the bytes must outlive the Checker.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<nlohmann::json> parse_json_document(std::string_view bytes) {
  // The check is the stricter gate: a leading byte order mark, which the library would skip, is
  // refused here as "expected value".
  if (auto fault = Checker(bytes).check()) return fail(std::move(*fault));
  try {
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    // Not expected after the check above; the library's own words are better than none.
    return fail(e.what());
  }
}

}  // namespace tolvan
