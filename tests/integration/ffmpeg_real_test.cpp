// The probe against the machine's real FFmpeg.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/ffmpeg_probe.h"
#include "platform/process.h"

namespace tolvan {
namespace {

// The path from find_program is the yardstick for find_ffmpeg; the status must then report an
// installed program with a version.
TEST(RealFfmpeg, IsFoundWithItsVersionLine) {
  std::optional<std::filesystem::path> expected = find_program("ffmpeg");
  ASSERT_TRUE(expected) << "ffmpeg is installed by scripts/bootstrap";
  EXPECT_EQ(find_ffmpeg(), expected);

  FfmpegStatus status = get_ffmpeg_status();
  EXPECT_TRUE(status.installed);
  ASSERT_TRUE(status.version);
  EXPECT_TRUE(status.version->starts_with("ffmpeg version ")) << *status.version;
  // npos means neither character occurs, so not even a trailing line break may be kept.
  EXPECT_EQ(status.version->find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvan
