// The URL parser against the web-platform-tests vectors that browsers are held to.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url.h"

namespace tolvan {
namespace {

// Runs parse_url over two JSON vector files and reports each mismatch without stopping at the
// first. load reads a file; the first test hands its cases to check, which returns a text of
// differences, empty for a pass, and the second compares only the host. Both count what they ran
// and require a minimum, so a file that yields hardly any cases cannot pass. Host failures listed
// in kIcuTableGaps are printed and counted apart instead of failing the test.
nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(TOLVAN_TESTDATA_DIR) + "/wpt-url/" + name, std::ios::binary);
  // Does not stop the function, as an ASSERT cannot be used where a value is returned. For a
  // missing file this names it first, then parsing the empty text throws and ends the test.
  EXPECT_TRUE(in) << "missing test data " << name;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string port_text(const Url& url) { return url.port ? std::to_string(*url.port) : std::string(); }

// Checks one case and gives why it failed, or the empty text when it passed.
std::string check(const nlohmann::json& test) {
  const std::string input = test.at("input").get<std::string>();
  auto url = parse_url(input);
  // A case without a "failure" key counts as one that must parse.
  if (test.value("failure", false)) {
    return url ? "parsed as " + url_href(*url) + " but must fail" : "";
  }
  if (!url) return "failed: " + url.error();
  std::string why;
  auto compare = [&](const char* part, const std::string& got) {
    const std::string want = test.at(part).get<std::string>();
    // Appends instead of returning, so one message shows all the parts that differ.
    if (got != want) why += std::string(part) + " is \"" + got + "\", want \"" + want + "\"; ";
  };
  compare("href", url_href(*url));
  compare("protocol", url->scheme + ":");
  // An absent host and an empty one both compare as the empty text here.
  compare("hostname", url->host.value_or(""));
  compare("port", port_text(*url));
  return why;
}

TEST(UrlWpt, EveryCaseWithoutABaseParsesAsBrowsersDo) {
  const nlohmann::json data = load("urltestdata.json");
  int total = 0;
  int passed = 0;
  for (const auto& test : data) {
    // The order matters: at() would throw on an entry that is not an object.
    if (!test.is_object() || !test.at("base").is_null()) continue;
    ++total;
    std::string why = check(test);
    if (why.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << test.at("input").dump() << ": " << why;
    }
  }
  std::cout << "URL test vectors without a base: " << passed << " of " << total << " pass\n";
  EXPECT_GT(total, 500);
}

// Debian 12's ICU 72 carries the Unicode 15.0 mapping table for international domain
// names; the vectors follow newer tables, in which these hosts map differently. Each is
// named with the code point that differs.
struct KnownGap {
  // Matched as a whole and byte for byte, so another host with the same code point still fails the
  // test.
  std::string input;
  const char* reason;
};
const std::vector<KnownGap> kIcuTableGaps = {
    {"look\u180Eout.net", "newer tables ignore U+180E; ICU 72 rejects it"},
    {"look\u206Bout.net", "newer tables ignore U+206B; ICU 72 rejects it"},
    {"\u04C0.com", "newer tables map U+04C0 to U+04CF; ICU 72 rejects it"},
    {"\U0002F868.com", "newer tables map U+2F868 to U+36FC; ICU 72 rejects it"},
    {"\u2183.com", "newer tables map U+2183 to U+2184; ICU 72 rejects it"},
    {"\u1E9E.com", "newer tables map U+1E9E to U+00DF; ICU 72 maps it to \"ss\""},
    {"\u1E9E.foo.com", "newer tables map U+1E9E to U+00DF; ICU 72 maps it to \"ss\""},
};

// Hosts on their own, through an https address as browsers test them.
TEST(UrlWpt, HostsToAscii) {
  const nlohmann::json data = load("toascii.json");
  int total = 0;
  int passed = 0;
  int gaps = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    ++total;
    const std::string input = test.at("input").get<std::string>();
    // The "/x" ends the host, so the vector's text stands where a host is read.
    auto url = parse_url("https://" + input + "/x");
    std::string why;
    if (test.at("output").is_null()) {
      if (url) why = "gave host " + url->host.value_or("") + " but must fail";
    } else if (!url) {
      why = "failed: " + url.error();
    } else if (url->host.value_or("") != test.at("output").get<std::string>()) {
      why = "host is \"" + url->host.value_or("") + "\"";
    }
    // Looked up for passing hosts too, so that an entry no longer needed is noticed and printed;
    // such a host still counts as passed.
    auto gap = std::find_if(kIcuTableGaps.begin(), kIcuTableGaps.end(),
                            [&](const KnownGap& g) { return g.input == input; });
    if (why.empty()) {
      ++passed;
      if (gap != kIcuTableGaps.end()) std::cout << "now passes (newer ICU): " << test.at("input").dump() << "\n";
    } else if (gap != kIcuTableGaps.end()) {
      // Kept out of both passed and the test's failures, so the total is passes, gaps and reported
      // failures together.
      ++gaps;
      std::cout << "left failing: " << test.at("input").dump() << ": " << gap->reason << "\n";
    } else {
      ADD_FAILURE() << "host " << test.at("input").dump() << ": " << why;
    }
  }
  std::cout << "Host vectors: " << passed << " of " << total << " pass, " << gaps
            << " left failing for the ICU version\n";
  EXPECT_GT(total, 50);
}

}  // namespace
}  // namespace tolvan
