// The command table as the page reaches it: names, argument kinds and the errors, through
// tolvan-console.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/console_session.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

using nlohmann::json;

// Decides which payload key a row's request gets: args writes the row's JSON under "args", bytes
// writes a fixed text under "bytes", and absent writes neither. An args row holding null still
// sends the key, so it is a different request from an absent one.
enum class Body { args, absent, bytes };

// One row of the table. The three builders below fill it by position, so a field added or moved
// here must be matched in each of their brace lists.
struct DispatchCase {
  const char* name;
  std::string cmd;
  Body body;
  // Sent only when body is args; for the other kinds the rows pass null and the request loop
  // ignores it.
  json args;
  // Either an exact error, a start and a part the error must hold, or a successful answer.
  std::optional<std::string> error;
  // Checked separately from error_part, so a row may pin the command and key exactly while leaving
  // the rest of the reason open.
  std::optional<std::string> error_start;
  std::optional<std::string> error_part;
  // Being set is what marks a row as a success. An expected JSON null still counts as set, so a
  // command that answers null is not mistaken for an error row.
  std::optional<json> value;
};

// The error fills the exact-match slot and the last three stay empty, which sends the row down the
// error branch of the check.
DispatchCase error_case(const char* name, std::string cmd, Body body, json args, std::string error) {
  return {name, std::move(cmd), body, std::move(args), std::move(error), std::nullopt, std::nullopt, std::nullopt};
}
// For the record readers' reasons, whose wording beyond the record's name is theirs.
DispatchCase error_part_case(const char* name, std::string cmd, json args, std::string start, std::string part) {
  return {name, std::move(cmd), Body::args, std::move(args), std::nullopt, std::move(start), std::move(part),
          std::nullopt};
}
// Leaves all three error slots empty; only the value is compared, after the answer's "ok" was seen
// to be true.
DispatchCase ok_case(const char* name, std::string cmd, Body body, json args, json value) {
  return {name, std::move(cmd), body, std::move(args), std::nullopt, std::nullopt, std::nullopt, std::move(value)};
}

// Builds the whole text, to be compared exactly. Key "id", command "pause_download" and reason "R"
// give "invalid args `id` for command `pause_download`: R".
std::string invalid(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}
// The command and key appear twice, once in the outer frame and once in the reason: "invalid args
// `id` for command `delete_download`: command delete_download missing required key id".
std::string missing(const std::string& key, const std::string& cmd) {
  return invalid(key, cmd, "command " + cmd + " missing required key " + key);
}
// The key passed here is the first argument the command reads, since a bytes payload already fails
// there.
std::string bytes(const std::string& key, const std::string& cmd) {
  return invalid(key, cmd,
                 "command " + cmd + " expected a value for key " + key + " but the IPC call used a bytes payload");
}

TEST(DispatchThroughConsole, TheCommandTableAndItsErrors) {
  TempDir home;
  prepare_console_data(home.path());
  // A readable options record, shared by the rows that must fail on something else.
  const json options = {{"quality", "best"}, {"format", "mp4"}};
  // The JSON library turns a brace list into an object only when every element is a pair starting
  // with a string. So {{"id", 5}} is an object with one key, while {"best", "mp4"} is an array of
  // two texts.
  const std::vector<DispatchCase> cases = {
      // Names are compared whole and with case.
      error_case("other case", "Get_app_state", Body::absent, nullptr, "Command Get_app_state not found"),
      error_case("trailing blank", "get_app_state ", Body::absent, nullptr, "Command get_app_state  not found"),
      error_case("leading blank", " get_ffmpeg_status", Body::absent, nullptr, "Command  get_ffmpeg_status not found"),
      error_case("empty name", "", Body::absent, nullptr, "Command  not found"),
      // The page permission check comes first: shell commands need a grant.
      error_case("shell command without a grant", "plugin:window|maximize", Body::absent, nullptr,
                 "Command plugin:window|maximize not allowed by ACL"),
      error_case("invented shell command", "plugin:tolvan|get_app_state", Body::absent, nullptr,
                 "Command plugin:tolvan|get_app_state not allowed by ACL"),
      // Plain argument kinds.
      error_case("id as a number", "pause_download", Body::args, {{"id", 5}},
                 invalid("id", "pause_download", "invalid type: integer `5`, expected a string")),
      error_case("id missing", "delete_download", Body::args, json::object(), missing("id", "delete_download")),
      error_case("arguments not an object", "delete_download", Body::args, json::array({"x"}),
                 missing("id", "delete_download")),
      error_case("arguments null", "resume_download", Body::args, nullptr, missing("id", "resume_download")),
      error_case("arguments left out", "get_video_preview", Body::absent, nullptr,
                 missing("url", "get_video_preview")),
      error_case("key in other case", "delete_download", Body::args, {{"ID", "1-2"}},
                 missing("id", "delete_download")),
      error_case("flag as a text", "initialize_yt_dlp", Body::args, {{"checkForUpdate", "true"}},
                 invalid("checkForUpdate", "initialize_yt_dlp", "invalid type: string \"true\", expected a boolean")),
      error_case("flag as a number", "initialize_yt_dlp", Body::args, {{"checkForUpdate", 1}},
                 invalid("checkForUpdate", "initialize_yt_dlp", "invalid type: integer `1`, expected a boolean")),
      error_case("flag missing", "initialize_yt_dlp", Body::args, json::object(),
                 missing("checkForUpdate", "initialize_yt_dlp")),
      // Byte bodies fail at the first argument; commands without arguments still answer.
      error_case("bytes to save_settings", "save_settings", Body::bytes, nullptr, bytes("settings", "save_settings")),
      error_case("bytes to start_download", "start_download", Body::bytes, nullptr, bytes("url", "start_download")),
      error_case("bytes to initialize_yt_dlp", "initialize_yt_dlp", Body::bytes, nullptr,
                 bytes("checkForUpdate", "initialize_yt_dlp")),
      error_case("bytes to pause_download", "pause_download", Body::bytes, nullptr, bytes("id", "pause_download")),
      ok_case("bytes to choose_download_directory", "choose_download_directory", Body::bytes, nullptr, nullptr),
      ok_case("no picker without a window", "choose_download_directory", Body::absent, nullptr, nullptr),
      // Records.
      error_part_case("preview as a text", "start_download",
                      {{"url", "http://127.0.0.1:9/v"}, {"options", options}, {"preview", "text"}},
                      "invalid args `preview` for command `start_download`: ", "struct VideoPreview"),
      error_part_case("options with a third element", "start_download",
                      {{"url", "http://127.0.0.1:9/v"}, {"options", {"best", "mp4", "x"}}},
                      "invalid args `options` for command `start_download`: ", "fewer elements in array"),
      error_case("settings of the wrong kind", "save_settings", Body::args, {{"settings", "x"}},
                 invalid("settings", "save_settings", "invalid type: string \"x\", expected struct AppSettings")),
      error_case("settings array too long", "save_settings", Body::args,
                 {{"settings", {false, "/x", false, "chrome", 5}}},
                 invalid("settings", "save_settings", "invalid length 5, expected fewer elements in array")),
      // Every argument is read before any value is checked: the first unreadable one wins.
      error_case("url unreadable before options", "start_download", Body::args, {{"url", 5}, {"options", 5}},
                 invalid("url", "start_download", "invalid type: integer `5`, expected a string")),
      error_case("options unreadable before the url check", "start_download", Body::args,
                 {{"url", "not an address"}, {"options", 5}},
                 invalid("options", "start_download", "invalid type: integer `5`, expected struct DownloadOptions")),
      error_case("options missing", "start_download", Body::args, {{"url", "not an address"}},
                 missing("options", "start_download")),
      // Array-form options and a null or absent preview are read; the url check answers.
      error_case("options as an array", "start_download", Body::args,
                 {{"url", "not an address"}, {"options", {"best", "mp4"}}}, "Enter a valid video URL"),
      error_case("preview null", "start_download", Body::args,
                 {{"url", "ftp://127.0.0.1/v"}, {"options", options}, {"preview", nullptr}},
                 "Only http and https URLs are supported"),
      error_case("preview absent, extra key", "start_download", Body::args,
                 {{"url", "ftp://127.0.0.1/v"}, {"options", options}, {"extra", true}},
                 "Only http and https URLs are supported"),
      error_case("preview url check", "get_video_preview", Body::args, {{"url", "ftp://127.0.0.1/v"}},
                 "Only http and https URLs are supported"),
      error_case("preview url without scheme", "get_video_preview", Body::args, {{"url", "127.0.0.1/v"}},
                 "Enter a valid video URL"),
  };

  std::vector<json> requests;
  // The row's index becomes its call id, which ties an answer to its row whatever order the
  // answers come in.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json request = {{"call", i}, {"cmd", cases[i].cmd}};
    if (cases[i].body == Body::args) request["args"] = cases[i].args;
    // The same bytes serve every such row, as the expected results depend on the kind of payload
    // and not on its content.
    if (cases[i].body == Body::bytes) request["bytes"] = "AAEC";
    requests.push_back(request);
  }
  // All rows go through a single run on one home folder, so a row that changed stored state could
  // affect the rows after it.
  auto run = run_console(home.path(), requests);
  EXPECT_EQ(run.exit_code, 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    int answers = 0;
    // A line without a "call" key yields null here, which equals no index, so it is not counted. A
    // line that is not a JSON object would make value() throw.
    for (const auto& line : run.lines) answers += line.value("call", json()) == json(i) ? 1 : 0;
    EXPECT_EQ(answers, 1) << "every call gets exactly one answer";
    auto answer = find_answer(run.lines, i);
    // A fatal check ends the whole test, not just this row, so the rows behind it go unchecked.
    ASSERT_TRUE(answer.is_object());
    // Tests whether an expected value was set, not what it is; a row expecting null takes this
    // branch too.
    if (c.value) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(answer["value"], *c.value);
    } else {
      // Fatal because the next line reads "error" as a string, which throws when it holds anything
      // else.
      ASSERT_EQ(answer["ok"], false) << answer.dump();
      const std::string error = answer["error"].get<std::string>();
      if (c.error) {
        EXPECT_EQ(error, *c.error);
      }
      if (c.error_start) {
        EXPECT_TRUE(error.starts_with(*c.error_start)) << error;
      }
      if (c.error_part) {
        EXPECT_NE(error.find(*c.error_part), std::string::npos) << error;
      }
    }
  }
}

// Commands without arguments ignore extra keys and byte bodies, and records in array form
// are accepted like objects.
TEST(DispatchThroughConsole, StateSettingsAndFfmpegCallsAnswerEachCall) {
  TempDir home;
  prepare_console_data(home.path());
  // Lies inside the temporary home, so the path differs on each run and call c can only report it
  // if call b stored it.
  const std::string folder = (home.path() / "chosen").string();
  // Call b sends two elements for a record of four fields: false becomes alwaysCheckUpdates and
  // the folder becomes saveDirectory. The other two are left out, and call c shows what they were
  // filled with.
  auto run = run_console(home.path(), {
                                          {{"call", "a"}, {"cmd", "get_app_state"}, {"args", {{"extra", 1}}}},
                                          {{"call", "b"}, {"cmd", "save_settings"},
                                           {"args", {{"settings", {false, folder}}}}},
                                          {{"call", "c"}, {"cmd", "get_app_state"}, {"bytes", ""}},
                                          {{"call", "d"}, {"cmd", "get_ffmpeg_status"}, {"bytes", "AA=="}},
                                      });
  EXPECT_EQ(run.exit_code, 0);
  // Exactly one line per call, so any further output would fail the test here.
  ASSERT_EQ(run.lines.size(), 4u);
  const json a = find_answer(run.lines, "a");
  EXPECT_EQ(a["ok"], true);
  // Call a was sent ahead of the save and carries an extra key, which must not turn the answer
  // into an error.
  EXPECT_EQ(a["value"]["settings"]["alwaysCheckUpdates"], false);
  // save_settings answers before the next request is read, so the later state has it.
  EXPECT_EQ(find_answer(run.lines, "b"), (json{{"call", "b"}, {"ok", true}, {"value", nullptr}}));
  // Compares the whole settings object, so a missing, renamed or additional field fails as well as
  // a wrong value.
  EXPECT_EQ(find_answer(run.lines, "c")["value"]["settings"],
            (json{{"alwaysCheckUpdates", false},
                  {"saveDirectory", folder},
                  {"useBrowserCookies", false},
                  {"cookieBrowser", "chrome"}}));
  const json d = find_answer(run.lines, "d");
  EXPECT_EQ(d["ok"], true);
  // Only the key's presence is checked, so the test holds with or without FFmpeg on the machine.
  EXPECT_TRUE(d["value"].contains("installed"));
}

TEST(DispatchThroughConsole, SlowVersionAnswersDoNotHoldTheCallsBehindThem) {
  // The state asks yt-dlp for its version; a slow one must not hold up the thread that
  // delivers the calls (in the program, the window's).
  TempDir home;
  const auto data_dir = prepare_console_data(home.path());
  // Takes the place of yt-dlp in the data folder: it prints its version only after two seconds,
  // which leaves the second call ample time to overtake the first.
  write_script(data_dir / "yt-dlp", "sleep 2\necho 2024.01.01\n");
  auto run = run_console(home.path(), {
                                          {{"call", "state"}, {"cmd", "get_app_state"}, {"args", json::object()}},
                                          {{"call", "pause"}, {"cmd", "pause_download"}, {"args", {{"id", "none"}}}},
                                      });
  EXPECT_EQ(run.exit_code, 0);
  // Fatal because the lines are read by index below.
  ASSERT_EQ(run.lines.size(), 2u);
  // Here the order of the lines is the result itself: state was sent first, yet pause must be
  // answered first. Whether pausing the unknown id succeeds does not matter.
  EXPECT_EQ(run.lines[0]["call"], "pause");
  EXPECT_EQ(run.lines[1]["call"], "state");
  // The script's own version text shows that the state call waited for the slow answer instead of
  // giving up on it.
  EXPECT_EQ(run.lines[1]["value"]["ytDlpVersion"], "2024.01.01");
}

}  // namespace
}  // namespace tolvan::test
