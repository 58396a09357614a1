// A program killed at any moment while it saves the history leaves a "downloads.json"
// that reads back whole.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/history_store.h"
#include "app/json_read.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

TEST(HistoryCrash, KilledWriterAlwaysLeavesAWholeFile) {
  test::TempDir temp;
  fs::path data = temp / "tolvan-vdl";
  ASSERT_TRUE(save_history(data, {}));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(500, 40000);

  // Every save puts a new file in place while the old one still stands, so the file's
  // inode number tells one save from the next.
  const fs::path file = data / "downloads.json";
  auto inode_of = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };

  int generations_seen = 0;
  for (int round = 0; round < 100; ++round) {
    const ino_t before = inode_of();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(TOLVAN_HISTORY_WRITER, TOLVAN_HISTORY_WRITER, data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The random moment counts from the writer's first save: on a busy machine its start
    // alone can outlast the whole delay, and the kill would never meet a save.
    const auto started_limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inode_of() == before && std::chrono::steady_clock::now() < started_limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round;

    auto bytes = read_whole_file(data / "downloads.json");
    ASSERT_TRUE(bytes) << bytes.error();
    auto history = read_download_list(*bytes);
    ASSERT_TRUE(history) << "round " << round << ": " << history.error();
    if (history->empty()) continue;
    // One generation, whole.
    const std::string& title = history->front().title;
    unsigned long generation = std::stoul(title.substr(std::string("generation ").size()));
    EXPECT_EQ(history->size(), 50 + generation % 200) << "round " << round;
    for (const DownloadItem& item : *history) ASSERT_EQ(item.title, title) << "round " << round;
    ++generations_seen;
  }
  // The kills did fall while the writer was saving, not all before its first save.
  EXPECT_GT(generations_seen, 50);

  // What the kills left beside the file, under the names the writer really uses, goes at
  // the next start; the history stays as it is.
  int left = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    left += entry.path().filename().string().starts_with(".downloads.json.tmp-");
  }
  std::printf("history crash: %d temporary files left by 100 kills\n", left);
  const std::string before = test::read_file(file);
  remove_left_temporaries(file);
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename(), "downloads.json");
  }
  EXPECT_EQ(test::read_file(file), before);
}

}  // namespace
}  // namespace tolvan
