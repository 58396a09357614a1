/*
 * Parses an absolute address into its parts and joins such parts back into text. The parser trims
 * and, where needed, cleans the input, then runs a state machine over one index, with a shared
 * buffer that carries a scheme, port, file host or path segment until it is complete. Credentials,
 * path, query and fragment are percent-encoded while they are parsed, and the host goes through
 * the separate host parser. The writer therefore only adds separators and encodes nothing itself.
 * The first error ends the parse and is returned as text.
 */
#include "platform/url.h"

#include <array>
#include <cstddef>

#include "platform/text.h"
#include "platform/url_host.h"

namespace tolvan {
namespace {

using EncodeSet = std::array<bool, 256>;

constexpr EncodeSet make_c0_control_set() {
  EncodeSet set{};
  // Everything outside printable ASCII is encoded, byte by byte: the two UTF-8 bytes of U+00E9
  // become "%C3%A9".
  for (int c = 0; c < 256; ++c) set[c] = c < 0x20 || c > 0x7E;
  return set;
}

constexpr EncodeSet with(EncodeSet set, std::string_view extra) {
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// None of these sets holds "%", so an escape already in the address, such as "%20", passes through
// unchanged instead of becoming "%2520".
constexpr EncodeSet c0_control_set = make_c0_control_set();
constexpr EncodeSet fragment_set = with(c0_control_set, " \"<>`");
constexpr EncodeSet query_set = with(c0_control_set, " \"#<>");
constexpr EncodeSet special_query_set = with(query_set, "'");
constexpr EncodeSet path_set = with(query_set, "?^`{}");
// With ":" and "@" encoded inside the credentials, the bare ones that url_href writes can only be
// separators.
constexpr EncodeSet userinfo_set = with(path_set, "/:;=@[\\]^|");

void append_encoded(std::string& out, char c, const EncodeSet& set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto byte = static_cast<unsigned char>(c);
  if (set[byte]) {
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  } else {
    out += c;
  }
}

// Copies the runs that need no encoding whole: most addresses are nothing but such runs.
void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (set[static_cast<unsigned char>(text[i])]) {
      // The plain run before the byte is written first, then the escape, and the next run starts
      // after it: "a b" goes out as "a", "%20" and "b".
      out.append(text, start, i - start);
      append_encoded(out, text[i], set);
      start = i + 1;
    }
  }
  out.append(text, start, text.size() - start);
}

// These take an int so that the end marker, -1, can be passed as well; it is neither a letter nor
// a digit.
constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr char to_ascii_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Only the first text is folded to lower case; the second must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// "%" is not encoded in a path, so an escaped dot still reads "%2e" or "%2E" here and counts as a
// dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // With no default to compare against, a port given with another scheme is kept.
  return std::nullopt;
}

// Removes the last path segment; a file address keeps a lone drive letter such as "/C:".
void shorten_path(Url& url) {
  const std::string& path = url.path;
  if (url.scheme == "file" && path.size() == 3 && path[0] == '/' && is_ascii_alpha(path[1]) && path[2] == ':') {
    return;
  }
  // "/a/b" becomes "/a" and "/a" becomes empty; an empty path stays empty, so extra ".." segments
  // cannot climb above the root.
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) url.path.resize(slash);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and would be
// trimmed as if they were controls.
constexpr bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trim_c0_and_space(std::string_view s) {
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Tabs and newlines go wherever they stand, and invalid UTF-8 becomes U+FFFD. Most
// addresses need neither, and are then read in place.
bool needs_cleaning(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (is_tab_or_newline(c)) return true;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  return !ascii && !is_valid_utf8(s);
}

// Decoding comes first, as the page decodes its text before any URL is parsed: a tab or
// newline inside a broken sequence must not join its bytes into a valid one.
std::string clean(std::string_view s) {
  // For example C3, a tab and A9 decode to U+FFFD, tab, U+FFFD and end as two U+FFFD; removing the
  // tab first would have made U+00E9 of them.
  const std::string decoded = is_valid_utf8(s) ? std::string(s) : decode_utf8_lossy(s);
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    if (!is_tab_or_newline(c)) out += c;
  }
  return out;
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Input bytes are read as 0 to 255, so no byte, not even a zero or 0xFF, can be taken for the end.
constexpr int eof = -1;

// What ends an authority or a path segment; special addresses take "\\" for "/".
constexpr bool ends_part(char c, bool special) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

}  // namespace

// The comparison is case-sensitive; parse_url passes a scheme it has already put in lower case.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The states follow the basic URL parser, with runs of ordinary characters taken whole
// and without the branches that only a base address or a state override can reach.
Result<Url> parse_url(std::string_view input) {
  std::string_view s = trim_c0_and_space(input);
  // This string is declared outside the branch because s may view it for the rest of the parse.
  std::string cleaned;
  if (needs_cleaning(s)) {
    cleaned = clean(s);
    s = cleaned;
  }

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool special = false;
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(s[i]) : eof; };

  // Each turn runs one state at index p. A state that hands its character on to the next one steps
  // p back, which cancels the increment here; a state that has used up its character leaves p on
  // it.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return fail("missing scheme");
        buffer += to_ascii_lower(c);
        state = State::scheme;
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_ascii_lower(c);
          break;
        }
        // Without a base address, text before a colon that is no scheme makes a relative
        // reference, which cannot be resolved.
        if (c != ':') return fail("missing scheme");
        url.scheme = std::move(buffer);
        // A string that was moved from has an unspecified value, so it is cleared before other
        // states append to it.
        buffer.clear();
        special = is_special_scheme(url.scheme);
        if (url.scheme == "file") {
          state = State::file;
        } else if (special) {
          state = State::special_authority_slashes;
        } else if (at(p + 1) == '/') {
          state = State::path_or_authority;
          ++p;
        } else {
          // In "a:b" what follows the colon is plain text: it is not split into segments, and dots
          // in it are not resolved.
          url.opaque_path = true;
          state = State::opaque_path;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority: {
        // The authority runs to the first "/", "?" or "#"; its last "@" ends the
        // credentials, so every earlier "@" belongs to them (and is encoded there).
        std::ptrdiff_t end = p;
        while (end < n && !ends_part(s[end], special)) ++end;
        const std::string_view authority = s.substr(p, end - p);
        const std::size_t at_sign = authority.rfind('@');
        if (at_sign != std::string_view::npos) {
          const std::string_view credentials = authority.substr(0, at_sign);
          // The first colon splits the credentials and later ones belong to the password:
          // "a:b:c@h" gives the username "a" and the password "b%3Ac".
          const std::size_t colon = credentials.find(':');
          append_encoded(url.username, credentials.substr(0, colon), userinfo_set);
          if (colon != std::string_view::npos) append_encoded(url.password, credentials.substr(colon + 1), userinfo_set);
          if (at_sign + 1 == authority.size()) return fail("missing host");
          // Together with the step back below, this puts the host state on the first byte after
          // the "@"; without credentials it reads the same text again from its start.
          p += static_cast<std::ptrdiff_t>(at_sign) + 1;
        }
        state = State::host;
        --p;
        break;
      }

      case State::host: {
        // A colon inside square brackets belongs to an IPv6 address, not to a port.
        std::ptrdiff_t end = p;
        bool inside_brackets = false;
        for (; end < n; ++end) {
          const char ch = s[end];
          if (ch == ':' && !inside_brackets) break;
          if (ends_part(ch, special)) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
        }
        const std::string_view text = s.substr(p, end - p);
        const bool port_follows = at(end) == ':';
        if (text.empty() && (port_follows || special)) return fail("missing host");
        auto host = parse_url_host(text, !special);
        if (!host) return fail(host.error());
        url.host = std::move(*host);
        if (port_follows) {
          // p stays on the colon, so the next turn starts at the first digit. Without a port it
          // stops one before the end of the host, so that path_start sees the separator itself.
          p = end;
          state = State::port;
        } else {
          p = end - 1;
          state = State::path_start;
        }
        break;
      }

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == eof || ends_part(static_cast<char>(c), special)) {
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              // Testing after each digit keeps value from overflowing however long the text is,
              // and leading zeros do no harm: "00080" is 80, while "65536" fails at its last
              // digit.
              if (value > 65535) return fail("port out of range");
            }
            auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case State::file:
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x" names a drive, not a host: the letter stays in the buffer and
            // becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            auto host = parse_url_host(buffer, false);
            if (!host) return fail(host.error());
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        // Each turn handles one segment and leaves p on the separator that ends it. The buffer may
        // already hold a drive letter from the file_host state.
        std::ptrdiff_t end = p;
        while (end < n && !ends_part(s[end], special)) ++end;
        if (end > p) {
          append_encoded(buffer, s.substr(p, end - p), path_set);
          p = end;
        }
        const int d = at(p);
        const bool slash = d == '/' || (special && d == '\\');
        if (is_double_dot(buffer)) {
          shorten_path(url);
          // Dots at the end of the path leave a trailing slash: "/a/b/.." becomes "/a/", while
          // "/a/b/../c" becomes "/a/c" because the next segment brings its own slash.
          if (!slash) url.path += '/';
        } else if (is_single_dot(buffer)) {
          if (!slash) url.path += '/';
        } else {
          // Only the first segment of a file path can be a drive, and "C|" is stored as "C:".
          if (url.path.empty() && is_windows_drive_letter(buffer) && url.scheme == "file") buffer[1] = ':';
          // The slash goes before the segment, so a path that ends in "/" takes one more turn with
          // an empty buffer, and that turn writes the final slash.
          url.path += '/';
          url.path += buffer;
        }
        buffer.clear();
        if (d == '?') {
          url.query.emplace();
          state = State::query;
        } else if (d == '#') {
          url.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path: {
        std::ptrdiff_t end = p;
        while (end < n && s[end] != '?' && s[end] != '#') ++end;
        std::string_view text = s.substr(p, end - p);
        // A blank right before the query or fragment is encoded, so that it survives
        // when either is later removed from the address.
        const bool blank_before_end = end < n && !text.empty() && text.back() == ' ';
        // Only one blank is replaced: "a:b  ?q" gets the path "b %20", as a plain space is not in
        // the set used here.
        if (blank_before_end) text.remove_suffix(1);
        append_encoded(url.path, text, c0_control_set);
        if (blank_before_end) url.path += "%20";
        p = end;
        if (at(p) == '?') {
          url.query.emplace();
          state = State::query;
        } else if (at(p) == '#') {
          url.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::query: {
        std::ptrdiff_t end = p;
        while (end < n && s[end] != '#') ++end;
        // The query exists by now, since each change to this state creates it first; the fragment
        // follows the same rule.
        append_encoded(*url.query, s.substr(p, end - p), special ? special_query_set : query_set);
        p = end;
        if (at(p) == '#') {
          url.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        // A further "#" does not end the fragment; all the rest belongs to it. p is at most n
        // here, so substr stays in range and gives empty text for a final "#".
        append_encoded(*url.fragment, s.substr(p), fragment_set);
        p = n;
        break;
    }
    if (p >= n) break;
  }
  return url;
}

std::string url_href(const Url& url) {
  std::string out;
  // The 16 covers the separators and a port of up to five digits, so the text is normally built
  // without a second allocation.
  out.reserve(url.scheme.size() + url.username.size() + url.password.size() + url.path.size() + 16 +
              (url.host ? url.host->size() : 0) + (url.query ? url.query->size() + 1 : 0) +
              (url.fragment ? url.fragment->size() + 1 : 0));
  out += url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    // A password alone is enough: with an empty username and the password "p" this writes ":p@".
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
    // Without "/." a first empty segment would read back as an authority.
    out += "/.";
  }
  // For example "a:/x/..//b" has no host and the path "//b", so it is written as "a:/.//b", which
  // parses back to the same path.
  out += url.path;
  // The test is for presence, not for content, so an empty query or fragment still writes its "?"
  // or "#".
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

}  // namespace tolvan
