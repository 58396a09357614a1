/*
 * Checks the readers that turn file text into settings, a single download entry or a list of
 * entries. Tables pair a JSON text with the record it must give, or with the start of the error it
 * must cause, and a loop in the test runs the rows. Entry rows go through both read_download_item
 * and read_download_list, so the two have to agree on what is readable. Further tests cover error
 * positions, unknown members, deep nesting and the lookup of entry keys. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/json_read.h"
#include "app/records.h"

namespace tolvan {
namespace {

// An entry in object form with every field, with `extra` members spliced in at the end.
std::string entry(std::string_view extra = "", std::string_view downloaded_at = "1700000000") {
  // Both arguments are pasted in as raw text, not as values. This lets downloaded_at carry tokens
  // such as 05, or "5" with its quotes, and it means that extra must start with a comma to keep
  // the object valid. As extra comes last, it does not shift the members before it, which rows
  // below rely on when they replace text by position.
  return R"({"id":"1-1000","url":"https://e.x/v","title":"T","filePath":null,"status":"paused","error":null,)"
         R"("downloadedAt":)" +
         std::string(downloaded_at) +
         R"(,"thumbnailUrl":null,"quality":"best","format":"mp4","progress":null)" + std::string(extra) + "}";
}

std::string list(const std::string& element) { return "[" + element + "]"; }

// ---- settings.json ----

struct SettingsOk {
  const char* name;
  std::string json;
  AppSettings expected;
};

TEST(RecordsRead, SettingsThatRead) {
  const AppSettings full{false, "/home/me/Videos", true, "firefox"};
  const AppSettings two{true, "D:\\dl", false, "chrome"};
  const SettingsOk cases[] = {
      {"full object",
       R"({"alwaysCheckUpdates":false,"saveDirectory":"/home/me/Videos","useBrowserCookies":true,"cookieBrowser":"firefox"})",
       full},
      {"any member order",
       R"({"cookieBrowser":"firefox","useBrowserCookies":true,"saveDirectory":"/home/me/Videos","alwaysCheckUpdates":false})",
       full},
      {"only the required keys", R"({"alwaysCheckUpdates":true,"saveDirectory":"D:\\dl"})", two},
      {"surrounding white space", " \t\r\n{\"alwaysCheckUpdates\" : true ,\n\"saveDirectory\":\"D:\\\\dl\"}\r\n\t ", two},
      {"unknown keys skipped at any depth",
       R"({"x":{"a":[1,{"b":[[],{}]},-2.5e-3,"s\"\u00e9\ud800"]},"alwaysCheckUpdates":true,)"
       R"("Title":null,"saveDirectory":"D:\\dl","SaveDirectory":5})",
       two},
      {"escaped key", R"({"alwaysCheckUpdates":true,"\u0073aveDirectory":"D:\\dl"})", two},
      {"array of four", R"([false,"/home/me/Videos",true,"firefox"])", full},
      {"array of three", R"([true,"D:\\dl",false])", two},
      {"array of two", R"([true,"D:\\dl"])", two},
      {"escaped text", R"({"alwaysCheckUpdates":true,"saveDirectory":"\u0044:\\\/dl\ud83d\ude00\t"})",
       {true, "D:\\/dl\xF0\x9F\x98\x80\t", false, "chrome"}},
  };
  for (const auto& c : cases) {
    auto got = read_app_settings(c.json);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

struct Rejected {
  const char* name;
  std::string json;
  const char* error;  // the start of the reader's message
};

TEST(RecordsRead, SettingsThatAreUnreadable) {
  const std::string good = R"({"alwaysCheckUpdates":true,"saveDirectory":"/d"})";
  const Rejected cases[] = {
      {"empty file", "", "EOF while parsing a value"},
      {"only white space", " \n", "EOF while parsing a value"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, "expected value"},
      {"comment in front", "// settings\n" + good, "expected value"},
      {"comment inside", R"({"alwaysCheckUpdates":true,/*x*/"saveDirectory":"/d"})", "key must be a string"},
      {"second value", good + good, "trailing characters"},
      {"trailing text", good + " x", "trailing characters"},
      {"cookieBrowser null", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","cookieBrowser":null})",
       "invalid type: null, expected a string"},
      {"saveDirectory missing", R"({"alwaysCheckUpdates":true})", "missing field `saveDirectory`"},
      {"both required missing, first reported", R"({"cookieBrowser":"edge"})", "missing field `alwaysCheckUpdates`"},
      {"repeated key", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","alwaysCheckUpdates":true})",
       "duplicate field `alwaysCheckUpdates`"},
      {"repeated key, once escaped", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","\u0073aveDirectory":"/e"})",
       "duplicate field `saveDirectory`"},
      {"bool as text", R"({"alwaysCheckUpdates":"true","saveDirectory":"/d"})", "invalid type: string, expected a boolean"},
      {"bool as number", R"({"alwaysCheckUpdates":1,"saveDirectory":"/d"})", "invalid type: number, expected a boolean"},
      {"array of five", R"([true,"/d",false,"chrome",1])", "invalid length, expected fewer elements in array"},
      {"array of one", R"([true])", "invalid length 1, expected struct AppSettings with 4 elements"},
      {"empty array", R"([])", "invalid length 0, expected struct AppSettings with 4 elements"},
      {"null", "null", "invalid type: null, expected struct AppSettings"},
      {"text", R"("settings")", "invalid type: string, expected struct AppSettings"},
      {"trailing comma", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d",})", "key must be a string"},
      {"single quotes", R"({'alwaysCheckUpdates':true})", "key must be a string"},
      {"unclosed", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d")", "EOF while parsing an object"},
      {"raw line feed in text", "{\"alwaysCheckUpdates\":true,\"saveDirectory\":\"/d\n\"}", "control character"},
      {"unknown escape", R"({"alwaysCheckUpdates":true,"saveDirectory":"\q"})", "invalid escape"},
      {"lone high surrogate", R"({"alwaysCheckUpdates":true,"saveDirectory":"\ud800"})", "unexpected end of hex escape"},
      {"lone low surrogate", R"({"alwaysCheckUpdates":true,"saveDirectory":"\udc00x"})",
       "lone leading surrogate in hex escape"},
      {"surrogate in key", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","\ud800":1})",
       "unexpected end of hex escape"},
      {"invalid UTF-8 in text", "{\"alwaysCheckUpdates\":true,\"saveDirectory\":\"\xC3(\"}", "invalid unicode code point"},
      {"invalid UTF-8 in key", "{\"alwaysCheckUpdates\":true,\"saveDirectory\":\"/d\",\"\xFF\":1}",
       "invalid unicode code point"},
      {"overlong UTF-8", "{\"alwaysCheckUpdates\":true,\"saveDirectory\":\"\xC0\xAF\"}", "invalid unicode code point"},
      {"encoded surrogate", "{\"alwaysCheckUpdates\":true,\"saveDirectory\":\"\xED\xA0\x80\"}",
       "invalid unicode code point"},
      {"unknown member badly formed", R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","x":[1,]})", "expected value"},
      {"unknown member with raw control", "{\"x\":\"a\tb\",\"alwaysCheckUpdates\":true,\"saveDirectory\":\"/d\"}",
       "control character"},
      {"unknown member unclosed", R"({"x":[[[{"a":1}]],"alwaysCheckUpdates":true,"saveDirectory":"/d"})",
       "expected `,` or `]`"},
  };
  for (const auto& c : cases) {
    auto got = read_app_settings(c.json);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The reason comes first and the position follows it, so the rows compare only the start and
    // then look for the position separately.
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    EXPECT_NE(got.error().find(" at line "), std::string::npos) << c.name << ": " << got.error();
  }
}

TEST(RecordsRead, ErrorsNameLineAndColumn) {
  // The column counts the characters before the value: two spaces, 15 for the quoted key, the
  // colon and one space make 19, and the 5 itself is the twentieth. Lines are counted from 1.
  auto got = read_app_settings("{\n  \"alwaysCheckUpdates\": true,\n  \"saveDirectory\": 5\n}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid type: number, expected a string at line 3 column 19");
}

// The same kinds of escapes and bytes are refused in saveDirectory and in top-level keys. Inside a
// skipped value not even the keys are checked, as the one with the byte C3 shows. The required
// fields that follow must still be read.
TEST(RecordsRead, UnknownMembersAreOnlyCheckedForSyntax) {
  // Lone surrogates and bytes that are no UTF-8 pass in a value that is skipped.
  const std::string json = "{\"skip\":[\"\\udc00\",\"\xFF\",{\"\xC3\":\"\\ud800\"}],"
                           "\"alwaysCheckUpdates\":false,\"saveDirectory\":\"/d\"}";
  auto got = read_app_settings(json);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->save_directory, "/d");
}

// A skip that called itself for each level would need 200000 nested calls here and could run out
// of stack. Arrays and objects are tried apart; in the object text each level wraps the next as
// its member a, with 1 in the middle.
TEST(RecordsRead, DeepNestingInSkippedValueNeedsNoStack) {
  const int depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto got = read_app_settings(R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","x":)" + deep + "}");
  ASSERT_TRUE(got) << got.error();

  std::string objects;
  for (int i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(depth, '}');
  EXPECT_TRUE(read_app_settings(R"({"x":)" + objects + R"(,"alwaysCheckUpdates":true,"saveDirectory":"/d"})"));

  // The 200000 open brackets are followed by a single }, which is the wrong kind to close them.
  // Only the refusal counts here, not the message.
  auto unclosed = read_app_settings(R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","x":)" +
                                    std::string(depth, '[') + "}");
  EXPECT_FALSE(unclosed);
}

// ---- downloads.json ----

TEST(RecordsRead, EntryDefaultsAndKeptValues) {
  struct Case {
    const char* name;
    std::string json;
    DownloadItem expected;
  };
  DownloadItem base;
  base.id = "1-1000";
  base.url = "https://e.x/v";
  base.title = "T";
  base.status = "paused";
  base.downloaded_at = 1700000000;
  base.quality = "best";
  base.format = "mp4";

  // quality and format may be missing from an entry; they then read as empty texts and do not
  // cause an error.
  DownloadItem no_options = base;
  no_options.quality.clear();
  no_options.format.clear();
  DownloadItem half = base;
  half.progress = 50.0;
  DownloadItem odd_status = base;
  odd_status.status = "queued?";
  DownloadItem full = base;
  full.file_path = "/v/a.mp4";
  full.error = "boom";
  full.thumbnail_url = "https://e.x/t.jpg";
  // Compared for exact equality, so the reader must reach the same double that the compiler makes
  // of 12.3.
  full.progress = 12.3;
  DownloadItem max = base;
  max.downloaded_at = 18446744073709551615ull;
  DownloadItem zero = base;
  zero.downloaded_at = 0;
  // Zero is a set value and differs from no progress at all. The row with 1e-400 expects it too:
  // the number is below the smallest double and becomes 0, not an error.
  zero.progress = 0.0;

  // An array entry needs its first 7 elements, up to downloadedAt; the other 4 may be cut off from
  // the end. With 9 elements quality is given and format stays empty. In the status row entry() is
  // called twice with the same arguments, so the offset found in one copy fits the other, and 6 is
  // the length of paused.
  const Case cases[] = {
      {"all fields", entry(), base},
      {"without quality and format",
       R"({"id":"1-1000","url":"https://e.x/v","title":"T","status":"paused","downloadedAt":1700000000})", no_options},
      {"without thumbnailUrl, progress, filePath, error",
       R"({"id":"1-1000","url":"https://e.x/v","title":"T","status":"paused","downloadedAt":1700000000,)"
       R"("quality":"best","format":"mp4"})",
       base},
      {"whole-number progress", R"({"progress":50,"id":"1-1000","url":"https://e.x/v","title":"T","status":"paused",)"
                                R"("downloadedAt":1700000000,"quality":"best","format":"mp4"})",
       half},
      {"status kept as it is", entry().replace(entry().find("paused"), 6, "queued?"), odd_status},
      {"other-case key skipped", entry(R"(,"Title":"other","ID":5)"), base},
      {"optional values set",
       R"({"id":"1-1000","url":"https://e.x/v","title":"T","filePath":"/v/a.mp4","status":"paused","error":"boom",)"
       R"("downloadedAt":1700000000,"thumbnailUrl":"https://e.x/t.jpg","quality":"best","format":"mp4","progress":12.3})",
       full},
      {"largest downloadedAt", entry("", "18446744073709551615"), max},
      {"zero", R"(["1-1000","https://e.x/v","T",null,"paused",null,0,null,"best","mp4",0])", zero},
      {"tiny progress reads as zero", R"(["1-1000","https://e.x/v","T",null,"paused",null,0,null,"best","mp4",1e-400])",
       zero},
      {"array of eleven",
       R"(["1-1000","https://e.x/v","T","/v/a.mp4","paused","boom",1700000000,"https://e.x/t.jpg","best","mp4",12.3])",
       full},
      {"array of seven", R"(["1-1000","https://e.x/v","T",null,"paused",null,1700000000])", no_options},
      {"array of nine", R"(["1-1000","https://e.x/v","T",null,"paused",null,1700000000,null,"best"])",
       [&] {
         DownloadItem i = no_options;
         i.quality = "best";
         return i;
       }()},
  };
  for (const auto& c : cases) {
    auto one = read_download_item(c.json);
    ASSERT_TRUE(one) << c.name << ": " << one.error();
    EXPECT_EQ(*one, c.expected) << c.name;
    auto all = read_download_list(list(c.json));
    ASSERT_TRUE(all) << c.name << ": " << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front(), c.expected) << c.name;
  }
}

// Numbers are judged by how they are written: 5.0 and 1e3 are whole in value but refused for
// downloadedAt as floating point, and the message quotes the token, so 1E+3 keeps its form. In 05
// the reader takes 0 as the number and then meets 5 where a comma or brace should be. In the array
// without filePath and error, paused lands on filePath, which accepts text, and 1 lands on status,
// which does not accept a number.
TEST(RecordsRead, EntriesThatMakeTheHistoryUnreadable) {
  // In the progress rows 15 is the length of "progress":null, the piece that is replaced. 1e400
  // and 400 nines both exceed the largest double, near 1.8e308, and are errors, unlike 1e-400,
  // which reads as 0.
  const Rejected cases[] = {
      {"downloadedAt -1", entry("", "-1"), "invalid value: integer `-1`, expected u64"},
      {"downloadedAt -0", entry("", "-0"), "invalid value: integer `-0`, expected u64"},
      {"downloadedAt 5.0", entry("", "5.0"), "invalid type: floating point `5.0`, expected u64"},
      {"downloadedAt 1e3", entry("", "1e3"), "invalid type: floating point `1e3`, expected u64"},
      {"downloadedAt 1E+3", entry("", "1E+3"), "invalid type: floating point `1E+3`, expected u64"},
      {"downloadedAt beyond 64 bits", entry("", "18446744073709551616"), "invalid type: floating point"},
      {"downloadedAt text", entry("", "\"5\""), "invalid type: string, expected u64"},
      {"downloadedAt null", entry("", "null"), "invalid type: null, expected u64"},
      {"downloadedAt leading zero", entry("", "05"), "expected `,` or `}`"},
      {"downloadedAt plus sign", entry("", "+5"), "expected value"},
      {"progress too large for a double", entry(",\"x\":0").replace(entry().find("\"progress\":null"), 15,
                                                                    "\"progress\":1e400"),
       "number out of range"},
      {"progress too large, no exponent", entry().replace(entry().find("\"progress\":null"), 15,
                                                          "\"progress\":" + std::string(400, '9')),
       "number out of range"},
      {"progress as text", entry().replace(entry().find("\"progress\":null"), 15, "\"progress\":\"5\""),
       "invalid type: string, expected f64"},
      {"progress half a number", entry().replace(entry().find("\"progress\":null"), 15, "\"progress\":1."),
       "invalid number"},
      {"id missing", R"({"url":"https://e.x/v","title":"T","status":"paused","downloadedAt":1})", "missing field `id`"},
      {"several missing, first in field order", R"({"downloadedAt":1,"status":"x"})", "missing field `id`"},
      {"Title but no title", R"({"id":"1","url":"u","Title":"T","status":"paused","downloadedAt":1})",
       "missing field `title`"},
      {"title null", R"({"id":"1","url":"u","title":null,"status":"paused","downloadedAt":1})",
       "invalid type: null, expected a string"},
      {"repeated key", entry(R"(,"status":"complete")"), "duplicate field `status`"},
      {"array of six", R"(["1","u","T",null,"paused",null])",
       "invalid length 6, expected struct DownloadItem with 11 elements"},
      {"array without filePath and error", R"(["1","u","T","paused",1])", "invalid type: number, expected a string"},
      {"array of twelve", R"(["1","u","T",null,"paused",null,1,null,"best","mp4",null,1])",
       "invalid length, expected fewer elements in array"},
      {"entry is a number", "5", "invalid type: number, expected struct DownloadItem"},
      {"entry is null", "null", "invalid type: null, expected struct DownloadItem"},
  };
  for (const auto& c : cases) {
    // After a good entry, so that the bad one alone decides.
    auto got = read_download_list("[" + entry() + "," + c.json + "]");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    EXPECT_FALSE(read_download_item(c.json)) << c.name;
  }
}

TEST(RecordsRead, HistoryFiles) {
  const std::string array_entry = R"(["2-2000","https://e.x/w","W",null,"failed","exit 1",1700000001])";
  struct Case {
    const char* name;
    std::string json;
    int size;  // -1: unreadable
  };
  // One bad entry makes the whole list unreadable; the good ones before it are not returned. A
  // byte-order mark with nothing after it fails as an empty file does. White space is allowed on
  // both sides of the list, but not before the mark.
  const Case cases[] = {
      {"empty", "[]", 0},
      {"empty with white space", " [ \n ] \n", 0},
      {"object and array entries mixed", "[" + entry() + ",\n" + array_entry + "," + entry() + "]", 3},
      {"text after the closing bracket", "[" + entry() + "] x", -1},
      {"second array after it", "[][]", -1},
      // A byte-order mark in front is taken as nothing, as JSON allows; one anywhere else,
      // or a second one, is no JSON.
      {"byte-order mark", "\xEF\xBB\xBF[]", 0},
      {"byte-order mark before entries", "\xEF\xBB\xBF[" + entry() + "," + array_entry + "]", 2},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[]", -1},
      {"byte-order mark after white space", " \xEF\xBB\xBF[]", -1},
      {"byte-order mark after the list", "[]\xEF\xBB\xBF", -1},
      {"byte-order mark alone", "\xEF\xBB\xBF", -1},
      {"half a byte-order mark", "\xEF\xBB[]", -1},
      {"comment after it", "[] // done", -1},
      {"outermost object", entry(), -1},
      {"outermost null", "null", -1},
      {"trailing comma", "[" + entry() + ",]", -1},
      {"missing comma", "[" + entry() + entry() + "]", -1},
      {"unclosed", "[" + entry(), -1},
      {"empty file", "", -1},
      {"one good and one bad entry", "[" + entry() + ",{}]", -1},
  };
  for (const auto& c : cases) {
    auto got = read_download_list(c.json);
    if (c.size < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(static_cast<int>(got->size()), c.size) << c.name;
    }
  }
  // The entries keep the order of the file, whatever their form. The array entry stops after 7
  // elements, so its quality is empty.
  auto mixed = read_download_list("[" + entry() + "," + array_entry + "]");
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0].id, "1-1000");
  EXPECT_EQ((*mixed)[1].id, "2-2000");
  EXPECT_EQ((*mixed)[1].error, "exit 1");
  EXPECT_EQ((*mixed)[1].quality, "");
}

TEST(RecordsRead, KeyIndex) {
  // The index follows the order of the array form: id is 0, downloadedAt 6 and progress 10. The
  // bound 11 in the loop is the length of this list and has to grow with it.
  const char* keys[] = {"id",           "url",          "title",   "filePath", "status",  "error",
                        "downloadedAt", "thumbnailUrl", "quality", "format",   "progress"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(download_item_key_index(keys[i]), i) << keys[i];
  // Near misses: other case, the underscore spelling, a trailing space, and titles, which starts
  // with a real key. The match has to be on the whole key, and an empty one is unknown too.
  for (const char* other : {"", "Id", "ID", "file_path", "downloaded_at", "progress ", "titles", "Title"}) {
    EXPECT_EQ(download_item_key_index(other), -1) << other;
  }
}

}  // namespace
}  // namespace tolvan
