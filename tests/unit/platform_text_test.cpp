/*
 * Checks UTF-8 validation, lossy decoding and the trimming of Unicode white space against fixed
 * tables. Each decoding row feeds the same bytes to the validator and the decoder, and each
 * trimming row goes through all three trim functions. A last test asks about single code points
 * directly, without any encoding. Non-ASCII input is spelled out as byte escapes, so the results
 * do not depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/text.h"

namespace tolvan {
namespace {

struct Utf8Case {
  const char* name;
  // A std::string, so it can hold a NUL. The nul_inside row passes the length 3 explicitly, since
  // construction from the bare literal would stop after "a".
  std::string bytes;
  bool valid;
  // Equal to bytes in each valid row: decoding must leave well-formed text untouched.
  std::string lossy;  // expected decode_utf8_lossy result
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

// A cut-off character gets one replacement for the part that was still well formed. In E2 82 C3
// A9, the bytes E2 82 begin a three-byte character that never ends and become one U+FFFD, while C3
// A9 is kept. In E0 80 AF, 80 may not follow E0, so each of the three bytes is replaced on its
// own.
TEST_P(Utf8Table, ValidityAndLossyDecoding) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
  // Holds for broken input too: whatever comes in, the decoded text must itself pass the
  // validator.
  EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
}

// The replacement counts follow the "maximal subpart" rule, one U+FFFD for each.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    ::testing::Values(
        Utf8Case{"empty", "", true, ""},
        Utf8Case{"ascii", "hello", true, "hello"},
        Utf8Case{"nul_inside", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        Utf8Case{"two_byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
        Utf8Case{"three_byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        Utf8Case{"largest", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        Utf8Case{"first_after_surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
        Utf8Case{"lone_continuation", "a\x80z", false, "a" + R + "z"},
        Utf8Case{"two_continuations", "\x80\xBF", false, R + R},
        Utf8Case{"byte_ff", "\xFF", false, R},
        Utf8Case{"byte_fe", "\xFE", false, R},
        Utf8Case{"overlong_c0", "\xC0\xAF", false, R + R},
        Utf8Case{"overlong_c1", "\xC1\xBF", false, R + R},
        Utf8Case{"overlong_e0", "\xE0\x80\xAF", false, R + R + R},
        Utf8Case{"overlong_f0", "\xF0\x80\x80\xAF", false, R + R + R + R},
        Utf8Case{"surrogate_high", "\xED\xA0\x80", false, R + R + R},
        Utf8Case{"surrogate_low", "\xED\xBF\xBF", false, R + R + R},
        Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", false, R + R + R + R},
        Utf8Case{"f5_lead", "\xF5\x80\x80\x80", false, R + R + R + R},
        Utf8Case{"truncated_two", "\xC3", false, R},
        Utf8Case{"truncated_three_is_one_subpart", "\xE2\x82", false, R},
        Utf8Case{"truncated_four_is_one_subpart", "\xF0\x9F\x98", false, R},
        Utf8Case{"truncated_then_ascii", "\xF0\x9F\x98z", false, R + "z"},
        Utf8Case{"truncated_then_lead", "\xE2\x82\xC3\xA9", false, R + "\xC3\xA9"},
        Utf8Case{"invalid_between_valid", "\xC3\xA9\xFF\xC3\xA9", false,
                 "\xC3\xA9" + R + "\xC3\xA9"},
        // The WHATWG example sequence: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        Utf8Case{"whatwg_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                 "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

struct TrimCase {
  const char* name;
  std::string text;
  // The text trimmed on both sides, at the start only and at the end only. For "  a b \n" these
  // are "a b", "a b \n" and "  a b"; the space in the middle always stays.
  std::string both, start, end;
};
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimTable : public ::testing::TestWithParam<TrimCase> {};

// Trimming stops at the first character that is not white. In the bom_kept row the mark itself
// stops it, so the space behind the mark survives.
TEST_P(TrimTable, TrimsWhiteSpaceOnly) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(trim_white_space(c.text), c.both);
  EXPECT_EQ(trim_white_space_start(c.text), c.start);
  EXPECT_EQ(trim_white_space_end(c.text), c.end);
}

// Trimming has to judge whole characters, not bytes: HAIR and ZWSP differ only in their last byte,
// 8A against 8B, yet one is removed and the other kept.
const std::string NBSP = "\xC2\xA0";          // U+00A0
const std::string NEL = "\xC2\x85";           // U+0085
const std::string IDEO = "\xE3\x80\x80";      // U+3000
const std::string ZWSP = "\xE2\x80\x8B";      // U+200B, not White_Space
const std::string LSEP = "\xE2\x80\xA8";      // U+2028
const std::string HAIR = "\xE2\x80\x8A";      // U+200A
const std::string BOM = "\xEF\xBB\xBF";       // U+FEFF, not White_Space

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTable,
    ::testing::Values(
        TrimCase{"empty", "", "", "", ""},
        TrimCase{"only_white", " \t\r\n\v\f", "", "", ""},
        TrimCase{"ascii", "  a b \n", "a b", "a b \n", "  a b"},
        TrimCase{"inner_lines_kept", "\n1\n2\n", "1\n2", "1\n2\n", "\n1\n2"},
        TrimCase{"nbsp", NBSP + "x" + NBSP, "x", "x" + NBSP, NBSP + "x"},
        TrimCase{"next_line", NEL + "x" + NEL, "x", "x" + NEL, NEL + "x"},
        TrimCase{"ideographic", IDEO + "x" + IDEO, "x", "x" + IDEO, IDEO + "x"},
        TrimCase{"line_separator_and_hair", LSEP + HAIR + "x" + HAIR + LSEP, "x",
                 "x" + HAIR + LSEP, LSEP + HAIR + "x"},
        TrimCase{"zero_width_space_kept", ZWSP + "x" + ZWSP, ZWSP + "x" + ZWSP,
                 ZWSP + "x" + ZWSP, ZWSP + "x" + ZWSP},
        TrimCase{"bom_kept", BOM + " x", BOM + " x", BOM + " x", BOM + " x"},
        // A multi-byte character whose last byte looks like nothing white stays whole.
        TrimCase{"non_white_multibyte_end", " \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", " \xC3\xA9"},
        TrimCase{"only_unicode_white", NBSP + IDEO + NEL, "", "", ""}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

TEST(WhiteSpace, PropertyMembers) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    // The cast prints the code point as a hex number, since C++20 deletes the stream operator for
    // char32_t on narrow streams.
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Many of these sit right beside a white character, to catch a range that is off by one: 08 and
  // 0E around 09 to 0D, 84 and 86 around 85, 200B after 200A, 3001 after 3000.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x200C,
                     0x200D, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace tolvan
