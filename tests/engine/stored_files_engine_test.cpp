// The stored files under threads: readers of "settings.json" never meet a half-written
// file, and every history save made under the lock leaves the file equal to memory.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/history_store.h"
#include "app/json_read.h"
#include "app/settings_store.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// Builds a finished entry whose url and title derive from the id, so entries with different ids
// never compare equal.
DownloadItem entry(std::string id) {
  DownloadItem item;
  item.id = std::move(id);
  item.url = "https://example.com/" + item.id;
  item.title = "Video " + item.id;
  item.status = "complete";
  item.quality = "best";
  item.format = "mp4";
  return item;
}

TEST(StoredFilesUnderThreads, SettingsReadersSeeOnlyWholeFiles) {
  test::TempDir temp;
  fs::path data = temp / "tolvan-vdl";
  // Long enough that a write in place would be seen half done.
  const AppSettings first{true, std::string(20000, 'a'), true, "firefox"};
  // All four fields differ from the first settings, so a mixture of the two equals neither.
  const AppSettings second{false, std::string(30000, 'b'), false, "vivaldi"};
  // Saved before the readers start, so that none of them finds the file missing.
  ASSERT_TRUE(save_settings(data, first));

  std::atomic<bool> writing{true};
  std::atomic<int> odd_reads{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (writing.load()) {
        AppSettings read = load_settings(data);
        // load_settings reports no error, so a bad read shows only as settings equal to neither
        // saved value.
        if (!(read == first) && !(read == second)) odd_reads.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Round 0 writes the second settings over the first, and the two alternate from there, so
    // every save changes the file.
    ASSERT_TRUE(save_settings(data, i % 2 ? first : second));
  }
  writing.store(false);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(odd_reads.load(), 0) << "of " << reads.load() << " reads";
}

TEST(StoredFilesUnderThreads, SnapshotWaitsForASaveInProgress) {
  test::TempDir temp;
  auto state = AppState::load(temp / "tolvan-vdl");
  std::latch locked(1);
  std::thread job([&] {
    auto history = state->download_history->lock();
    // Counted down before the assertion, so the main thread is released even if taking the lock
    // failed.
    locked.count_down();
    ASSERT_TRUE(history);
    // The lock is held while the list is still empty; a snapshot that did not wait would see no
    // downloads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*history)->insert((*history)->begin(), entry("1-1000"));
    ASSERT_TRUE(save_history(state->data_dir, **history));
  });
  // Passing the latch means the job has already made its lock call, so the snapshot cannot get in
  // ahead of it.
  locked.wait();
  AppSnapshot snapshot = get_app_state(*state);
  job.join();
  ASSERT_EQ(snapshot.downloads.size(), 1u);
  EXPECT_EQ(snapshot.downloads.front().id, "1-1000");
}

TEST(StoredFilesUnderThreads, FileEqualsMemoryAfterMixedChanges) {
  test::TempDir temp;
  auto state = AppState::load(temp / "tolvan-vdl");
  {
    // The block releases this lock before the workers start, as they all need it.
    auto history = state->download_history->lock();
    for (int i = 0; i < 100; ++i) (*history)->push_back(entry("old-" + std::to_string(i)));
    ASSERT_TRUE(save_history(state->data_dir, **history));
  }
  std::vector<std::thread> workers;
  // Two deleters and two adders, each change saved under the lock as its callers do.
  for (int worker = 0; worker < 2; ++worker) {
    workers.emplace_back([&, worker] {
      // One worker takes the even ids and the other the odd ones, so each entry is deleted exactly
      // once and every delete must succeed.
      for (int i = worker; i < 100; i += 2) EXPECT_TRUE(delete_download(*state, "old-" + std::to_string(i)));
    });
    workers.emplace_back([&, worker] {
      for (int i = 0; i < 50; ++i) {
        // Taken anew for each entry, so deletes and the other adder can fall between two inserts.
        auto history = state->download_history->lock();
        ASSERT_TRUE(history);
        (*history)->insert((*history)->begin(), entry("new-" + std::to_string(worker) + "-" + std::to_string(i)));
        EXPECT_TRUE(save_history(state->data_dir, **history));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  auto bytes = read_whole_file(state->data_dir / "downloads.json");
  ASSERT_TRUE(bytes);
  auto stored = read_download_list(*bytes);
  ASSERT_TRUE(stored) << stored.error();
  auto history = state->download_history->lock();
  // The comparison covers order as well as content, which matters because new entries go in at the
  // front.
  EXPECT_EQ(*stored, **history);
  // 100 old entries less 100 deleted, plus 2 times 50 added, leaves 100.
  EXPECT_EQ(stored->size(), 100u);
}

}  // namespace
}  // namespace tolvan
