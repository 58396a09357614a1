/*
 * Checks how a video's JSON description becomes a preview, and which command-line arguments ask
 * for that description. The JSON tests go from the parts to the whole: first the qualities and
 * formats, then the heights and the duration, and at last the complete output text with its
 * errors. Rows are kept in local tables and run in one loop per test, so a failure is told apart
 * by the name or JSON text attached to it. The last test builds arguments from settings and needs
 * no JSON.
 */
#include "app/preview.h"

#include "app/cookie_args.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

using Texts = std::vector<std::string>;

struct CapabilityCase {
  const char* name;
  std::string info;
  // Order matters here and in formats, because vectors are compared element by element.
  Texts qualities;
  Texts formats;
};

// "best" always leads, followed by the heights from high to low: 720, 1080, 720, 360 gives "best",
// "1080", "720", "360". The format "mp4" is also the fallback when nothing usable is listed, but
// audio alone gives just "mp3". Codec names are compared exactly, so "None" is not "none" and
// counts as a codec. 720.0 and 7e2 are parsed as floating-point numbers and therefore offer no
// height.
TEST(PreviewCapabilities, QualitiesAndFormatsFromTheFormatList) {
  const std::vector<CapabilityCase> cases = {
      {"heights highest first without repeats",
       R"({"formats": [{"vcodec": "avc1", "ext": "mp4", "height": 720},
                       {"vcodec": "avc1", "ext": "mp4", "height": 1080},
                       {"vcodec": "vp9", "ext": "webm", "height": 720},
                       {"vcodec": "avc1", "ext": "mp4", "height": 360}]})",
       {"best", "1080", "720", "360"}, {"mp4", "webm"}},
      {"no vcodec or vcodec none adds no quality",
       R"({"formats": [{"vcodec": "none", "ext": "mp4", "height": 480},
                       {"ext": "mp4", "height": 240},
                       {"vcodec": null, "ext": "mp4", "height": 144}]})",
       {"best"}, {"mp4"}},
      {"only plain non-negative integers are heights",
       R"({"formats": [{"vcodec": "avc1", "ext": "mp4", "height": 720.0},
                       {"vcodec": "avc1", "ext": "mp4", "height": -1},
                       {"vcodec": "avc1", "ext": "mp4", "height": "480"},
                       {"vcodec": "avc1", "ext": "mp4", "height": 7e2},
                       {"vcodec": "avc1", "ext": "mp4", "height": 18446744073709551615}]})",
       {"best", "18446744073709551615"}, {"mp4"}},
      {"height zero is offered",
       R"({"formats": [{"vcodec": "avc1", "ext": "mp4", "height": 0}]})", {"best", "0"}, {"mp4"}},
      {"webm video and audio only",
       R"({"formats": [{"vcodec": "vp9", "ext": "webm", "height": 480, "acodec": "none"},
                       {"vcodec": "none", "acodec": "opus", "ext": "webm"}]})",
       {"best", "480"}, {"webm", "mp3"}},
      {"audio only",
       R"({"formats": [{"vcodec": "none", "acodec": "mp4a", "ext": "m4a", "height": 1080}]})", {"best"},
       {"mp3"}},
      {"muxed format counts for video and audio",
       R"({"formats": [{"vcodec": "avc1", "acodec": "mp4a", "ext": "mp4", "height": 360}]})",
       {"best", "360"}, {"mp4", "mp3"}},
      {"container and vcodec matched exactly",
       R"({"formats": [{"vcodec": "avc1", "ext": "MP4", "height": 360},
                       {"vcodec": "None", "acodec": "NONE", "ext": "webm"}]})",
       {"best", "360"}, {"webm", "mp3"}},
      {"no formats key", R"({"title": "x"})", {"best"}, {"mp4"}},
      {"formats not an array", R"({"formats": {"vcodec": "avc1", "height": 720}})", {"best"}, {"mp4"}},
      {"empty formats", R"({"formats": []})", {"best"}, {"mp4"}},
      {"elements that are not objects", R"({"formats": [1, "x", null, [720]]})", {"best"}, {"mp4"}},
      {"not an object", R"([{"formats": []}])", {"best"}, {"mp4"}},
  };
  for (const auto& c : cases) {
    // All rows share one test, so this puts the row's name into the message of a failed check.
    SCOPED_TRACE(c.name);
    auto result = preview_capabilities(nlohmann::json::parse(c.info));
    EXPECT_EQ(result.supported_qualities, c.qualities);
    EXPECT_EQ(result.supported_formats, c.formats);
  }
}

// Unlike the finished list of qualities, the collected heights keep their order and repeats: 360,
// 1080, 360. The 999 is dropped because its vcodec is "none".
TEST(PreviewCapabilities, HeightsAreCollectedInFormatOrder) {
  auto info = nlohmann::json::parse(R"({"formats": [{"vcodec": "a", "height": 360},
      {"vcodec": "none", "height": 999}, {"vcodec": "b", "height": 1080}, {"vcodec": "c", "height": 360}]})");
  EXPECT_EQ(collect_video_heights(info), (std::vector<std::uint64_t>{360, 1080, 360}));
  // Turning heights into text does not sort either, and the largest 64-bit value must come through
  // without loss.
  EXPECT_EQ(height_texts({1080, 0, 18446744073709551615ull}), (Texts{"1080", "0", "18446744073709551615"}));
}

struct DurationCase {
  // Only the value; the loop wraps it as {"duration": ...}. A JSON string therefore has to bring
  // its own quotes, as in "\"12\"".
  std::string json;
  // nullopt means no duration is known, which is different from a duration of 0.
  std::optional<std::uint64_t> seconds;
};

// 12.5 tells the rounding rule apart, as rounding to even would give 12 instead of 13. Values
// outside the range are clamped, not rejected: -3 becomes 0 and 1e30 becomes the largest 64-bit
// number. Text, null and true are not converted.
TEST(PreviewDuration, RoundsHalvesAwayFromZeroAndSaturates) {
  const std::vector<DurationCase> cases = {
      {"12.5", 13},
      {"12.4", 12},
      {"0.5", 1},
      {"-0.4", 0},
      {"-3", 0},
      {"7200", 7200},
      {"7.2e3", 7200},
      {"9007199254740992", 9007199254740992ull},
      {"1e30", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"\"12\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = nlohmann::json::parse("{\"duration\": " + c.json + "}");
    EXPECT_EQ(preview_duration(info), c.seconds) << c.json;
  }
  // A missing key and a document that is not an object both give no duration instead of an error.
  EXPECT_EQ(preview_duration(nlohmann::json::parse("{}")), std::nullopt);
  EXPECT_EQ(preview_duration(nlohmann::json::parse("[12]")), std::nullopt);
}

TEST(PreviewFromOutput, ReadsTheDocument) {
  struct Case {
    const char* name;
    std::string output;
    // Either a preview or an error made by fail(). The whole value is compared, so the exact error
    // text, with its line and column, is part of what is checked.
    Result<VideoPreview> expected;
  };
  // The previews list title, thumbnail, seconds, qualities and formats in that order. For a
  // playlist, all of them come from the first entry, so "Two clips (1)" shows 2 seconds and 240.
  // Entries are ignored unless the document calls itself a playlist. That row needs the delimiter
  // j because its title contains )" and would end a plain raw string early.
  const std::vector<Case> cases = {
      {"full document",
       R"({"title": "Clip", "thumbnail": "http://127.0.0.1/t.jpg", "duration": 8.04,
           "formats": [{"vcodec": "avc1", "ext": "mp4", "height": 720, "acodec": "mp4a"}]})" "\n",
       VideoPreview{"Clip", "http://127.0.0.1/t.jpg", 8, {"best", "720"}, {"mp4", "mp3"}}},
      {"empty title stays empty", R"({"title": ""})", VideoPreview{"", std::nullopt, std::nullopt, {"best"}, {"mp4"}}},
      {"title that is a number", R"({"title": 5, "thumbnail": 7})",
       VideoPreview{"Untitled video", std::nullopt, std::nullopt, {"best"}, {"mp4"}}},
      {"a document that is not an object", R"("just text")",
       VideoPreview{"Untitled video", std::nullopt, std::nullopt, {"best"}, {"mp4"}}},
      // A page of several videos: the download takes the first, so that is the one shown.
      {"a list shows its first video",
       R"j({"_type": "playlist", "title": "Two clips", "entries": [{"title": "Two clips (1)", "duration": 2,
           "formats": [{"vcodec": "avc1", "ext": "mp4", "height": 240, "acodec": "none"}]},
           {"title": "Two clips (2)", "duration": 3}]})j",
       VideoPreview{"Two clips (1)", std::nullopt, 2, {"best", "240"}, {"mp4"}}},
      {"a list without a video is told as it is", R"({"_type": "playlist", "title": "Empty feed", "entries": []})",
       VideoPreview{"Empty feed", std::nullopt, std::nullopt, {"best"}, {"mp4"}}},
      {"a video whose entries are no list", R"({"title": "Clip", "entries": [{"title": "other"}]})",
       VideoPreview{"Clip", std::nullopt, std::nullopt, {"best"}, {"mp4"}}},
      {"empty output", "", fail("Could not read video details: EOF while parsing a value at line 1 column 0")},
      {"output after the document", "{}\n{}",
       fail("Could not read video details: trailing characters at line 2 column 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_from_output(c.output), c.expected);
  }
}

TEST(PreviewArguments, CookiesOnlyWhenLent) {
  AppSettings without;
  // Naming a browser is not enough: use_browser_cookies is left at its default here, and no cookie
  // argument may appear.
  without.cookie_browser = "firefox";
  EXPECT_EQ(preview_arguments(without, "HTTPS://Example.com/v?id=1"),
            (Texts{"--dump-single-json", "--skip-download", "--no-playlist", "--no-warnings", "--",
                   "HTTPS://Example.com/v?id=1"}));
  AppSettings with;
  with.use_browser_cookies = true;
  // The browser name is passed on as it stands, without a check against known names.
  with.cookie_browser = "not-a-browser";
  EXPECT_EQ(cookie_args(with), (Texts{"--cookies-from-browser", "not-a-browser"}));
  // The "--" has to come after the cookie options and right before the address. It ends the
  // options, so an address such as "-u" is not read as one.
  EXPECT_EQ(preview_arguments(with, "-u"),
            (Texts{"--dump-single-json", "--skip-download", "--no-playlist", "--no-warnings",
                   "--cookies-from-browser", "not-a-browser", "--", "-u"}));
  EXPECT_TRUE(cookie_args(without).empty());
}

}  // namespace
}  // namespace tolvan
