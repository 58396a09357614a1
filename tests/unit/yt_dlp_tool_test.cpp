// The tool's version, its self-update and the one line a failure shows, against small
// fake tools standing where yt-dlp would be.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/yt_dlp_tool.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_script;

// Checks how the program talks to yt-dlp by running short shell scripts in its place, so the
// outcome depends on what each script prints, where it prints it and how it exits. friendly_error
// is tested first on plain text, since the update cases expect messages of the same form. The
// FakeTool tests then cover reading the version, updating, and initialize_task, which joins the
// two. Throughout, an empty version is a valid answer and differs from having none.
TEST(FriendlyError, TakesTheLastNonBlankLineWithoutItsPrefixes) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // The line is trimmed before its prefixes go, and not again afterwards. So "ERROR:  two spaces"
  // keeps its second space, and "ERROR: " is trimmed to "ERROR:", which no longer matches the
  // prefix and stays. Repeated prefixes all go, but only from the front and only in upper case.
  const Case cases[] = {
      {"", "yt-dlp could not download this video"},
      {"  \r\n\n \r\n\t", "yt-dlp could not download this video"},
      {"ERROR: Video unavailable\n\n  \n", "Video unavailable"},
      {"WARNING: slow\r\nERROR: [generic] bad address\r\n", "[generic] bad address"},
      {"ERROR: ERROR: twice", "twice"},
      {"ERROR:  two spaces", " two spaces"},
      {"something\nERROR: \n", "ERROR:"},
      {"ERROR: first\nlast line of any kind\n", "last line of any kind"},
      {"  ERROR: padded  \n", "padded"},
      {"error: lower case stays\n", "error: lower case stays"},
      {"a\nb", "b"},
      // Unicode white space counts as blank, at the line ends and as whole lines.
      {"ERROR: x\u3000\n\u00a0\u2028\n", "x"},
      {"\u00a0ERROR: inner ERROR: stays", "inner ERROR: stays"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(friendly_error(c.output), c.expected) << "output: " << c.output;
  }
}

class FakeTool : public ::testing::Test {
 protected:
  // Each call writes to the same path, so a test must finish with one script before it makes the
  // next.
  fs::path tool(const std::string& body) { return write_script(temp_ / "yt-dlp", body); }
  TempDir temp_;
};

TEST_F(FakeTool, VersionIsTheTrimmedOutput) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  // Only standard output counts, and only after a clean exit: printing a version and then exiting
  // with 1 gives none. The inner line break survives the trimming, the invalid byte \377 becomes
  // U+FFFD, and echoing "$@" shows that --version is the one argument passed.
  const Case cases[] = {
      {"echo 2023.03.04\n", "2023.03.04"},
      {"exit 0\n", ""},
      {"printf '  \\r\\n2023.11.16\\nbuilt by someone  \\r\\n\\n'\n", "2023.11.16\nbuilt by someone"},
      {"printf '\\377 1.0\\n'\n", "\uFFFD 1.0"},
      {"echo \"$@\"\n", "--version"},
      {"echo version on the wrong stream >&2\n", ""},
      {"echo 2023.03.04; exit 1\n", std::nullopt},
      {"kill -9 $$\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(yt_dlp_version(tool(c.body)), c.expected);
  }
}

TEST_F(FakeTool, VersionOfAMissingOrUnrunnableTool) {
  // Nothing stands at the path yet, so this has to run before the file is written. Mode 0644 below
  // then leaves a file that exists but has no execute bit.
  EXPECT_EQ(yt_dlp_version(temp_ / "yt-dlp"), std::nullopt);
  test::write_file(temp_ / "yt-dlp", "#!/bin/sh\necho 1\n");
  ::chmod((temp_ / "yt-dlp").c_str(), 0644);
  EXPECT_EQ(yt_dlp_version(temp_ / "yt-dlp"), std::nullopt);
}

TEST_F(FakeTool, VersionThatNeverComesCountsAsNone) {
  // The sleep must outlast kVersionTimeLimit. Otherwise the script would end cleanly with no
  // output, which counts as an empty version and not as none.
  fs::path hanging = tool("sleep 40\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(yt_dlp_version(hanging), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the call really waited for its limit, and the upper one that it did
  // not wait for the script to end.
  EXPECT_GE(waited, kVersionTimeLimit - std::chrono::seconds(1));
  EXPECT_LT(waited, kVersionTimeLimit + std::chrono::seconds(10));
}

TEST_F(FakeTool, UpdateOutcomes) {
  struct Case {
    std::string body;
    Status expected;
  };
  // On failure the message comes from standard error alone; with nothing there, the general text
  // is used even if standard output has a line. The second script succeeds only when its arguments
  // are exactly -U.
  const Case cases[] = {
      {"echo Updated yt-dlp to 2024.01.01; echo noise >&2\n", {}},
      {"[ \"$*\" = -U ] || exit 3\n", {}},
      {"echo 'ERROR: from standard output'; echo 'ERROR: Unable to write to the file' >&2; exit 1\n",
       fail("Unable to write to the file")},
      {"echo 'only on standard output'; exit 100\n", fail("yt-dlp could not download this video")},
      {"kill -9 $$\n", fail("yt-dlp could not download this video")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(update_yt_dlp(tool(c.body)), c.expected);
  }
}

TEST_F(FakeTool, UpdateOfAToolThatCannotStart) {
  // No script was written, so the start itself fails and the system's reason is shown, not a line
  // of tool output.
  EXPECT_EQ(update_yt_dlp(temp_ / "yt-dlp"),
            Status(fail("Could not check for yt-dlp updates: " + system_error_text(ENOENT))));
}

// A tool already in the data folder is used as it is, so none of these fetch anything.
TEST_F(FakeTool, InitializeReportsTheVersionOrTheFirstFailure) {
  struct Case {
    std::string name;
    std::string body;
    bool check_for_update;
    Result<std::string> expected;
  };
  // Answers by its first argument, because initialize_task may run the same tool twice, with -U
  // and with --version.
  const std::string answers_both = "case \"$1\" in -U) exit 0;; --version) echo 2024.02.02;; esac\n";
  // Several scripts make a wrong order or an extra call visible. Where the update fails, --version
  // would still print 1, so the error shows that the update decides; where no update is asked for,
  // -U would exit with 1, so getting "1" shows that its failure played no part.
  const Case cases[] = {
      {"version only", answers_both, false, "2024.02.02"},
      {"update then version", answers_both, true, "2024.02.02"},
      {"failing update wins over a working version",
       "case \"$1\" in -U) echo 'ERROR: no network' >&2; exit 1;; --version) echo 1;; esac\n", true,
       fail("no network")},
      {"update not asked for", "case \"$1\" in -U) exit 1;; --version) echo 1;; esac\n", false, "1"},
      {"empty version is a version", "exit 0\n", true, ""},
      {"no version", "case \"$1\" in -U) exit 0;; --version) exit 2;; esac\n", true,
       fail("Could not read the yt-dlp version")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // initialize_task is given the folder and not the script, so the file must have exactly this
    // name to be found.
    write_script(temp_ / "yt-dlp", c.body);
    EXPECT_EQ(initialize_task(temp_.path(), c.check_for_update), c.expected);
  }
}

TEST_F(FakeTool, ResolveGivesTheExistingTool) {
  write_script(temp_ / "yt-dlp", "exit 0\n");
  EXPECT_EQ(resolve_yt_dlp_task(temp_.path()), Result<fs::path>(temp_ / "yt-dlp"));
  // The download path lies in the same folder but under a different name from the tool itself.
  EXPECT_EQ(tool_download_path(temp_.path()), temp_ / "yt-dlp.download");
}

}  // namespace
}  // namespace tolvan
