// A console killed while it removes a long history the page's way, one delete_download
// per entry, all sent at once. Whenever the kill falls, the file left behind reads whole,
// holds none of the entries whose removal was answered, and holds only entries of the
// history, in their order.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history_store.h"
#include "app/json_read.h"
#include "platform/files.h"
#include "support/console_session.h"
#include "support/long_history.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
using test::long_history;

constexpr int kEntries = 3000;
constexpr int kRounds = 25;

struct Round {
  std::set<std::string> answered_done;
  std::vector<std::string> left;  // ids in the file after the kill
  milliseconds took{0};           // from the first request to the last answer, when all came
};

// Sends every removal, reads answers until the time is up or `kill_after_answers` have
// come, then kills the console and reads what it left.
Round remove_all(const History& history, milliseconds kill_after, std::size_t kill_after_answers) {
  test::TempDir temp;
  const fs::path data_home = temp / "data";
  const fs::path data_dir = test::prepare_console_data(data_home);
  EXPECT_TRUE(save_history(data_dir, history));

  Round round;
  auto console = std::make_unique<test::ConsoleSession>(data_home);
  const auto start = steady_clock::now();
  const auto deadline = start + kill_after;
  for (int i = 0; i < kEntries; ++i) {
    console->send(json{{"call", i}, {"cmd", "delete_download"}, {"args", {{"id", history[i].id}}}});
  }
  std::size_t answers = 0;
  while (answers < kill_after_answers) {
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    auto line = console->next(duration_cast<milliseconds>(deadline - now) + 1ms);
    if (!line) continue;
    if (!line->contains("call")) continue;
    ++answers;
    const int call = (*line)["call"].get<int>();
    EXPECT_TRUE((*line)["ok"].get<bool>()) << line->dump();
    if ((*line)["ok"].get<bool>()) round.answered_done.insert(history[call].id);
  }
  if (answers == history.size()) round.took = duration_cast<milliseconds>(steady_clock::now() - start);
  console.reset();  // SIGKILL

  auto bytes = read_whole_file(data_dir / "downloads.json");
  EXPECT_TRUE(bytes) << bytes.error();
  auto stored = read_download_list(bytes.value_or(""));
  EXPECT_TRUE(stored) << stored.error();
  for (const DownloadItem& item : stored.value_or(History{})) round.left.push_back(item.id);
  return round;
}

TEST(RemovalCrash, KilledWhileRemovingKeepsEveryAnsweredRemoval) {
  const History history = long_history(kEntries, 1700000000);
  std::vector<std::string> all;
  for (const DownloadItem& item : history) all.push_back(item.id);

  // One whole run first: the kills then fall anywhere within its length.
  const Round whole = remove_all(history, minutes(2), history.size());
  ASSERT_EQ(whole.answered_done.size(), history.size());
  EXPECT_TRUE(whole.left.empty());
  const auto span = std::max(whole.took, milliseconds(20));
  std::printf("%d removals answered in %lld ms\n", kEntries, static_cast<long long>(whole.took.count()));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long long> kill_at(0, span.count() * 11 / 10);
  std::uniform_int_distribution<std::size_t> kill_after(1, history.size() - 1);
  int caught_midway = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Every other round the kill comes right after some answer was read, often the first:
    // then it can only find that answer's removal on disk already, or the answer came
    // too early.
    const std::size_t answers = r % 4 == 1 ? 1 : r % 4 == 3 ? kill_after(random) : history.size();
    const Round round = remove_all(history, r % 2 ? minutes(2) : milliseconds(kill_at(random)), answers);
    // Only entries of the history, each once and in its order, and none whose removal
    // was answered.
    std::vector<std::string> expected_order;
    const std::set<std::string> left(round.left.begin(), round.left.end());
    for (const std::string& id : all) {
      if (left.contains(id)) expected_order.push_back(id);
    }
    EXPECT_EQ(round.left, expected_order) << "round " << r;
    EXPECT_EQ(left.size(), round.left.size()) << "round " << r;
    for (const std::string& id : round.answered_done) {
      ASSERT_FALSE(left.contains(id)) << "round " << r << ": " << id << " was answered, yet is in the file";
    }
    if (!round.answered_done.empty() && !round.left.empty()) ++caught_midway;
  }
  // Some kills fell between the first answer and the last write.
  std::printf("%d of %d kills fell between the first answer and the last write\n", caught_midway, kRounds);
  EXPECT_GT(caught_midway, 0);
}

}  // namespace
}  // namespace tolvan
