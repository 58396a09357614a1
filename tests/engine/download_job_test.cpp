// The download job against fake tools: shell scripts that print given lines, exit with
// given codes, write invalid UTF-8, leave a pipe open behind them or never start.
#include "app/download_job.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/job_files.h"
#include "app/json_read.h"
#include "app/pause_control.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EventRecorder;
using test::read_file;
using test::TempDir;
using test::write_script;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// What yt-dlp does once a download is finished: the file is in the folder it runs in, the
// job's own, and its path follows the marker. The first part runs before the script
// changes folder; the second may run anywhere after it.
const std::string kFindOutputFolder = "folder=$PWD\n";
std::string finish_file(const std::string& name) {
  return "printf video > \"$folder/" + name + "\"; printf '__TOLVAN_PATH__\"%s\"\\n' \"$folder/" + name + "\"";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

struct JobTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  DownloadItem item;
  std::shared_ptr<AppState> state;

  JobTest() {
    item.id = "1700000000-1700000000123";
    item.url = "https://example.com/watch";
    item.title = "example.com";
    item.status = "downloading";
    item.downloaded_at = 1700000000;
    item.quality = "best";
    item.format = "mp4";
    state = AppState::make(dir / "data", History{item});
  }

  fs::path tool(const std::string& body) { return write_script(dir / "yt-dlp", body); }

  JobContext context() { return JobContext{state->download_history, state->data_dir, events}; }

  fs::path videos() { return dir / "videos"; }

  AppSettings settings() {
    AppSettings s;
    s.save_directory = (dir / "videos").string();
    return s;
  }

  DownloadItem run(const fs::path& tool_path) {
    return run_download_job(tool_path, settings(), {"best", "mp4"}, item, context(), state->download_processes,
                            state->pause_requests);
  }

  // Runs the job on a thread of its own, as the blocking pool would.
  std::thread run_async(const fs::path& tool_path, std::optional<DownloadItem>& out) {
    return std::thread([this, tool_path, &out] { out = run(tool_path); });
  }

  bool registered() {
    auto locked = state->download_processes->lock();
    return locked && (*locked)->contains(item.id);
  }
  bool pause_pending() {
    auto locked = state->pause_requests->lock();
    return locked && (*locked)->contains(item.id);
  }
  std::vector<double> progress_events() {
    std::vector<double> out;
    for (const auto& p : events->payloads()) {
      if (!p["progress"].is_null()) out.push_back(p["progress"].get<double>());
    }
    return out;
  }
};

TEST_F(JobTest, LinesFromBothStreamsThenCompleteOnExitZero) {
  auto path = tool(kFindOutputFolder +
                   "echo '__TOLVAN_TITLE__\"Clip one\"' >&2\n"
                   "echo '__TOLVAN_PROGRESS__  0.0%'\n"
                   "echo '__TOLVAN_PROGRESS__ 50.0%'\n"
                   "echo '__TOLVAN_PROGRESS__ 50.0'\n"
                   "echo '[download] chatter'\n"
                   "echo '__TOLVAN_PROGRESS__100.0%'\n" +
                   finish_file("Clip one [x].mp4") + " >&2\nexit 0\n");
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  DownloadItem done = run(path);
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(done.title, "Clip one");
  EXPECT_EQ(done.file_path, (videos() / "Clip one [x].mp4").string());
  EXPECT_EQ(read_file(videos() / "Clip one [x].mp4"), "video");
  // Out of the job's own folder, which holds only the note of the move until the end is
  // saved.
  EXPECT_EQ(names_in(job_folder(videos().string(), item.id)), std::set<std::string>{".tolvan-finished"});
  EXPECT_FALSE(done.progress.has_value());
  EXPECT_GE(done.downloaded_at, before);
  EXPECT_FALSE(done.error.has_value());
  // The repeated 50.0 publishes once.
  EXPECT_EQ(progress_events(), (std::vector<double>{0.0, 50.0, 100.0}));
  EXPECT_FALSE(registered());
}

TEST_F(JobTest, ExitOneWithErrorLineFails) {
  auto path = tool(
      "echo '__TOLVAN_PROGRESS__ 10.0%'\n"
      "echo 'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found' >&2\n"
      "exit 1\n");
  DownloadItem done = run(path);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::optional<std::string>("[generic] Unable to download webpage: HTTP Error 404: Not Found"));
  EXPECT_FALSE(done.progress.has_value());
  EXPECT_EQ(done.downloaded_at, item.downloaded_at);
}

TEST_F(JobTest, FailureWithoutOutputHasTheFixedText) {
  DownloadItem done = run(tool("exit 3\n"));
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::optional<std::string>("yt-dlp could not download this video"));
}

TEST_F(JobTest, ErrorLineThatOvertakesTheLastProgressLineIsStillTheFailureText) {
  // Each stream has a reader of its own, so which of the two lines reaches the job last
  // is up to the scheduler. Many jobs at once (each with its reader threads, its shell and
  // its FFmpeg probe) load every core enough that the error line often overtakes the
  // progress line.
  auto path = tool("echo '__TOLVAN_PROGRESS__ 50.0%'\necho 'ERROR: the real reason' >&2\nexit 1\n");
  // No history and no page: only the final items count here.
  const JobContext quiet{nullptr, state->data_dir, nullptr};
  constexpr int kRounds = 3;
  constexpr int kJobs = 32;
  std::vector<std::optional<DownloadItem>> done(kRounds * kJobs);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> jobs;
    for (int j = 0; j < kJobs; ++j) {
      const int n = round * kJobs + j;
      jobs.emplace_back([&, n] {
        DownloadItem own = item;
        own.id += "-" + std::to_string(n);
        done[n] = run_download_job(path, settings(), {"best", "mp4"}, own, quiet, state->download_processes,
                                   state->pause_requests);
      });
    }
    for (auto& job : jobs) job.join();
  }

  int wrong = 0;
  std::string first_wrong;
  for (const auto& result : done) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "failed");
    if (result->error != std::optional<std::string>("the real reason") && wrong++ == 0) {
      first_wrong = result->error.value_or("(none)");
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << done.size() << " jobs; the first said: " << first_wrong;
}

TEST_F(JobTest, ToolThatCannotStart) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return dir / "absent" / "yt-dlp"; }, "No such file or directory (os error 2)"},
      {"not executable",
       [&] {
         test::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
         return dir / "plain";
       },
       "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    DownloadItem done = run(c.make());
    EXPECT_EQ(done.status, "failed") << c.name;
    EXPECT_EQ(done.error, std::optional<std::string>(c.error)) << c.name;
    EXPECT_TRUE(events->payloads().empty()) << c.name;
    EXPECT_FALSE(registered()) << c.name;
  }
}

TEST_F(JobTest, LineSplittingAndLineEnds) {
  // printf keeps control over every byte: a CR before LF goes, a lone CR stays, a last
  // line without LF still counts, and a line longer than the read buffer comes whole.
  std::string long_title(20000, 'x');
  auto path = tool(kFindOutputFolder + "printf '__TOLVAN_TITLE__\"%s\"\\r\\n' '" + long_title +
                   "'\n"
                   "printf 'middle\\rcarriage\\r\\r\\n'\n"
                   "printf '\\n'\n"
                   "printf video > \"$folder/no line feed\"\n"
                   "printf '__TOLVAN_PATH__\"%s\"' \"$folder/no line feed\"\n");
  DownloadItem done = run(path);
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(done.title, long_title);
  EXPECT_EQ(done.file_path, (videos() / "no line feed").string());
}

TEST_F(JobTest, CarriageReturnWithoutLineFeedAtTheEndStays) {
  DownloadItem done = run(tool("printf 'ERROR: no\\r\\r\\n__TOLVAN_TITLE__\"x\"\\r'\nexit 1\n"));
  // The carriage return is outside the JSON text of the value.
  EXPECT_EQ(done.title, "x");
  // The title line is ours, not a message, whatever its line end.
  EXPECT_EQ(done.error, std::optional<std::string>("no"));
}

TEST_F(JobTest, ToolKilledFromOutsideAfterAProgressLineHasTheFixedText) {
  const auto pid_file = dir / "pid";
  auto path = tool("echo $$ > '" + pid_file.string() +
                   "'\n"
                   "echo '__TOLVAN_TITLE__\"Killed\"'\n"
                   "echo '__TOLVAN_PROGRESS__ 50.0%'\n"
                   "exec sleep 30\n");
  std::optional<DownloadItem> done;
  std::thread job = run_async(path, done);
  ASSERT_TRUE(events->wait_until([](const auto& all) { return !all.empty(); }, 10s));
  const pid_t pid = std::stoi(read_file(pid_file));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  job.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "failed");
  EXPECT_EQ(done->error, std::optional<std::string>("yt-dlp could not download this video"));
  EXPECT_EQ(done->title, "Killed");
  EXPECT_FALSE(done->progress.has_value());
  EXPECT_FALSE(registered());
}

TEST_F(JobTest, InvalidUtf8StopsOnlyItsOwnStream) {
  // Like yt-dlp, the script ignores SIGPIPE, so its writes to the closed stream fail
  // instead of ending it.
  auto path = tool(
      "trap '' PIPE\n"
      "echo '__TOLVAN_TITLE__\"before\"'\n"
      "printf '__TOLVAN_TITLE__\"bad \\377\"\\n'\n"
      "echo '__TOLVAN_TITLE__\"after\"'\n"
      "echo '__TOLVAN_PROGRESS__ 42%' >&2\n"
      "sleep 0.2\n"
      "echo 'ERROR: still read' >&2\n"
      "exit 2\n");
  DownloadItem done = run(path);
  EXPECT_EQ(done.title, "before");
  EXPECT_EQ(progress_events(), std::vector<double>{42.0});
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::optional<std::string>("still read"));
}

TEST_F(JobTest, WaitsForAPipeHeldOpenAfterTheExit) {
  // The grandchild inherits both streams and writes after the tool itself has exited.
  auto path = tool(kFindOutputFolder + "( sleep 0.6; " + finish_file("late file") +
                   "; echo '__TOLVAN_PROGRESS__ 77%' ) &\n"
                   "echo '__TOLVAN_PROGRESS__ 5%'\n"
                   "exit 0\n");
  auto start = std::chrono::steady_clock::now();
  DownloadItem done = run(path);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(done.file_path, (videos() / "late file").string());
  EXPECT_EQ(progress_events(), (std::vector<double>{5.0, 77.0}));
}

TEST_F(JobTest, BothStreamsClosedBeforeTheExitIsStillNoticed) {
  auto path = tool("echo '__TOLVAN_TITLE__\"closed early\"'\nexec >&- 2>&-\nsleep 0.4\nexit 0\n");
  DownloadItem done = run(path);
  // The exit was seen; with no file named, the download has nothing to show for it.
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, std::optional<std::string>(kNothingDownloaded));
  EXPECT_EQ(done.title, "closed early");
}

TEST_F(JobTest, ChildReadsTheNullDeviceAndGetsTheArguments) {
  const auto args_file = dir / "args";
  const auto folder_file = dir / "folder";
  auto path = tool("printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n" +
                   "printf '%s %s\\n' \"$PWD\" \"$(stat -c %a .)\" > '" + folder_file.string() +
                   "'\n"
                   "echo \"__TOLVAN_TITLE__\\\"$(readlink /proc/self/fd/0)\\\"\"\n"
                   "if read line; then echo '__TOLVAN_TITLE__\"got input\"'; fi\n");
  DownloadItem done = run(path);
  EXPECT_EQ(done.title, "/dev/null");
  EXPECT_FALSE(done.file_path.has_value());
  // yt-dlp ran in the job's own folder, which only the user can enter; the job took it
  // away once nothing came of it.
  EXPECT_EQ(read_file(folder_file), (videos() / ".tolvan-partial" / item.id).string() + " 700\n");
  EXPECT_FALSE(fs::exists(videos() / ".tolvan-partial"));

  std::vector<std::string> args;
  std::istringstream lines(read_file(args_file));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_GE(args.size(), 21u);
  EXPECT_EQ(args[5], "--no-color");
  EXPECT_EQ(args[6], "--progress");
  EXPECT_EQ(args[10], "%(title).180B [%(id)s].%(ext)s");
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), item.url);
  auto ff = std::find(args.begin(), args.end(), "--ffmpeg-location");
  if (ff != args.end()) {
    ASSERT_NE(ff + 1, args.end());
    EXPECT_TRUE(fs::path(*(ff + 1)).is_absolute()) << *(ff + 1);
  }
}

TEST_F(JobTest, FfmpegLocationIsTheAbsolutePathTheSearchFound) {
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  write_script(bin / "ffmpeg", "echo 'ffmpeg version 9.9-test'\n");
  const auto args_file = dir / "args";
  auto path = tool("printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n");
  {
    ScopedPath scoped(bin.string() + ":/usr/bin:/bin");
    run(path);
  }
  const std::string args = read_file(args_file);
  EXPECT_NE(args.find("--ffmpeg-location\n" + (bin / "ffmpeg").string() + "\n"), std::string::npos) << args;
}

TEST_F(JobTest, PauseBeforeTheFirstStepStartsNothing) {
  const auto marker = dir / "started";
  // The command accepts it: the entry says "downloading" and no process is there yet.
  ASSERT_TRUE(pause_download(*state, item.id).has_value());
  DownloadItem done = run(tool("touch '" + marker.string() + "'\n"));
  EXPECT_EQ(done.status, "paused");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(pause_pending());  // left for resume to clear
  EXPECT_TRUE(events->payloads().empty());
}

TEST_F(JobTest, PauseDuringTheRunEndsTheChild) {
  auto path = tool(
      "echo '__TOLVAN_TITLE__\"Long one\"'\n"
      "echo '__TOLVAN_PROGRESS__ 12.0%'\n"
      "exec sleep 30\n");
  std::optional<DownloadItem> done;
  auto start = std::chrono::steady_clock::now();
  std::thread job = run_async(path, done);
  ASSERT_TRUE(events->wait_until([](const auto& all) { return !all.empty(); }, 10s));
  ASSERT_TRUE(registered());
  EXPECT_TRUE(pause_download(*state, item.id).has_value());
  job.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "paused");
  EXPECT_FALSE(done->progress.has_value());
  EXPECT_EQ(done->title, "Long one");
  EXPECT_FALSE(done->error.has_value());
  EXPECT_FALSE(pause_pending());  // consumed by the job
  EXPECT_FALSE(registered());
}

TEST_F(JobTest, PauseBetweenCheckAndRegistrationEndsTheChildOnceStarted) {
  // A slow FFmpeg probe holds the job between its pause check and the start of yt-dlp.
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  const auto probing = dir / "probing";
  write_script(bin / "ffmpeg", "touch '" + probing.string() + "'\nsleep 1\necho 'ffmpeg version slow'\n");
  auto path = tool("sleep 20\necho '__TOLVAN_PATH__\"/ran/to/the/end\"'\nexit 0\n");
  ScopedPath scoped(bin.string() + ":/usr/bin:/bin");
  std::optional<DownloadItem> done;
  std::thread job = run_async(path, done);
  ASSERT_TRUE(wait_for([&] { return fs::exists(probing); }));
  EXPECT_FALSE(registered());
  EXPECT_TRUE(pause_download(*state, item.id).has_value());
  job.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "paused");
  // The pause found no child yet; the job looks again once its child is registered.
  EXPECT_EQ(done->file_path, std::nullopt);
  EXPECT_FALSE(pause_pending());
}

TEST_F(JobTest, PauseAfterTheExitBeforeDeregistrationEndsPaused) {
  const auto exited = dir / "exited";
  auto path = tool("( sleep 1.5; echo done ) &\ntouch '" + exited.string() + "'\nexit 0\n");
  std::optional<DownloadItem> done;
  std::thread job = run_async(path, done);
  ASSERT_TRUE(wait_for([&] { return fs::exists(exited); }));
  std::this_thread::sleep_for(300ms);  // the exit check has seen the end by now
  EXPECT_TRUE(pause_download(*state, item.id).has_value());
  job.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "paused");
}

TEST_F(JobTest, PauseAfterTheFileIsFinishedEndsComplete) {
  // yt-dlp has printed the finished file and exited; something it started still holds
  // its streams, so the job is still waiting when the pause comes.
  const auto exited = dir / "exited";
  auto path = tool(kFindOutputFolder + finish_file("Clip [x].mp4") + "\n( sleep 1.5; echo done ) &\ntouch '" +
                   exited.string() + "'\nexit 0\n");
  std::optional<DownloadItem> done;
  std::thread job = run_async(path, done);
  ASSERT_TRUE(wait_for([&] { return fs::exists(exited); }));
  std::this_thread::sleep_for(300ms);  // the exit check has seen the end by now
  EXPECT_TRUE(pause_download(*state, item.id).has_value());
  job.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "complete");
  EXPECT_EQ(done->file_path, (videos() / "Clip [x].mp4").string());
  EXPECT_EQ(read_file(videos() / "Clip [x].mp4"), "video");
  EXPECT_FALSE(done->progress.has_value());
  EXPECT_FALSE(pause_pending());  // consumed all the same
}

TEST_F(JobTest, FinishedFileGoesIntoTheSaveFolderOnlyWhereNothingIs) {
  struct Case {
    std::string name;
    std::string body;  // after kFindOutputFolder
    std::string status;
    std::optional<std::string> file;
    std::optional<std::string> error;
    bool keeps_folder;  // for a resume to go on or to end from
  };
  const std::vector<Case> cases = {
      // The note of the move stays until the end is saved.
      {"a finished file", finish_file("clip.mp4") + "\n", "complete", "clip (1).mp4", std::nullopt, true},
      {"a path to a file that the job does not have",
       "printf '__TOLVAN_PATH__\"%s\"\\n' \"" + videos().string() + "/clip.mp4\"\n", "failed", std::nullopt,
       "Could not move the downloaded file into the save folder: No such file or directory (os error 2)", false},
      // An empty feed: yt-dlp ends well and names no file.
      {"no path at all", "echo '__TOLVAN_TITLE__\"nothing\"'\n", "failed", std::nullopt, kNothingDownloaded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(videos());
    fs::create_directories(videos());
    test::write_file(videos() / "clip.mp4", "someone else's");
    DownloadItem done = run(tool(kFindOutputFolder + c.body));
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.file_path, c.file ? std::optional<std::string>((videos() / *c.file).string()) : std::nullopt);
    EXPECT_EQ(read_file(videos() / "clip.mp4"), "someone else's");
    EXPECT_EQ(fs::exists(videos() / ".tolvan-partial"), c.keeps_folder);
  }
}

TEST_F(JobTest, AJobWithNothingToResumeLeavesNoFolder) {
  struct Case {
    std::string name;
    std::string body;  // after kFindOutputFolder; empty: no tool at all
    std::string status;
    std::set<std::string> left;  // in the job's folder
  };
  const std::vector<Case> cases = {
      {"failed before it wrote anything", "echo 'ERROR: Unsupported URL' >&2\nexit 1\n", "failed", {}},
      {"failed after a partial file", "printf part > \"$folder/clip.mp4.part\"\necho 'ERROR: cut' >&2\nexit 1\n",
       "failed", {"clip.mp4.part"}},
      {"ended well and named nothing", "exit 0\n", "failed", {}},
      {"could not start", "", "failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(videos());
    DownloadItem done = run(c.body.empty() ? dir / "no such tool" : tool(kFindOutputFolder + c.body));
    EXPECT_EQ(done.status, c.status);
    const fs::path folder = job_folder(videos().string(), item.id);
    EXPECT_EQ(names_in(folder), c.left);
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(videos() / ".tolvan-partial"));
    }
  }
}

TEST_F(JobTest, AFileMovedByAStoppedRunEndsCompleteWithoutASecondDownload) {
  const fs::path ran = dir / "ran";
  const std::string body = "touch '" + ran.string() + "'\n" + finish_file("Clip [c].mp4") + "\n";
  struct Case {
    std::string name;
    bool user_deleted_the_file;
  };
  for (const Case& c : {Case{"the file is where it went", false}, Case{"the user deleted the file", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(videos());
    fs::remove(ran);
    fs::create_directories(videos());
    // The earlier run moved its file beside one of that name, and was stopped there.
    test::write_file(videos() / "Clip [c].mp4", "earlier");
    const fs::path folder = job_folder(videos().string(), item.id);
    ASSERT_TRUE(make_job_folder(folder).has_value());
    test::write_file(folder / "Clip [c].mp4", "finished");
    auto moved = move_finished_file(folder, "Clip [c].mp4", videos().string());
    ASSERT_TRUE(moved.has_value()) << moved.error();
    if (c.user_deleted_the_file) fs::remove(*moved);

    DownloadItem done = run(tool(kFindOutputFolder + body));
    EXPECT_EQ(done.status, "complete");
    EXPECT_FALSE(done.progress.has_value());
    EXPECT_EQ(fs::exists(ran), c.user_deleted_the_file);
    EXPECT_EQ(done.file_path, std::optional<std::string>(moved->string()));
    EXPECT_EQ(read_file(*moved), c.user_deleted_the_file ? "video" : "finished");
    // One copy.
    EXPECT_EQ(names_in(videos()), (std::set<std::string>{".tolvan-partial", "Clip [c].mp4", "Clip [c] (1).mp4"}));
  }
}

TEST_F(JobTest, ARunStartsWithoutWhatAStoppedConversionLeftHalfMade) {
  const fs::path seen = dir / "seen";
  auto path = tool(kFindOutputFolder + "ls \"$folder\" > '" + seen.string() + "'\n" +
                   "printf whole > \"$folder/Song [s].mp3\"; printf '__TOLVAN_PATH__\"%s\"\\n' \"$folder/Song [s].mp3\"\n");
  const fs::path folder = job_folder(videos().string(), item.id);
  ASSERT_TRUE(make_job_folder(folder).has_value());
  test::write_file(folder / "Song [s].webm", "whole source");
  test::write_file(folder / "Song [s].mp3", "cut off");
  test::write_file(folder / "Other [o].m4a.part", "partial");
  DownloadItem done = run_download_job(path, settings(), {"best", "mp3"}, item, context(), state->download_processes,
                                       state->pause_requests);
  EXPECT_EQ(read_file(seen), "Other [o].m4a.part\nSong [s].webm\n");
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(read_file(videos() / "Song [s].mp3"), "whole");
}

TEST_F(JobTest, TwoJobsAtOnceKeepTheirOwnState) {
  DownloadItem other = item;
  other.id = "1700000000-1700000000999";
  { (**state->download_history->lock()).push_back(other); }
  // Both children wait until the test has seen both registered: on a busy machine the
  // start of one can otherwise outlast the whole run of the other.
  const auto go = dir / "go";
  const std::string wait_for_go = "n=0; while [ ! -e '" + go.string() + "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n";
  auto slow = tool("echo \"__TOLVAN_TITLE__\\\"$1\\\"\"\necho '__TOLVAN_PROGRESS__ 1%'\n" + wait_for_go +
                   "echo 'ERROR: first'\nexit 1\n");
  auto quick = write_script(dir / "quick", kFindOutputFolder + "echo '__TOLVAN_PROGRESS__ 2%'\necho '__TOLVAN_TITLE__\"second\"'\n" +
                                              wait_for_go + finish_file("second.mp4") + "\n");
  std::optional<DownloadItem> first, second;
  std::thread a([&] { first = run(slow); });
  std::thread b([&] {
    second = run_download_job(quick, settings(), {"best", "mp4"}, other, context(), state->download_processes,
                              state->pause_requests);
  });
  EXPECT_TRUE(wait_for([&] {
    auto locked = state->download_processes->lock();
    return locked && (*locked)->size() == 2;
  }));
  { std::ofstream(go).put('\n'); }
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, "failed");
  EXPECT_EQ(first->error, std::optional<std::string>("first"));
  EXPECT_EQ(second->status, "complete");
  EXPECT_EQ(second->title, "second");
  EXPECT_EQ(events->for_id(item.id).size(), 1u);
  EXPECT_EQ(events->for_id(other.id).size(), 1u);
}

TEST_F(JobTest, DownloadTaskPublishesTheFinalItemOnceAndFreesTheId) {
  { (**state->active_jobs->lock()).emplace(item.id, std::nullopt); }
  DownloadJob job;
  job.item = item;
  job.tool_path = tool(kFindOutputFolder + "echo '__TOLVAN_PROGRESS__ 40%'\necho '__TOLVAN_TITLE__\"Final\"'\n" +
                       finish_file("Final.mp4") + "\n");
  job.settings = settings();
  job.options = {"best", "mp4"};
  job.data_dir = state->data_dir;
  job.events = std::make_shared<EventRecorder>();
  job.history = state->download_history;
  job.processes = state->download_processes;
  job.pause_requests = state->pause_requests;
  job.active_jobs = state->active_jobs;
  job.state = state;

  // When the final event leaves, the id must already be free for a new job.
  class Probe : public EventSink {
   public:
    explicit Probe(SharedGuarded<ActiveJobs> active) : active_(std::move(active)) {}
    void emit(std::string_view, std::string payload) override {
      auto locked = active_->lock();
      payloads.push_back(nlohmann::json::parse(payload));
      free_at_event.push_back(locked && !(*locked)->contains(payloads.back()["id"].get<std::string>()));
    }
    std::vector<nlohmann::json> payloads;
    std::vector<bool> free_at_event;

   private:
    SharedGuarded<ActiveJobs> active_;
  };
  auto probe = std::make_shared<Probe>(state->active_jobs);
  job.events = probe;
  std::thread([job = std::move(job)]() mutable { download_task(std::move(job)); }).join();

  ASSERT_EQ(probe->payloads.size(), 2u);
  EXPECT_EQ(probe->payloads[0]["status"], "downloading");
  EXPECT_EQ(probe->payloads[0]["progress"], 40.0);
  EXPECT_EQ(probe->payloads[1]["status"], "complete");
  EXPECT_TRUE(probe->payloads[1]["progress"].is_null());
  EXPECT_EQ(probe->payloads[1]["title"], "Final");
  EXPECT_FALSE(probe->free_at_event[0]);
  EXPECT_TRUE(probe->free_at_event[1]);

  // The file holds exactly what the last event said.
  auto stored = read_download_list(read_file(state->data_dir / "downloads.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  auto last = read_download_item(probe->payloads[1].dump());
  ASSERT_TRUE(last);
  EXPECT_EQ((*stored)[0], *last);
  // Nothing of the job is left once its end is saved.
  EXPECT_EQ(read_file(videos() / "Final.mp4"), "video");
  EXPECT_FALSE(fs::exists(videos() / ".tolvan-partial"));
}

}  // namespace
}  // namespace tolvan
