// A resume and a removal of one entry, in every order, through tolvan-console with the
// real yt-dlp on loopback media: once all has settled no download runs without its entry,
// none says a word of it after the removal answered, and nothing of it is left hidden in
// the save folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/download_driver.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DownloadDriver;

// Slow enough that every download still runs when its removal comes.
constexpr int kDelayMs = 150;
constexpr const char* kNotFound = "Download history entry was not found";

json entry(const std::string& id, const std::string& url, const std::string& status) {
  return {{"id", id},         {"url", url},        {"title", "entry " + id},
          {"filePath", nullptr}, {"status", status}, {"error", nullptr},
          {"downloadedAt", 1600000000}, {"thumbnailUrl", nullptr}, {"quality", "best"},
          {"format", "mp4"},  {"progress", nullptr}};
}

bool is_answer_to(const json& line, int call) { return line.contains("call") && line["call"] == call; }

struct Order {
  const char* name;
  // Sends the calls for the entry; gives the call number of the removal that must take it.
  std::function<int(DownloadDriver&, const std::string& id)> act;
};

int resume(DownloadDriver& d, const std::string& id) { return d.send("resume_download", {{"id", id}}); }
int remove(DownloadDriver& d, const std::string& id) { return d.send("delete_download", {{"id", id}}); }

TEST(ResumeAndRemoval, NoDownloadRunsOnWithoutItsEntryInAnyOrder) {
  const std::vector<std::string> fillers = {"1600000000-900", "1600000000-901", "1600000000-902"};
  std::vector<Order> orders = {
      {"resume, then remove at once",
       [](DownloadDriver& d, const std::string& id) {
         resume(d, id);
         return remove(d, id);
       }},
      {"resume, then remove once the resume answered",
       [](DownloadDriver& d, const std::string& id) {
         EXPECT_EQ(d.answer(resume(d, id))["ok"], true);
         return remove(d, id);
       }},
      {"resume, then remove once the download has progressed",
       [](DownloadDriver& d, const std::string& id) {
         EXPECT_EQ(d.answer(resume(d, id))["ok"], true);
         EXPECT_FALSE(d.wait_event([&](const json& e) {
                         return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() > 0;
                       }).is_null());
         return remove(d, id);
       }},
      {"remove, then resume at once",
       [](DownloadDriver& d, const std::string& id) {
         const int removal = remove(d, id);
         resume(d, id);
         return removal;
       }},
      {"resume, then a removal of several that reaches it last",
       [&fillers](DownloadDriver& d, const std::string& id) {
         resume(d, id);
         for (const auto& filler : fillers) remove(d, filler);
         return remove(d, id);
       }},
  };
  // The race of a back-to-back pair is won either way; a few of them meet both.
  for (int i = 0; i < 3; ++i) orders.push_back(orders[0]);

  std::vector<std::string> names;
  for (std::size_t i = 0; i < orders.size(); ++i) names.push_back("clip" + std::to_string(i) + ".mp4");
  DownloadDriver driver(kDelayMs, names);
  json stored = json::array();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    ids.push_back("1600000000-" + std::to_string(100 + i));
    stored.push_back(entry(ids.back(), driver.server().url(names[i]), i % 2 ? "failed" : "paused"));
  }
  for (const auto& filler : fillers) stored.push_back(entry(filler, "https://example.com/" + filler, "complete"));
  test::write_file(driver.data_dir() / "downloads.json", stored.dump(2));

  std::vector<int> removals;
  for (std::size_t i = 0; i < orders.size(); ++i) removals.push_back(orders[i].act(driver, ids[i]));
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].name);
    EXPECT_EQ(driver.answer(removals[i])["ok"], true) << ids[i];
  }

  // Settled: no yt-dlp of any of them runs any more.
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const std::string url = driver.server().url(names[i]);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!test::processes_with_argument(url).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(test::processes_with_argument(url).empty()) << orders[i].name;
  }
  // Memory and file agree: nothing of the removed entries, in neither.
  const json state = driver.call("get_app_state", json::object());
  ASSERT_EQ(state["ok"], true) << state;
  EXPECT_EQ(state["value"]["downloads"], json::array());
  EXPECT_EQ(driver.stored_history(), json::array());
  ASSERT_EQ(driver.finish(), 0);

  const auto& lines = driver.console().lines();
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].name);
    std::size_t answered = 0;
    while (answered < lines.size() && !is_answer_to(lines[answered], removals[i])) ++answered;
    ASSERT_LT(answered, lines.size());
    // A tick on its way while the removal took the entry may still arrive, and nothing else:
    // the page would take any later word for a new card.
    std::vector<json> late;
    for (std::size_t at = answered + 1; at < lines.size(); ++at) {
      if (lines[at].contains("event") && lines[at]["payload"]["id"] == ids[i]) late.push_back(lines[at]["payload"]);
    }
    EXPECT_LE(late.size(), 1u) << json(late);
    for (const auto& payload : late) EXPECT_EQ(payload["status"], "downloading") << payload;
  }
  // Every call succeeded, but for a resume that came too late: it heard the entry is gone.
  for (const auto& line : lines) {
    if (!line.contains("call") || line["ok"] == true) continue;
    EXPECT_EQ(line.value("error", ""), kNotFound) << line;
  }
  // Nothing left hidden, and no download wrote its file.
  EXPECT_TRUE(test::unfinished_files(driver.videos()).empty());
  EXPECT_FALSE(fs::exists(driver.videos() / ".tolvan-partial"));
  for (const auto& name : names) EXPECT_FALSE(fs::exists(driver.videos() / name)) << name;
}

// The program is killed the moment a removal of a running download has answered, before
// the stopped job could clear its folder: the next start clears it.
TEST(ResumeAndRemoval, AKillRightAfterARemovalLeavesNothingHiddenPastTheNextStart) {
  DownloadDriver driver(kDelayMs, {"clip.mp4"});
  const std::string url = driver.server().url("clip.mp4");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto started = driver.call("start_download", {{"url", url}, {"options", {{"quality", "best"}, {"format", "mp4"}}}});
    ASSERT_EQ(started["ok"], true) << started;
    const std::string id = started["value"]["id"];
    ASSERT_FALSE(driver.wait_event([&](const json& e) {
                         return e["id"] == id && e["progress"].is_number() && e["progress"].get<double>() > 0;
                       }).is_null());
    auto removed = driver.call("delete_download", {{"id", id}});
    ASSERT_EQ(removed["ok"], true) << removed;
    driver.kill_console();
    EXPECT_EQ(driver.stored_history(), json::array());

    auto state = driver.call("get_app_state", json::object());
    ASSERT_EQ(state["ok"], true) << state;
    EXPECT_EQ(state["value"]["downloads"], json::array());
    EXPECT_FALSE(fs::exists(driver.videos() / ".tolvan-partial"));
    EXPECT_TRUE(test::empty_or_missing(driver.data_dir() / "job-folders"));
  }
}

}  // namespace
}  // namespace tolvan
