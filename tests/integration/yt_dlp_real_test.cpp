// Initialisation against the machine's real yt-dlp, standing in the data folder as a
// small script. Its self-update is answered by the script: no test reaches the network.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/yt_dlp_tool.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

using test::TempDir;
using test::write_script;

std::string real_version() {
  auto run = run_captured("/usr/bin/yt-dlp", {"--version"});
  if (!run || run->exit_code != 0) return "";
  return std::string(trim_white_space(run->stdout_bytes));
}

TEST(RealYtDlp, InitializeGivesItsVersion) {
  TempDir data;
  write_script(data / "yt-dlp",
               "[ \"$1\" = -U ] && { echo 'yt-dlp is up to date'; exit 0; }\nexec /usr/bin/yt-dlp \"$@\"\n");
  std::string expected = real_version();
  ASSERT_TRUE(std::regex_match(expected, std::regex(R"(\d{4}\.\d{2}\.\d{2}(\.\d+)?)"))) << expected;

  for (bool check_for_update : {false, true}) {
    SCOPED_TRACE(check_for_update);
    EXPECT_EQ(initialize_task(data.path(), check_for_update), Result<std::string>(expected));
  }
  auto state = AppState::load(data.path());
  EXPECT_EQ(get_app_state(*state).yt_dlp_version, std::optional<std::string>(expected));
}

TEST(RealYtDlp, FailureLineOfARealRun) {
  // An address yt-dlp has no extractor for and cannot reach: it fails without leaving the
  // machine, with its last line the one the user sees.
  auto run = run_captured("/usr/bin/yt-dlp", {"--ignore-config", "--no-warnings", "--", "notaurl"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_NE(run->exit_code, 0);
  std::string line = friendly_error(decode_utf8_lossy(run->stderr_bytes));
  EXPECT_FALSE(line.starts_with("ERROR: "));
  EXPECT_NE(line.find("notaurl"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvan
