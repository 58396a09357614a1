// Real downloads and the file each one writes: qualities of one video, save folders whose
// names hold yt-dlp's own syntax, page titles that try to speak for the tool, resumes that
// cannot reach a save folder, and links put where yt-dlp works. The console, Debian's
// yt-dlp and FFmpeg, and pages and media served on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/download_driver.h"
#include "support/private_mounts.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using test::DownloadDriver;
using nlohmann::json;

std::string start(DownloadDriver& driver, const std::string& url, const std::string& quality,
                  const std::string& format = "mp4") {
  auto reply = driver.call("start_download",
                           {{"url", url}, {"options", {{"quality", quality}, {"format", format}}}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  return reply["value"]["id"].get<std::string>();
}

// The height of the first video stream, as FFmpeg's prober reads the file; -1 when it
// cannot.
int video_height(const fs::path& file) {
  auto run = run_captured("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height",
                                      "-of", "csv=p=0", "--", file.string()});
  if (!run || run->exit_code != 0) return -1;
  try {
    return std::stoi(run->stdout_bytes);
  } catch (const std::exception&) {
    return -1;
  }
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

std::vector<double> progress_values(DownloadDriver& driver, const std::string& id) {
  std::vector<double> out;
  for (const auto& e : driver.events_for(id)) {
    if (e["progress"].is_number()) out.push_back(e["progress"].get<double>());
  }
  return out;
}

// yt-dlp's generic extractor reads the page's og:title and takes the <video> as the one
// entry of the page (whose title it gives the suffix " (1)").
void serve_page(DownloadDriver& driver, const std::string& name, const std::string& title_attribute,
                const std::string& video) {
  test::write_file(driver.served_folder() / name,
                   "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                   "<meta property=\"og:title\" content=\"" + title_attribute + "\"></head>\n"
                   "<body><video>" + video + "</video></body></html>\n");
}

TEST(RealDownloadFiles, EachQualityOfOneVideoHasItsOwnFile) {
  DownloadDriver driver(0, {});
  fs::create_directory_symlink(test::media_fixtures() / "hls", driver.served_folder() / "hls");
  const auto url = driver.server().url("hls/master.m3u8");

  struct Step {
    std::string quality;
    std::string file_name;
    int height;
  };
  // "+360" is the same limit as "360", so the same name; that file is not its own, so the
  // download goes beside it.
  const std::vector<Step> steps = {
      {"best", "master [master].mp4", 720},
      {"360", "master [master] 360p.mp4", 360},
      {"+360", "master [master] 360p (1).mp4", 360},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.quality);
    const auto id = start(driver, url, step.quality);
    auto done = driver.wait_final(id);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    ASSERT_TRUE(done["filePath"].is_string()) << done.dump();
    EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), driver.videos() / step.file_name);
    EXPECT_EQ(video_height(driver.videos() / step.file_name), step.height);
    EXPECT_EQ(driver.stored_entry(id), done);
  }
  // The lower quality did not touch the first file.
  EXPECT_EQ(video_height(driver.videos() / "master [master].mp4"), 720);
  EXPECT_EQ(names_in(driver.videos()), (std::set<std::string>{"master [master].mp4", "master [master] 360p.mp4",
                                                                "master [master] 360p (1).mp4"}));
}

TEST(RealDownloadFiles, PausedQualityContinuesItsOwnPartialFile) {
  DownloadDriver driver(60, {"clip.mp4"});
  // The page tells the height of its one video, so a height limit can pick it.
  serve_page(driver, "low.html", "Low clip", "<source src=\"clip.mp4\" type=\"video/mp4\" res=\"360\">");
  const auto id = start(driver, driver.server().url("low.html"), "0360");
  ASSERT_FALSE(driver.wait_event([&](const json& e) {
                       return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() >= 5;
                     }).is_null());
  ASSERT_EQ(driver.call("pause_download", {{"id", id}})["ok"], true);
  auto paused = driver.wait_final(id);
  ASSERT_EQ(paused["status"], "paused") << paused.dump();
  // The partial file is in the download's own folder, out of the way of every other one.
  EXPECT_EQ(names_in(driver.videos()), (std::set<std::string>{".tolvan-partial"}));
  const auto parts = test::unfinished_files(driver.videos());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename(), "Low clip (1) [low-1] 360p.mp4.part");

  auto resumed = driver.call("resume_download", {{"id", id}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  auto done = driver.wait_final(id, 1);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), driver.videos() / "Low clip (1) [low-1] 360p.mp4");
  EXPECT_TRUE(test::same_bytes(done["filePath"].get<std::string>(), driver.served_file()));
  EXPECT_EQ(names_in(driver.videos()), (std::set<std::string>{"Low clip (1) [low-1] 360p.mp4"}));

  bool continued = false;
  for (const auto& request : driver.server().requests()) {
    if (request.starts_with("GET /clip.mp4") && request.find("range=bytes=") != std::string::npos &&
        request.find("range=bytes=0-") == std::string::npos) {
      continued = true;
    }
  }
  EXPECT_TRUE(continued);
}

TEST(RealDownloadFiles, SaveFolderIsTakenLiterally) {
  DownloadDriver driver(0, {"clip.mp4"});
  const fs::path chosen = driver.videos().parent_path() / "chosen";
  // Each name holds something that yt-dlp would read as its own: a template field, a
  // variable, "%%", a line feed, a leading "~".
  const std::vector<std::string> names = {
      "50%(id)s off", "a $HOME b", "%%lit", "new\nline", "${HOME}$$%s%", "~",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = chosen / name;
    driver.choose_save_folder(folder);
    const auto id = start(driver, driver.server().url("clip.mp4"), "best");
    auto done = driver.wait_final(id);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    ASSERT_TRUE(done["filePath"].is_string()) << done.dump();
    EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), folder / "clip [clip].mp4");
    EXPECT_TRUE(test::same_bytes(folder / "clip [clip].mp4", driver.served_file()));
    EXPECT_EQ(driver.stored_entry(id), done);
  }
  // Nothing went anywhere else.
  EXPECT_EQ(names_in(chosen), std::set<std::string>(names.begin(), names.end()));
  for (const auto& name : names) {
    EXPECT_EQ(names_in(chosen / name), (std::set<std::string>{"clip [clip].mp4"})) << name;
  }
}

// The codecs of a file's streams in their order, as FFmpeg's prober reads them.
std::string codecs(const fs::path& file) {
  auto run = run_captured("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", "--",
                                      file.string()});
  if (!run || run->exit_code != 0) return "(unreadable)";
  std::string out = run->stdout_bytes;
  std::replace(out.begin(), out.end(), '\n', ',');
  while (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

// Two downloads of one address into one folder, one after the other or the second while
// the first still runs.
struct FilePair {
  std::string name;
  std::string first_quality, first_format;
  std::string second_quality, second_format;
  bool at_once;
  // What the folder holds at the end; one after another, the first's file comes first.
  std::vector<std::string> files;
  // Put after the address of the second: another address of the same video.
  std::string second_query = "";
};

// What a finished file must hold, by the format asked for.
using ContentCheck = std::function<void(const std::string& format, const fs::path& file)>;

void download_pairs(DownloadDriver& driver, const std::string& url, const std::vector<FilePair>& pairs,
                    const ContentCheck& check) {
  for (std::size_t row = 0; row < pairs.size(); ++row) {
    const FilePair& pair = pairs[row];
    SCOPED_TRACE(pair.name);
    const fs::path folder = driver.videos() / ("row " + std::to_string(row));
    driver.choose_save_folder(folder);

    const auto first = start(driver, url, pair.first_quality, pair.first_format);
    json first_done;
    std::string first_bytes;
    if (pair.at_once) {
      ASSERT_FALSE(driver.wait_event([&](const json& e) { return e["id"] == first && e["progress"].is_number(); })
                       .is_null());
    } else {
      first_done = driver.wait_final(first);
      ASSERT_EQ(first_done["status"], "complete") << first_done.dump();
      first_bytes = test::read_file(first_done["filePath"].get<std::string>());
      ASSERT_FALSE(first_bytes.empty());
    }
    const auto second = start(driver, url + pair.second_query, pair.second_quality, pair.second_format);
    if (pair.at_once) first_done = driver.wait_final(first);
    const json second_done = driver.wait_final(second);

    const std::vector<std::pair<json, std::string>> entries = {{first_done, pair.first_format},
                                                               {second_done, pair.second_format}};
    std::set<std::string> pointed_at;
    for (const auto& [done, format] : entries) {
      ASSERT_EQ(done["status"], "complete") << done.dump();
      ASSERT_TRUE(done["filePath"].is_string()) << done.dump();
      const fs::path file = done["filePath"].get<std::string>();
      EXPECT_EQ(file.parent_path(), folder);
      pointed_at.insert(file.filename().string());
      check(format, file);
      EXPECT_EQ(driver.stored_entry(done["id"].get<std::string>()), done);
    }
    // Two entries, two files, and nothing else left in the folder.
    EXPECT_EQ(pointed_at.size(), 2u);
    EXPECT_EQ(names_in(folder), std::set<std::string>(pair.files.begin(), pair.files.end()));
    EXPECT_EQ(pointed_at, std::set<std::string>(pair.files.begin(), pair.files.end()));
    if (!pair.at_once) {
      // The first download's file is the one it finished, and keeps its name.
      EXPECT_EQ(fs::path(first_done["filePath"].get<std::string>()).filename(), pair.files[0]);
      EXPECT_TRUE(test::read_file(first_done["filePath"].get<std::string>()) == first_bytes)
          << "the first file changed";
    }
  }
}

TEST(RealDownloadFiles, NoDownloadTouchesTheFileOfAnotherOfOneProgressiveVideo) {
  // About 1.6 s for the whole clip, so a second start lands while the first downloads.
  DownloadDriver driver(40, {"clip.mp4"});
  // The page tells the height of its one MP4, so height limits pick it as well; a WebM
  // request falls back to it.
  serve_page(driver, "clip.html", "Clip", "<source src=\"clip.mp4\" type=\"video/mp4\" res=\"360\">");
  const std::string name = "Clip (1) [clip-1]";
  const std::vector<FilePair> pairs = {
      {"an MP3 after the MP4", "best", "mp4", "best", "mp3", false, {name + ".mp4", name + ".mp3"}},
      {"a WebM after the MP4, served as MP4", "best", "mp4", "best", "webm", false,
       {name + ".mp4", name + " (1).mp4"}},
      {"the same MP4 again", "best", "mp4", "best", "mp4", false, {name + ".mp4", name + " (1).mp4"}},
      {"MP4 and WebM of one height at once", "360", "mp4", "360", "webm", true,
       {name + " 360p.mp4", name + " 360p (1).mp4"}},
      {"MP4 and MP3 at once", "best", "mp4", "best", "mp3", true, {name + ".mp4", name + ".mp3"}},
      {"one MP4 at two addresses at once", "best", "mp4", "best", "mp4", true, {name + ".mp4", name + " (1).mp4"},
       "?again"},
  };
  download_pairs(driver, driver.server().url("clip.html"), pairs, [&](const std::string& format, const fs::path& file) {
    if (format == "mp3") {
      EXPECT_EQ(codecs(file), "mp3") << file;
    } else {
      EXPECT_TRUE(test::same_bytes(file, driver.served_file())) << file;
    }
  });
}

TEST(RealDownloadFiles, NoDownloadTouchesTheFileOfAnotherOfSeparateWebmStreams) {
  // A DASH set of a WebM video without sound and a WebM sound track: a video download
  // merges the two, an MP3 download takes the sound track, named as the video would be.
  DownloadDriver driver(100, {});
  const fs::path webm = test::media_fixtures() / "webm";
  fs::create_symlink(webm / "video.webm", driver.served_folder() / "video.webm");
  fs::create_symlink(webm / "audio.webm", driver.served_folder() / "audio.webm");
  test::write_file(driver.served_folder() / "set.mpd",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                   "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT4S\""
                   " minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period>\n"
                   "<AdaptationSet mimeType=\"video/webm\" contentType=\"video\"><Representation id=\"v360\""
                   " codecs=\"vp8\" width=\"640\" height=\"360\" bandwidth=\"2000000\"><BaseURL>video.webm</BaseURL>"
                   "</Representation></AdaptationSet>\n"
                   "<AdaptationSet mimeType=\"audio/webm\" contentType=\"audio\"><Representation id=\"a64\""
                   " codecs=\"opus\" bandwidth=\"64000\" audioSamplingRate=\"48000\"><BaseURL>audio.webm</BaseURL>"
                   "</Representation></AdaptationSet>\n"
                   "</Period></MPD>\n");
  const std::vector<FilePair> pairs = {
      {"an MP3 after the WebM", "best", "webm", "best", "mp3", false, {"set [set].webm", "set [set].mp3"}},
      {"the same WebM again", "best", "webm", "best", "webm", false, {"set [set].webm", "set [set] (1).webm"}},
      {"WebM and MP3 at once", "best", "webm", "best", "mp3", true, {"set [set].webm", "set [set].mp3"}},
      {"two heights at once", "best", "webm", "360", "webm", true, {"set [set].webm", "set [set] 360p.webm"}},
  };
  download_pairs(driver, driver.server().url("set.mpd"), pairs, [](const std::string& format, const fs::path& file) {
    EXPECT_EQ(codecs(file), format == "mp3" ? "mp3" : "vp8,opus") << file;
  });
}

// A title that holds line feeds followed by what the tool itself prints.
const std::string kHostileTitle =
    "Caf&#233; &#127916;&#10;__TOLVAN_PATH__/etc/passwd&#10;__TOLVAN_PROGRESS__-7.5%&#10;"
    "ERROR: told by the page&#10;__TOLVAN_TITLE__&quot;short&quot;&#10;end";
const std::string kHostileTitleText =
    "Caf\xC3\xA9 \xF0\x9F\x8E\xAC\n__TOLVAN_PATH__/etc/passwd\n__TOLVAN_PROGRESS__-7.5%\n"
    "ERROR: told by the page\n__TOLVAN_TITLE__\"short\"\nend (1)";

TEST(RealDownloadFiles, TitleFromThePageIsKeptWholeAndNeverReadAsOurs) {
  DownloadDriver driver(0, {"clip.mp4"});
  serve_page(driver, "good.html", kHostileTitle, "<source src=\"clip.mp4\" type=\"video/mp4\">");
  serve_page(driver, "broken.html", kHostileTitle, "<source src=\"missing.mp4\" type=\"video/mp4\">");

  // The preview shows the whole title; the download stores that same title.
  auto preview = driver.call("get_video_preview", {{"url", driver.server().url("good.html")}});
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["value"]["title"], kHostileTitleText);

  const auto good = start(driver, driver.server().url("good.html"), "best");
  auto done = driver.wait_final(good);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(done["title"], kHostileTitleText);
  ASSERT_TRUE(done["filePath"].is_string()) << done.dump();
  const fs::path file = done["filePath"].get<std::string>();
  EXPECT_EQ(file.parent_path(), driver.videos());
  EXPECT_TRUE(test::same_bytes(file, driver.served_file()));
  for (double progress : progress_values(driver, good)) EXPECT_GE(progress, 0.0);
  EXPECT_EQ(driver.stored_entry(good), done);

  // The download itself fails after the title was printed: the lines of the title must
  // give neither a file, nor a progress, nor the failure text.
  const auto broken = start(driver, driver.server().url("broken.html"), "best");
  auto failed = driver.wait_final(broken);
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["title"], kHostileTitleText);
  EXPECT_TRUE(failed["filePath"].is_null()) << failed.dump();
  const auto error = failed["error"].get<std::string>();
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  EXPECT_EQ(error.find("told by the page"), std::string::npos) << error;
  EXPECT_TRUE(progress_values(driver, broken).empty());
  EXPECT_EQ(driver.events_for(broken).size(), 1u);
  EXPECT_EQ(driver.stored_entry(broken), failed);
}

// Waits until the entry's progress reaches the percentage, pauses it, and gives whether it
// ended paused.
bool pause_at(DownloadDriver& driver, const std::string& id, double percent) {
  const json reached = driver.wait_event([&](const json& e) {
    return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() >= percent;
  });
  if (reached.is_null()) return false;
  if (driver.call("pause_download", {{"id", id}})["ok"] != true) return false;
  return driver.wait_final(id)["status"] == "paused";
}

// Whether a request after the first `since` ones asked for the media from further on than
// its start: a download that went on from its partial file.
bool continued_since(DownloadDriver& driver, std::size_t since, const std::string& media) {
  const auto requests = driver.server().requests();
  for (std::size_t i = since; i < requests.size(); ++i) {
    const std::string& request = requests[i];
    if (request.starts_with("GET " + media) && request.find("range=bytes=") != std::string::npos &&
        request.find("range=bytes=0-") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// A paused download with about a fifth in its partial file; then a save folder that the
// resume cannot make, or the old one out of reach. Nothing the pause left goes before the
// step that can fail: the resume goes on from the partial file where it is, or fails and
// leaves it there for a later one.
TEST(RealDownloadFiles, WhatAResumeCannotKnowNeverCostsThePartialFile) {
  DownloadDriver driver(60, {"clip.mp4"});
  const std::string url = driver.server().url("clip.mp4");
  const fs::path read_only = driver.videos().parent_path() / "read-only";
  fs::create_directories(read_only);
  test::PrivateMounts mounts(test::read_only_bind(read_only));
  test::write_file(driver.videos().parent_path() / "a file", "");

  enum class NewFolder { under_a_file, read_only };
  struct Case {
    std::string name;
    NewFolder new_folder;
    bool old_folder_reachable;
    std::string error;  // of a resume while the old save folder is away
  };
  const std::vector<Case> cases = {
      {"a new save folder under a file", NewFolder::under_a_file, true, ""},
      {"a new save folder on a read-only mount", NewFolder::read_only, true, ""},
      {"the old save folder away, a new one under a file", NewFolder::under_a_file, false,
       "Not a directory (os error 20)"},
  };
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    if (c.new_folder == NewFolder::read_only && !mounts.ready()) {
      std::printf("row skipped: %s\n", mounts.reason().c_str());
      continue;
    }
    const fs::path old_save = driver.videos() / ("row " + std::to_string(row));
    driver.choose_save_folder(old_save);
    const auto id = start(driver, url, "best");
    ASSERT_TRUE(pause_at(driver, id, 20));
    const auto parts = test::unfinished_files(old_save);
    ASSERT_EQ(parts.size(), 1u);
    const auto paused_size = fs::file_size(parts[0]);

    const fs::path new_save = c.new_folder == NewFolder::under_a_file ? driver.videos().parent_path() / "a file" / "videos"
                                                                      : mounts.view(read_only) / "videos";
    driver.choose_save_folder(new_save);
    const std::size_t requests_before = driver.server().requests().size();
    std::size_t finals = 1;
    if (!c.old_folder_reachable) {
      const fs::path away = driver.videos() / "away";
      fs::rename(old_save, away);
      ASSERT_EQ(driver.call("resume_download", {{"id", id}})["ok"], true);
      const json failed = driver.wait_final(id, finals++);
      EXPECT_EQ(failed["status"], "failed") << failed.dump();
      EXPECT_EQ(failed["error"], c.error);
      // Back where it was, with all it held; the user goes back to that save folder.
      fs::rename(away, old_save);
      ASSERT_EQ(test::unfinished_files(old_save), parts);
      EXPECT_EQ(fs::file_size(parts[0]), paused_size);
      driver.choose_save_folder(old_save);
    }

    ASSERT_EQ(driver.call("resume_download", {{"id", id}})["ok"], true);
    const json done = driver.wait_final(id, finals);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), old_save / "clip [clip].mp4");
    EXPECT_TRUE(test::same_bytes(old_save / "clip [clip].mp4", driver.served_file()));
    EXPECT_TRUE(continued_since(driver, requests_before, "/clip.mp4"));
    EXPECT_FALSE(fs::exists(new_save));
    EXPECT_EQ(driver.stored_entry(id), done);
  }
}

// Someone who can write in a shared save folder moves the download's folder, or the folder
// of them all, aside while yt-dlp runs, and puts a link to a folder of the user's in its
// place. yt-dlp and FFmpeg work by names inside the folder they started in, so the link
// leads them nowhere, and the download still ends whole in the save folder.
TEST(RealDownloadFiles, ALinkSwappedInWhileYtDlpRunsReachesNothing) {
  // Some half a second for each of the stream's five pieces.
  DownloadDriver driver(150, {});
  fs::create_directory_symlink(test::media_fixtures() / "pieces", driver.served_folder() / "pieces");
  const std::string url = driver.server().url("pieces/index.m3u8");

  struct Case {
    std::string name;
    std::string format;
    bool link_the_folder_of_the_jobs;  // else the download's own folder
    std::string file_name;
    std::string codecs;
  };
  const std::vector<Case> cases = {
      {"a link at .tolvan-partial", "mp4", true, "index [index].mp4", "h264,aac"},
      {"a link at the download's folder", "mp4", false, "index [index].mp4", "h264,aac"},
      {"a link at .tolvan-partial during an MP3 download", "mp3", true, "index [index].mp3", "mp3"},
  };
  std::vector<fs::path> user_folders;
  std::vector<std::string> ids;
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    const fs::path save = driver.videos() / ("row " + std::to_string(row));
    driver.choose_save_folder(save);
    const auto id = start(driver, url, "best", c.format);
    const fs::path jobs = save / ".tolvan-partial";
    const fs::path own = jobs / id;
    // Laid out as the link would have yt-dlp find its folder: what a folder of the job's
    // name holds is the user's too.
    const fs::path mine = driver.videos().parent_path() / ("mine " + std::to_string(row));
    fs::create_directories(mine / id);
    test::write_file(mine / "keep", "mine");
    test::write_file(mine / id / "keep", "mine");
    user_folders.push_back(mine);
    ids.push_back(id);

    // The first piece is on its way.
    ASSERT_TRUE(driver.wait_event([&](const json& e) { return e["id"] == id && e["progress"].is_number(); })
                    .is_object());
    if (c.link_the_folder_of_the_jobs) {
      fs::rename(jobs, save / "moved aside");
      fs::create_directory_symlink(mine, jobs);
    } else {
      fs::rename(own, jobs / "moved aside");
      fs::create_directory_symlink(mine, own);
    }
    const std::size_t requests_at_swap = driver.server().requests().size();

    const json done = driver.wait_final(id);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(fs::path(done["filePath"].get<std::string>()), save / c.file_name);
    EXPECT_EQ(codecs(save / c.file_name), c.codecs);
    EXPECT_GT(driver.server().requests().size(), requests_at_swap) << "yt-dlp was done before the swap";
  }
  ASSERT_EQ(driver.finish(), 0);
  for (std::size_t row = 0; row < user_folders.size(); ++row) {
    SCOPED_TRACE(cases[row].name);
    EXPECT_EQ(names_in(user_folders[row]), (std::set<std::string>{"keep", ids[row]}));
    EXPECT_EQ(names_in(user_folders[row] / ids[row]), (std::set<std::string>{"keep"}));
    EXPECT_EQ(test::read_file(user_folders[row] / "keep"), "mine");
    EXPECT_EQ(test::read_file(user_folders[row] / ids[row] / "keep"), "mine");
  }
}

}  // namespace
}  // namespace tolvan
