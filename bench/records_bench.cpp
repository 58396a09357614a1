// The history file is rewritten whole whenever what it keeps changes (a new entry, a
// title, a status, a removal), and read whole at start-up: our one-pass writer and tree-free reader against nlohmann's
// dump(2) and parse on the same 1,000-entry history.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json_read.h"
#include "app/json_write.h"

namespace {

using tolvan::DownloadItem;

// Entries depend on nothing but their index, so each run measures the same data. The index modulo
// 3 picks the shape: 0 is complete with a path, 1 failed with an error, 2 paused with a progress,
// which leaves different optional fields empty from one entry to the next.
std::vector<DownloadItem> make_history(int count) {
  std::vector<DownloadItem> items;
  items.reserve(count);
  for (int i = 0; i < count; ++i) {
    DownloadItem item;
    // For i = 2 this gives 1700000074, and the id becomes "1700000074-1700000074002".
    const std::uint64_t secs = 1700000000 + static_cast<std::uint64_t>(i) * 37;
    item.id = std::to_string(secs) + "-" + std::to_string(secs * 1000 + static_cast<std::uint64_t>(i % 1000));
    item.url = "https://www.example.com/watch?v=dQw4w9WgXcQ&list=PL" + std::to_string(i);
    // The quotes and the tab must be escaped in JSON and the accented letters take several bytes,
    // so neither writer nor reader can get by on plain ASCII copying.
    item.title = "Episode " + std::to_string(i) + ": \"A walk\" through the Vidéothèque\tpart " + std::to_string(i % 7);
    if (i % 3 == 0) item.file_path = "C:\\Users\\me\\Downloads\\Episode " + std::to_string(i) + ".mp4";
    item.status = i % 3 == 0 ? "complete" : i % 3 == 1 ? "failed" : "paused";
    if (i % 3 == 1) item.error = "yt-dlp exited with code 1\nERROR: [youtube] Video unavailable";
    item.downloaded_at = secs;
    item.thumbnail_url = "https://i.example.com/vi/" + std::to_string(i) + "/hqdefault.jpg";
    item.quality = i % 2 ? "best" : "720";
    item.format = i % 5 == 0 ? "mp3" : "mp4";
    // Index 2 gives 0.2 and index 998 gives 99.8, so fractional numbers are formatted and parsed
    // too.
    if (i % 3 == 2) item.progress = (i % 1000) / 10.0;
    items.push_back(std::move(item));
  }
  return items;
}

// An empty optional becomes an explicit null, so every entry has all eleven keys. The library's
// default object sorts its keys, so the dump has them in alphabetical order, not in the order set
// here.
nlohmann::json to_tree(const std::vector<DownloadItem>& items) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) {
    nlohmann::json o;
    o["id"] = item.id;
    o["url"] = item.url;
    o["title"] = item.title;
    o["filePath"] = optional(item.file_path);
    o["status"] = item.status;
    o["error"] = optional(item.error);
    o["downloadedAt"] = item.downloaded_at;
    o["thumbnailUrl"] = optional(item.thumbnail_url);
    o["quality"] = item.quality;
    o["format"] = item.format;
    o["progress"] = item.progress ? nlohmann::json(*item.progress) : nlohmann::json();
    list.push_back(std::move(o));
  }
  return list;
}

// Built on the first call and shared by the benchmarks, which must only read it.
const std::vector<DownloadItem>& history() {
  static const auto items = make_history(1000);
  return items;
}

const std::string& history_text() {
  static const std::string text = [] {
    std::string out;
    tolvan::write_download_list_pretty(history(), out);
    return out;
  }();
  return text;
}

void BM_WriteHistory_Ours(benchmark::State& state) {
  const auto& items = history();
  for (auto _ : state) {
    // A fresh string each pass, so the cost of growing the buffer is counted.
    std::string out;
    tolvan::write_download_list_pretty(items, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * history_text().size()));
}
BENCHMARK(BM_WriteHistory_Ours);

// The tree is built once outside the loop: only dump(2) is measured.
void BM_WriteHistory_NlohmannDump2(benchmark::State& state) {
  const auto tree = to_tree(history());
  for (auto _ : state) {
    std::string out = tree.dump(2);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate uses the length of our text, not of this dump, so both writers' figures compare as
  // time for the same history.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * history_text().size()));
}
BENCHMARK(BM_WriteHistory_NlohmannDump2);

void BM_ReadHistory_Ours(benchmark::State& state) {
  // Fetched before the loop, so building the text is not timed.
  const auto& text = history_text();
  for (auto _ : state) {
    auto items = tolvan::read_download_list(text);
    // The count catches a reader that looks fast because it stopped early.
    if (!items || items->size() != 1000) state.SkipWithError("history did not read back");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadHistory_Ours);

// This stops at the generic tree and makes no DownloadItem records, which the other reader's time
// includes.
void BM_ReadHistory_NlohmannParse(benchmark::State& state) {
  const auto& text = history_text();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(text);
    if (tree.size() != 1000) state.SkipWithError("history did not parse");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadHistory_NlohmannParse);

}  // namespace
