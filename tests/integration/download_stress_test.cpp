// Twenty real downloads at once, half of them paused and resumed at random moments,
// while get_app_state keeps asking for the whole state: every job must end, no entry may
// be lost or doubled, and nothing may hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/download_driver.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::DownloadDriver;

// One loop on the test's thread drives all the downloads: each pass takes a copy of the console's
// lines and moves every Download on by what they show, from its start's answer to its one pause,
// its resumes and its completion. The same pass checks the last state answer and asks for the
// next. The loop ends when every download is complete; a final state read is then compared with
// the served file, the events and the stored history.
struct Download {
  std::string name;
  int start_call = 0;
  std::string id;
  bool pause_planned = false;
  std::chrono::steady_clock::time_point pause_at;
  // 0 means no pause has been sent yet.
  int pause_call = 0;
  // Each pass scans the lines from the beginning again, so this count is what keeps a pause from
  // being resumed twice.
  std::size_t finals_seen = 0;  // final events handled so far
  int resumes = 0;
  bool complete = false;
};

TEST(DownloadStress, TwentyDownloadsWithPausesResumesAndStateReads) {
  constexpr int kDownloads = 20;
  std::vector<std::string> names;
  for (int i = 0; i < kDownloads; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "v%02d.mp4", i);
    names.push_back(name);
  }
  DownloadDriver driver(30, names);

  const auto seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  // A failure prints the seed, from which the same pause delays can be drawn again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_delay_ms(0, 2500);

  const auto started = std::chrono::steady_clock::now();
  std::vector<Download> downloads(kDownloads);
  for (int i = 0; i < kDownloads; ++i) {
    downloads[i].name = names[i];
    // Even indexes are paused, so 10 of the 20; the odd ones draw a delay too but never use it.
    downloads[i].pause_planned = i % 2 == 0;
    downloads[i].pause_at = started + std::chrono::milliseconds(pause_delay_ms(random));
    downloads[i].start_call = driver.send(
        "start_download", {{"url", driver.server().url(names[i])}, {"options", {{"quality", "best"}, {"format", "mp4"}}}});
  }

  int state_call = 0;
  int state_reads = 0;
  const auto deadline = started + 240s;
  auto& console = driver.console();
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "downloads did not all end";
    (void)console.next(50ms);
    // A copy: the calls below read more lines into the console's own list.
    const std::vector<json> lines = console.lines();
    const auto now = std::chrono::steady_clock::now();

    for (auto& d : downloads) {
      if (d.id.empty()) {
        auto answer = test::find_answer(lines, d.start_call);
        // Events are matched by id, so nothing more can be done for this download until its start
        // is answered.
        if (answer.is_null()) continue;
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        d.id = answer["value"]["id"].get<std::string>();
      }
      // A pause time that passes before the id is known is not lost: the pause goes out on the
      // first pass that has the id.
      if (d.pause_planned && d.pause_call == 0 && now >= d.pause_at) {
        d.pause_call = driver.send("pause_download", {{"id", d.id}});
      }
      if (d.pause_call != 0) {
        auto answer = test::find_answer(lines, d.pause_call);
        if (!answer.is_null() && answer["ok"] != true) {
          // Only a download that has already ended may refuse the pause.
          EXPECT_EQ(answer["error"], "Only active downloads can be paused");
        }
      }
      // React to each new final event of this download.
      std::size_t finals = 0;
      for (const auto& line : lines) {
        // The event test must come first: operator[] on a const json may not be given a missing
        // key.
        if (!line.contains("event") || line["payload"]["id"] != d.id) continue;
        const auto& payload = line["payload"];
        if (payload["status"] == "downloading") continue;
        // With finals_seen at 1, the first final event compares 0 < 1 and is skipped; the second
        // compares 1 < 1, is handled and raises finals_seen to 2.
        if (finals++ < d.finals_seen) continue;
        ++d.finals_seen;
        if (payload["status"] == "paused") {
          ++d.resumes;
          auto resumed = driver.call("resume_download", {{"id", d.id}});
          ASSERT_EQ(resumed["ok"], true) << resumed.dump();
        } else {
          ASSERT_EQ(payload["status"], "complete") << payload.dump();
          d.complete = true;
        }
      }
    }

    if (state_call != 0) {
      auto answer = test::find_answer(lines, state_call);
      if (!answer.is_null()) {
        ASSERT_EQ(answer["ok"], true);
        std::set<std::string> ids;
        for (const auto& item : answer["value"]["downloads"]) ids.insert(item["id"].get<std::string>());
        const auto& list = answer["value"]["downloads"];
        EXPECT_EQ(ids.size(), list.size()) << "an entry appears twice";
        // Only an upper bound holds here, since some starts may still be unanswered when the state
        // is read.
        EXPECT_LE(list.size(), static_cast<std::size_t>(kDownloads));
        ++state_reads;
        // Only one state request is open at a time; clearing the number lets the next one go out
        // in this same pass.
        state_call = 0;
      }
    }
    if (state_call == 0) state_call = driver.send("get_app_state", json::object());

    bool all_done = true;
    for (const auto& d : downloads) all_done = all_done && d.complete;
    if (all_done) break;
  }
  EXPECT_GT(state_reads, 0);

  // Settle: the last get_app_state answer, then the final picture.
  auto state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["ok"], true);
  const auto& list = state["value"]["downloads"];
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kDownloads));
  std::set<std::string> ids;
  for (const auto& item : list) {
    ids.insert(item["id"].get<std::string>());
    EXPECT_EQ(item["status"], "complete") << item.dump();
    EXPECT_TRUE(test::same_bytes(item["filePath"].get<std::string>(), driver.served_file())) << item.dump();
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDownloads));
  int resumed = 0;
  for (const auto& d : downloads) {
    // Together with the 20 distinct ids above, this shows that the list holds exactly the
    // downloads started here.
    EXPECT_TRUE(ids.contains(d.id));
    resumed += d.resumes;
    // What the page was told last is what the file holds.
    auto events = driver.events_for(d.id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(driver.stored_entry(d.id), events.back());
  }
  EXPECT_EQ(driver.stored_history(), list);
  std::printf("stress: %d state reads, %d resumes\n", state_reads, resumed);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tolvan
