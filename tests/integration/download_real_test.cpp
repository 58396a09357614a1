// Real downloads: the console, Debian's yt-dlp and FFmpeg, and a loopback server that
// honours Range requests and can slow its answers down.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/download_driver.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DownloadDriver;
using nlohmann::json;

// Shapes the "options" object of a start_download call. start() uses it, and so do the tests that
// send the call themselves because they expect a refusal.
json options(const std::string& quality, const std::string& format) {
  return json{{"quality", quality}, {"format", format}};
}

std::string start(DownloadDriver& driver, const std::string& url, const std::string& format = "mp4") {
  auto reply = driver.call("start_download", {{"url", url}, {"options", options("best", format)}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"]["status"], "downloading");
  return reply["value"]["id"].get<std::string>();
}

// Keeps only the numbers sent while the entry was "downloading", in the order events_for gives
// them. Final events carry a null progress and drop out, so neighbours in the result are
// successive progress reports.
std::vector<double> progress_values(DownloadDriver& driver, const std::string& id) {
  std::vector<double> out;
  for (const auto& e : driver.events_for(id)) {
    if (e["status"] == "downloading" && e["progress"].is_number()) out.push_back(e["progress"].get<double>());
  }
  return out;
}

// What the page was told last is what the file holds.
void expect_file_matches(DownloadDriver& driver, const json& last_event) {
  // The id picks the stored entry and then the whole JSON values are compared, so a field that
  // differs, is missing or is extra on either side fails the test.
  EXPECT_EQ(driver.stored_entry(last_event["id"].get<std::string>()), last_event);
}

// Lists the top level only, with subfolders as entries of their own. A folder that does not exist
// counts as empty, since a refused download may never have made it. The order of a directory
// listing is unspecified, so callers compare the result with one path at most, or look at each
// entry alone.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

TEST(RealDownload, CompletesWithProgressAndTheServedBytes) {
  // The first argument is the pause in milliseconds before each 64 KiB chunk. 25 ms spreads the
  // clip out enough for the ten or more progress events asked for below.
  DownloadDriver driver(25, {"clip.mp4"});
  const auto id = start(driver, driver.server().url("clip.mp4"));
  auto done = driver.wait_final(id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["status"], "complete") << done.dump();
  EXPECT_TRUE(done["progress"].is_null());
  EXPECT_EQ(done["title"], "clip");
  ASSERT_TRUE(done["filePath"].is_string());
  const fs::path file = done["filePath"].get<std::string>();
  EXPECT_EQ(file.parent_path(), driver.videos());
  EXPECT_TRUE(test::same_bytes(file, driver.served_file()));

  auto progress = progress_values(driver, id);
  EXPECT_GE(progress.size(), 10u);
  // A report that repeats the one before it must not be sent: 12.5, 12.5 fails here, while 12.5,
  // 13 passes. Starting at 1 keeps i - 1 in range.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_NE(progress[i], progress[i - 1]);
  expect_file_matches(driver, done);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(RealDownload, Mp3GoesThroughFfmpeg) {
  DownloadDriver driver(0, {"song.mp4"});
  const auto id = start(driver, driver.server().url("song.mp4"), "mp3");
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  const fs::path file = done["filePath"].get<std::string>();
  EXPECT_EQ(file.extension(), ".mp3");
  std::ifstream in(file, std::ios::binary);
  char head[3] = {};
  in.read(head, 3);
  // An MP3 file opens either with an ID3 tag or straight with an audio frame, whose first eleven
  // bits are all set: 0xFF, then a byte with its top three bits on. 0xFB & 0xE0 is 0xE0 and
  // passes; 0x1F & 0xE0 is 0 and does not. The casts matter where char is signed, as 0xFF would
  // then read as -1 and never compare equal. A file shorter than three bytes leaves zeros in head
  // and fails both tests.
  const bool id3 = std::string(head, 3) == "ID3";
  const bool frame = static_cast<unsigned char>(head[0]) == 0xFF && (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
  EXPECT_TRUE(id3 || frame);
  EXPECT_GT(fs::file_size(file), 10000u);
  expect_file_matches(driver, done);
}

TEST(RealDownload, PauseKeepsThePartAndResumeContinuesIt) {
  DownloadDriver driver(60, {"clip.mp4"});
  const auto id = start(driver, driver.server().url("clip.mp4"));
  // Pausing waits for 5 percent so that there is something in the partial file to keep, while most
  // of the clip is still to come and the download cannot have ended by itself.
  ASSERT_FALSE(driver.wait_event([&](const json& e) {
                       return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() >= 5;
                     }).is_null());
  auto paused_reply = driver.call("pause_download", {{"id", id}});
  EXPECT_EQ(paused_reply["ok"], true) << paused_reply.dump();
  // The reply only acknowledges the pause. The paused entry arrives as an event, which is why
  // wait_final comes next.
  EXPECT_TRUE(paused_reply["value"].is_null());

  auto paused = driver.wait_final(id);
  ASSERT_EQ(paused["status"], "paused") << paused.dump();
  EXPECT_TRUE(paused["progress"].is_null());
  EXPECT_TRUE(paused["error"].is_null());
  expect_file_matches(driver, paused);
  auto parts = test::unfinished_files(driver.videos());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].extension(), ".part");
  const auto partial = fs::file_size(parts[0]);
  EXPECT_GT(partial, 0u);
  // Strictly between nothing and the whole file: the pause landed in the middle, so the resume has
  // both something to keep and something to fetch.
  EXPECT_LT(partial, fs::file_size(driver.served_file()));

  // Pausing what no longer runs is refused.
  auto again = driver.call("pause_download", {{"id", id}});
  EXPECT_EQ(again["error"], "Only active downloads can be paused");

  auto resumed = driver.call("resume_download", {{"id", id}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["value"]["status"], "downloading");
  // "paused" counts as a final status too. The 1 skips that earlier event: this id's finals are
  // paused, then complete, and index 0 would give the paused one again.
  auto done = driver.wait_final(id, 1);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  expect_file_matches(driver, done);

  // Continued, not restarted: a request asked for the rest from where the part ended.
  bool continued = false;
  // A request from the very start may carry "range=bytes=0-", so a range header alone proves
  // nothing. Only another offset counts, for example "range=bytes=131072-".
  for (const auto& request : driver.server().requests()) {
    if (request.find("range=bytes=") != std::string::npos && request.find("range=bytes=0-") == std::string::npos) {
      continued = true;
    }
  }
  EXPECT_TRUE(continued);
}

TEST(RealDownload, ResumeAfterARestartContinuesItsOwnPartialFile) {
  DownloadDriver driver(60, {"clip.mp4"});
  const auto url = driver.server().url("clip.mp4");
  const auto id = start(driver, url);
  ASSERT_FALSE(driver.wait_event([&](const json& e) {
                       return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() >= 5;
                     }).is_null());
  driver.kill_console();
  // Killing the console does not wait for yt-dlp, which is found by the address among its
  // arguments. It must be gone before the resume, or two processes would write one partial file.
  // The loop ends on either condition, so the assertion after it decides which one it was.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!test::processes_with_argument(url).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(test::processes_with_argument(url).empty());
  const auto parts = test::unfinished_files(driver.videos());
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_GT(fs::file_size(parts[0]), 0u);
  // Counted once the old yt-dlp is gone, so that every request from this index on belongs to the
  // resumed run.
  const auto requests_before = driver.server().requests().size();

  // The next run finds the entry paused and resumes it from its own partial file.
  auto state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["value"]["downloads"][0]["status"], "paused") << state.dump();
  auto resumed = driver.call("resume_download", {{"id", id}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  // No index is needed here: the killed run never sent a final event for this entry, so the first
  // one is the completion.
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), driver.videos() / "clip [clip].mp4");
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  // The finished file is all that remains: neither the partial file nor the folder that held it
  // may stay behind.
  EXPECT_EQ(files_in(driver.videos()), std::vector<fs::path>{driver.videos() / "clip [clip].mp4"});
  const auto requests = driver.server().requests();
  bool continued = false;
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    if (requests[i].starts_with("GET /clip.mp4") && requests[i].find("range=bytes=") != std::string::npos &&
        requests[i].find("range=bytes=0-") == std::string::npos) {
      continued = true;
    }
  }
  EXPECT_TRUE(continued);
}

TEST(RealDownload, NotFoundFailsWithYtDlpsLastErrorLine) {
  DownloadDriver driver(0, {});
  const auto id = start(driver, driver.server().url("missing.mp4"));
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "failed") << done.dump();
  const auto error = done["error"].get<std::string>();
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  // The entry's error holds the message without the "ERROR:" that yt-dlp prints before it.
  EXPECT_FALSE(error.starts_with("ERROR:")) << error;
  EXPECT_TRUE(done["progress"].is_null());
  expect_file_matches(driver, done);
}

TEST(RealDownload, StreamWithMissingPiecesFailsWithYtDlpsMessage) {
  // Five pieces of two seconds; the second and the third answer 404.
  DownloadDriver driver(0, {});
  const fs::path pieces = test::media_fixtures() / "pieces";
  const fs::path served = driver.served_folder() / "gaps";
  fs::create_directories(served);
  fs::copy_file(pieces / "index.m3u8", served / "index.m3u8");
  // The playlist still names all five pieces, but piece1.ts and piece2.ts get no link, so the
  // server has nothing to give for them.
  for (const char* piece : {"piece0.ts", "piece3.ts", "piece4.ts"}) fs::create_symlink(pieces / piece, served / piece);

  const auto id = start(driver, driver.server().url("gaps/index.m3u8"));
  auto done = driver.wait_final(id);
  ASSERT_EQ(done["status"], "failed") << done.dump();
  EXPECT_TRUE(done["filePath"].is_null()) << done.dump();
  const auto error = done["error"].get<std::string>();
  // yt-dlp counts fragments from 1 and the file names count from 0, so fragment 2 is piece1.ts,
  // the first one missing.
  EXPECT_NE(error.find("fragment 2 not found"), std::string::npos) << error;
  expect_file_matches(driver, done);
  // No file with a gap in it reached the folder.
  for (const auto& file : files_in(driver.videos())) EXPECT_FALSE(fs::is_regular_file(file)) << file;
  // yt-dlp asked for the missing piece again before it gave up.
  int asked = 0;
  // Each matching request adds 1, so a total above 1 means at least one retry.
  for (const auto& request : driver.server().requests()) asked += request.starts_with("GET /gaps/piece1.ts");
  EXPECT_GT(asked, 1);
}

TEST(RealDownload, ToolFileThatNamesNothingFailsToStart) {
  DownloadDriver driver(0, {"clip.mp4"});
  // The name has to be free before the link can be made, since create_symlink does not replace an
  // existing entry.
  fs::remove(driver.data_dir() / "yt-dlp");
  // The entry exists, so nothing is fetched, but there is no program behind it.
  fs::create_symlink(driver.data_dir() / "gone" / "yt-dlp", driver.data_dir() / "yt-dlp");
  const auto id = start(driver, driver.server().url("clip.mp4"));
  auto done = driver.wait_final(id);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], "No such file or directory (os error 2)");
  // The failure is the only event: the start was accepted in the reply, and no progress came
  // before the program turned out not to run.
  EXPECT_EQ(driver.events_for(id).size(), 1u);
  expect_file_matches(driver, done);
}

TEST(RealDownload, TwoAtOnceBothComplete) {
  DownloadDriver driver(20, {"first.mp4", "second.mp4"});
  const auto a = start(driver, driver.server().url("first.mp4"));
  const auto b = start(driver, driver.server().url("second.mp4"));
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    auto done = driver.wait_final(id);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
    expect_file_matches(driver, done);
  }
  // The later start stands first.
  auto history = driver.stored_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], b);
}

TEST(RealDownload, ASecondStartOfTheSameFileIsRefusedWhileTheFirstRuns) {
  // The second would only fetch the same file again while the first still runs.
  DownloadDriver driver(40, {"clip.mp4"});
  const auto url = driver.server().url("clip.mp4");
  const auto first = start(driver, url);
  // Sent directly, as start() expects success. At 40 ms a chunk the first download is still
  // running when this arrives.
  auto second = driver.call("start_download", {{"url", url}, {"options", options("best", "mp4")}});
  EXPECT_EQ(second["ok"], false) << second.dump();
  EXPECT_EQ(second["error"], "This video is already being downloaded to this folder");

  auto done = driver.wait_final(first);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  expect_file_matches(driver, done);
  // The refusal left nothing: one entry, one file, no event of another id.
  EXPECT_EQ(driver.stored_history().size(), 1u);
  EXPECT_EQ(files_in(driver.videos()), std::vector<fs::path>{done["filePath"].get<std::string>()});
  // A wait of 0 ms only looks at events already received. This has to come before the next start,
  // which brings events with an id of its own.
  EXPECT_TRUE(driver.wait_event([&](const json& e) { return e["id"] != first; }, 0ms).is_null());

  // Once the first has ended, the same start is taken again.
  const auto again = start(driver, url);
  auto again_done = driver.wait_final(again);
  ASSERT_EQ(again_done["status"], "complete") << again_done.dump();
  EXPECT_TRUE(test::same_bytes(again_done["filePath"].get<std::string>(), driver.served_file()));
}

TEST(RealDownload, AnAddressWithANulIsRefusedForPreviewAndDownload) {
  // A process argument ends at the NUL: yt-dlp would be asked about the address before
  // it, and the entry would store one address while another was fetched.
  DownloadDriver driver(0, {"clip.mp4"});
  // The explicit length keeps the NUL, since a string built from the bare literal would stop there
  // and be empty. The address becomes "clip.mp4", NUL, "/../missing.mp4": cut at the NUL it names
  // a file that is served, so a console that let it through would have something to download and
  // the checks below would notice.
  const std::string cut = std::string("\0", 1) + "/../missing.mp4";
  auto preview = driver.call("get_video_preview", {{"url", driver.server().url("clip.mp4") + cut}});
  EXPECT_EQ(preview["ok"], false) << preview.dump();
  EXPECT_EQ(preview["error"], "Enter a valid video URL");
  auto started = driver.call("start_download",
                             {{"url", driver.server().url("clip.mp4") + cut}, {"options", options("best", "mp4")}});
  EXPECT_EQ(started["ok"], false) << started.dump();
  EXPECT_EQ(started["error"], "Enter a valid video URL");
  auto state = driver.call("get_app_state", json::object());
  // The refusal comes before an entry is made, so the history stays empty.
  EXPECT_EQ(state["value"]["downloads"], json::array());
  EXPECT_TRUE(files_in(driver.videos()).empty());
}

TEST(RealDownload, EntryLeftDownloadingByAnEarlierRunLoadsPausedAndResumes) {
  DownloadDriver driver(0, {"clip.mp4"});
  json left = {{"id", "1700000000-1700000000000"},
               {"url", driver.server().url("clip.mp4")},
               {"title", "127.0.0.1"},
               {"filePath", nullptr},
               {"status", "downloading"},
               {"error", nullptr},
               {"downloadedAt", 1700000000},
               {"thumbnailUrl", nullptr},
               {"quality", "best"},
               {"format", "mp4"},
               {"progress", 41.5}};
  {
    // The inner block closes the stream, which flushes the file to disk before the first call
    // makes the console read it.
    std::ofstream out(driver.data_dir() / "downloads.json");
    out << json::array({left}).dump(2);
  }
  auto state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["value"]["downloads"][0]["status"], "paused");
  // The stored 41.5 belonged to a process that no longer exists, so it is dropped on loading along
  // with the "downloading" status.
  EXPECT_TRUE(state["value"]["downloads"][0]["progress"].is_null());

  auto pause = driver.call("pause_download", {{"id", left["id"]}});
  EXPECT_EQ(pause["error"], "Only active downloads can be paused");

  // No partial file goes with this entry, so the resume has to fetch the clip from its start using
  // the stored address, quality and format.
  auto resumed = driver.call("resume_download", {{"id", left["id"]}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  auto done = driver.wait_final(left["id"]);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  expect_file_matches(driver, done);
}

TEST(RealDownload, YtDlpEndsWithTheProgram) {
  // Each 64 KiB chunk comes 3 s after the last: once the first one is taken, yt-dlp sits
  // waiting on the socket without writing, so only the death signal can end it soon
  // (a write to its broken output pipe would end it too, but only seconds later).
  DownloadDriver driver(3000, {"clip.mp4"});
  const auto url = driver.server().url("clip.mp4");
  const auto id = start(driver, url);
  ASSERT_FALSE(driver.wait_event([&](const json& e) { return e["id"] == id && e["progress"].is_number(); }).is_null());
  // The search must find yt-dlp while it runs. Otherwise the empty result expected after the kill
  // would prove nothing.
  ASSERT_FALSE(test::processes_with_argument(url).empty());

  driver.kill_console();
  // No orphan may go on writing the partial file that a later resume would also write.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (!test::processes_with_argument(url).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(test::processes_with_argument(url).empty());
  auto parts = test::unfinished_files(driver.videos());
  ASSERT_EQ(parts.size(), 1u);
  const auto size = fs::file_size(parts[0]);
  std::this_thread::sleep_for(500ms);
  // The file itself is watched as well as the process list: two sizes read half a second apart
  // must match.
  EXPECT_EQ(fs::file_size(parts[0]), size);
}

}  // namespace
}  // namespace tolvan
