// The preview's yt-dlp run: fake tools for the failure paths, Debian's yt-dlp against the
// loopback HLS fixture for the real thing.
#include "app/preview.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sha256.h"
#include "support/console_session.h"
#include "support/loopback_media.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

using nlohmann::json;

// One run of preview_task against a shell script that stands in for yt-dlp. Since expected is a
// Result, it holds either a preview or an error text, and one comparison covers both outcomes.
struct FakeToolCase {
  const char* name;
  std::string script;
  Result<VideoPreview> expected;
};

TEST(PreviewTask, FakeTools) {
  const std::vector<FakeToolCase> cases = {
      {"failure gives the last error line",
       "echo '{\"title\": \"ignored\"}'\necho 'WARNING: slow' >&2\necho 'ERROR: Unsupported URL: http://x/' >&2\n"
       "exit 1\n",
       fail("Unsupported URL: http://x/")},
      {"output after the document", "echo '{\"title\": \"a\"}'\necho 'done'\n",
       fail("Could not read video details: trailing characters at line 2 column 1")},
      {"empty output", "exit 0\n", fail("Could not read video details: EOF while parsing a value at line 1 column 0")},
      {"a document that is not an object", "echo '[1, 2]'\n",
       VideoPreview{"Untitled video", std::nullopt, std::nullopt, {"best"}, {"mp4"}}},
      {"error output is ignored on success",
       "echo 'ERROR: noise' >&2\nprintf '%s' '{\"title\": \"T\", \"duration\": 2.5, \"thumbnail\": \"http://127.0.0.1/t\","
       " \"formats\": [{\"vcodec\": \"vp9\", \"ext\": \"webm\", \"height\": 240}]}'\n",
       VideoPreview{"T", "http://127.0.0.1/t", 3, {"best", "240"}, {"webm"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // The tool is looked up as "yt-dlp" directly in the data folder, so a script there is run and
    // nothing is fetched.
    write_script(data / "yt-dlp", c.script);
    EXPECT_EQ(preview_task(data.path(), AppSettings{}, "http://127.0.0.1:9/v"), c.expected);
  }
}

TEST(PreviewTask, PassesTheArgumentsAndTheAddressAsGiven) {
  TempDir data;
  // One line per argument, written beside the script itself: an address split at its space would
  // show up as two lines. The empty object printed afterwards lets the preview succeed.
  write_script(data / "yt-dlp", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                                "echo '{}'\n");
  AppSettings settings;
  settings.use_browser_cookies = true;
  settings.cookie_browser = "vivaldi";
  // Upper-case letters and a bare space would reveal any normalising or escaping of the address on
  // its way to the tool.
  ASSERT_TRUE(preview_task(data.path(), settings, "HTTP://Example.COM/a b?x=1"));
  EXPECT_EQ(read_file(data / "args"),
            "--dump-single-json\n--skip-download\n--no-playlist\n--no-warnings\n--cookies-from-browser\nvivaldi\n"
            "--\nHTTP://Example.COM/a b?x=1\n");
}

TEST(PreviewTask, AToolThatCannotStart) {
  TempDir data;
  // The file exists, so no fetch starts, but mode 0644 has no execute bit and starting it fails
  // with EACCES, which is 13 on Linux.
  write_file(data / "yt-dlp", "not a program");
  ::chmod((data / "yt-dlp").c_str(), 0644);
  EXPECT_EQ(preview_task(data.path(), AppSettings{}, "http://127.0.0.1:9/v"),
            Result<VideoPreview>(fail("Could not inspect this URL: Permission denied (os error 13)")));
}

// Without a tool the preview fetches it first, then asks the fetched tool about the
// address; a fetch that fails answers with its own text and runs nothing.
TEST(PreviewTask, FetchesAMissingToolFirst) {
  // An HTTP client that honours these variables would send the loopback requests to a proxy
  // instead of the test server.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  // The address is the sixth argument: four options, then "--", then the address. Cookie options
  // would add two before it and break this script.
  const std::string tool = "#!/bin/sh\nprintf '{\"title\": \"fetched %s\"}' \"$6\"\n";
  const std::string releases = "/yt-dlp/yt-dlp/releases";
  const std::string asset = releases + "/download/2024.01.01/yt-dlp_linux";
  // The latest address redirects to a versioned one, and the sums sit beside that version. The sum
  // is computed from the served script, so the two stay in step when the script changes.
  ReleaseServer server({
      {releases + "/latest/download/yt-dlp_linux", {{"status", 302}, {"location", "{base}" + asset}}},
      {asset, {{"body", tool}}},
      {releases + "/download/2024.01.01/SHA2-256SUMS", {{"body", sha256_hex(tool) + "  yt-dlp_linux\n"}}},
  });
  ToolSource source;
  source.releases_address = server.base() + releases;
  source.asset = "yt-dlp_linux";
  source.ca_file = server.ca_file();

  TempDir data;
  // The test does not create this subfolder, so the fetch has to cope with a data folder that is
  // not there yet.
  auto preview = preview_task(data.path() / "tolvan-vdl", AppSettings{}, "http://127.0.0.1:9/v", source);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->title, "fetched http://127.0.0.1:9/v");
  EXPECT_EQ(server.count_requests(asset), 1);

  ReleaseServer broken(json{});
  source.releases_address = broken.base() + releases;
  source.ca_file = broken.ca_file();
  // A new folder is needed: the first one now holds a fetched tool, and with it no fetch would be
  // tried.
  TempDir empty;
  auto failed = preview_task(empty.path(), AppSettings{}, "http://127.0.0.1:9/v", source);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not download yt-dlp: ")) << failed.error();
  // A file left under this name would be taken for the tool by the next preview.
  EXPECT_FALSE(std::filesystem::exists(empty / "yt-dlp"));
}

// The whole path through the console: task, blocking step, Debian's yt-dlp and the
// FFmpeg-made HLS fixture on a loopback server.
TEST(PreviewThroughConsole, RealYtDlpOnTheHlsFixture) {
  LoopbackMedia media;
  const std::string url = media.url("hls/master.m3u8");
  TempDir home;
  prepare_console_data(home.path());

  // What yt-dlp itself says about title and length, to compare with.
  auto direct = run_captured("/usr/bin/yt-dlp",
                             {"--dump-single-json", "--skip-download", "--no-playlist", "--no-warnings", "--", url});
  ASSERT_TRUE(direct);
  // Stops here on failure, because parsing the output of a failed run could throw and hide
  // yt-dlp's own message.
  ASSERT_EQ(direct->exit_code, 0) << direct->stderr_bytes;
  auto info = json::parse(direct->stdout_bytes);

  // Without FFmpeg on the search path: the formats come from the playlist alone, so
  // "mp3" is offered whenever a format carries audio.
  for (const std::string& path : {std::string(getenv("PATH") ? getenv("PATH") : ""), std::string("/nonexistent")}) {
    SCOPED_TRACE("PATH=" + path);
    auto run = run_console(home.path(), {{{"call", 1}, {"cmd", "get_video_preview"}, {"args", {{"url", url}}}}},
                           {{"PATH", path}});
    EXPECT_EQ(run.exit_code, 0);
    auto answer = find_answer(run.lines, 1);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& preview = answer["value"];
    EXPECT_EQ(preview["supportedQualities"], json({"best", "720", "360"}));
    EXPECT_EQ(preview["supportedFormats"], json({"mp4", "mp3"}));
    EXPECT_EQ(preview["title"], info["title"]);
    // The comparison above only shows agreement with yt-dlp; this pins the title itself, the
    // playlist's file name without its extension.
    EXPECT_EQ(preview["title"], "master");
    // The direct run's length goes through the same conversion as the preview's, and a missing
    // length must appear as null.
    EXPECT_EQ(preview["duration"], preview_duration(info) ? json(*preview_duration(info)) : json(nullptr));
    EXPECT_EQ(preview["thumbnailUrl"], info.value("thumbnail", json(nullptr)));
  }
}

TEST(PreviewThroughConsole, AnAddressYtDlpCannotHandleGivesItsError) {
  LoopbackMedia media;
  TempDir home;
  prepare_console_data(home.path());
  auto run = run_console(home.path(), {
                                          {{"call", 1}, {"cmd", "get_video_preview"},
                                           {"args", {{"url", media.url("missing.mp4")}}}},
                                          {{"call", 2}, {"cmd", "get_video_preview"},
                                           {"args", {{"url", media.url("hls/master.m3u8")}}}},
                                      });
  // A failed call is reported in its answer only; the console itself still ends normally.
  EXPECT_EQ(run.exit_code, 0);
  auto failed = find_answer(run.lines, 1);
  ASSERT_EQ(failed["ok"], false) << failed.dump();
  const std::string error = failed["error"].get<std::string>();
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  EXPECT_FALSE(error.starts_with("ERROR:")) << error;
  // A preview beside it runs to its own end.
  EXPECT_EQ(find_answer(run.lines, 2)["ok"], true);
}

}  // namespace
}  // namespace tolvan::test
