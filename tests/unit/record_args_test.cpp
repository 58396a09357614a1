/*
 * Checks how already parsed JSON values become AppSettings, DownloadOptions and VideoPreview
 * records, and which exact error text they give when they do not. The outcome tests run tables of
 * JSON text through check_all, which parses each row, hands the value to a reader and compares the
 * string that outcome makes of the result. The value tests compare the records themselves, with
 * the object and array forms side by side. The last two tests call the readers for one form or one
 * plain value directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/record_args.h"

namespace tolvan {
namespace {

using nlohmann::json;

// Runs a reader and gives "ok" or the error text, so expectations fit in one table.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error();
}

// One row of a table. The json text has to be valid JSON in itself, because the rows test the step
// from a parsed value to a record and not the parser. The outcome is compared whole, so one
// changed word in a message fails the row.
struct Case {
  const char* json;
  const char* outcome;
};

// The reader arrives as a function from json to string, because each reader returns a Result of a
// different record type and one loop could not otherwise serve all three. The name only labels a
// failure.
void check_all(const char* reader, const std::function<std::string(const json&)>& read,
               std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run shows each failing row. json::parse
    // throws on malformed text, which would end the test at that row.
    EXPECT_EQ(read(json::parse(c.json)), c.outcome) << reader << " " << c.json;
  }
}

TEST(RecordArgs, AppSettingsOutcomes) {
  check_all("settings", [](const json& v) { return outcome(app_settings_from_json(v)); },
            {
                {R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","useBrowserCookies":true,"cookieBrowser":"edge"})",
                 "ok"},
                {R"({"alwaysCheckUpdates":true,"saveDirectory":"/d","other":[1,2]})", "ok"},
                {R"([true,"/d"])", "ok"},
                {R"([true,"/d",true,"edge"])", "ok"},
                {R"("x")", R"(invalid type: string "x", expected struct AppSettings)"},
                {R"(5)", "invalid type: integer `5`, expected struct AppSettings"},
                {R"(-5)", "invalid type: integer `-5`, expected struct AppSettings"},
                {R"(1.5)", "invalid type: floating point `1.5`, expected struct AppSettings"},
                {R"(true)", "invalid type: boolean `true`, expected struct AppSettings"},
                {R"(null)", "invalid type: null, expected struct AppSettings"},
                {R"([])", "invalid length 0, expected struct AppSettings with 4 elements"},
                {R"([true])", "invalid length 1, expected struct AppSettings with 4 elements"},
                {R"([true,"/d",false,"chrome",1])", "invalid length 5, expected fewer elements in array"},
                {R"([true,"/d",false,"chrome",1,2])", "invalid length 6, expected fewer elements in array"},
                {R"(["true","/d"])", R"(invalid type: string "true", expected a boolean)"},
                {R"([true,"/d",null])", "invalid type: null, expected a boolean"},
                {R"({"saveDirectory":"/d"})", "missing field `alwaysCheckUpdates`"},
                {R"({})", "missing field `alwaysCheckUpdates`"},
                {R"({"alwaysCheckUpdates":false})", "missing field `saveDirectory`"},
                {R"({"alwaysCheckUpdates":false,"saveDirectory":"/d","cookieBrowser":null})",
                 "invalid type: null, expected a string"},
                {R"({"alwaysCheckUpdates":false,"saveDirectory":["a"]})", "invalid type: sequence, expected a string"},
                {R"({"alwaysCheckUpdates":false,"saveDirectory":{}})", "invalid type: map, expected a string"},
                {R"({"alwaysCheckUpdates":0,"saveDirectory":"/d"})", "invalid type: integer `0`, expected a boolean"},
                {R"({"alwaysCheckUpdates":false,"saveDirectory":"a\"b\\c\nd"})", "ok"},
                {R"({"alwaysCheckUpdates":"a\"b\\c\nd\u0001","saveDirectory":"/d"})",
                 R"(invalid type: string "a\"b\\c\nd\u{1}", expected a boolean)"},
            });
}

// useBrowserCookies falls back to false and cookieBrowser to chrome, whichever form is read. The
// two-element array leaves both at their defaults, the three-element one sets only the cookie
// flag, and the four-element one sets everything.
TEST(RecordArgs, AppSettingsValuesAndDefaults) {
  // The C++ literal holds one backslash, C:\dl. The raw strings below keep two, which JSON
  // decoding turns into that same single one.
  const AppSettings expected{false, "C:\\dl", false, "chrome"};
  EXPECT_EQ(app_settings_from_json(json::parse(R"({"alwaysCheckUpdates":false,"saveDirectory":"C:\\dl"})")).value(),
            expected);
  EXPECT_EQ(app_settings_from_object(json::parse(R"({"alwaysCheckUpdates":false,"saveDirectory":"C:\\dl"})")).value(),
            expected);
  EXPECT_EQ(app_settings_from_array(json::parse(R"([false,"C:\\dl"])")).value(), expected);
  EXPECT_EQ(app_settings_from_array(json::parse(R"([false,"C:\\dl",true])")).value(),
            (AppSettings{false, "C:\\dl", true, "chrome"}));
  EXPECT_EQ(app_settings_from_json(json::parse(R"([true,"/x",true,"brave"])")).value(),
            (AppSettings{true, "/x", true, "brave"}));
}

// Both fields are required, so the array form must have exactly 2 elements. When both are missing,
// the message names the first in field order: an empty object complains about quality, not format.
// A number is not turned into text, so 720 without quotes fails in both forms.
TEST(RecordArgs, DownloadOptionsOutcomes) {
  check_all("options", [](const json& v) { return outcome(download_options_from_json(v)); },
            {
                {R"({"quality":"720","format":"mp4"})", "ok"},
                {R"({"format":"mp4","quality":"720","extra":null})", "ok"},
                {R"(["best","mp3"])", "ok"},
                {R"(["best","mp3","x"])", "invalid length 3, expected fewer elements in array"},
                {R"(["best"])", "invalid length 1, expected struct DownloadOptions with 2 elements"},
                {R"([])", "invalid length 0, expected struct DownloadOptions with 2 elements"},
                {R"({})", "missing field `quality`"},
                {R"({"format":"mp4"})", "missing field `quality`"},
                {R"({"quality":"720"})", "missing field `format`"},
                {R"({"quality":720,"format":"mp4"})", "invalid type: integer `720`, expected a string"},
                {R"([720,"mp4"])", "invalid type: integer `720`, expected a string"},
                {R"("best")", R"(invalid type: string "best", expected struct DownloadOptions)"},
                {R"(false)", "invalid type: boolean `false`, expected struct DownloadOptions"},
            });
  EXPECT_EQ(download_options_from_json(json::parse(R"(["720","webm"])")).value(), (DownloadOptions{"720", "webm"}));
  EXPECT_EQ(download_options_from_object(json::parse(R"({"quality":"best","format":"mp3"})")).value(),
            (DownloadOptions{"best", "mp3"}));
}

// thumbnailUrl and duration may be absent or null in an object, but an array needs all 5
// positions, with null as the filler. A duration must be a whole number from 0 to
// 18446744073709551615. One more no longer fits 64 bits, so the parser stores it as a double and
// the message shows 1.8446744073709552e+19. Likewise 1e3 is reported as 1000.0, since a parsed
// value no longer knows how it was written. Keys match by exact case, so Title leaves title
// missing.
TEST(RecordArgs, VideoPreviewOutcomes) {
  check_all("preview", [](const json& v) { return outcome(video_preview_from_json(v)); },
            {
                {R"({"title":"T","supportedQualities":["best"],"supportedFormats":["mp4"]})", "ok"},
                {R"({"title":"T","thumbnailUrl":null,"duration":null,"supportedQualities":[],"supportedFormats":["mp4"]})",
                 "ok"},
                {R"({"title":"T","duration":0,"supportedQualities":[],"supportedFormats":[]})", "ok"},
                {R"(["T",null,null,["best"],["mp4"]])", "ok"},
                {R"(["T","https://t",12,["best","720"],["mp4","mp3"]])", "ok"},
                {R"(["T",null,null,["best"]])", "invalid length 4, expected struct VideoPreview with 5 elements"},
                {R"(["T"])", "invalid length 1, expected struct VideoPreview with 5 elements"},
                {R"(["T",null,null,[],[],null])", "invalid length 6, expected fewer elements in array"},
                {R"("x")", R"(invalid type: string "x", expected struct VideoPreview)"},
                {R"(12)", "invalid type: integer `12`, expected struct VideoPreview"},
                {R"({"title":"T","duration":12.0,"supportedQualities":[],"supportedFormats":[]})",
                 "invalid type: floating point `12.0`, expected u64"},
                {R"({"title":"T","duration":1e3,"supportedQualities":[],"supportedFormats":[]})",
                 "invalid type: floating point `1000.0`, expected u64"},
                {R"({"title":"T","duration":-1,"supportedQualities":[],"supportedFormats":[]})",
                 "invalid value: integer `-1`, expected u64"},
                {R"({"title":"T","duration":-0,"supportedQualities":[],"supportedFormats":[]})",
                 "invalid type: floating point `-0.0`, expected u64"},
                {R"({"title":"T","duration":"12","supportedQualities":[],"supportedFormats":[]})",
                 R"(invalid type: string "12", expected u64)"},
                {R"({"title":"T","duration":18446744073709551615,"supportedQualities":[],"supportedFormats":[]})", "ok"},
                {R"({"title":"T","duration":18446744073709551616,"supportedQualities":[],"supportedFormats":[]})",
                 "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
                {R"({"title":"T","thumbnailUrl":5,"supportedQualities":[],"supportedFormats":[]})",
                 "invalid type: integer `5`, expected a string"},
                {R"({"title":"T","supportedQualities":"best","supportedFormats":[]})",
                 R"(invalid type: string "best", expected a sequence)"},
                {R"({"title":"T","supportedQualities":["best",720],"supportedFormats":[]})",
                 "invalid type: integer `720`, expected a string"},
                {R"({"title":"T","supportedQualities":[],"supportedFormats":[null]})",
                 "invalid type: null, expected a string"},
                {R"({"supportedQualities":[],"supportedFormats":[]})", "missing field `title`"},
                {R"({"title":"T","supportedFormats":[]})", "missing field `supportedQualities`"},
                {R"({"title":"T","supportedQualities":[]})", "missing field `supportedFormats`"},
                {R"({"title":"T"})", "missing field `supportedQualities`"},
                {R"({"Title":"T","supportedQualities":[],"supportedFormats":[]})", "missing field `title`"},
            });
}

TEST(RecordArgs, VideoPreviewValues) {
  const VideoPreview expected{"T", "https://t", 12, {"best", "720"}, {"mp4", "mp3"}};
  EXPECT_EQ(video_preview_from_json(json::parse(R"(["T","https://t",12,["best","720"],["mp4","mp3"]])")).value(),
            expected);
  EXPECT_EQ(video_preview_from_array(json::parse(R"(["T","https://t",12,["best","720"],["mp4","mp3"]])")).value(),
            expected);
  EXPECT_EQ(video_preview_from_object(
                json::parse(R"({"supportedFormats":["mp4","mp3"],"duration":12,"thumbnailUrl":"https://t",)"
                            R"("supportedQualities":["best","720"],"title":"T"})"))
                .value(),
            expected);
  // Absent optional fields come back as nullopt. The two lists are different: they must be present
  // even when they hold nothing.
  EXPECT_EQ(video_preview_from_object(json::parse(R"({"title":"T","supportedQualities":[],"supportedFormats":[]})"))
                .value(),
            (VideoPreview{"T", std::nullopt, std::nullopt, {}, {}}));
}

// The general readers take either form, but the two called here accept just one. Both values are
// complete and would read through the general reader, so the refusal comes from the shape alone.
TEST(RecordArgs, FormReadersRefuseTheOtherForm) {
  EXPECT_EQ(outcome(app_settings_from_object(json::parse("[true,\"/d\"]"))),
            "invalid type: sequence, expected struct AppSettings");
  EXPECT_EQ(outcome(download_options_from_array(json::parse(R"({"quality":"best","format":"mp4"})"))),
            "invalid type: map, expected struct DownloadOptions");
}

TEST(RecordArgs, PlainValues) {
  EXPECT_EQ(string_from_json(json("abc")).value(), "abc");
  EXPECT_EQ(outcome(string_from_json(json(5))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(bool_from_json(json(true)).value(), true);
  EXPECT_EQ(outcome(bool_from_json(json("true"))), R"(invalid type: string "true", expected a boolean)");
  // Parsing keeps 42 as an unsigned number and -42 as a signed one. A negative number is of the
  // right kind but out of range, hence invalid value in place of invalid type.
  EXPECT_EQ(u64_from_json(json::parse("42")).value(), 42u);
  EXPECT_EQ(outcome(u64_from_json(json::parse("-42"))), "invalid value: integer `-42`, expected u64");
  EXPECT_EQ(invalid_type_text(json::object(), "a string"), "invalid type: map, expected a string");
}

}  // namespace
}  // namespace tolvan
