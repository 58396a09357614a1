// A pause that comes while a job is still starting yt-dlp stops the download at once. The
// job probes FFmpeg before it starts yt-dlp; a pause in that moment found no child to end,
// and the download ran to its end before it showed as paused. A slow FFmpeg on the PATH
// holds the job in that moment long enough for the pause to land there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/console_session.h"
#include "support/loopback_media.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json call(ConsoleSession& console, int number, const std::string& cmd, const json& args) {
  console.send(json{{"call", number}, {"cmd", cmd}, {"args", args}});
  auto answer = console.answer(number);
  return answer ? *answer : json();
}

json final_event(ConsoleSession& console, const std::string& id) {
  for (;;) {
    for (const auto& line : console.lines()) {
      if (line.contains("event") && line["payload"]["id"] == id && line["payload"]["status"] != "downloading") {
        return line["payload"];
      }
    }
    if (!console.next(120s)) return nullptr;
  }
}

struct Case {
  const char* name;
  bool resume;  // the job of a resume rather than of a start
};

TEST(PauseWhileStarting, StopsTheDownloadAtOnce) {
  // About six seconds for the whole clip: a download that was not stopped ends with it whole.
  LoopbackMedia server(150);
  for (const Case& c : {Case{"right after the start", false}, Case{"right after a resume", true}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path data_dir = prepare_console_data(home.path());
    fs::create_directories(home / "bin");
    write_script(home / "bin" / "ffmpeg", "sleep 1\nexec /usr/bin/ffmpeg \"$@\"\n");
    const char* path = std::getenv("PATH");
    const std::string url = server.url("clip.mp4");
    std::string id = "1700000000-1700000000000";
    if (c.resume) {
      json paused = {{"id", id},           {"url", url},        {"title", "clip"},      {"filePath", nullptr},
                     {"status", "paused"}, {"error", nullptr},  {"downloadedAt", 1700000000},
                     {"thumbnailUrl", nullptr}, {"quality", "best"}, {"format", "mp4"}, {"progress", nullptr}};
      write_file(data_dir / "downloads.json", json::array({paused}).dump(2));
    }
    ConsoleSession console(home.path(), {{"PATH", (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});

    json started = c.resume ? call(console, 1, "resume_download", {{"id", id}})
                            : call(console, 1, "start_download",
                                   {{"url", url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    id = started["value"]["id"].get<std::string>();
    auto paused = call(console, 2, "pause_download", {{"id", id}});
    ASSERT_EQ(paused["ok"], true) << paused.dump();

    auto done = final_event(console, id);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["status"], "paused") << done.dump();
    // Stopped, not finished: at most a part of the file is there.
    if (fs::exists(home / "videos")) {
      for (const auto& file : fs::recursive_directory_iterator(home / "videos")) {
        if (file.is_regular_file()) EXPECT_EQ(file.path().extension().string(), ".part") << file.path();
      }
    }
    EXPECT_EQ(console.finish(), 0);
  }
}

}  // namespace
}  // namespace tolvan::test
