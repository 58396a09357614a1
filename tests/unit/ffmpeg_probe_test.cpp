// The FFmpeg probe against small fake programs put first in the program search.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/ffmpeg_probe.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_script;

// PATH and the current folder as the test sets them, given back afterwards.
class FfmpegProbe : public ::testing::Test {
 protected:
  // PATH is copied into a string, since a later setenv may invalidate the pointer from getenv.
  // PATH then holds only bin_, so an FFmpeg installed on the machine cannot affect the results.
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    saved_cwd_ = fs::current_path();
    fs::create_directories(bin_);
    fs::create_directories(empty_);
    set_path(bin_.string());
  }
  // Leaves the temporary folder before temp_ is destroyed. A PATH that was not set at first is
  // unset again, not left as an empty string.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
  fs::path fake_ffmpeg(const std::string& body) { return write_script(bin_ / "ffmpeg", body); }
  // Each run of a script beginning with count_run() appends one byte, so the file size is the
  // number of runs. A missing file reads as empty and gives 0.
  int runs() {
    std::ifstream in(temp_ / "runs");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return static_cast<int>(all.size());
  }
  std::string count_run() { return "printf x >> '" + (temp_ / "runs").string() + "'\n"; }

  // Must stay ahead of bin_ and empty_, whose initialisers use it: members are initialised in the
  // order they are declared.
  TempDir temp_;
  fs::path bin_ = temp_ / "bin";
  fs::path empty_ = temp_ / "empty";
  std::optional<std::string> saved_path_;
  fs::path saved_cwd_;
};

// The version is the first line without its line end, whether LF or CRLF; other white space stays.
// An empty first line is still a version, so the program counts as installed. Output only on
// standard error, a non-zero exit code or death by a signal gives none.
TEST_F(FfmpegProbe, ReadsTheFirstLineOfStandardOutput) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"plain banner", "printf 'ffmpeg version 5.1.6\\nbuilt with gcc\\n'\n", "ffmpeg version 5.1.6"},
      {"CRLF lines", "printf 'ffmpeg version 6.0\\r\\nconfiguration: x\\r\\n'\n", "ffmpeg version 6.0"},
      {"one line without a line end", "printf 'ffmpeg version 7'\n", "ffmpeg version 7"},
      {"output beginning with a line feed", "printf '\\nffmpeg version 5'\n", ""},
      {"nothing else trimmed", "printf '  padded \\t\\nmore'\n", "  padded \t"},
      {"invalid UTF-8 replaced", "printf 'v\\377\\n'\n", "v\uFFFD"},
      {"the one argument", "echo \"$#:$1\"\n", "1:-version"},
      {"banner only on standard error", "echo 'ffmpeg version 5' >&2\n", std::nullopt},
      {"exit code 1 whatever it prints", "echo 'ffmpeg version 5'; exit 1\n", std::nullopt},
      {"killed", "echo 'ffmpeg version 5'; kill -9 $$\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ffmpeg = fake_ffmpeg(c.body);
    EXPECT_EQ(probe_program_version(ffmpeg.string()), c.version);
    // Goes through PATH and finds the same script that was just probed directly, so both ways must
    // agree.
    FfmpegStatus status = get_ffmpeg_status();
    EXPECT_EQ(status.installed, c.version.has_value());
    EXPECT_EQ(status.version, c.version);
    EXPECT_EQ(status.install_guide, "Open a terminal and run:\nsudo apt install ffmpeg");
  }
}

TEST_F(FfmpegProbe, FoundProgramIsItsAbsolutePath) {
  fs::path ffmpeg = fake_ffmpeg("echo 'ffmpeg version 5'\n");
  // Empty entries and folders without the program are passed over.
  set_path(":" + empty_.string() + "::" + bin_.string() + ":");
  EXPECT_EQ(find_ffmpeg(), std::optional<fs::path>(ffmpeg));
  EXPECT_TRUE(find_ffmpeg()->is_absolute());
}

TEST_F(FfmpegProbe, NoFfmpegAnywhere) {
  set_path(empty_.string());
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  FfmpegStatus status = get_ffmpeg_status();
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.install_guide, kFfmpegInstallHint);
}

// The script in this folder would work if it were run, so only the search rule can keep it from
// being found.
TEST_F(FfmpegProbe, CurrentFolderIsNeverSearched) {
  fs::path here = temp_ / "here";
  fs::create_directories(here);
  write_script(here / "ffmpeg", "echo 'ffmpeg version 5'\n");
  fs::current_path(here);
  set_path(empty_.string());
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  // Not even through a PATH entry that means the current folder.
  set_path(".");
  EXPECT_FALSE(get_ffmpeg_status().installed);
}

// A candidate that exits with 0 but prints nothing is passed over, like a missing path or an
// unknown name. Of the two that work, the earlier in the list is taken.
TEST_F(FfmpegProbe, FirstWorkingCandidateWins) {
  write_script(temp_ / "silent", "exit 0\n");
  write_script(temp_ / "works", "echo 'ffmpeg version 5'\n");
  write_script(temp_ / "also-works", "echo 'ffmpeg version 6'\n");
  EXPECT_EQ(find_ffmpeg_candidate({(temp_ / "missing").string(), "no-such-program-here", (temp_ / "silent").string(),
                                   (temp_ / "works").string(), (temp_ / "also-works").string()}),
            std::optional<fs::path>(temp_ / "works"));
  EXPECT_EQ(find_ffmpeg_candidate({}), std::nullopt);
}

TEST_F(FfmpegProbe, StatusProbesTwiceAndEachRequestAfresh) {
  fake_ffmpeg(count_run() + "echo 'ffmpeg version 5'\n");
  get_ffmpeg_status();
  get_ffmpeg_status();
  // Each status runs the program once to find it and once more for its version, so two requests
  // make four runs. A cached answer would lower the count.
  EXPECT_EQ(runs(), 4);

  // Removed while the program runs: the next request knows.
  fs::remove(bin_ / "ffmpeg");
  EXPECT_FALSE(get_ffmpeg_status().installed);
}

TEST_F(FfmpegProbe, SecondRunFailingLeavesNoVersion) {
  // Answers the first run only.
  fake_ffmpeg("[ -e '" + (temp_ / "ran").string() + "' ] && exit 1\n/usr/bin/touch '" + (temp_ / "ran").string() +
              "'\necho 'ffmpeg version 5'\n");
  // The first run finds no "ran" file, creates it and prints a banner; the second sees it and
  // exits with 1. So installed comes from the first run and version from the second, and callers
  // can meet true with no version.
  FfmpegStatus status = get_ffmpeg_status();
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, std::nullopt);
}

TEST_F(FfmpegProbe, ProbeThatHangsCountsAsNotFound) {
  // The PATH of these tests holds only the fake, so outside commands go by full path.
  fake_ffmpeg("/bin/sleep 40\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the probe really waited and did not fail at once; the upper one
  // shows that it gave up. The sleep has to outlast kProbeTimeLimit for either to mean anything.
  EXPECT_GE(waited, kProbeTimeLimit - std::chrono::seconds(1));
  EXPECT_LT(waited, kProbeTimeLimit + std::chrono::seconds(10));
}

}  // namespace
}  // namespace tolvan
