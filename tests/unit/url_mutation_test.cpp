// Whatever text reaches the parser (pasted, truncated, binary), it answers with an
// address or a reason, never crashes, and never takes long. Runs under the sanitizers too.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url.h"

namespace tolvan {
namespace {

// Feeds parse_url large numbers of damaged addresses and mostly checks a general rule instead of a
// fixed expected value. load_corpus supplies the starting addresses; the tests cut, edit or join
// them, or build input from random bytes and long repeats. Each result goes to check, where a
// refusal must carry a reason and an accepted address must serialise to text that parses back to
// the same text. The random tests have fixed seeds, so a failure repeats with the same standard
// library. The last test instead compares invalid UTF-8 with exact results.
std::vector<std::string> load_corpus() {
  std::ifstream in(std::string(TOLVAN_TESTDATA_DIR) + "/wpt-url/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The third address is split into two literals because a hex escape takes in all the hex digits
  // that follow it: the c of "cher" would become part of \xBC.
  std::vector<std::string> corpus = {
      "https://www.example.com/watch?v=dQw4w9WgXcQ&t=42s",
      "http://user:pass@[2001:db8::7]:8080/a/./b/../c?x=%20#frag",
      "https://b\xC3\xBC" "cher.example/\xE2\x82\xAC?\xC3\xA9#\xF0\x9F\x98\x80",
      "file:///C|/dir/../file.txt",
      "sc://opaque host/x",
  };
  for (const auto& test : nlohmann::json::parse(text.str())) {
    // Entries that are not objects have no input to read, and at() on one would throw.
    if (test.is_object()) corpus.push_back(test.at("input").get<std::string>());
  }
  return corpus;
}

// An address that parses serialises to printable ASCII and reads back as itself.
void check(const std::string& input) {
  auto url = parse_url(input);
  if (!url) {
    EXPECT_FALSE(url.error().empty());
    return;
  }
  const std::string href = url_href(*url);
  for (char c : href) {
    ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << int(static_cast<unsigned char>(c)) << " in " << href;
  }
  auto again = parse_url(href);
  // Must come before *again is read. A failed ASSERT leaves only this function, so the calling
  // loop goes on with its next input.
  ASSERT_TRUE(again) << "href " << href << " of " << ::testing::PrintToString(input)
                     << " does not parse: " << again.error();
  EXPECT_EQ(url_href(*again), href) << "from " << ::testing::PrintToString(input);
}

// The characters that steer the parser, some non-ASCII text and some invalid UTF-8.
const std::vector<std::string> kPieces = {
    ":", "/", "//", "\\", "@", "[", "]", "%", "%2e", "%zz", ".", "..", "?", "#", " ", "\t", "\n",
    "\x00", "\x7F", "0x", "::", "1.2.3.4", "xn--", "C|", "\xC3\xA9", "\xE2\x80\x8D", "\xEF\xBF\xBD",
    "\xFF", "\xC3", "\xED\xA0\x80", "\xF0\x9F\x98", "localhost", "65536", "file:", "http://"};

TEST(UrlMutation, TruncatedAtEveryByte) {
  for (const std::string& input : load_corpus()) {
    // n runs up to and including the size, so the empty text and the whole address are checked
    // too. Other cuts fall inside percent escapes and multi-byte characters.
    for (std::size_t n = 0; n <= input.size(); ++n) check(input.substr(0, n));
  }
}

TEST(UrlMutation, RandomEdits) {
  const auto corpus = load_corpus();
  std::mt19937 random(20240611);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap round to the largest std::size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (const std::string& original : corpus) {
    for (int round = 0; round < 60; ++round) {
      std::string input = original;
      for (int edit = 1 + static_cast<int>(pick(3)); edit > 0; --edit) {
        // The position may equal the size, which insert takes as appending. Erasing and
        // overwriting need an existing byte, hence their own bound checks; an erase that reaches
        // past the end stops there.
        std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
        switch (pick(4)) {
          case 0: input.insert(at, kPieces[pick(kPieces.size())]); break;
          case 1: if (at < input.size()) input.erase(at, 1 + pick(4)); break;
          case 2: if (at < input.size()) input[at] = static_cast<char>(pick(256)); break;
          default: input.insert(at, 1, static_cast<char>(pick(256))); break;
        }
      }
      check(input);
    }
  }
}

TEST(UrlMutation, SplicedInputs) {
  const auto corpus = load_corpus();
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 50000; ++round) {
    const std::string& a = corpus[pick(corpus.size())];
    const std::string& b = corpus[pick(corpus.size())];
    // Joins a start of a to a tail of b, and either may be empty: for sizes 9 and 5 it keeps 0 to
    // 9 bytes of a and drops 0 to 5 of b.
    check(a.substr(0, pick(a.size() + 1)) + b.substr(pick(b.size() + 1)));
  }
}

TEST(UrlMutation, RandomBytes) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 50000; ++round) {
    std::string input = round % 2 ? "http://" : "";
    // The length cycles through 0 to 39. As 40 is even, inputs with the scheme get the odd lengths
    // and those without it the even ones, 0 included.
    for (int n = round % 40; n > 0; --n) input += static_cast<char>(byte(random));
    check(input);
  }
}

// Long runs of the characters that make the parser go back or rewrite what it has: each
// must be handled in time that grows with the length, so none of them stalls.
TEST(UrlMutation, LongInputsFinish) {
  // 262144. Work that grows with the square of this length would need about 69 billion steps and
  // show as a hang.
  const std::size_t n = 1 << 18;
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::vector<std::string> inputs = {
      "http://a/" + std::string(n, 'x') + repeat("/..", n / 3),
      "http://a" + repeat("/x", n / 2) + repeat("/..", n / 2),
      "http://" + std::string(n, '@') + "host/",
      "http://" + repeat("u:p@", n / 4) + "host/",
      "http://" + std::string(n, 'a') + "/",
      "http://" + repeat("\xC3\xA9", n / 2) + "/",
      "http://" + repeat("1.", n / 2) + "/",
      "http://[" + repeat("1:", n / 2) + "]/",
      "sc:" + std::string(n, ' ') + "#",
      "sc://" + std::string(n, '%') + "/",
      "file:///" + repeat("C|/", n / 3),
      "https://example.com/?" + repeat("\xF0\x9F\x98\x80", n / 4) + "#" + std::string(n, '\t'),
      std::string(n, ' ') + "http://a/" + std::string(n, '\n'),
  };
  for (const std::string& input : inputs) check(input);
}

// Bytes that are no UTF-8 read as U+FFFD, as a browser decodes a pasted text.
TEST(UrlMutation, InvalidUtf8ReadsAsReplacementCharacter) {
  struct Case {
    std::string input;
    std::string href;  // empty: must fail
  };
  // U+FFFD is EF BF BD in UTF-8. A cut-off but valid start such as E2 82 gives one replacement,
  // while ED A0 80 gives three, because A0 may not follow ED and each byte then stands alone. The
  // http hosts must fail, yet the sc host keeps the replacement in escaped form.
  const std::vector<Case> cases = {
      {"http://a/\xFF", "http://a/%EF%BF%BD"},
      {"http://a/?\xC3", "http://a/?%EF%BF%BD"},
      {"http://a/#\xED\xA0\x80", "http://a/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"sc:\xE2\x82", "sc:%EF%BF%BD"},
      {"sc://h\xC0/", "sc://h%EF%BF%BD/"},
      {"http://\xFF/", ""},
      {"http://a%FF/", ""},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << ::testing::PrintToString(c.input);
    } else {
      ASSERT_TRUE(url) << ::testing::PrintToString(c.input) << ": " << url.error();
      EXPECT_EQ(url_href(*url), c.href);
    }
  }
}

}  // namespace
}  // namespace tolvan
