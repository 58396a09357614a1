// delete_download as the page sends it, one call per entry, many at once, through the
// dispatcher on the real runtime: the removals that come in while the history is being
// written are written together, each answer comes once the file lacks its entries, and a
// write that fails answers its whole group and leaves memory equal to the file.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/history_store.h"
#include "app/json_read.h"
#include "app/output_lines.h"
#include "lib/command_call.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNotFound = "Download history entry was not found";

DownloadItem entry(const std::string& id) {
  DownloadItem item;
  item.id = id;
  item.url = "https://example.com/watch?v=" + id;
  item.title = "Video " + id;
  item.status = "complete";
  item.downloaded_at = 1700000000;
  item.quality = "best";
  item.format = "mp4";
  return item;
}

std::vector<std::string> ids_of(const History& history) {
  std::vector<std::string> ids;
  for (const DownloadItem& item : history) ids.push_back(item.id);
  return ids;
}

// Counts the times "downloads.json" was put in place in its folder.
class ReplaceCounter {
 public:
  explicit ReplaceCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
  }
  ~ReplaceCounter() { ::close(fd_); }
  ReplaceCounter(const ReplaceCounter&) = delete;
  ReplaceCounter& operator=(const ReplaceCounter&) = delete;

  int count() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return count_;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && std::string(event->name) == "downloads.json") ++count_;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

// The answers as they come, and what the file held when each success came.
class Answers {
 public:
  explicit Answers(fs::path file) : file_(std::move(file)) {}

  std::function<void(Reply)> for_id(const std::string& id) {
    return [this, id](Reply reply) {
      // Read before the answer counts: the file must already lack the entry.
      bool still_stored = false;
      if (reply) still_stored = test::read_file(file_).find("\"" + id + "\"") != std::string::npos;
      std::lock_guard lock(mutex_);
      if (still_stored) early_.push_back(id);
      if (reply) {
        EXPECT_EQ(*reply, "null");
        done_.insert(id);
      } else {
        failed_[id] = reply.error();
      }
      ++count_;
      changed_.notify_all();
    };
  }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return count_ >= count; });
  }

  std::set<std::string> done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::map<std::string, std::string> failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::vector<std::string> early() {
    std::lock_guard lock(mutex_);
    return early_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  fs::path file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> done_;
  std::map<std::string, std::string> failed_;
  std::vector<std::string> early_;
  std::size_t count_ = 0;
};

struct RemovalTest : ::testing::Test {
  test::TempDir temp;
  // Through a link that points at the real folder or, to make every write fail, at a
  // file; the link is replaced in one step, so the folder is never missing for a moment
  // (the writer would make a new one).
  fs::path data_dir = temp / "link" / "tolvan-vdl";
  fs::path file = data_dir / "downloads.json";
  std::shared_ptr<Runtime> runtime = Runtime::create(2);
  std::shared_ptr<AppState> state;
  History stored;

  void SetUp() override {
    fs::create_directories(temp / "share");
    test::write_file(temp / "blocker", "in the way");
    fs::create_directory_symlink("share", temp / "link");
  }
  void TearDown() override { runtime->wait_idle(); }

  void load(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) stored.push_back(entry(prefix + std::to_string(i)));
    ASSERT_TRUE(save_history(data_dir, stored));
    state = AppState::load(data_dir);
  }

  void remove(const std::string& id, Answers& answers) {
    CommandEnv env{state, nullptr, runtime};
    CommandCall call{"delete_download", nlohmann::json{{"id", id}}, answers.for_id(id)};
    ASSERT_TRUE(dispatch_command(std::move(call), env));
  }

  History in_memory() { return **state->download_history->lock(); }

  History on_disk() {
    auto bytes = read_whole_file(file);
    EXPECT_TRUE(bytes) << bytes.error();
    auto history = read_download_list(bytes.value_or(""));
    EXPECT_TRUE(history) << history.error();
    return history.value_or(History{});
  }

  // The stored entries without those of the given ids, in their order.
  std::vector<std::string> stored_without(const std::set<std::string>& ids) {
    std::vector<std::string> left;
    for (const DownloadItem& item : stored) {
      if (!ids.contains(item.id)) left.push_back(item.id);
    }
    return left;
  }

  void point_link_at(const char* target) {
    fs::create_symlink(target, temp / "link.new");
    fs::rename(temp / "link.new", temp / "link");
  }
  void block_folder() { point_link_at("blocker"); }
  void unblock_folder() { point_link_at("share"); }
};

TEST_F(RemovalTest, RemovalsThatComeInDuringAWriteAreWrittenTogether) {
  load("r-", 1200);
  for (int i = 0; i < 100; ++i) stored.push_back(entry("k-" + std::to_string(i)));
  ASSERT_TRUE(save_history(data_dir, stored));
  state = AppState::load(data_dir);
  ReplaceCounter replaced(data_dir);
  Answers answers(file);

  // A job's save holds the history while every removal comes in, from four threads, with
  // ids that no entry has among them; meanwhile another job keeps publishing progress.
  constexpr int kJobSaves = 40;
  std::thread job;
  {
    auto held = state->download_history->lock();
    ASSERT_TRUE(held);
    job = std::thread([&] {
      for (int i = 0; i < kJobSaves; ++i) {
        DownloadItem item = entry("k-" + std::to_string(i));
        item.progress = i;
        update_and_emit(state->download_history, data_dir, nullptr, item);
      }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < 1200; i += 4) remove("r-" + std::to_string(i), answers);
        for (int i = 0; i < 10; ++i) remove("u-" + std::to_string(t) + "-" + std::to_string(i), answers);
      });
    }
    for (std::thread& sender : senders) sender.join();
    // Nothing can be answered before it is written.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answers.count(), 0u);
  }
  ASSERT_TRUE(answers.wait_for(1240));
  job.join();
  runtime->wait_idle();

  EXPECT_EQ(answers.done().size(), 1200u);
  const auto failed = answers.failed();
  EXPECT_EQ(failed.size(), 40u);
  for (const auto& [id, text] : failed) {
    EXPECT_EQ(id.substr(0, 2), "u-");
    EXPECT_EQ(text, kNotFound);
  }
  EXPECT_EQ(answers.early(), std::vector<std::string>{});
  // At most the group the writer took before it had to wait, then all the others: two
  // writes for the 1,240 removals, beside the jobs' own.
  EXPECT_LE(replaced.count(), kJobSaves + 2);

  const History left = in_memory();
  EXPECT_EQ(ids_of(left), stored_without(answers.done()));
  EXPECT_EQ(on_disk(), left);
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left[kJobSaves - 1].progress, std::optional<double>(kJobSaves - 1));
}

TEST_F(RemovalTest, RemovalsWhileTheWriterIsAtWorkAreAllAnswered) {
  load("r-", 2000);
  ReplaceCounter replaced(data_dir);
  Answers answers(file);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = t; i < 2000; i += 4) {
        remove("r-" + std::to_string(i), answers);
        // Now and then a pause, so that the writer finds the queue empty and stops.
        if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(answers.wait_for(2000)) << answers.count() << " of 2000 answered";
  runtime->wait_idle();

  EXPECT_EQ(answers.done().size(), 2000u);
  EXPECT_EQ(answers.early(), std::vector<std::string>{});
  EXPECT_TRUE(in_memory().empty());
  EXPECT_TRUE(on_disk().empty());
  std::printf("2000 removals in %d writes\n", replaced.count());
}

TEST_F(RemovalTest, FailedWriteAnswersItsWholeGroupAndKeepsTheEntries) {
  load("r-", 200);
  const std::string unwritable = system_error_text(ENOTDIR);

  // One group that cannot be written.
  block_folder();
  {
    Answers answers(file);
    {
      auto held = state->download_history->lock();
      for (int i = 0; i < 100; ++i) remove("r-" + std::to_string(i), answers);
      remove("r-7", answers);
      remove("x-1", answers);
    }
    ASSERT_TRUE(answers.wait_for(102));
    runtime->wait_idle();
    EXPECT_TRUE(answers.done().empty());
    const auto failed = answers.failed();
    ASSERT_EQ(failed.size(), 101u);
    for (const auto& [id, text] : failed) EXPECT_EQ(text, id == "x-1" ? kNotFound : unwritable) << id;
    EXPECT_EQ(in_memory(), stored);
  }
  unblock_folder();
  EXPECT_EQ(on_disk(), stored);

  // The same entries again, and more, once the folder takes the file again.
  Answers answers(file);
  {
    auto held = state->download_history->lock();
    for (int i = 50; i < 150; ++i) remove("r-" + std::to_string(i), answers);
  }
  ASSERT_TRUE(answers.wait_for(100));
  runtime->wait_idle();
  EXPECT_EQ(answers.done().size(), 100u);
  EXPECT_EQ(ids_of(in_memory()), stored_without(answers.done()));
  EXPECT_EQ(on_disk(), in_memory());
}

TEST_F(RemovalTest, FileHoldsExactlyTheRemovalsAnsweredDone) {
  load("r-", 400);
  Answers answers(file);
  // Both outcomes for certain, whatever the timing below: ten removals while the folder
  // is gone, then ten once it is back.
  constexpr int kCertain = 20;
  block_folder();
  for (int i = 0; i < kCertain / 2; ++i) remove("r-" + std::to_string(i), answers);
  ASSERT_TRUE(answers.wait_for(kCertain / 2));
  unblock_folder();
  for (int i = kCertain / 2; i < kCertain; ++i) remove("r-" + std::to_string(i), answers);
  ASSERT_TRUE(answers.wait_for(kCertain));

  std::atomic<bool> running{true};
  // The folder comes and goes under the writers' feet.
  std::thread toggler([&] {
    std::mt19937 random(7);
    bool blocked = false;
    while (running.load()) {
      blocked ? unblock_folder() : block_folder();
      blocked = !blocked;
      // Open spells are the longer ones: a slow build (ThreadSanitizer) writes a group
      // slowly enough that short ones let hardly any write through.
      const auto spell = blocked ? 200 + random() % 1000 : 1000 + random() % 3000;
      std::this_thread::sleep_for(std::chrono::microseconds(spell));
    }
    if (blocked) unblock_folder();
  });
  // A job publishes progress all the while, for entries that are being removed too.
  std::thread job([&] {
    for (int i = 0; running.load(); i = (i + 7) % 400) {
      DownloadItem item = entry("r-" + std::to_string(i));
      item.progress = i;
      update_and_emit(state->download_history, data_dir, nullptr, item);
      std::this_thread::sleep_for(100us);
    }
  });
  // Spread over some tenths of a second, so that many groups meet either state.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = kCertain + t; i < 400; i += 4) {
        remove("r-" + std::to_string(i), answers);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(answers.wait_for(400));
  running.store(false);
  toggler.join();
  job.join();
  runtime->wait_idle();

  const auto done = answers.done();
  const auto failed = answers.failed();
  EXPECT_EQ(done.size() + failed.size(), 400u);
  // Both kinds of outcome did occur, or the test proved nothing.
  EXPECT_GE(done.size(), static_cast<std::size_t>(kCertain / 2));
  EXPECT_GE(failed.size(), static_cast<std::size_t>(kCertain / 2));
  for (const auto& [id, text] : failed) EXPECT_NE(text, kNotFound) << id;
  EXPECT_EQ(answers.early(), std::vector<std::string>{});
  EXPECT_EQ(ids_of(in_memory()), stored_without(done));
  // The last successful write, of whichever writer, held what memory holds now: a failed
  // write changes no entry list.
  EXPECT_EQ(ids_of(on_disk()), stored_without(done));
}

}  // namespace
}  // namespace tolvan
