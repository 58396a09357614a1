/*
 * Turns the raw text of a host into its serialised form, or into a reason for refusing it. Square
 * brackets lead to the IPv6 parser; after that, an opaque host is checked and percent-encoded,
 * while a domain is percent-decoded, brought to lower-case ASCII and checked. The test for IPv4
 * comes last and works on that ASCII result, so an address spelt with escapes is recognised as
 * well. Both kinds of IP address pass through a binary form and are written out anew, which gives
 * different spellings of one address the same text. The ICU handle is the one thing kept between
 * calls.
 */
#include "platform/url_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tolvan {
namespace {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Gives -1 for anything but a hex digit, so callers test the sign before they use the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds a table indexed by byte value. The domain set adds the control characters, DEL and the
// percent sign; opaque hosts may hold a percent sign because their escapes stay as written.
constexpr std::array<bool, 256> make_forbidden(bool domain) {
  std::array<bool, 256> set{};
  // The length is spelt out because the text begins with a NUL, where a view made without a length
  // would end. It also takes in the literal's closing NUL, which sets the same entry again.
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18)) set[static_cast<unsigned char>(c)] = true;
  if (domain) {
    for (int c = 0; c < 0x20; ++c) set[c] = true;
    set['%'] = true;
    set[0x7F] = true;
  }
  return set;
}
constexpr auto forbidden_host = make_forbidden(false);
constexpr auto forbidden_domain = make_forbidden(true);

bool contains_any(std::string_view text, const std::array<bool, 256>& set) {
  for (char c : text) {
    if (set[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

// ---- IPv4 -----------------------------------------------------------------------

// Values are capped well above any valid part so that long digit runs cannot overflow
// and still read as too large.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// A leading 0x means hex and any other leading zero octal, so "0x7f" gives 127, "010" gives 8 and
// "08" fails. "0x" with nothing after it gives 0, as the loop then has no digits to read.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // From the cap, one more hex digit gives at most 2^44 + 15, which still fits 64 bits.
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

// A host that ends in a number is read as an IPv4 address, and fails when it is none.
bool ends_in_number(std::string_view domain) {
  // One closing dot is ignored, so "1.2.3.4." counts as numeric; after two dots the last label is
  // empty and the host stays a domain.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  // Plain digits decide before the number parser is asked: "09" is no valid octal number, yet a
  // host ending in it must go on to parse_ipv4 and fail there instead of passing as a domain.
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, the last of which fills all the bytes the others leave. "127.1" is 127
// in the top byte and 1 in the lower three, which gives 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  while (true) {
    std::size_t dot = input.find('.');
    std::string_view part = input.substr(0, dot);
    // Checked before the part is stored, since numbers has room for four.
    if (count == 4) return fail("IPv4 address with too many parts");
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  std::uint64_t last = numbers[count - 1];
  // The last part has 8 * (5 - count) bits: below 256 when there are four parts, below 2^32 when
  // it stands alone.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return fail("IPv4 address out of range");
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

Result<Ipv6> parse_ipv6(std::string_view input) {
  // Starts as zeros, which the pieces skipped by "::" and the byte-wise sums of an IPv4 tail
  // depend on.
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
  auto eof = [&] { return p >= n; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("IPv6 address starts with a single colon");
    p += 2;
    // The "::" takes up one piece, left zero, and compress is the index just after it; -1 means
    // that none was seen.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return fail("IPv6 address with too many pieces");
    // The colon after a piece is consumed further down, so one found here is the second of a "::".
    if (input[p] == ':') {
      if (compress != -1) return fail("IPv6 address compressed twice");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !eof() && hex_value(input[p]) >= 0) {
      value = value * 16 + hex_value(input[p]);
      ++p;
      ++length;
    }
    if (!eof() && input[p] == '.') {
      if (length == 0) return fail("IPv6 address with an empty IPv4 part");
      // The digits just read as hex are the first decimal number of an IPv4 tail, so step back and
      // read them again. The tail fills two pieces and can therefore start no later than piece 6.
      p -= length;
      if (piece > 6) return fail("IPv6 address with too many pieces");
      int numbers_seen = 0;
      while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("invalid IPv4 part in an IPv6 address");
          }
        }
        if (eof() || !is_ascii_digit(input[p])) return fail("invalid IPv4 part in an IPv6 address");
        while (!eof() && is_ascii_digit(input[p])) {
          int number = input[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A zero followed by another digit is refused: unlike parse_ipv4, this form has no
            // octal numbers.
            return fail("invalid IPv4 part in an IPv6 address");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail("invalid IPv4 part in an IPv6 address");
          ++p;
        }
        // Two decimal numbers share one piece: 192 then 168 gives 192 * 256 + 168, or c0a8. Hence
        // piece moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("invalid IPv4 part in an IPv6 address");
      break;
    }
    if (!eof() && input[p] == ':') {
      ++p;
      // In "1::" the second colon is still unread here, so this catches a lone closing colon such
      // as "1:".
      if (eof()) return fail("IPv6 address ends in a colon");
    } else if (!eof()) {
      return fail("invalid character in an IPv6 address");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after the "::" to the end, last one first, and leaves zeros in the gap.
  // For "1::2", compress is 2 and piece 3, so one swap carries the 2 from index 2 to index 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6 address too short");
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is the one written as "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start there is none and both are needed.
      out += i == 0 ? "::" : ":";
      // One less than the run, because the loop adds the last step itself.
      i += best - 1;
      continue;
    }
    unsigned value = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (value >> shift) & 0xF;
      // Leading zeros are dropped, but the lowest digit is written regardless, so a zero piece
      // shows as "0".
      if (digit || started || shift == 0) {
        out += digits[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains --------------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once, on first use. A failure is remembered as null too, and later calls do not try
  // again.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Non-transitional processing with the bidi and joiner checks; STD3 rules, hyphen
    // checks and DNS length checks stay off, as browsers have them.
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

// The errors that belong to the hyphen and DNS length checks, which are off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna) return fail("international domain names are not available");
  // ICU counts in 32-bit lengths; no real host comes near this.
  if (domain.size() > (std::size_t{1} << 28)) return fail("host too long");
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports the length it needs when the buffer is too small, so the second attempt is made
    // with exactly that and room for a NUL.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Faults in the domain itself arrive in info.errors while status still reads as success, so
    // both are tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail("invalid domain");
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail("invalid domain");
}

// An ASCII domain only needs lower-casing: browsers keep its "xn--" labels as written,
// even ones that hold no valid Punycode, and this spares the UTS #46 processing for
// nearly every real address.
bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Result<std::string> domain_to_ascii(std::string domain) {
  if (is_ascii(domain)) {
    for (char& c : domain) c = to_ascii_lower(c);
  } else {
    auto ascii = icu_to_ascii(domain);
    if (!ascii) return ascii;
    domain = std::move(*ascii);
  }
  // Tested after the conversion, which drops some characters: a host of nothing but a soft hyphen
  // becomes empty there.
  if (domain.empty()) return fail("empty host");
  // The check must follow decoding, or "a%2Fb" would slip a slash into the host.
  if (contains_any(domain, forbidden_domain)) return fail("invalid character in the host");
  return domain;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A broken escape is copied as it stands, and decoding runs once: "%2541" becomes "%41". In
    // both cases the percent sign left over makes domain_to_ascii refuse the host.
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// ---- Opaque hosts ---------------------------------------------------------------

Result<std::string> parse_opaque_host(std::string_view input) {
  if (contains_any(input, forbidden_host)) return fail("invalid character in the host");
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    auto byte = static_cast<unsigned char>(c);
    // Works on bytes, so a UTF-8 "é" becomes "%C3%A9". Case is kept, and an empty opaque host is
    // accepted.
    if (byte < 0x20 || byte > 0x7E) {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    return serialise_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return fail(address.error());
    return serialise_ipv4(*address);
  }
  return ascii;
}

}  // namespace tolvan
