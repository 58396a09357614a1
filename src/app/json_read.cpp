/*
 * Turns JSON text into settings and download records in one forward pass, without building a tree
 * of values. The entry points at the end each make a Reader over the input, which moves one cursor
 * through the bytes and stops at the first error. Constant tables describe a record's keys, value
 * kinds and required fields; the generic object and array readers follow them, pass each value
 * through one reused FieldValue, and hand it to a store function that picks the member by index.
 * That index ties everything together: key tables, kind tables, key lookup and store switches must
 * agree on the order. Unknown object keys are accepted, and their values are checked for syntax
 * and dropped.
 */
#include "app/json_read.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace tolvan {
namespace {

// Byte classes inside a JSON string.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

// Indexed by the byte as unsigned char, so bytes from 0x80 up must be cast before the lookup.
// Whatever is not set here stays kPlain, including 0x7F, which JSON allows unescaped.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = kControl;
  for (int c = 128; c < 256; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

// OptText and OptFloat accept null as well as a value; the other kinds reject null with a type
// error.
enum class Kind { Bool, Text, OptText, U64, OptFloat };

// What a record offers the generic object and array readers.
struct RecordShape {
  std::string_view name;        // "struct DownloadItem"
  std::string_view array_name;  // "struct DownloadItem with 11 elements"
  const std::string_view* keys;
  const Kind* kinds;
  // Consulted for the object form only. The array form has no keys, so there array_min decides
  // what may be left out, and only from the end.
  const bool* required_in_object;
  // Must not exceed the 16 slots of `seen` in read_object, and must match the length of the three
  // tables above.
  int field_count;
  int array_min;  // elements that an array must have
};

// The position of a key here is its element position in the array form and its case number in
// store(AppSettings&), so reordering one means reordering all.
constexpr std::string_view kSettingsKeys[] = {"alwaysCheckUpdates", "saveDirectory", "useBrowserCookies",
                                              "cookieBrowser"};
constexpr Kind kSettingsKinds[] = {Kind::Bool, Kind::Text, Kind::Bool, Kind::Text};
// Not required means the key may be absent, not that it may be null: `"cookieBrowser": null` still
// fails, because its kind is Text.
constexpr bool kSettingsRequired[] = {true, true, false, false};
constexpr RecordShape kSettingsShape{"struct AppSettings", "struct AppSettings with 4 elements", kSettingsKeys,
                                     kSettingsKinds, kSettingsRequired, 4, 2};

// The same order is written out again in download_item_key_index and in store(DownloadItem&). A
// new key has to be added in all three places and in the kind and required tables.
constexpr std::string_view kItemKeys[] = {"id",           "url",          "title",   "filePath",
                                          "status",       "error",        "downloadedAt",
                                          "thumbnailUrl", "quality",      "format",  "progress"};
constexpr Kind kItemKinds[] = {Kind::Text, Kind::Text,    Kind::Text, Kind::OptText, Kind::Text,    Kind::OptText,
                               Kind::U64,  Kind::OptText, Kind::Text, Kind::Text,    Kind::OptFloat};
constexpr bool kItemRequired[] = {true, true, true, false, true, false, true, false, false, false, false};
// An array must reach downloadedAt, its seventh element, so filePath and error need at least a
// null there even though an object may omit them.
constexpr RecordShape kItemShape{"struct DownloadItem", "struct DownloadItem with 11 elements", kItemKeys,
                                 kItemKinds, kItemRequired, 11, 7};

// One field's value as read, before it is stored in its record.
struct FieldValue {
  bool is_null = false;
  bool boolean = false;
  std::string text;
  std::uint64_t integer = 0;
  double number = 0;
};

// Single use: the cursor never rewinds, and the error text is set once by the failure that ends
// the read. It holds pointers into the caller's bytes, which must outlive it, while the text
// stored in records is copied out. On failure p_ stays where the problem was noticed, because
// fail() works out line and column from it.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::string error() const { return error_; }

  bool read_settings(AppSettings& settings) {
    skip_ws();
    if (!read_record(kSettingsShape, [&](int index, FieldValue& v) { store(settings, index, v); })) return false;
    return finish();
  }

  bool read_item_document(DownloadItem& item) {
    skip_ws();
    if (!read_item(item)) return false;
    return finish();
  }

  // All or nothing for the caller: the first bad entry ends the read. A trailing comma is refused,
  // since read_item then meets the `]` and reports "expected value".
  bool read_list(std::vector<DownloadItem>& items) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != '[') return fail_type("a sequence");
    ++p_;
    skip_ws();
    // The empty list is handled before the loop, which expects an item at the start of each round.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return finish();
    }
    // A typical pretty entry takes a few hundred bytes.
    items.reserve(static_cast<std::size_t>(end_ - p_) / 300 + 1);
    while (true) {
      // The item is built in place and filled through a reference. That holds because the vector
      // does not grow again until read_item has returned.
      items.emplace_back();
      if (!read_item(items.back())) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        return finish();
      }
      if (*p_ != ',') return fail("expected `,` or `]`");
      ++p_;
      skip_ws();
    }
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
  std::string scratch_;  // keys that hold escapes
  // Shared by all fields of all records, so a value has to be stored before the next one is read.
  FieldValue value_;

  bool fail(std::string_view message) {
    int line = 1;
    int column = 0;
    for (const char* q = begin_; q < p_ && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  // "invalid type: <what is here>, expected <expected>".
  bool fail_type(std::string_view expected) {
    std::string_view what = "value";
    // Reads the byte at p_, so callers must have ruled out the end of input. One byte is enough to
    // name the type; the value itself is not checked.
    switch (*p_) {
      case '"': what = "string"; break;
      case 't':
      case 'f': what = "boolean"; break;
      case 'n': what = "null"; break;
      case '[': what = "sequence"; break;
      case '{': what = "map"; break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          what = "number";
        } else {
          return fail("expected value");
        }
    }
    return fail("invalid type: " + std::string(what) + ", expected " + std::string(expected));
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool finish() {
    skip_ws();
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

  // Input that ends inside the word, such as `tru`, is reported as EOF, while `trux` gives
  // "expected value". What follows the word is not looked at: in `truex` the x is left for the
  // caller, which finds no comma or closing bracket there.
  bool literal(std::string_view word) {
    const auto left = static_cast<std::size_t>(end_ - p_);
    if (left < word.size() || std::string_view(p_, word.size()) != word) {
      const bool cut_short = left < word.size() && std::string_view(p_, left) == word.substr(0, left);
      return fail(cut_short ? "EOF while parsing a value" : "expected value");
    }
    p_ += word.size();
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& code) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) {
        p_ += i;
        return fail("invalid escape");
      }
      code = code * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate; read_string settles that first.
  // For example 0x20AC takes the three-byte branch and becomes E2 82 AC. Code 0 appends a real NUL
  // byte, so a resulting string can contain one.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence starting at p_ (a byte from 0x80 up); moves past it.
  bool valid_utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto left = end_ - p_;
    const unsigned char c = s[0];
    int len;
    // Only the second byte ever has a narrower range than 80 to BF, which is why one pair of
    // limits is enough. E0 80 80 fails on lo, and ED A0 80, which would be the surrogate D800,
    // fails on hi.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      // Reached by a continuation byte with no lead, by C0 and C1, which could only start overlong
      // forms, and by F5 and above.
      return fail("invalid unicode code point");
    }
    // Has to come before the reads of s[1] and beyond, which would otherwise run past the input.
    if (left < len) {
      return fail("invalid unicode code point");
    }
    if (s[1] < lo || s[1] > hi) return fail("invalid unicode code point");
    for (int i = 2; i < len; ++i) {
      if (s[i] < 0x80 || s[i] > 0xBF) return fail("invalid unicode code point");
    }
    p_ += len;
    return true;
  }

  // A string whose opening quote is at p_. With `strict`, the text must be valid UTF-8
  // without escaped lone surrogates (for keys and the values that are kept). The result
  // points into the input when there was no escape, else into `buffer`.
  bool read_string(std::string_view& result, std::string& buffer, bool strict) {
    ++p_;  // opening quote
    // Start of the bytes not yet copied to the buffer. Without an escape nothing is copied and the
    // result is a view from here; with escapes each run is flushed at the next backslash or at the
    // closing quote.
    const char* run = p_;
    bool escaped = false;
    while (true) {
      // Plain ASCII runs are the common case.
      while (p_ != end_ && kStringClass[static_cast<unsigned char>(*p_)] == kPlain) ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      switch (kStringClass[static_cast<unsigned char>(*p_)]) {
        case kQuote:
          if (escaped) {
            buffer.append(run, p_);
            result = buffer;
          } else {
            result = std::string_view(run, p_ - run);
          }
          ++p_;
          return true;
        case kControl:
          return fail("control character (\\u0000-\\u001F) found while parsing a string");
        case kHigh:
          if (strict) {
            // Moves p_ but not `run`, so the checked bytes remain part of the current run and are
            // copied or viewed with it.
            if (!valid_utf8_sequence()) return false;
          } else {
            ++p_;
          }
          break;
        case kBackslash: {
          if (!escaped) {
            // Cleared at the first escape only. Until then the buffer may hold text left from an
            // earlier string, which an unescaped result never uses.
            buffer.clear();
            escaped = true;
          }
          buffer.append(run, p_);
          ++p_;
          if (p_ == end_) return fail("EOF while parsing a string");
          const char e = *p_++;
          switch (e) {
            case '"': buffer += '"'; break;
            case '\\': buffer += '\\'; break;
            case '/': buffer += '/'; break;
            case 'b': buffer += '\b'; break;
            case 'f': buffer += '\f'; break;
            case 'n': buffer += '\n'; break;
            case 'r': buffer += '\r'; break;
            case 't': buffer += '\t'; break;
            case 'u': {
              unsigned code = 0;
              if (!read_hex4(code)) return false;
              if (code >= 0xD800 && code <= 0xDFFF) {
                if (!strict) {
                  // Skipped values are only checked for syntax; keep a stand-in.
                  code = 0xFFFD;
                } else if (code >= 0xDC00) {
                  return fail("lone leading surrogate in hex escape");
                } else {
                  if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    return fail("unexpected end of hex escape");
                  }
                  p_ += 2;
                  unsigned low = 0;
                  if (!read_hex4(low)) return false;
                  if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                  code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
              }
              append_utf8(buffer, code);
              break;
            }
            default:
              // Steps back onto the character after the backslash, so that the column does not
              // count it.
              --p_;
              return fail("invalid escape");
          }
          // The next run starts behind the whole escape; otherwise its raw characters would be
          // copied along with the decoded one.
          run = p_;
          break;
        }
      }
    }
  }

  // A number token at p_: its text, and whether it has a minus sign or a fraction or exponent.
  bool scan_number(std::string_view& token, bool& negative, bool& whole) {
    const char* start = p_;
    negative = false;
    whole = true;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    // A leading zero ends the integer part. In `01` the token is just `0`, and the 1 is then
    // refused by the caller, which expects a comma, a bracket or the end.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    token = std::string_view(start, p_ - start);
    return true;
  }

  // A syntactically valid number token that from_chars finds out of range: true when it
  // is too large (rather than too small) for a double.
  static bool too_large(std::string_view token) {
    std::size_t i = token[0] == '-' ? 1 : 0;
    long long order = 0;  // decimal position of the first significant digit
    bool seen_digit = false;
    bool in_fraction = false;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
      const char c = token[i];
      if (c == '.') {
        in_fraction = true;
      } else if (!seen_digit && c == '0') {
        if (in_fraction) --order;
      } else {
        seen_digit = true;
        if (!in_fraction) ++order;
      }
    }
    long long exponent = 0;
    if (i < token.size()) {
      ++i;
      bool minus = false;
      if (token[i] == '+' || token[i] == '-') minus = token[i++] == '-';
      // The cap keeps a very long exponent from overflowing the counter. Indexing past the `e` and
      // the sign is fine because scan_number has insisted on at least one digit there.
      for (; i < token.size(); ++i) exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
      if (minus) exponent = -exponent;
    }
    return order + exponent > 0;
  }

  // Reads one value of the given kind at p_ into v. Only the member that belongs to the kind is
  // written, along with is_null; the others may still hold data from earlier fields, so store must
  // look at the right one.
  bool read_field(Kind kind, FieldValue& v) {
    if (p_ == end_) return fail("EOF while parsing a value");
    const char c = *p_;
    // The object is reused, so a null in an earlier optional field would otherwise carry over to
    // this one.
    v.is_null = false;
    switch (kind) {
      case Kind::Bool:
        if (c == 't') {
          v.boolean = true;
          return literal("true");
        }
        if (c == 'f') {
          v.boolean = false;
          return literal("false");
        }
        return fail_type("a boolean");
      case Kind::OptText:
        if (c == 'n') {
          v.is_null = true;
          return literal("null");
        }
        [[fallthrough]];
      case Kind::Text: {
        if (c != '"') return fail_type("a string");
        std::string_view text;
        if (!read_string(text, v.text, true)) return false;
        // Equal pointers mean the string had escapes and was decoded straight into v.text.
        // Otherwise the view points into the input and is copied here, which also replaces any
        // leftover text, even when the new string is empty.
        if (text.data() != v.text.data()) v.text.assign(text);
        return true;
      }
      case Kind::U64: {
        if (c != '-' && (c < '0' || c > '9')) return fail_type("u64");
        std::string_view token;
        bool negative, whole;
        if (!scan_number(token, negative, whole)) return false;
        // The sign alone decides, so `-0` is refused as well.
        if (negative) return fail("invalid value: integer `" + std::string(token) + "`, expected u64");
        if (!whole) return fail("invalid type: floating point `" + std::string(token) + "`, expected u64");
        // Whole numbers up to 18446744073709551615 fit. One more makes from_chars report out of
        // range, and the number is then described as floating point, like `1.0` or `1e3` above.
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v.integer);
        if (ec != std::errc() || end != token.data() + token.size()) {
          return fail("invalid type: floating point `" + std::string(token) + "`, expected u64");
        }
        return true;
      }
      case Kind::OptFloat: {
        if (c == 'n') {
          v.is_null = true;
          return literal("null");
        }
        if (c != '-' && (c < '0' || c > '9')) return fail_type("f64");
        std::string_view token;
        bool negative, whole;
        if (!scan_number(token, negative, whole)) return false;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v.number);
        if (ec == std::errc::result_out_of_range) {
          if (too_large(token)) return fail("number out of range");
          // from_chars leaves v.number untouched when out of range, so the old value has to be
          // overwritten. A number too small for a double is accepted as zero with its sign kept.
          v.number = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(v.number)) {
          return fail("number out of range");
        }
        return true;
      }
    }
    return fail("expected value");
  }

  // Skips one value of any depth, checking only its syntax. Iterative, so nesting depth
  // costs memory instead of stack.
  bool skip_value() {
    // Takes the place of a call stack. For `{"a":[1]}` it grows to `{[`; after the 1 the inner
    // loop pops both brackets in turn, finds it empty and returns.
    std::string open;  // the brackets still open, innermost last
    while (true) {
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a value");
      switch (*p_) {
        case '{':
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            break;
          }
          open += '{';
          if (!skip_member_key()) return false;
          // Skips the closing code below, because the bracket just opened still needs its first
          // value.
          continue;
        case '[':
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            break;
          }
          open += '[';
          continue;
        case '"': {
          std::string_view ignored;
          if (!read_string(ignored, scratch_, false)) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail("expected value");
          std::string_view token;
          bool negative, whole;
          if (!scan_number(token, negative, whole)) return false;
        }
      }
      // A value ended: close what ends here, then go on with the next element or member.
      while (true) {
        // Tested before any whitespace is skipped, so p_ stops right behind the value and the
        // caller sees the separator that follows.
        if (open.empty()) return true;
        skip_ws();
        if (p_ == end_) return fail(open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        const char close = open.back() == '{' ? '}' : ']';
        if (*p_ == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        if (close == '}') {
          // Inside an object a comma must be followed by a key and colon before the outer loop
          // reads the value. In an array the outer loop can go straight on, and a `]` after the
          // comma fails there as "expected value".
          skip_ws();
          if (!skip_member_key()) return false;
        }
        break;
      }
    }
  }

  // `"key":` inside a skipped object, at p_.
  bool skip_member_key() {
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != '"') return fail("key must be a string");
    std::string_view ignored;
    if (!read_string(ignored, scratch_, false)) return false;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != ':') return fail("expected `:`");
    ++p_;
    return true;
  }

  static int key_index(const RecordShape& shape, std::string_view key) {
    for (int i = 0; i < shape.field_count; ++i) {
      if (shape.keys[i] == key) return i;
    }
    return -1;
  }

  // A record in object or array form at p_; `store(index, value)` keeps each field read.
  template <class Store>
  bool read_record(const RecordShape& shape, Store&& store) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '{') return read_object(shape, store);
    if (*p_ == '[') return read_array(shape, store);
    return fail_type(shape.name);
  }

  template <class Store>
  bool read_object(const RecordShape& shape, Store& store) {
    ++p_;
    // Also makes duplicates an error, but for known keys only; an unknown key may repeat.
    bool seen[16] = {};
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      while (true) {
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string");
        std::string_view key;
        if (!read_string(key, scratch_, true)) return false;
        // The address of the key table tells which record is being read, and items get the faster
        // lookup by length. The index must be found here, since `key` may point into scratch_,
        // which skip_value overwrites.
        const int index = shape.keys == kItemKeys ? download_item_key_index(key) : key_index(shape, key);
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`");
        ++p_;
        skip_ws();
        if (index < 0) {
          if (!skip_value()) return false;
        } else {
          if (seen[index]) return fail("duplicate field `" + std::string(shape.keys[index]) + "`");
          seen[index] = true;
          if (!read_field(shape.kinds[index], value_)) return false;
          store(index, value_);
        }
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail("expected `,` or `}`");
        ++p_;
        skip_ws();
      }
    }
    // Runs after the closing brace, for `{}` too, and names the first missing field in table
    // order. Optional fields that were absent are never stored, so the record keeps what it held
    // before the read.
    for (int i = 0; i < shape.field_count; ++i) {
      if (!seen[i] && shape.required_in_object[i]) {
        return fail("missing field `" + std::string(shape.keys[i]) + "`");
      }
    }
    return true;
  }

  template <class Store>
  bool read_array(const RecordShape& shape, Store& store) {
    ++p_;
    for (int index = 0;; ++index) {
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ']') {
        // Elements left off the end are not stored. `[true,"/d"]` is a complete settings array,
        // and the last two members keep the values the caller set beforehand.
        if (index < shape.array_min) {
          return fail("invalid length " + std::to_string(index) + ", expected " + std::string(shape.array_name));
        }
        ++p_;
        return true;
      }
      if (index > 0) {
        if (*p_ != ',') return fail("expected `,` or `]`");
        ++p_;
        skip_ws();
      }
      // Checked after the comma and before the kind table is indexed, so an extra element cannot
      // read beyond that table.
      if (index == shape.field_count) return fail("invalid length, expected fewer elements in array");
      if (!read_field(shape.kinds[index], value_)) return false;
      store(index, value_);
    }
  }

  static void store(AppSettings& s, int index, FieldValue& v) {
    switch (index) {
      case 0: s.always_check_updates = v.boolean; break;
      // Swapping avoids a copy and leaves the member's former text in v.text, where the next
      // string read clears or replaces it.
      case 1: s.save_directory.swap(v.text); break;
      case 2: s.use_browser_cookies = v.boolean; break;
      case 3: s.cookie_browser.swap(v.text); break;
    }
  }

  // A null empties the field, whereas an empty string leaves it set and holding no characters.
  static void store_optional(std::optional<std::string>& field, FieldValue& v) {
    if (v.is_null) {
      field.reset();
    } else {
      field.emplace().swap(v.text);
    }
  }

  static void store(DownloadItem& item, int index, FieldValue& v) {
    switch (index) {
      case 0: item.id.swap(v.text); break;
      case 1: item.url.swap(v.text); break;
      case 2: item.title.swap(v.text); break;
      case 3: store_optional(item.file_path, v); break;
      case 4: item.status.swap(v.text); break;
      case 5: store_optional(item.error, v); break;
      case 6: item.downloaded_at = v.integer; break;
      case 7: store_optional(item.thumbnail_url, v); break;
      case 8: item.quality.swap(v.text); break;
      case 9: item.format.swap(v.text); break;
      case 10:
        if (v.is_null) {
          item.progress.reset();
        } else {
          item.progress = v.number;
        }
        break;
    }
  }

  bool read_item(DownloadItem& item) {
    return read_record(kItemShape, [&](int index, FieldValue& v) { store(item, index, v); });
  }
};

}  // namespace

// Returns the position in kItemKeys, or -1 for an unknown key. Switching on the length leaves at
// most two comparisons per key. Matching is exact, including case, so `filepath` is unknown.
int download_item_key_index(std::string_view key) {
  switch (key.size()) {
    case 2: return key == "id" ? 0 : -1;
    case 3: return key == "url" ? 1 : -1;
    case 5: return key == "title" ? 2 : key == "error" ? 5 : -1;
    case 6: return key == "status" ? 4 : key == "format" ? 9 : -1;
    case 7: return key == "quality" ? 8 : -1;
    case 8: return key == "filePath" ? 3 : key == "progress" ? 10 : -1;
    case 12: return key == "downloadedAt" ? 6 : key == "thumbnailUrl" ? 7 : -1;
    default: return -1;
  }
}

Result<AppSettings> read_app_settings(std::string_view bytes) {
  Reader reader(bytes);
  AppSettings settings;
  // Only the two members that a file may leave out get defaults, and they must be set before the
  // read, which overwrites them when present. The other two are required in both the object and
  // the array form.
  settings.use_browser_cookies = false;
  settings.cookie_browser = default_cookie_browser();
  if (!reader.read_settings(settings)) return fail(reader.error());
  return settings;
}

Result<std::vector<DownloadItem>> read_download_list(std::string_view bytes) {
  // Some editors put a byte-order mark in front of what they save; JSON lets a reader
  // take it as nothing, and a list that is otherwise whole must not be lost to it.
  static constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
  // Removed before the Reader is made, so reported columns do not count these three bytes. Only
  // this entry point does so; the other two refuse a leading mark as "expected value".
  if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
  Reader reader(bytes);
  std::vector<DownloadItem> items;
  if (!reader.read_list(items)) return fail(reader.error());
  return items;
}

// Expects a single record with nothing but whitespace around it; a list of items fails here,
// because its `[` is taken as the array form of one item.
Result<DownloadItem> read_download_item(std::string_view bytes) {
  Reader reader(bytes);
  DownloadItem item;
  if (!reader.read_item_document(item)) return fail(reader.error());
  return item;
}

}  // namespace tolvan
