// start_download and resume_download on the real runtime, with fake tools in the data
// folder (nothing is fetched: a tool entry that exists is used as it is).
#include "lib/download_tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_commands.h"
#include "app/history_removal.h"
#include "app/pause_control.h"
#include "app/history_store.h"
#include "app/job_files.h"
#include "app/json_read.h"
#include "app/settings_store.h"
#include "platform/clock.h"
#include "support/event_recorder.h"
#include "support/private_mounts.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EventRecorder;
using test::read_file;

template <class T>
T run_task(Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  runtime.spawn([](Task<T> inner, std::promise<T>& out) -> Task<void> {
    out.set_value(co_await std::move(inner));
  }(std::move(task), promise));
  return future.get();
}

DownloadItem stored_entry(const std::string& id, const std::string& status) {
  DownloadItem item;
  item.id = id;
  item.url = "https://example.com/" + id;
  item.title = "stored " + id;
  item.status = status;
  item.error = status == "failed" ? std::optional<std::string>("old error") : std::nullopt;
  item.downloaded_at = 1600000000;
  item.quality = "720";
  item.format = "webm";
  item.progress = status == "failed" ? std::optional<double>(33.3) : std::nullopt;
  return item;
}

struct TasksTest : ::testing::Test {
  test::TempDir dir;
  fs::path data_dir = dir / "data";
  fs::path args_file = dir / "args";
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<Runtime> runtime = Runtime::create(2);
  std::shared_ptr<AppState> state;

  void SetUp() override {
    fs::create_directories(data_dir);
    AppSettings settings;
    settings.always_check_updates = false;
    settings.save_directory = (dir / "videos" / "nested").string();
    ASSERT_TRUE(save_settings(data_dir, settings));
    // The fake tool records its arguments and ends at once, as a finished download: its
    // file is in the folder it runs in, and its path follows the marker.
    test::write_script(data_dir / "yt-dlp", "printf '%s\\n' \"$@\" > '" + args_file.string() +
                                                "'\necho '__TOLVAN_PROGRESS__ 100%'\n"
                                                "printf video > \"$PWD/clip.mp4\"\n"
                                                "printf '__TOLVAN_PATH__\"%s\"\\n' \"$PWD/clip.mp4\"\n");
    load({});
  }
  void TearDown() override { runtime->wait_idle(); }

  void load(const History& history) {
    if (!history.empty()) {
      ASSERT_TRUE(save_history(data_dir, history));
    }
    state = AppState::load(data_dir);
  }
  CommandEnv env() { return CommandEnv{state, events, runtime}; }

  // A history holding every id of the three seconds from the given moment.
  History take_the_next_ids(std::uint64_t secs, std::uint64_t millis) {
    History taken;
    for (std::uint64_t m = millis; m < millis + 3000; ++m) {
      taken.push_back(stored_entry(std::to_string(secs) + "-" + std::to_string(m), "complete"));
    }
    load(taken);
    return taken;
  }

  Result<DownloadItem> start(std::string url, DownloadOptions options, std::optional<VideoPreview> preview = {}) {
    return run_task(*runtime, start_download(env(), std::move(url), std::move(options), std::move(preview)));
  }
  Result<DownloadItem> resume(std::string id) { return run_task(*runtime, resume_download(env(), std::move(id))); }

  History history() { return **state->download_history->lock(); }
  History stored() {
    auto list = read_download_list(read_file(data_dir / "downloads.json"));
    return list ? *list : History{};
  }
  nlohmann::json final_event(const std::string& id) { return events->wait_final(id, 20s); }
  std::vector<std::string> tool_args() {
    std::vector<std::string> out;
    std::istringstream lines(read_file(args_file));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
};

TEST_F(TasksTest, StartRefusesBadInputWithTheFirstFailingCheck) {
  struct Case {
    std::string url;
    DownloadOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a url", {"x", "mkv"}, "Enter a valid video URL"},
      {"ftp://example.com/v", {"best", "mp4"}, "Only http and https URLs are supported"},
      {"https://example.com/v", {"x", "mkv"}, "Unsupported video quality"},
      {"https://example.com/v", {"720", "mkv"}, "Unsupported download format"},
  };
  for (const auto& c : cases) {
    auto result = start(c.url, c.options);
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error(), c.error) << c.url;
  }
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(fs::exists(data_dir / "downloads.json"));
}

TEST_F(TasksTest, StartInsertsSavesAndRunsTheJob) {
  const auto before = now_secs();
  auto reply = start("https://Example.COM:8443/watch?v=1", {"+0720", "mp4"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->title, "example.com");
  EXPECT_EQ(reply->status, "downloading");
  EXPECT_EQ(reply->url, "https://Example.COM:8443/watch?v=1");
  EXPECT_EQ(reply->quality, "+0720");
  EXPECT_EQ(reply->format, "mp4");
  EXPECT_FALSE(reply->thumbnail_url || reply->file_path || reply->error || reply->progress);
  EXPECT_GE(reply->downloaded_at, before);
  // The id is "<seconds>-<millis>" with the seconds of downloadedAt.
  EXPECT_TRUE(reply->id.starts_with(std::to_string(reply->downloaded_at) + "-")) << reply->id;
  EXPECT_TRUE(fs::is_directory(dir / "videos" / "nested"));

  auto done = final_event(reply->id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["status"], "complete");
  runtime->wait_idle();
  EXPECT_EQ(stored(), history());
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].status, "complete");
  // The options reach yt-dlp, the height as the plain number that its filter reads.
  auto args = tool_args();
  EXPECT_NE(std::find(args.begin(), args.end(),
                      "bestvideo[ext=mp4][height<=720]+bestaudio[ext=m4a]/best[ext=mp4][height<=720]/"
                      "best[height<=720]"),
            args.end());
}

TEST_F(TasksTest, StartTakesTitleAndThumbnailFromThePreview) {
  VideoPreview preview;
  preview.title = "";
  preview.thumbnail_url = "https://img.test/t.jpg";
  preview.supported_qualities = {"best", "360"};
  auto reply = start("https://example.com/v", {"144", "webm"}, preview);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->title, "");
  EXPECT_EQ(reply->thumbnail_url, std::optional<std::string>("https://img.test/t.jpg"));
  EXPECT_EQ(history()[0].id, reply->id);
  DownloadItem inserted = history()[0];
  inserted.status = reply->status;  // the job may already have moved on
  inserted.progress = reply->progress;
  EXPECT_EQ(inserted.title, reply->title);
  EXPECT_EQ(inserted.thumbnail_url, reply->thumbnail_url);
}

TEST_F(TasksTest, NewIdsNeverRepeatOneInTheHistory) {
  // Every id of the next few seconds is taken already: the new one must step past them.
  const std::uint64_t secs = now_secs();
  const std::uint64_t millis = now_millis();
  const History taken = take_the_next_ids(secs, millis);
  auto first = start("https://example.com/a", {"best", "mp4"});
  auto second = start("https://example.com/b", {"best", "mp4"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  for (const auto& reply : {*first, *second}) {
    EXPECT_EQ(std::count_if(taken.begin(), taken.end(), [&](const auto& e) { return e.id == reply.id; }), 0);
    auto dash = reply.id.find('-');
    if (reply.id.substr(0, dash) == std::to_string(secs)) {
      EXPECT_GE(std::stoull(reply.id.substr(dash + 1)), millis + 3000) << reply.id;
    }
  }
  runtime->wait_idle();
  EXPECT_EQ(history().size(), taken.size() + 2);
}

TEST_F(TasksTest, AnIdIsNeverHandedOutTwiceInARun) {
  // The next few seconds' ids are taken, so the first start steps past them; once it is
  // removed, its id is free in the history again, yet the second start must not take it:
  // the removed entry's job may still be publishing under that id.
  take_the_next_ids(now_secs(), now_millis());
  auto first = start("https://example.com/a", {"best", "mp4"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(delete_download(*state, first->id));
  auto second = start("https://example.com/b", {"best", "mp4"});
  ASSERT_TRUE(second);
  EXPECT_NE(first->id, second->id);
  runtime->wait_idle();
}

TEST_F(TasksTest, ARemovedIdIsNeverHandedOutAgainLoadedOnesToo) {
  // Every id of the next few seconds was in the file this run read, and all of them are
  // removed: a late reply or event of a removed entry must never be taken for a new one.
  const History loaded = take_the_next_ids(now_secs(), now_millis());
  std::vector<std::string> ids;
  for (const auto& entry : loaded) ids.push_back(entry.id);
  for (const auto& removed : remove_downloads(*state, ids)) ASSERT_TRUE(removed);
  ASSERT_TRUE(history().empty());
  for (const char* url : {"https://example.com/a", "https://example.com/b"}) {
    auto reply = start(url, {"best", "mp4"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), reply->id), 0) << reply->id;
  }
  runtime->wait_idle();
}

// A fake tool that runs until the test lets it end, so the first job is surely running
// when the second start or resume comes.
struct OneFileTest : TasksTest {
  fs::path release = dir / "release";
  void SetUp() override {
    TasksTest::SetUp();
    test::write_script(data_dir / "yt-dlp", "while [ ! -e '" + release.string() +
                                                "' ]; do sleep 0.02; done\necho '__TOLVAN_PROGRESS__ 100%'\n"
                                                "printf video > \"$PWD/clip.mp4\"\n"
                                                "printf '__TOLVAN_PATH__\"%s\"\\n' \"$PWD/clip.mp4\"\n");
  }
  void TearDown() override {
    let_jobs_end();
    TasksTest::TearDown();
  }
  void let_jobs_end() {
    test::write_file(release, "");
    runtime->wait_idle();
    fs::remove(release);
  }
  void use_folder(const fs::path& folder) {
    AppSettings settings;
    settings.always_check_updates = false;
    settings.save_directory = folder.string();
    ASSERT_TRUE(save_settings(data_dir, settings));
  }
  std::size_t events_not_of(const std::string& id) {
    auto all = events->payloads();
    return std::count_if(all.begin(), all.end(), [&](const auto& e) { return e["id"] != id; });
  }
};

const std::string kSameFile = "This video is already being downloaded to this folder";

TEST_F(OneFileTest, ASecondStartOfTheSameFileIsRefusedAndLeavesNothing) {
  const fs::path folder = dir / "videos" / "nested";
  struct Case {
    const char* name;
    std::string url;
    DownloadOptions options;
    fs::path folder;  // the save folder of the second start
    bool refused;
  };
  const std::string url = "https://example.com/v";
  const DownloadOptions first = {"360", "mp4"};
  const std::vector<Case> cases = {
      {"the same", url, first, folder, true},
      {"the same height written otherwise", url, {"+0360", "mp4"}, folder, true},
      {"the folder with a trailing separator", url, first, folder.string() + "/", true},
      {"the folder through a dot-dot", url, first, folder / ".." / "nested", true},
      {"the folder through a link", url, first, dir / "link", true},
      {"another height", url, {"720", "mp4"}, folder, false},
      {"no height", url, {"best", "mp4"}, folder, false},
      {"another format", url, {"360", "webm"}, folder, false},
      {"another folder", url, first, dir / "videos", false},
      {"another address", url + "?t=1", first, folder, false},
      {"the address written otherwise", "https://EXAMPLE.com/v", first, folder, false},
  };
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, dir / "link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<EventRecorder>();
    fs::remove(data_dir / "downloads.json");
    load({});
    use_folder(folder);
    auto running = start(url, first);
    ASSERT_TRUE(running) << running.error();
    const std::string stored_before = read_file(data_dir / "downloads.json");

    use_folder(c.folder);
    auto second = start(c.url, c.options);
    if (!c.refused) {
      EXPECT_TRUE(second) << second.error();
      let_jobs_end();
      continue;
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kSameFile);
    // No entry, no save, no job, no event.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_EQ(read_file(data_dir / "downloads.json"), stored_before);
    EXPECT_EQ((**state->active_jobs->lock()).size(), 1u);
    let_jobs_end();
    EXPECT_EQ(events_not_of(running->id), 0u);
    EXPECT_EQ(final_event(running->id)["status"], "complete");
    // Its end frees the file for a new start.
    use_folder(c.folder);
    EXPECT_TRUE(start(c.url, c.options));
    let_jobs_end();
  }
}

TEST_F(OneFileTest, AResumeOfAFileBeingWrittenIsRefusedAndLeavesTheEntryAsItWas) {
  // stored_entry: "https://example.com/<id>", quality "720", format "webm".
  load({stored_entry("p", "paused"), stored_entry("f", "failed")});
  auto running = start("https://example.com/p", {"720", "webm"});
  ASSERT_TRUE(running) << running.error();
  { (**state->pause_requests->lock()).insert("p"); }
  const std::string stored_before = read_file(data_dir / "downloads.json");

  auto resumed = resume("p");
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), kSameFile);
  EXPECT_EQ(read_file(data_dir / "downloads.json"), stored_before);
  EXPECT_EQ(history()[1].status, "paused");
  EXPECT_EQ(**state->pause_requests->lock(), IdSet{"p"});
  EXPECT_FALSE((**state->active_jobs->lock()).contains("p"));
  // Another entry's file is not in the way.
  EXPECT_TRUE(resume("f"));
  // A start of the file a resumed job writes is refused the same way.
  auto second = start("https://example.com/f", {"720", "webm"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kSameFile);

  let_jobs_end();
  EXPECT_TRUE(events->for_id("p").empty());
  // Once the file is free, the paused entry resumes.
  EXPECT_TRUE(resume("p"));
}

TEST_F(OneFileTest, AResumedEntryRemovedWhileItsJobRunsKeepsItsIdTaken) {
  // Ids run ahead of the clock: this run has handed out ids up to some minutes from now
  // (the clock was set back), and the loaded history holds the next one for each of the
  // coming seconds. Those of the next few seconds are resumed, then removed while their
  // jobs run. The first free id of a start in one of those seconds is then one that a job
  // still runs under: taking it, the new entry would vanish when the old job published
  // its last state, and the removed entry would come back.
  const std::uint64_t ahead = now_millis() + 600000;
  auto id_in = [&](std::uint64_t secs) { return std::to_string(secs) + "-" + std::to_string(ahead + 1); };
  History taken;
  const std::uint64_t loaded_from = now_secs();
  for (std::uint64_t secs = loaded_from; secs < loaded_from + 120; ++secs) {
    taken.push_back(stored_entry(id_in(secs), "paused"));
  }
  load(taken);
  state->last_id_millis = ahead;
  const std::uint64_t first_second = now_secs();
  constexpr std::uint64_t kSeconds = 4;
  for (std::uint64_t secs = first_second; secs < first_second + kSeconds; ++secs) {
    ASSERT_TRUE(resume(id_in(secs)));
    ASSERT_TRUE(delete_download(*state, id_in(secs)));
  }
  auto fresh = start("https://example.com/fresh", {"best", "mp4"});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(std::any_of(taken.begin(), taken.end(), [&](const auto& e) { return e.id == fresh->id; }))
      << fresh->id;
  ASSERT_LT(fresh->downloaded_at, first_second + kSeconds) << "the start came after the seconds prepared";

  let_jobs_end();
  // The new entry stands with its own address and end; the removed ones stay gone.
  auto list = history();
  EXPECT_EQ(list.size(), taken.size() - kSeconds + 1);
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == fresh->id; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->url, "https://example.com/fresh");
  EXPECT_EQ(it->status, "complete");
  EXPECT_EQ(final_event(fresh->id)["url"], "https://example.com/fresh");
  EXPECT_EQ(stored(), list);
}

TEST_F(TasksTest, StartFailsWhenTheSaveFolderCannotBeMade) {
  test::write_file(dir / "blocker", "x");
  struct Case {
    fs::path folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir / "blocker" / "videos", "Not a directory (os error 20)"},
      {dir / "blocker", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    AppSettings settings;
    settings.always_check_updates = false;
    settings.save_directory = c.folder.string();
    ASSERT_TRUE(save_settings(data_dir, settings));
    auto reply = start("https://example.com/v", {"best", "mp4"});
    ASSERT_FALSE(reply.has_value()) << c.folder;
    EXPECT_EQ(reply.error(), c.error) << c.folder;
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(fs::exists(data_dir / "downloads.json"));
  }
  runtime->wait_idle();
  EXPECT_TRUE(events->payloads().empty());
}

TEST_F(TasksTest, StartWithBrokenHistoryLock) {
  state->download_history->mark_broken();
  auto reply = start("https://example.com/v", {"best", "mp4"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Download history is unavailable");
}

// The data folder turns unwritable after the history was read: read-only, or full.
// Tests run as root, where permission bits stop no write, so both are mounts in a
// namespace of the test's own, reached through the holder's view.
struct FailedSaveTest : TasksTest {
  enum class Fault { read_only, full };
  fs::path real = data_dir;
  std::unique_ptr<test::PrivateMounts> mounts;
  fs::path link = dir / "data-link";

  // The state reads its files through the link; false when this machine gives no
  // namespace.
  bool prepare(Fault fault, const History& history) {
    if (!save_history(real, history)) {
      ADD_FAILURE() << "could not prepare the history";
      return false;
    }
    if (fault == Fault::read_only) {
      mounts = std::make_unique<test::PrivateMounts>(test::read_only_bind(real));
      if (!mounts->ready()) return false;
      point_link_to(mounts->view(real));
    } else {
      const fs::path small = dir / "small-disk";
      fs::create_directories(small);
      mounts = std::make_unique<test::PrivateMounts>("mount -t tmpfs -o size=1m tmpfs " + test::quoted(small));
      if (!mounts->ready()) return false;
      for (const auto& entry : fs::directory_iterator(real)) {
        fs::copy(entry.path(), mounts->view(small) / entry.path().filename());
      }
      point_link_to(mounts->view(small));
    }
    data_dir = link;
    state = AppState::load(data_dir);
    return true;
  }
  void block(Fault fault) {
    if (fault == Fault::full) test::fill_disk(fs::read_symlink(link));
  }
  // Room again: the same files, writable.
  void unblock(Fault fault) {
    if (fault == Fault::full) {
      fs::remove(fs::read_symlink(link) / "filler");
    } else {
      point_link_to(real);
    }
  }
  void point_link_to(const fs::path& target) {
    fs::remove(link);
    fs::create_directory_symlink(target, link);
  }
};

TEST_F(FailedSaveTest, AStartOrResumeWhoseSaveFailsLeavesAllAsItWasAndWorksOnceThereIsRoom) {
  struct Case {
    const char* name;
    Fault fault;
    bool resume;
    const char* error;
  };
  const Case cases[] = {
      {"start, read-only", Fault::read_only, false, "Read-only file system (os error 30)"},
      {"resume, read-only", Fault::read_only, true, "Read-only file system (os error 30)"},
      {"start, full", Fault::full, false, "No space left on device (os error 28)"},
      {"resume, full", Fault::full, true, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<EventRecorder>();
    if (!prepare(c.fault, {stored_entry("p", "paused"), stored_entry("f", "failed")})) {
      GTEST_SKIP() << mounts->reason();
    }
    // An earlier pause of the entry stays asked for until a resume succeeds.
    (**state->pause_requests->lock()).insert("p");
    block(c.fault);
    const History before = history();
    const std::string stored_before = read_file(data_dir / "downloads.json");
    auto call = [&] { return c.resume ? resume("p") : start("https://example.com/new", {"best", "mp4"}); };

    // Twice: the first failure must not stand in the way of the second call either.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = call();
      ASSERT_FALSE(reply.has_value()) << "attempt " << attempt;
      EXPECT_EQ(reply.error(), c.error) << "attempt " << attempt;
    }
    runtime->wait_idle();
    EXPECT_EQ(history(), before);
    EXPECT_EQ(read_file(data_dir / "downloads.json"), stored_before);
    EXPECT_TRUE(events->payloads().empty());
    EXPECT_TRUE((**state->active_jobs->lock()).empty());
    EXPECT_EQ(**state->pause_requests->lock(), IdSet{"p"});
    // What a failed start left would reach the file with any later save: a removal, here.
    unblock(c.fault);
    ASSERT_TRUE(delete_download(*state, "f"));
    EXPECT_EQ(stored(), (History{stored_entry("p", "paused")}));

    auto reply = call();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(final_event(reply->id)["status"], "complete");
    runtime->wait_idle();
    EXPECT_EQ(history().size(), c.resume ? 1u : 2u);
    EXPECT_EQ(stored(), history());
    mounts.reset();
  }
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What yt-dlp does once a download is finished: the file is in the folder it runs in, the
// job's own, and its path follows the marker.
const std::string kFindOutputFolder = "folder=$PWD\n";
std::string wait_for_file(const fs::path& file) {
  return "while [ ! -e '" + file.string() + "' ]; do sleep 0.02; done\n";
}
const std::string kFinishClip =
    "printf video > \"$folder/clip.mp4\"; printf '__TOLVAN_PATH__\"%s\"\\n' \"$folder/clip.mp4\"\n";

// The download ends while the data folder takes no writes: the page hears "complete" at
// once, and the file, which missed it, hears it as soon as the disk takes writes again,
// with nothing else happening meanwhile.
TEST_F(FailedSaveTest, AFinishedDownloadTheFileMissedReachesItOnceTheDiskTakesWritesAgain) {
  const fs::path release = dir / "release";
  for (const Fault fault : {Fault::read_only, Fault::full}) {
    SCOPED_TRACE(fault == Fault::read_only ? "read-only" : "full");
    events = std::make_shared<EventRecorder>();
    test::write_script(real / "yt-dlp", kFindOutputFolder + wait_for_file(release) + kFinishClip);
    if (!prepare(fault, {stored_entry("old", "complete")})) GTEST_SKIP() << mounts->reason();
    // Writable while the download starts.
    if (fault == Fault::read_only) point_link_to(real);
    auto reply = start("https://example.com/clip", {"best", "mp4"});
    ASSERT_TRUE(reply) << reply.error();
    if (fault == Fault::read_only) point_link_to(mounts->view(real));
    block(fault);
    test::write_file(release, "");
    EXPECT_EQ(final_event(reply->id)["status"], "complete");
    EXPECT_EQ(history()[0].status, "complete");
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[0].status, "downloading");

    unblock(fault);
    EXPECT_TRUE(eventually([&] { return !stored().empty() && stored()[0].status == "complete"; }))
        << read_file(data_dir / "downloads.json");
    runtime->wait_idle();
    EXPECT_EQ(stored(), history());
    fs::remove(release);
    mounts.reset();
    // The note of the job's folder, written while the folder still took writes, could not
    // be dropped at its end; the next round copies the data folder whole.
    fs::remove_all(real / "job-folders");
  }
}

// A download ends while another one's end, which the file missed, is being saved again:
// its folder goes too once the file holds both.
TEST_F(FailedSaveTest, ADownloadThatEndsDuringAnothersCatchUpLeavesNoFolder) {
  const fs::path release = dir / "release";
  test::write_script(real / "yt-dlp", kFindOutputFolder + "for a; do url=$a; done\n" +
                                          "while [ ! -e '" + release.string() + "-'\"${url##*/}\" ]; do sleep 0.02; done\n" +
                                          kFinishClip);
  if (!prepare(Fault::read_only, {})) GTEST_SKIP() << mounts->reason();
  point_link_to(real);
  auto first = start("https://example.com/a", {"best", "mp4"});
  auto second = start("https://example.com/b", {"best", "mp4"});
  ASSERT_TRUE(first && second);
  // The disk turns read-only once both jobs work: each has noted where its folder is.
  ASSERT_TRUE(eventually([&] {
    return fs::is_symlink(real / "job-folders" / first->id) && fs::is_symlink(real / "job-folders" / second->id);
  }));
  point_link_to(mounts->view(real));
  test::write_file(release.string() + "-a", "");
  EXPECT_EQ(final_event(first->id)["status"], "complete");
  // The first job now tries the save again every second.
  test::write_file(release.string() + "-b", "");
  EXPECT_EQ(final_event(second->id)["status"], "complete");
  unblock(Fault::read_only);
  EXPECT_TRUE(eventually([&] {
    return stored().size() == 2 && stored()[0].status == "complete" && stored()[1].status == "complete";
  }));
  runtime->wait_idle();
  const fs::path videos = dir / "videos" / "nested";
  EXPECT_FALSE(fs::exists(videos / ".tolvan-partial"));
  EXPECT_TRUE(test::empty_or_missing(real / "job-folders"));
  EXPECT_EQ(read_file(videos / "clip.mp4"), "video");
  EXPECT_EQ(read_file(videos / "clip (1).mp4"), "video");
}

TEST_F(TasksTest, ResumeRefusals) {
  load({stored_entry("run", "downloading"), stored_entry("done", "complete"), stored_entry("odd", "Paused"),
        stored_entry("p", "paused")});
  struct Case {
    std::string id, error;
  };
  const std::vector<Case> cases = {
      {"missing", "Download history entry was not found"},
      {"p ", "Download history entry was not found"},
      {"done", "Only paused or failed downloads can be resumed"},
      {"odd", "Only paused or failed downloads can be resumed"},
  };
  for (const auto& c : cases) {
    auto reply = resume(c.id);
    ASSERT_FALSE(reply.has_value()) << c.id;
    EXPECT_EQ(reply.error(), c.error) << c.id;
  }
  // Left "downloading" by an earlier run: it loads as paused and can be resumed.
  EXPECT_EQ(history()[0].status, "paused");
  EXPECT_TRUE(resume("run").has_value());
}

TEST_F(TasksTest, ResumeClearsErrorAndProgressKeepsFieldsAndRunsWithRebuiltOptions) {
  DownloadItem old = stored_entry("f", "failed");
  old.quality = "";
  old.format = "";
  old.file_path = "/somewhere/f.mp4";
  load({stored_entry("other", "complete"), old});
  { (**state->pause_requests->lock()).insert("f"); }

  auto reply = resume("f");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  DownloadItem want = old;
  want.status = "downloading";
  want.error.reset();
  want.progress.reset();
  EXPECT_EQ(*reply, want);
  // The pause request of an earlier pause is cleared, so the job runs.
  auto done = final_event("f");
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["quality"], "");
  EXPECT_EQ(done["format"], "");
  auto args = tool_args();
  EXPECT_NE(std::find(args.begin(), args.end(), "bestvideo[ext=mp4]+bestaudio[ext=m4a]/best[ext=mp4]/best"),
            args.end());
  runtime->wait_idle();
  EXPECT_EQ(stored(), history());
}

TEST_F(TasksTest, OverlappingResumesStartOneJob) {
  // A tool that runs a while, so the first job is still there when the others arrive.
  test::write_script(data_dir / "yt-dlp", "sleep 1\nexit 1\n");
  load({stored_entry("p", "paused")});
  std::vector<std::future<Result<DownloadItem>>> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(std::async(std::launch::async, [&] { return resume("p"); }));
  int accepted = 0;
  for (auto& r : replies) {
    auto reply = r.get();
    if (reply) {
      ++accepted;
    } else {
      EXPECT_EQ(reply.error(), "Only paused or failed downloads can be resumed");
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(final_event("p").is_null());
  runtime->wait_idle();
  // Once the job has ended ("failed") the entry can be resumed again.
  EXPECT_TRUE(resume("p").has_value());
}

TEST_F(TasksTest, ResumeRightAfterTheFinalEventIsAccepted) {
  test::write_script(data_dir / "yt-dlp", "echo 'ERROR: gone'\nexit 1\n");
  load({stored_entry("p", "paused")});
  ASSERT_TRUE(resume("p").has_value());
  ASSERT_EQ(final_event("p")["status"], "failed");
  // No wait for the job's thread: the event is what a page acts on.
  auto again = resume("p");
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST_F(TasksTest, ResumeWithBrokenLocks) {
  load({stored_entry("p", "paused")});
  state->pause_requests->mark_broken();
  auto reply = resume("p");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Download controls are unavailable");
  // The pause requests are dealt with before the entry changes: it stays resumable.
  EXPECT_EQ(history()[0].status, "paused");
  EXPECT_EQ(stored()[0].status, "paused");

  state->download_history->mark_broken();
  EXPECT_EQ(resume("p").error(), "Download history is unavailable");
}

TEST_F(TasksTest, ToolThatCannotBeFetchedIsTheReplyAndNothingElseHappens) {
  // The loopback server must be reached directly whatever the machine's proxies are.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  const std::string latest = "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux";
  test::ReleaseServer server(nlohmann::json{{latest, {{"status", 503}, {"body", "down for now"}}}});
  ToolSource source;
  source.releases_address = server.base() + "/yt-dlp/yt-dlp/releases";
  source.asset = "yt-dlp_linux";
  source.ca_file = server.ca_file();
  const std::string fetch_error =
      "Could not download yt-dlp: HTTP status server error (503 Service Unavailable) for url (" + server.base() +
      latest + ")";

  fs::remove(data_dir / "yt-dlp");
  load({stored_entry("p", "paused"), stored_entry("f", "failed")});
  { (**state->pause_requests->lock()).insert("p"); }
  const History before = history();
  const std::string stored_before = read_file(data_dir / "downloads.json");

  auto started = run_task(*runtime, start_download(env(), "https://example.com/v", {"best", "mp4"}, std::nullopt, source));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), fetch_error);
  for (const std::string id : {"p", "f"}) {
    auto resumed = run_task(*runtime, resume_download(env(), id, source));
    ASSERT_FALSE(resumed.has_value()) << id;
    EXPECT_EQ(resumed.error(), fetch_error) << id;
  }
  runtime->wait_idle();

  // Each task asked for the tool, and then stopped: no entry, no save, no event, no job.
  EXPECT_EQ(server.count_requests(latest), 3);
  EXPECT_EQ(history(), before);
  EXPECT_EQ(read_file(data_dir / "downloads.json"), stored_before);
  EXPECT_TRUE(events->payloads().empty());
  EXPECT_TRUE((**state->download_processes->lock()).empty());
  EXPECT_TRUE((**state->active_jobs->lock()).empty());
  EXPECT_EQ(**state->pause_requests->lock(), IdSet{"p"});
  EXPECT_FALSE(fs::exists(dir / "videos"));
  EXPECT_FALSE(fs::exists(data_dir / "yt-dlp"));
  EXPECT_FALSE(fs::exists(data_dir / "yt-dlp.download"));
  // With the tool in place again, the entry resumes: the failed attempt held nothing.
  test::write_script(data_dir / "yt-dlp", "exit 0\n");
  auto again = resume("p");
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST_F(TasksTest, ToolThatIsGoneAtTheStartFailsTheJob) {
  // An entry exists (so nothing is fetched) but names no file.
  fs::remove(data_dir / "yt-dlp");
  fs::create_symlink(dir / "nowhere" / "yt-dlp", data_dir / "yt-dlp");
  auto reply = start("https://example.com/v", {"best", "mp4"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  auto done = final_event(reply->id);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], "No such file or directory (os error 2)");
  runtime->wait_idle();
  EXPECT_EQ(stored(), history());
}

// A download that writes its partial file and then waits for the test, as a long one
// does; once let go, it finishes the file.
struct PartialFilesTest : TasksTest {
  fs::path release = dir / "release";
  fs::path first_folder = dir / "videos" / "nested";
  fs::path finished_elsewhere = first_folder / "mine.mp4";

  void SetUp() override {
    TasksTest::SetUp();
    test::write_script(data_dir / "yt-dlp", kFindOutputFolder + "printf part > \"$folder/clip.mp4.part\"\n" +
                                                wait_for_file(release) + kFinishClip);
    fs::create_directories(first_folder);
    // A finished video of the user's in the save folder, which no removal touches.
    test::write_file(finished_elsewhere, "mine");
  }
  void TearDown() override {
    test::write_file(release, "");
    TasksTest::TearDown();
  }
  void use_folder(const fs::path& folder) {
    AppSettings settings;
    settings.always_check_updates = false;
    settings.save_directory = folder.string();
    ASSERT_TRUE(save_settings(data_dir, settings));
  }
  fs::path partial(const fs::path& save_folder, const std::string& id) {
    return save_folder / ".tolvan-partial" / id / "clip.mp4.part";
  }
  // Started, and paused once its partial file is there.
  std::string paused_download() {
    auto reply = start("https://example.com/clip", {"best", "mp4"});
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return "";
    EXPECT_TRUE(eventually([&] { return fs::exists(partial(first_folder, reply->id)); }));
    EXPECT_TRUE(pause_download(*state, reply->id));
    EXPECT_EQ(final_event(reply->id)["status"], "paused");
    runtime->wait_idle();
    EXPECT_TRUE(fs::exists(partial(first_folder, reply->id)));
    return reply->id;
  }
  bool no_hidden_files_left(const fs::path& save_folder) {
    return !fs::exists(save_folder / ".tolvan-partial") && test::empty_or_missing(data_dir / "job-folders");
  }
};

TEST_F(PartialFilesTest, RemovingAnEntryRemovesItsUnfinishedFilesAndNothingElse) {
  struct Case {
    const char* name;
    bool running;  // removed while its job still writes, else once paused
  };
  for (const Case c : {Case{"paused", false}, Case{"running", true}}) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<EventRecorder>();
    std::string id;
    if (c.running) {
      auto reply = start("https://example.com/clip", {"best", "mp4"});
      ASSERT_TRUE(reply) << reply.error();
      id = reply->id;
      ASSERT_TRUE(eventually([&] { return fs::exists(partial(first_folder, id)); }));
    } else {
      id = paused_download();
    }
    const std::size_t sent = events->for_id(id).size();
    ASSERT_TRUE(delete_download(*state, id));
    // No job runs on without its entry, and none says a word of it afterwards.
    if (!eventually([&] { return (**state->active_jobs->lock()).empty(); })) {
      ADD_FAILURE() << "the job runs on";
      test::write_file(release, "");
    }
    runtime->wait_idle();
    EXPECT_EQ(events->for_id(id).size(), sent);
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(no_hidden_files_left(first_folder));
    EXPECT_EQ(read_file(finished_elsewhere), "mine");
  }
}

// Whoever can write in a shared save folder can put a link where a paused download keeps
// its files. Neither a resume nor a removal reads, writes or removes anything through it.
TEST_F(PartialFilesTest, ALinkInPlaceOfAHiddenFolderLeadsNothingOutOfTheSaveFolder) {
  struct Case {
    std::string name;
    bool link_the_folder_of_the_jobs;  // else the download's own folder
    bool remove;                       // else resume
  };
  const std::vector<Case> cases = {
      {"resume, a link at the download's folder", false, false},
      {"resume, a link at .tolvan-partial", true, false},
      {"removal, a link at the download's folder", false, true},
      {"removal, a link at .tolvan-partial", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<EventRecorder>();
    fs::remove(release);
    fs::remove_all(first_folder / ".tolvan-partial");
    // Files of the user's that look like what a stopped download leaves.
    const fs::path music = dir / "music";
    fs::remove_all(music);
    const std::vector<std::string> precious = {"song.mp3", "mix.temp.mp4", "clip.mp4.part", "clip.mp4"};
    std::string id = paused_download();
    ASSERT_FALSE(id.empty());
    fs::create_directories(music / id);
    for (const auto& name : precious) {
      test::write_file(music / name, "mine");
      test::write_file(music / id / name, "mine");
    }
    const fs::path jobs = first_folder / ".tolvan-partial";
    if (c.link_the_folder_of_the_jobs) {
      fs::remove_all(jobs);
      fs::create_directory_symlink(music, jobs);
    } else {
      fs::remove_all(jobs / id);
      fs::create_directory_symlink(music, jobs / id);
    }

    if (c.remove) {
      ASSERT_TRUE(delete_download(*state, id));
    } else {
      test::write_file(release, "");
      events = std::make_shared<EventRecorder>();
      auto reply = resume(id);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(final_event(reply->id)["status"], "complete");
    }
    runtime->wait_idle();
    for (const auto& name : precious) {
      EXPECT_EQ(read_file(music / name), "mine") << name;
      EXPECT_EQ(read_file(music / id / name), "mine") << name;
    }
    if (!c.remove) {
      // yt-dlp wrote in a real folder of the download's own.
      EXPECT_EQ(read_file(first_folder / "clip.mp4"), "video");
      EXPECT_FALSE(fs::exists(jobs / id));
      fs::remove(first_folder / "clip.mp4");
    }
    if (!c.remove) ASSERT_TRUE(delete_download(*state, id));
    runtime->wait_idle();
    EXPECT_TRUE(test::empty_or_missing(data_dir / "job-folders"));
    fs::remove(jobs);
  }
}

// Raises the calling thread to a real-time priority where the system allows it, so that
// of the threads waiting for one lock it is the first to get it.
void come_first() {
  sched_param param{};
  param.sched_priority = 1;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Whatever the order of a removal and the end of what works on the entry, no hidden folder
// and no note of one outlives the entry.
TEST_F(PartialFilesTest, NoHiddenFolderOutlivesItsEntryInAnyOrder) {
  enum class Order { during_a_failing_resume, between_the_final_save_and_the_release };
  struct Case {
    std::string name;
    Order order;
  };
  const std::vector<Case> cases = {
      {"a removal while a resume waits for the tool, which then cannot be fetched",
       Order::during_a_failing_resume},
      {"a removal after the job's final save, before it lets go of the id",
       Order::between_the_final_save_and_the_release},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<EventRecorder>();
    fs::remove(release);
    if (c.order == Order::during_a_failing_resume) {
      const std::string id = paused_download();
      ASSERT_FALSE(id.empty());
      for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
      }
      const std::string latest = "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux";
      const fs::path answer = dir / "answer";
      test::ReleaseServer server(
          nlohmann::json{{latest, {{"status", 503}, {"body", "down"}, {"wait_for", answer.string()}}}});
      ToolSource source;
      source.releases_address = server.base() + "/yt-dlp/yt-dlp/releases";
      source.asset = "yt-dlp_linux";
      source.ca_file = server.ca_file();
      const fs::path tool = dir / "tool";
      fs::rename(data_dir / "yt-dlp", tool);
      std::promise<Result<DownloadItem>> resumed;
      runtime->spawn([](CommandEnv env, std::string id, ToolSource source,
                        std::promise<Result<DownloadItem>>& out) -> Task<void> {
        out.set_value(co_await resume_download(std::move(env), std::move(id), std::move(source)));
      }(env(), id, source, resumed));
      ASSERT_TRUE(server.wait_for_request(latest, 60s));
      ASSERT_TRUE(delete_download(*state, id));
      test::write_file(answer, "");
      auto reply = resumed.get_future().get();
      ASSERT_FALSE(reply.has_value());
      fs::rename(tool, data_dir / "yt-dlp");
    } else {
      // The tool fails once let go, so the entry stays with its partial file.
      test::write_script(data_dir / "yt-dlp", kFindOutputFolder + "printf part > \"$folder/clip.mp4.part\"\n" +
                                                  wait_for_file(release) + "echo 'ERROR: cut' >&2\nexit 1\n");
      auto reply = start("https://example.com/clip", {"best", "mp4"});
      ASSERT_TRUE(reply) << reply.error();
      const std::string id = reply->id;
      ASSERT_TRUE(eventually([&] { return fs::exists(partial(first_folder, id)); }));
      std::thread removal;
      {
        // The job stops at the release of its id, after its final save, while this holds
        // the lock of the running jobs; the removal then waits for it too, and comes first.
        auto held = state->active_jobs->lock();
        ASSERT_TRUE(held);
        test::write_file(release, "");
        ASSERT_TRUE(eventually([&] { return history()[0].status == "failed"; }));
        removal = std::thread([&] {
          come_first();
          EXPECT_TRUE(delete_download(*state, id));
        });
        // Written, so the removal is on its way to the lock; a moment more and it waits.
        EXPECT_TRUE(eventually([&] { return stored().empty(); }));
        std::this_thread::sleep_for(200ms);
      }
      removal.join();
    }
    runtime->wait_idle();
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE((**state->active_jobs->lock()).empty());
    EXPECT_TRUE(no_hidden_files_left(first_folder));
    EXPECT_EQ(read_file(finished_elsewhere), "mine");
  }
}

// The partial file stays where it is, also across drives: the download goes on in its old
// folder and ends in the save folder that holds it.
TEST_F(PartialFilesTest, AResumeInAnotherSaveFolderGoesOnWhereThePartialFileIs) {
  const std::string id = paused_download();
  ASSERT_FALSE(id.empty());
  const fs::path second_folder = dir / "elsewhere";
  use_folder(second_folder);
  test::write_file(release, "");
  auto reply = resume(id);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(events->wait_until(
      [&](const std::vector<nlohmann::json>& all) {
        return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e["status"] == "complete"; });
      },
      60s));
  runtime->wait_idle();
  EXPECT_EQ(history()[0].file_path, (first_folder / "clip.mp4").string());
  EXPECT_EQ(read_file(first_folder / "clip.mp4"), "video");
  EXPECT_FALSE(fs::exists(second_folder));
  EXPECT_TRUE(no_hidden_files_left(first_folder));
  EXPECT_EQ(read_file(finished_elsewhere), "mine");
}

}  // namespace
}  // namespace tolvan
