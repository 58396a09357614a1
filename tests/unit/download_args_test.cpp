/*
 * Pins down how a chosen quality and format become the argument list for yt-dlp. A fresh choice is
 * checked by validate_options, which refuses what it does not know, while a stored download goes
 * through resume_options, which fills gaps and keeps even a quality that cannot be read. That is
 * why the tables for output_template and download_arguments also hold qualities that validation
 * refuses. No program is started; the tests compare returned values, many by fixed position in the
 * list, so an added argument shifts the expected indexes.
 */
#include "app/download_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan {
namespace {

struct OptionsCase {
  std::string quality;
  std::string format;
  std::string error;  // empty: accepted
};

// A quality is "best" or a height from 144 to 8640, in ASCII digits with at most one leading "+"
// and any leading zeros. A number too large for 64 bits must be refused like any other height out
// of range. Formats match by exact case. The quality is checked first: "x" with "mkv" reports the
// quality.
TEST(ValidateOptions, AcceptsAndRefusesByTable) {
  const std::vector<OptionsCase> cases = {
      {"best", "mp4", ""},
      {"144", "webm", ""},
      {"8640", "mp3", ""},
      {"+1080", "mp4", ""},
      {"0720", "mp4", ""},
      {"000000000000144", "mp4", ""},
      {"143", "mp4", "Unsupported video quality"},
      {"8641", "mp4", "Unsupported video quality"},
      {"65536", "mp4", "Unsupported video quality"},
      {"99999999999999999999", "mp4", "Unsupported video quality"},
      {"+", "mp4", "Unsupported video quality"},
      {"++720", "mp4", "Unsupported video quality"},
      {"-720", "mp4", "Unsupported video quality"},
      {" 720", "mp4", "Unsupported video quality"},
      {"720 ", "mp4", "Unsupported video quality"},
      {"720p", "mp4", "Unsupported video quality"},
      {"7_20", "mp4", "Unsupported video quality"},
      {"\xD9\xA7\xD9\xA2\xD9\xA0", "mp4", "Unsupported video quality"},  // Arabic-Indic digits
      {"Best", "mp4", "Unsupported video quality"},
      {"", "mp4", "Unsupported video quality"},
      {"best", "MP4", "Unsupported download format"},
      {"best", "mkv", "Unsupported download format"},
      {"best", "", "Unsupported download format"},
      {"720", "mp4 ", "Unsupported download format"},
      {"x", "mkv", "Unsupported video quality"},
  };
  for (const auto& c : cases) {
    auto result = validate_options({c.quality, c.format});
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is read only when
      // there is an error.
      EXPECT_TRUE(result.has_value()) << "'" << c.quality << "' / '" << c.format << "': " << result.error();
    } else {
      // ASSERT and not EXPECT, so that the test stops before error() is read from a result that
      // was accepted.
      ASSERT_FALSE(result.has_value()) << "'" << c.quality << "' / '" << c.format << "'";
      EXPECT_EQ(result.error(), c.error) << "'" << c.quality << "' / '" << c.format << "'";
    }
  }
}

// Only an empty quality counts as a gap and becomes "best"; "garbage" and even a single space are
// kept. The format is treated more strictly: anything but an exact known name, such as "mkv" or
// "MP3", becomes "mp4".
TEST(ResumeOptions, FillsGapsAndKeepsKnownValues) {
  struct Case {
    std::string quality, format, want_quality, want_format;
  };
  const std::vector<Case> cases = {
      {"", "", "best", "mp4"},
      {"1080", "mkv", "1080", "mp4"},
      {"720", "mp3", "720", "mp3"},
      {"best", "webm", "best", "webm"},
      {"garbage", "MP3", "garbage", "mp4"},
      {" ", "mp4", " ", "mp4"},
  };
  for (const auto& c : cases) {
    DownloadItem item;
    item.quality = c.quality;
    item.format = c.format;
    // The extra parentheses are needed because the macro would otherwise take the comma inside the
    // braces as the start of another argument.
    EXPECT_EQ(resume_options(item), (DownloadOptions{c.want_quality, c.want_format}))
        << "'" << c.quality << "' / '" << c.format << "'";
  }
}

// "360", "+360" and "0360" all give "360", so different spellings of one limit count as the same.
// There is no label for "best", for audio, or for a quality that is unreadable or out of range.
TEST(HeightLabel, OneNameForEveryWritingOfAHeight) {
  struct Case {
    std::string quality, format;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"360", "mp4", "360"},   {"+360", "webm", "360"}, {"0360", "mp4", "360"},
      {"best", "mp4", {}},     {"360", "mp3", {}},      {"720p", "mp4", {}},
      {"99999", "mp4", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(height_label({c.quality, c.format}), c.label) << c.quality << " / " << c.format;
  }
}

// A limit adds " 360p" after the id, so downloads of one video at different heights get different
// names. The number is the normalised one: "+360" and "0360" both write 360p. "best", audio and
// unreadable qualities add nothing.
TEST(OutputTemplate, HeightLimitInTheNameOfVideosOnly) {
  struct Case {
    std::string quality, format, name;
  };
  const std::vector<Case> cases = {
      {"best", "mp4", "%(title).180B [%(id)s].%(ext)s"},
      {"best", "webm", "%(title).180B [%(id)s].%(ext)s"},
      {"360", "mp4", "%(title).180B [%(id)s] 360p.%(ext)s"},
      {"+360", "mp4", "%(title).180B [%(id)s] 360p.%(ext)s"},
      {"0360", "webm", "%(title).180B [%(id)s] 360p.%(ext)s"},
      {"8640", "mp4", "%(title).180B [%(id)s] 8640p.%(ext)s"},
      {"720", "mp3", "%(title).180B [%(id)s].%(ext)s"},
      {"best", "mp3", "%(title).180B [%(id)s].%(ext)s"},
      // A stored quality that reads as no height (only through a hand-edited history).
      {"garbage", "mp4", "%(title).180B [%(id)s].%(ext)s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_template({c.quality, c.format}), c.name) << c.quality << " / " << c.format;
  }
}

// yt-dlp's --continue picks up a partial file by its name, so a resumed download must arrive at
// the name it began with. In the "mkv" row resume_options replaces the format, so the name is
// compared with the one for "mp4".
TEST(OutputTemplate, ResumeWritesTheFileThatTheStartWrote) {
  for (const auto& [quality, format] : std::vector<std::pair<std::string, std::string>>{
           {"+0360", "mp4"}, {"best", "webm"}, {"720", "mp3"}, {"1080", "mkv"}}) {
    DownloadItem item;
    item.quality = quality;
    item.format = format;
    EXPECT_EQ(output_template(resume_options(item)), output_template({quality, format == "mkv" ? "mp4" : format}))
        << quality << " / " << format;
  }
}

// The browser name is set even when cookies are off, so the flag alone has to decide whether the
// cookie arguments appear.
AppSettings settings_with(bool cookies) {
  AppSettings settings;
  settings.save_directory = "/home/me/Videos";
  settings.use_browser_cookies = cookies;
  settings.cookie_browser = "firefox";
  return settings;
}

// Spells out the whole list in order, the base that the position checks in the other tests count
// from. The save folder set in settings_with does not appear in it: "--paths" gets only
// "home,temp:.".
TEST(DownloadArguments, Mp4WithoutFfmpegOrCookies) {
  auto args = download_arguments(settings_with(false), {"720", "mp4"}, "https://example.com/v?id=1",
                                 std::nullopt);
  const std::vector<std::string> want = {
      "--no-playlist",
      "--newline",
      "--no-warnings",
      "--continue",
      "--abort-on-unavailable-fragment",
      "--no-color",
      "--progress",
      "--progress-template",
      "download:__TOLVAN_PROGRESS__%(progress._percent_str)s",
      "--output",
      "%(title).180B [%(id)s] 720p.%(ext)s",
      "--paths",
      "home,temp:.",
      "--print",
      "before_dl:__TOLVAN_TITLE__%(title)j",
      "--print",
      "after_move:__TOLVAN_PATH__%(filepath)j",
      "--format",
      "bestvideo[ext=mp4][height<=720]+bestaudio[ext=m4a]/best[ext=mp4][height<=720]/best[height<=720]",
      "--merge-output-format",
      "mp4",
      "--playlist-items",
      "1",
      "--",
      "https://example.com/v?id=1",
  };
  EXPECT_EQ(args, want);
  EXPECT_EQ(args.size(), 25u);
}

TEST(DownloadArguments, NoSaveFolderOrIdReachesTheOutputName) {
  // yt-dlp runs in the job's folder: whatever the save folder holds (yt-dlp's own syntax, a
  // leading "~", a type prefix), the output option is the bare template.
  const std::string tmpl = "%(title).180B [%(id)s].%(ext)s";
  for (const std::string save_directory : {"/v", "/v/50%", "thumbnail:rel", "~/v", "/v/a $HOME b", ""}) {
    AppSettings settings;
    settings.save_directory = save_directory;
    auto args = download_arguments(settings, {"best", "mp4"}, "u", std::nullopt);
    // An ASSERT, because the fixed indexes below would read past the end of a shorter list.
    ASSERT_EQ(args.size(), 25u);
    EXPECT_EQ(args[9], "--output");
    EXPECT_EQ(args[10], tmpl) << save_directory;
  }
}

// The base of 25 grows by two for the FFmpeg location and two for the cookies, giving 29. The
// FFmpeg pair goes in before "--format", moving that from 17 to 19; the cookie pair follows the
// format group.
TEST(DownloadArguments, CountsAndPlacesOptionalGroups) {
  const std::filesystem::path ffmpeg = "/usr/bin/ffmpeg";
  auto both = download_arguments(settings_with(true), {"best", "mp4"}, "https://a.test/", ffmpeg);
  ASSERT_EQ(both.size(), 29u);
  EXPECT_EQ(both[17], "--ffmpeg-location");
  EXPECT_EQ(both[18], "/usr/bin/ffmpeg");
  EXPECT_EQ(both[19], "--format");
  EXPECT_EQ(both[20], "bestvideo[ext=mp4]+bestaudio[ext=m4a]/best[ext=mp4]/best");
  EXPECT_EQ(both[23], "--cookies-from-browser");
  EXPECT_EQ(both[24], "firefox");
  // One video of a page that holds several: the one the entry stands for.
  EXPECT_EQ(both[25], "--playlist-items");
  EXPECT_EQ(both[26], "1");
  EXPECT_EQ(both[27], "--");
  EXPECT_EQ(both[28], "https://a.test/");

  auto mp3 = download_arguments(settings_with(true), {"1080", "mp3"}, "https://a.test/", ffmpeg);
  // One more than for video, because the audio group has five arguments, at 19 to 23, where
  // "--format" and "--merge-output-format" with their values take four.
  ASSERT_EQ(mp3.size(), 30u);
  const std::vector<std::string> group(mp3.begin() + 19, mp3.begin() + 24);
  EXPECT_EQ(group, (std::vector<std::string>{"--format", "bestaudio/best", "--extract-audio",
                                             "--audio-format", "mp3"}));
  // The quality plays no part in an audio download.
  EXPECT_EQ(std::count_if(mp3.begin(), mp3.end(),
                          [](const std::string& a) { return a.find("1080") != std::string::npos; }),
            0);
}

// yt-dlp tries the alternatives between slashes from left to right, and "+" joins a video with an
// audio stream. A height limit has to stand in each alternative, or a fallback could exceed it.
// "mp4" pairs with m4a audio, "webm" with webm audio.
TEST(DownloadArguments, FormatSelectorByTable) {
  struct Case {
    std::string quality, format, selector;
  };
  const std::vector<Case> cases = {
      {"720", "mp4",
       "bestvideo[ext=mp4][height<=720]+bestaudio[ext=m4a]/best[ext=mp4][height<=720]/best[height<=720]"},
      {"best", "webm", "bestvideo[ext=webm]+bestaudio[ext=webm]/best[ext=webm]/best"},
      // As a plain number: yt-dlp's filter refuses a sign.
      {"+0720", "webm",
       "bestvideo[ext=webm][height<=720]+bestaudio[ext=webm]/best[ext=webm][height<=720]/"
       "best[height<=720]"},
      {"0360", "mp4",
       "bestvideo[ext=mp4][height<=360]+bestaudio[ext=m4a]/best[ext=mp4][height<=360]/best[height<=360]"},
      // Only reachable through a hand-edited history and resume: still passed on as it is.
      {"1080]x", "mp4",
       "bestvideo[ext=mp4][height<=1080]x]+bestaudio[ext=m4a]/best[ext=mp4][height<=1080]x]/"
       "best[height<=1080]x]"},
  };
  for (const auto& c : cases) {
    auto args = download_arguments(settings_with(false), {c.quality, c.format}, "u", std::nullopt);
    ASSERT_EQ(args.size(), 25u);
    EXPECT_EQ(args[18], c.selector) << c.quality << " " << c.format;
    // The value after "--merge-output-format", which has to follow the chosen format.
    EXPECT_EQ(args[20], c.format);
  }
}

TEST(DownloadArguments, UrlThatLooksLikeAnOptionStaysAfterTheSeparator) {
  auto args = download_arguments(settings_with(false), {"best", "mp4"}, "--exec=rm -rf /", std::nullopt);
  // Keeps size() - 2 from wrapping around, as the size is unsigned.
  ASSERT_GE(args.size(), 2u);
  // After "--" yt-dlp reads no more options, so an address beginning with dashes is still taken as
  // an address. The separator must therefore stay directly before it.
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "--exec=rm -rf /");
}

}  // namespace
}  // namespace tolvan
