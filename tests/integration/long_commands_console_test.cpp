// initialize_yt_dlp and get_video_preview as tasks, through tolvan-console, with fake
// tools that log how they were called.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/console_session.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

using nlohmann::json;

// A fake yt-dlp that appends its arguments as one line to "calls" beside itself, then runs
// `body`.
std::filesystem::path fake_tool(const std::filesystem::path& home, const std::string& body) {
  const auto data_dir = prepare_console_data(home);
  // The log line is written before the body runs, so a call is recorded even when the body fails
  // or waits. "$*" joins the arguments with spaces, which gives one line per run.
  write_script(data_dir / "yt-dlp", "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n" + body);
  return data_dir;
}

// One row of the table: `tool` is the fake's script body, `answer` the expected reply without its
// call number, and `calls` the whole expected log.
struct InitializeCase {
  const char* name;
  bool check_for_update;
  std::string tool;
  json answer;
  std::string calls;
};

TEST(InitializeThroughConsole, UpdateAndVersion) {
  // The blanks around the version and the "ERROR: " prefix are there on purpose: the expected
  // answers have neither, so the console must strip both.
  const std::string answers =
      "case \"$1\" in\n"
      "  --version) echo ' 2023.03.04 ';;\n"
      "  -U) echo 'ERROR: Unable to write to /usr/bin/yt-dlp; Try running as administrator' >&2; exit 1;;\n"
      "esac\n";
  const std::vector<InitializeCase> cases = {
      {"no update asked: only the version query", false, answers,
       {{"ok", true}, {"value", "2023.03.04"}}, "--version\n"},
      {"a failed update answers its own error, without asking the version", true, answers,
       {{"ok", false}, {"error", "Unable to write to /usr/bin/yt-dlp; Try running as administrator"}}, "-U\n"},
      {"update then version", true, "[ \"$1\" = --version ] && echo 2024.01.01\nexit 0\n",
       {{"ok", true}, {"value", "2024.01.01"}}, "-U\n--version\n"},
      {"a version query that fails", false, "exit 3\n",
       {{"ok", false}, {"error", "Could not read the yt-dlp version"}}, "--version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the log down to that case's own runs.
    TempDir home;
    const auto data_dir = fake_tool(home.path(), c.tool);
    auto run = run_console(home.path(), {{{"call", 7},
                                          {"cmd", "initialize_yt_dlp"},
                                          {"args", {{"checkForUpdate", c.check_for_update}}}}});
    EXPECT_EQ(run.exit_code, 0);
    json expected = c.answer;
    expected["call"] = 7;
    EXPECT_EQ(find_answer(run.lines, 7), expected);
    // Comparing the whole log fixes the number and order of the runs: after a failed "-U" there
    // must be no "--version" line.
    EXPECT_EQ(read_file(data_dir / "calls"), c.calls);
  }
}

// Nothing cancels a preview: both run to their ends, and each answer comes when its own
// run has ended, so the slower first call is answered last.
TEST(PreviewThroughConsole, TwoPreviewsBothAnswerAsTheirRunsEnd) {
  TempDir home;
  // The loop leaves the last argument in `last`, which is the URL. Echoing it as the title ties
  // each answer to its run, and only a URL containing "slow" sleeps for a second.
  const auto data_dir = fake_tool(home.path(),
                                  "for a; do last=$a; done\n"
                                  "case \"$last\" in *slow*) sleep 1;; esac\n"
                                  "printf '{\"title\": \"%s\"}' \"$last\"\n");
  ConsoleSession console(home.path());
  console.send(json{{"call", 1}, {"cmd", "get_video_preview"}, {"args", {{"url", "http://127.0.0.1:9/slow"}}}});
  console.send(json{{"call", 2}, {"cmd", "get_video_preview"}, {"args", {{"url", "http://127.0.0.1:9/quick"}}}});
  // The lines are looked at only after the console has ended, so both answers are in and their
  // order is settled.
  EXPECT_EQ(console.finish(), 0);
  const auto& lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["call"], 2);
  EXPECT_EQ(lines[0]["value"]["title"], "http://127.0.0.1:9/quick");
  EXPECT_EQ(lines[1]["call"], 1);
  EXPECT_EQ(lines[1]["value"]["title"], "http://127.0.0.1:9/slow");
}

// While a preview waits for yt-dlp, short commands on the console's own thread are still
// answered at once.
TEST(PreviewThroughConsole, ShortCommandsAreNotHeldUpByARunningPreview) {
  TempDir home;
  // The fake tool polls until a file named "go" appears beside it, so the test and not a delay
  // decides when the preview may end.
  const auto data_dir = fake_tool(home.path(),
                                  "while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\n"
                                  "echo '{\"title\": \"done\"}'\n");
  ConsoleSession console(home.path());
  console.send(json{{"call", 1}, {"cmd", "get_video_preview"}, {"args", {{"url", "http://127.0.0.1:9/v"}}}});
  console.send(json{{"call", 2}, {"cmd", "choose_download_directory"}});
  // "go" is not written yet, so a console that held this command behind the preview could not
  // answer it here.
  auto quick = console.answer(2);
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["value"], nullptr);
  EXPECT_TRUE(find_answer(console.lines(), 1).is_null()) << "the preview cannot have answered yet";
  // Only the file's existence counts, so empty content is enough to release the tool.
  write_file(data_dir / "go", "");
  auto preview = console.answer(1);
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["value"]["title"], "done");
  EXPECT_EQ(console.finish(), 0);
}

// Settings are read afresh for every preview: the cookie arguments follow the file.
TEST(PreviewThroughConsole, CookieSettingsAreReadForEachPreview) {
  TempDir home;
  const auto data_dir = fake_tool(home.path(), "echo '{}'\n");
  ConsoleSession console(home.path());
  console.send(json{{"call", 1}, {"cmd", "get_video_preview"}, {"args", {{"url", "http://127.0.0.1:9/a"}}}});
  // Waiting for this answer keeps the first preview clear of the settings change; sent together,
  // the run might already see the new cookies.
  ASSERT_TRUE(console.answer(1));
  console.send(json{{"call", 2},
                    {"cmd", "save_settings"},
                    {"args",
                     {{"settings",
                       {{"alwaysCheckUpdates", false},
                        {"saveDirectory", (home.path() / "videos").string()},
                        {"useBrowserCookies", true},
                        {"cookieBrowser", "firefox"}}}}}});
  // The second preview is sent only once the save has been answered, so it must find the new
  // settings.
  ASSERT_EQ((*console.answer(2))["ok"], true);
  console.send(json{{"call", 3}, {"cmd", "get_video_preview"}, {"args", {{"url", "http://127.0.0.1:9/b"}}}});
  ASSERT_TRUE(console.answer(3));
  EXPECT_EQ(console.finish(), 0);
  // The two runs differ only in the URL and the cookie arguments, which must stand before "--":
  // what follows it is taken as a URL, not as an option.
  EXPECT_EQ(read_file(data_dir / "calls"),
            "--dump-single-json --skip-download --no-playlist --no-warnings -- http://127.0.0.1:9/a\n"
            "--dump-single-json --skip-download --no-playlist --no-warnings --cookies-from-browser firefox -- "
            "http://127.0.0.1:9/b\n");
}

}  // namespace
}  // namespace tolvan::test
