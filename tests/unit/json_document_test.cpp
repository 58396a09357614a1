/*
 * Pins down what parse_json_document accepts and the exact message it gives for what it refuses.
 * Broken inputs are compared with the whole error text, so a change of wording, line or column
 * fails a row. Sound inputs need only parse, apart from one value that is read back, and nesting
 * is tried at the limit and far beyond it.
 */
#include "app/json_document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

struct FaultCase {
  std::string input;
  std::string error;
};

// Columns count bytes from 1 and start again after a line feed: in "{} x" the x is byte 4, hence
// column 4. When the input ends too early, the column is that of the last byte read, so "[1, 2"
// gives 5 and empty input gives 0.
TEST(JsonDocument, FaultsNameWhatAndWhere) {
  const std::vector<FaultCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"hello", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_document(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

// An integer of 2^64, one more than 64 bits hold, and a number too small for a double both parse,
// whereas 1e999 above is out of range.
TEST(JsonDocument, SoundDocumentsParse) {
  const std::vector<std::string> inputs = {
      " {\"a\": [1, 2.5, -0, true, null, \"\\u00e9\\ud83d\\ude00\"]}\r\n\t",
      "[]",
      "\"text\"",
      "18446744073709551616",
      "1e-400",
  };
  for (const auto& input : inputs) {
    auto parsed = parse_json_document(input);
    EXPECT_TRUE(parsed) << input << ": " << parsed.error();
  }
  EXPECT_EQ(parse_json_document("{\"a\": 7}")->at("a"), 7);
}

// Output nested without end would otherwise run the tree builder out of stack.
TEST(JsonDocument, DeepNestingIsRefused) {
  // Exactly the limit is still accepted. The second input never closes its brackets, so getting
  // the recursion error and not an EOF one shows that depth is checked on the way down.
  EXPECT_TRUE(parse_json_document(std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']')));
  auto deep = parse_json_document(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
}

}  // namespace
}  // namespace tolvan
