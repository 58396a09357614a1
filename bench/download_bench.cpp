// The cost of one progress publication (history of 1,000 entries, which a progress alone
// does not write) and the rate at which output lines that publish nothing are taken.
// Each has a reference measured beside it: the atomic replace of the same file alone
// (what every publication cost while each one wrote the history), and keeping a line
// without looking at it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/history_store.h"
#include "app/json_write.h"
#include "app/output_lines.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tolvan {
namespace {

class CountingSink : public EventSink {
 public:
  void emit(std::string_view, std::string payload) override { bytes += payload.size(); }
  std::size_t bytes = 0;
};

DownloadItem sample_item(int i) {
  DownloadItem item;
  item.id = "1700000000-17000000" + std::to_string(10000 + i);
  item.url = "https://www.example.com/watch?v=abcdefghijk" + std::to_string(i);
  item.title = "A fairly ordinary video title with some words in it, number " + std::to_string(i);
  item.file_path = "/home/someone/Downloads/" + item.title + " [abcdefghijk].mp4";
  item.status = "complete";
  item.downloaded_at = 1700000000 + i;
  item.thumbnail_url = "https://i.example.com/vi/abcdefghijk/maxresdefault.jpg";
  item.quality = "1080";
  item.format = "mp4";
  return item;
}

struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string pattern = (temp_folder() / "tolvan-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

History sample_history() {
  History history;
  for (int i = 0; i < 1000; ++i) history.push_back(sample_item(i));
  return history;
}

// Wall-clock time: a job's thread that waits for the disk holds up its next output line.
void BM_UpdateAndEmit1000(benchmark::State& state) {
  ScratchFolder folder;
  History history = sample_history();
  DownloadItem item = history[500];
  item.status = "downloading";
  auto guarded = std::make_shared<Guarded<History>>(std::move(history), kHistoryUnavailable);
  auto sink = std::make_shared<CountingSink>();
  double progress = 0;
  for (auto _ : state) {
    item.progress = progress;
    progress += 0.1;
    update_and_emit(guarded, folder.path, sink, item);
  }
  benchmark::DoNotOptimize(sink->bytes);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(folder.path / "downloads.json"));
}
BENCHMARK(BM_UpdateAndEmit1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes written by the same atomic replace, nothing else: what any publication
// that keeps the file safe from a crash costs on this disk.
void BM_AtomicReplace1000(benchmark::State& state) {
  ScratchFolder folder;
  std::string content;
  write_download_list_pretty(sample_history(), content);
  const auto path = folder.path / kHistoryFileName;
  for (auto _ : state) {
    if (!write_file_atomically(path, content)) {
      state.SkipWithError("could not write the file");
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(content.size());
}
BENCHMARK(BM_AtomicReplace1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_lines(benchmark::State& state, const std::vector<std::string>& lines, std::optional<double> progress) {
  ScratchFolder folder;
  JobContext context{std::make_shared<Guarded<History>>(History{}, kHistoryUnavailable), folder.path,
                     std::make_shared<CountingSink>()};
  DownloadItem item = sample_item(0);
  item.progress = progress;
  std::string captured;
  captured.reserve(1 << 24);
  std::size_t i = 0;
  for (auto _ : state) {
    handle_output_line(item, lines[i++ % lines.size()], captured, context);
    // The job keeps the whole output; here it is emptied now and then so the run
    // measures the line handling rather than the machine's memory.
    if (captured.size() > (1u << 23)) captured.clear();
  }
  state.SetItemsProcessed(state.iterations());
  if (item.progress != progress) state.SkipWithError("a line published");
}

void BM_PlainLines(benchmark::State& state) {
  run_lines(state,
            {"[download] Destination: /home/someone/Downloads/clip [abc].mp4",
             "[info] abcdefghijk: Downloading 1 format(s): 137+140",
             "[generic] Extracting URL: https://www.example.com/watch?v=abcdefghijk"},
            std::nullopt);
}
BENCHMARK(BM_PlainLines);

void BM_UnchangedProgressLines(benchmark::State& state) {
  run_lines(state, {"__TOLVAN_PROGRESS__ 42.0%", "__TOLVAN_PROGRESS__ 42.04%", "__TOLVAN_PROGRESS__41.96%"}, 42.0);
}
BENCHMARK(BM_UnchangedProgressLines);

// Only what every line costs anyway: keeping it in the captured output.
void BM_CaptureOnlyLines(benchmark::State& state) {
  const std::vector<std::string> lines = {"[download] Destination: /home/someone/Downloads/clip [abc].mp4",
                                          "__TOLVAN_PROGRESS__ 42.0%", "[generic] Extracting URL: x"};
  std::string captured;
  captured.reserve(1 << 24);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    captured.append(line);
    captured.push_back('\n');
    benchmark::DoNotOptimize(captured.data());
    if (captured.size() > (1u << 23)) captured.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureOnlyLines);

}  // namespace
}  // namespace tolvan
