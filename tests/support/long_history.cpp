/*
 * Builds made-up finished downloads, either as stored JSON or as in-memory items, with every value
 * derived from an index so that repeated runs give the same data.
 */
#include "support/long_history.h"

#include <string>
#include <utility>

namespace tolvan::test {

nlohmann::json old_entry(int i) {
  // Entry 7 gets the id "1600000000-1600000000007": only the second part varies.
  return {{"id", "1600000000-" + std::to_string(1600000000000 + i)},
          {"url", "https://example.com/watch?v=" + std::to_string(i)},
          {"title", "An older download, number " + std::to_string(i)},
          {"filePath", "/home/someone/Videos/older " + std::to_string(i) + ".mp4"},
          {"status", "complete"},
          {"error", nullptr},
          {"downloadedAt", 1600000000 + i},
          {"thumbnailUrl", nullptr},
          {"quality", "best"},
          {"format", "mp4"},
          {"progress", nullptr}};
}

History long_history(int entries, std::uint64_t first_second) {
  History history;
  history.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    DownloadItem item;
    // The suffix repeats after 1000 entries, but the seconds before it keep the ids apart. From
    // 1700000000 on, entry 1001 becomes "1700001001-1".
    item.id = std::to_string(first_second + i) + "-" + std::to_string(i % 1000);
    item.url = "https://example.com/watch?v=" + std::to_string(i);
    item.title = "Clip " + std::to_string(i);
    item.status = "complete";
    item.downloaded_at = first_second + i;
    item.quality = "best";
    item.format = "mp4";
    history.push_back(std::move(item));
  }
  return history;
}

}  // namespace tolvan::test
