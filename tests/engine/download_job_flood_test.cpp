// A download job whose tool prints far more than the job's line channel holds: every
// line still arrives in order, the end is still found, and the failure text is still the
// last line that is not blank.
#include "app/download_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/pause_control.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;
using test::TempDir;
using test::write_script;

struct FloodTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  DownloadItem item;
  std::shared_ptr<AppState> state;

  FloodTest() {
    item.id = "1700000000-1700000000321";
    item.url = "https://example.com/flood";
    item.title = "example.com";
    item.status = "downloading";
    item.quality = "best";
    item.format = "mp4";
    state = AppState::make(dir / "data", History{item});
  }

  DownloadItem run(const std::string& body) {
    AppSettings settings;
    settings.save_directory = (dir / "videos").string();
    return run_download_job(write_script(dir / "yt-dlp", body), settings, {"best", "mp4"}, item,
                            JobContext{state->download_history, state->data_dir, events},
                            state->download_processes, state->pause_requests);
  }
};

TEST_F(FloodTest, FloodAfterTheExitFromAHeldPipeStillArrivesWhole) {
  // The tool exits at once; what it left behind writes some 16 MB on both streams, so
  // the readers wait for room while the job is already past its exit check.
  DownloadItem done = run(
      "( yes 'chatter on stdout' | head -c 8000000; echo; seq -f '__TOLVAN_PROGRESS__%.0f%%' 1 100;\n"
      "  touch \"$PWD/after the flood\"; printf '__TOLVAN_PATH__\"%s\"\\n' \"$PWD/after the flood\" ) &\n"
      "( yes 'chatter on stderr' | head -c 8000000 ) >&2 &\n"
      "exit 0\n");
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(done.file_path, (dir / "videos" / "after the flood").string());
  auto published = events->for_id(item.id);
  ASSERT_EQ(published.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(published[i]["progress"], i + 1.0) << i;
}

TEST_F(FloodTest, FailureTextIsTheLastLineWithTextAfterFloodsOfBothKinds) {
  DownloadItem done = run(
      "yes 'noise' | head -c 1000000; echo\n"
      "echo 'ERROR: the real reason'\n"
      "yes '  ' | head -c 1000000\n"
      "exit 1\n");
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::optional<std::string>("the real reason"));
}

TEST_F(FloodTest, PauseEndsAToolThatNeverStopsPrinting) {
  std::optional<DownloadItem> done;
  std::thread job([&] { done = run("echo '__TOLVAN_PROGRESS__ 3%'\nexec yes '__TOLVAN_PROGRESS__ 3%'\n"); });
  ASSERT_TRUE(events->wait_until([](const auto& all) { return !all.empty(); }, 10s));
  ASSERT_TRUE(pause_download(*state, item.id).has_value());
  job.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "paused");
}

}  // namespace
}  // namespace tolvan
