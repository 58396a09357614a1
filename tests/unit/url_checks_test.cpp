/*
 * Checks how URL text typed by a person is judged and how a first title is drawn from it. One
 * table holds the addresses that are accepted or refused, with the exact message for each refusal;
 * the other maps an address to its host or to a fixed fallback title. Each row runs as a test of
 * its own, named after the row. The two tables differ on purpose over schemes: an ftp address is
 * refused by the first check but still yields a title.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/url_checks.h"

namespace tolvan {
namespace {

using namespace std::string_literals;

// Given when the text cannot be parsed as a full address, has no host, or holds a NUL.
const std::string kInvalid = "Enter a valid video URL";
// Given when the address has a scheme of its own, but one other than http or https.
const std::string kScheme = "Only http and https URLs are supported";

struct ValidateCase {
  const char* name;
  // A std::string keeps a NUL inside the address, provided the literal has the s suffix; without
  // it the text would end at the first NUL.
  std::string url;
  std::string error;  // empty: accepted
};
// The case name, so the test names show it rather than the record's raw bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateUrlTable : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateUrlTable, GivesTheCheckText) {
  const ValidateCase& c = GetParam();
  Status result = validate_url(c.url);
  if (c.error.empty()) {
    // The error text is read only when the check fails, since the streamed part is not evaluated
    // on success.
    EXPECT_TRUE(result) << result.error();
  } else {
    // Stops the test here if the address was accepted, so that no error is read from a success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// Scheme case and surrounding blanks do not matter, and "https:example.com" passes because the
// parser supplies the missing slashes. Port 99999 is above 65535, 256 does not fit an IPv4 part,
// and an IPv6 address may hold "::" only once. The literal for the Unicode host is split because
// the "c" after \xBC is a hex digit and would be read as part of the escape. Row names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateUrlTable,
    ::testing::Values(
        ValidateCase{"https", "https://www.example.com/watch?v=abc123", ""},
        ValidateCase{"http", "http://example.com/video", ""},
        ValidateCase{"capital_scheme", "HTTPS://Example.COM/Clip", ""},
        ValidateCase{"surrounding_blanks", "  https://example.com/v \n", ""},
        ValidateCase{"port_userinfo_fragment", "http://user:pw@example.com:8080/a?b=c#t=10", ""},
        ValidateCase{"ipv6_host", "http://[::1]:9000/", ""},
        ValidateCase{"unicode_host", "https://b\xC3\xBC" "cher.example/", ""},
        ValidateCase{"one_slash", "https:example.com", ""},
        ValidateCase{"ftp", "ftp://example.com/file", kScheme},
        ValidateCase{"file", "file:///etc/passwd", kScheme},
        ValidateCase{"javascript", "javascript:alert(1)", kScheme},
        ValidateCase{"data", "data:text/html,<b>x</b>", kScheme},
        ValidateCase{"near_miss_scheme", "httpx://example.com", kScheme},
        ValidateCase{"no_scheme", "www.example.com/watch?v=1", kInvalid},
        ValidateCase{"empty", "", kInvalid},
        ValidateCase{"blanks_only", "   ", kInvalid},
        ValidateCase{"no_host", "https://", kInvalid},
        ValidateCase{"blank_in_host", "https://exa mple.com/", kInvalid},
        ValidateCase{"bad_port", "http://example.com:99999/", kInvalid},
        ValidateCase{"bad_ipv4", "http://256.256.256.256/", kInvalid},
        ValidateCase{"bad_ipv6", "http://[1::2::3]/", kInvalid},
        ValidateCase{"bad_ascii_in_punycode_domain", "http://\xC3\xA9.xn--a/", kInvalid},
        ValidateCase{"invalid_utf8_host", "http://\xFF\xFE/", kInvalid},
        // A process argument ends at a NUL, so yt-dlp would get another address; the
        // parser strips one at either end and percent-encodes one in the path.
        ValidateCase{"nul_in_path", "https://example.com/a\0b"s, kInvalid},
        ValidateCase{"nul_at_end", "https://example.com/a\0"s, kInvalid},
        ValidateCase{"nul_at_start", "\0https://example.com/a"s, kInvalid},
        ValidateCase{"nul_in_query", "https://example.com/?v=\0"s, kInvalid},
        ValidateCase{"nul_in_host", "https://exa\0mple.com/"s, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

struct TitleCase {
  const char* name;
  std::string url;
  std::string title;
};
// Found through the namespace of its argument, so it must stay beside TitleCase.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class TitleFromUrlTable : public ::testing::TestWithParam<TitleCase> {};

// The title is the host as the parser writes it, not as it was typed; without a usable host it is
// "New download".
TEST_P(TitleFromUrlTable, IsTheSerialisedHost) { EXPECT_EQ(title_from_url(GetParam().url), GetParam().title); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleFromUrlTable,
    ::testing::Values(
        TitleCase{"domain_lower_cased", "https://WWW.Example.COM/watch?v=1", "www.example.com"},
        TitleCase{"port_path_query_dropped", "http://user:pw@media.example:8080/a/b?c=d#e", "media.example"},
        TitleCase{"trailing_dot_kept", "https://example.com./v", "example.com."},
        TitleCase{"unicode_domain_in_ascii", "https://B\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
        TitleCase{"ipv4_normalised", "http://0x7F.1/", "127.0.0.1"},
        TitleCase{"ipv6_bracketed_and_compressed", "http://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]"},
        TitleCase{"other_scheme_with_host", "ftp://files.example/clip.mp4", "files.example"},
        TitleCase{"unparsable", "not a url", "New download"},
        TitleCase{"empty", "", "New download"},
        TitleCase{"no_host", "mailto:someone@example.com", "New download"},
        TitleCase{"empty_file_host", "file:///home/clip.mp4", "New download"},
        TitleCase{"bad_host", "https://exa mple.com/", "New download"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan
