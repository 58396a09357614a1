// How real downloads end and what they leave: a page of several videos, an MP3 whose
// conversion a pause or a kill cut off, and a program killed right after a finished file
// was moved into the save folder. The console, Debian's yt-dlp and FFmpeg, and media
// served on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/history_store.h"
#include "platform/process.h"
#include "support/download_driver.h"
#include "support/long_history.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::long_history;
using test::DownloadDriver;

std::string start(DownloadDriver& driver, const std::string& url, const std::string& format) {
  auto reply =
      driver.call("start_download", {{"url", url}, {"options", {{"quality", "best"}, {"format", format}}}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  return reply["value"]["id"].get<std::string>();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

int requests_for(DownloadDriver& driver, const std::string& path) {
  int count = 0;
  for (const auto& request : driver.server().requests()) {
    if (request.starts_with("GET " + path)) ++count;
  }
  return count;
}

// Waits, without a limit that a busy machine could miss, for the condition; false after
// two minutes.
template <class F>
bool wait_for(F done) {
  const auto until = std::chrono::steady_clock::now() + 2min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Resumes the entry and gives its final event once it ended complete on the file; null
// after a failure, which the test has heard of.
json resume_to(DownloadDriver& driver, const std::string& id, std::size_t earlier_finals, const fs::path& file) {
  auto resumed = driver.call("resume_download", {{"id", id}});
  EXPECT_EQ(resumed["ok"], true) << resumed.dump();
  if (resumed["ok"] != true) return json();
  auto done = driver.wait_final(id, earlier_finals);
  EXPECT_EQ(done["status"], "complete") << done.dump();
  if (done["status"] != "complete" || !done["filePath"].is_string()) return json();
  EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), file);
  return done;
}

TEST(RealDownloadEnds, APageOfTwoVideosGivesTheFirstAsThePreviewShowsIt) {
  DownloadDriver driver(0, {"first.mp4", "second.mp4"});
  test::write_file(driver.served_folder() / "two.html",
                   "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                   "<meta property=\"og:title\" content=\"Two clips\"></head>\n<body>"
                   "<video><source src=\"first.mp4\" type=\"video/mp4\"></video>\n"
                   "<video><source src=\"second.mp4\" type=\"video/mp4\"></video></body></html>\n");
  const std::string url = driver.server().url("two.html");

  auto preview = driver.call("get_video_preview", {{"url", url}});
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["value"]["title"], "Two clips (1)");

  const auto id = start(driver, url, "mp4");
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(done["title"], preview["value"]["title"]);
  ASSERT_TRUE(done["filePath"].is_string()) << done.dump();
  EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), driver.videos() / "Two clips (1) [two-1].mp4");
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  // The one file of the entry, and nothing fetched that the download then had to drop.
  EXPECT_EQ(names_in(driver.videos()), (std::set<std::string>{"Two clips (1) [two-1].mp4"}));
  EXPECT_EQ(requests_for(driver, "/second.mp4"), 0);
  EXPECT_EQ(driver.stored_entry(id), done);
}

// The duration of a file's audio in whole seconds, as FFmpeg's prober reads it; -1 when it
// cannot.
long audio_seconds(const fs::path& file) {
  auto run = run_captured("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", "--",
                                      file.string()});
  if (!run || run->exit_code != 0) return -1;
  try {
    return std::lround(std::stod(run->stdout_bytes));
  } catch (const std::exception&) {
    return -1;
  }
}

// Twenty minutes of sound: FFmpeg takes a few seconds to make an MP3 of it, long enough
// for the stop to fall into the conversion.
constexpr long kSourceSeconds = 1200;

fs::path make_audio(const fs::path& folder, long seconds) {
  const fs::path file = folder / "talk.webm";
  auto made = run_captured("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                                      "-c:a", "libopus", "-b:a", "24k", "-f", "webm", file.string()});
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : made.error());
  return file;
}

fs::path make_long_audio(const fs::path& folder) { return make_audio(folder, kSourceSeconds); }

// The MP3 that FFmpeg is writing in the job's folder, once it is there.
bool converting(DownloadDriver& driver) {
  for (const auto& file : test::unfinished_files(driver.videos())) {
    if (file.extension() == ".mp3") return true;
  }
  return false;
}

TEST(RealDownloadEnds, AnMp3CutOffInItsConversionIsMadeWholeOnResume) {
  DownloadDriver driver(0, {});
  make_long_audio(driver.served_folder());
  const std::string url = driver.server().url("talk.webm");
  const fs::path finished = driver.videos() / "talk [talk].mp3";

  struct Case {
    std::string name;
    bool kill_the_program;  // else a pause
  };
  for (const Case& c : {Case{"paused", false}, Case{"killed", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(driver.videos());
    const auto id = start(driver, url, "mp3");
    ASSERT_TRUE(wait_for([&] { return converting(driver); }));
    std::size_t finals = 0;
    if (c.kill_the_program) {
      // FFmpeg is no child of ours: it may write on as an orphan for a while.
      driver.kill_console();
    } else {
      ASSERT_EQ(driver.call("pause_download", {{"id", id}})["ok"], true);
      auto paused = driver.wait_final(id);
      ASSERT_EQ(paused["status"], "paused") << "the conversion ended before the pause: " << paused.dump();
      finals = 1;
      // The pause ended FFmpeg too, not only yt-dlp.
      EXPECT_TRUE(wait_for([&] { return test::processes_working_in(driver.videos()).empty(); }));
    }
    // What the stop left: the whole source and a cut-off MP3 in the job's folder.
    EXPECT_FALSE(fs::exists(finished));

    const json done = resume_to(driver, id, finals, finished);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(audio_seconds(finished), kSourceSeconds);
    EXPECT_EQ(names_in(driver.videos()), (std::set<std::string>{"talk [talk].mp3"}));
    EXPECT_EQ(driver.stored_entry(id), done);
    // An orphan that still writes into what it had open is no longer the test's business.
    for (int pid : test::processes_working_in(driver.videos())) ::kill(pid, SIGKILL);
    EXPECT_EQ(driver.call("delete_download", {{"id", id}})["ok"], true);
  }
}

// Puts a stand-in for the tool in place that passes on everything the real one prints, but
// holds the path line back while the file `hold` is there, once it has made the file `held`.
void hold_back_the_path_line(DownloadDriver& driver, const fs::path& hold, const fs::path& held) {
  test::write_script(driver.data_dir() / "yt-dlp",
                     "/usr/bin/yt-dlp \"$@\" | while IFS= read -r line; do\n"
                     "  case $line in __TOLVAN_PATH__*) touch '" + held.string() + "'\n"
                     "    while [ -e '" + hold.string() + "' ]; do sleep 0.05; done;; esac\n"
                     "  printf '%s\\n' \"$line\"\ndone\n");
}

// Between FFmpeg's end and the path line, yt-dlp has removed the source and the job's
// folder holds the whole MP3. A stand-in for the tool passes on everything the real one
// prints but holds the path line back while the test's "hold" file is there, so a pause or
// a kill falls into that moment every time. A move that fails on taken names leaves the
// same whole MP3 behind. Resume ends on that MP3 and fetches nothing again.
TEST(RealDownloadEnds, AWholeMp3IsNeverThrownAwayAsHalfMade) {
  DownloadDriver driver(0, {});
  constexpr long kSeconds = 30;
  make_audio(driver.served_folder(), kSeconds);
  const std::string url = driver.server().url("talk.webm");
  const fs::path hold = driver.data_dir().parent_path() / "hold";
  const fs::path held = driver.data_dir().parent_path() / "held";
  hold_back_the_path_line(driver, hold, held);

  enum class Stop { pause, kill, taken_names };
  struct Case {
    std::string name;
    Stop stop;
  };
  const std::vector<Case> cases = {
      {"a pause before the path line", Stop::pause},
      {"a kill of the program before the path line", Stop::kill},
      {"a move that finds every name taken", Stop::taken_names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(driver.videos());
    fs::create_directories(driver.videos());
    fs::remove(held);
    const fs::path finished = driver.videos() / "talk [talk].mp3";
    if (c.stop == Stop::taken_names) {
      fs::create_directories(finished);
      for (int n = 1; n < 1000; ++n) {
        fs::create_directories(driver.videos() / ("talk [talk] (" + std::to_string(n) + ").mp3"));
      }
    } else {
      test::write_file(hold, "");
    }
    const auto id = start(driver, url, "mp3");
    std::size_t finals = 1;
    if (c.stop == Stop::taken_names) {
      auto failed = driver.wait_final(id);
      ASSERT_EQ(failed["status"], "failed") << failed.dump();
      fs::remove(finished);
    } else {
      ASSERT_TRUE(wait_for([&] { return fs::exists(held); }));
      if (c.stop == Stop::kill) {
        driver.kill_console();
        finals = 0;
      } else {
        ASSERT_EQ(driver.call("pause_download", {{"id", id}})["ok"], true);
        ASSERT_EQ(driver.wait_final(id)["status"], "paused");
      }
      fs::remove(hold);
    }
    // The stop left the whole MP3 alone in the job's folder: yt-dlp had removed its source.
    // (The failed move also noted it as finished.)
    std::set<std::string> left;
    for (const auto& file : test::unfinished_files(driver.videos())) left.insert(file.filename().string());
    left.erase(".tolvan-finished");
    ASSERT_EQ(left, (std::set<std::string>{"talk [talk].mp3"}));
    const fs::path whole = driver.videos() / ".tolvan-partial" / id / "talk [talk].mp3";
    EXPECT_EQ(audio_seconds(whole), kSeconds);
    // yt-dlp may look at the address again; the file it made is what ends in the save folder.
    struct stat before;
    ASSERT_EQ(::stat(whole.c_str(), &before), 0);

    const json done = resume_to(driver, id, finals, finished);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(audio_seconds(finished), kSeconds);
    struct stat after;
    ASSERT_EQ(::stat(finished.c_str(), &after), 0);
    // A rename keeps both; a file made again, even under a reused inode, has a later time.
    EXPECT_EQ(after.st_ino, before.st_ino) << "made again";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "made again";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "made again";
    EXPECT_EQ(driver.stored_entry(id), done);
    EXPECT_EQ(driver.call("delete_download", {{"id", id}})["ok"], true);
    EXPECT_FALSE(fs::exists(driver.videos() / ".tolvan-partial"));
  }
}

// A video finished in its job's folder, its path line not yet read, when a pause stops the
// download; then the user picks another save folder. yt-dlp finds the video whole where it
// is, so the download ends there, in the old save folder, on that very file, and fetches
// the media no second time.
TEST(RealDownloadEnds, AVideoFinishedBeforeItsPathLineEndsWhereItIsAfterTheSaveFolderChanged) {
  DownloadDriver driver(0, {"clip.mp4"});
  make_audio(driver.served_folder(), 30);
  // Pages, so that only the download itself fetches the media.
  test::write_file(driver.served_folder() / "clip.html",
                   "<!DOCTYPE html>\n<html><head><meta property=\"og:title\" content=\"Clip\"></head>\n"
                   "<body><video><source src=\"clip.mp4\" type=\"video/mp4\"></video></body></html>\n");
  test::write_file(driver.served_folder() / "talk.html",
                   "<!DOCTYPE html>\n<html><head><meta property=\"og:title\" content=\"Talk\"></head>\n"
                   "<body><audio><source src=\"talk.webm\" type=\"audio/webm\"></audio></body></html>\n");
  const fs::path hold = driver.data_dir().parent_path() / "hold";
  const fs::path held = driver.data_dir().parent_path() / "held";
  hold_back_the_path_line(driver, hold, held);

  struct Case {
    std::string format;
    std::string page;
    std::string media;
    std::string file_name;
  };
  const std::vector<Case> cases = {
      {"mp4", "clip.html", "/clip.mp4", "Clip (1) [clip-1].mp4"},
      {"mp3", "talk.html", "/talk.webm", "Talk (1) [talk-1].mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const fs::path old_save = driver.videos() / c.format;
    const fs::path new_save = driver.videos() / (c.format + " elsewhere");
    driver.choose_save_folder(old_save);
    test::write_file(hold, "");
    fs::remove(held);
    const auto id = start(driver, driver.server().url(c.page), c.format);
    ASSERT_TRUE(wait_for([&] { return fs::exists(held); }));
    ASSERT_EQ(driver.call("pause_download", {{"id", id}})["ok"], true);
    ASSERT_EQ(driver.wait_final(id)["status"], "paused");
    const fs::path whole = old_save / ".tolvan-partial" / id / c.file_name;
    struct stat before;
    ASSERT_EQ(::stat(whole.c_str(), &before), 0);
    const int fetched = requests_for(driver, c.media);
    ASSERT_GT(fetched, 0);

    driver.choose_save_folder(new_save);
    fs::remove(hold);
    const json done = resume_to(driver, id, 1, old_save / c.file_name);
    ASSERT_FALSE(done.is_null());
    struct stat after;
    ASSERT_EQ(::stat((old_save / c.file_name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "made again";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "made again";
    EXPECT_EQ(requests_for(driver, c.media), fetched);
    EXPECT_FALSE(fs::exists(new_save));
    EXPECT_EQ(driver.stored_entry(id), done);
  }
}

TEST(RealDownloadEnds, AKillRightAfterTheMoveNeverDownloadsTheFileTwice) {
  DownloadDriver driver(0, {"clip.mp4"});
  // Beside a long history, the save of the end takes a while after the move.
  ASSERT_TRUE(save_history(driver.data_dir(), long_history(10000, 1600000000)));
  const fs::path finished = driver.videos() / "clip [clip].mp4";
  const std::string url = driver.server().url("clip.mp4");

  int caught_before_the_save = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(driver.videos());
    const auto id = start(driver, url, "mp4");
    ASSERT_TRUE(wait_for([&] { return fs::exists(finished); }));
    driver.kill_console();
    const int fetched = requests_for(driver, "/clip.mp4");

    // The restarted program finds the entry as the kill left it.
    const json stored = driver.stored_entry(id);
    ASSERT_TRUE(stored.is_object()) << "the start was saved before its answer";
    if (stored["status"] == "complete") {
      EXPECT_EQ(fs::path(stored["filePath"].get<std::string>()), finished);
    } else {
      ++caught_before_the_save;
      const json done = resume_to(driver, id, 0, finished);
      ASSERT_FALSE(done.is_null());
      EXPECT_EQ(driver.stored_entry(id), done);
    }
    // One copy, whole, and not fetched again.
    EXPECT_EQ(names_in(driver.videos()), (std::set<std::string>{"clip [clip].mp4"}));
    EXPECT_TRUE(test::same_bytes(finished, driver.served_file()));
    EXPECT_EQ(requests_for(driver, "/clip.mp4"), fetched);
    EXPECT_EQ(driver.call("delete_download", {{"id", id}})["ok"], true);
  }
  std::printf("%d of 3 kills fell between the move and the save of the end\n", caught_before_the_save);
}

}  // namespace
}  // namespace tolvan
