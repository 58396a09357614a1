#include "app/history_store.h"

#include "app/json_read.h"
#include "app/json_write.h"
#include "app/unreadable_history.h"
#include "platform/files.h"

namespace tolvan {

History load_history(const std::filesystem::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kHistoryFileName);
  auto history = bytes ? read_download_list(*bytes) : Result<History>(fail(bytes.error()));
  if (!history) {
    // The list starts empty and the next save replaces the file, so what it holds is kept
    // beside it first. Should that fail too, the start goes on as it would have.
    (void)keep_unreadable_history(data_dir, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
    return {};
  }
  // No process of this run stands behind an entry that an earlier run left downloading;
  // as "paused" it can be resumed or removed instead of showing progress forever.
  for (DownloadItem& item : *history) {
    if (item.status == download_status::downloading) {
      item.status = download_status::paused;
      item.progress = std::nullopt;
    }
  }
  return std::move(*history);
}

Status save_history(const std::filesystem::path& data_dir, const History& history) {
  if (auto created = create_folders(data_dir); !created) return created;
  std::string content;
  write_download_list_pretty(history, content);
  return write_file_atomically(data_dir / kHistoryFileName, content);
}

std::size_t remove_download_entry(History& history, std::string_view id) {
  return take_download_entries(history, {id}).size();
}

std::vector<TakenEntry> take_download_entries(History& history, const std::unordered_set<std::string_view>& ids) {
  std::vector<TakenEntry> taken;
  std::size_t kept = 0;
  for (std::size_t place = 0; place < history.size(); ++place) {
    if (ids.contains(history[place].id)) {
      taken.push_back({place, std::move(history[place])});
    } else {
      if (kept != place) history[kept] = std::move(history[place]);
      ++kept;
    }
  }
  history.resize(kept);
  return taken;
}

void put_back_download_entries(History& history, std::vector<TakenEntry> taken) {
  if (taken.empty()) return;
  History whole;
  whole.reserve(history.size() + taken.size());
  auto next = taken.begin();
  auto rest = history.begin();
  while (next != taken.end() || rest != history.end()) {
    if (next != taken.end() && (next->place == whole.size() || rest == history.end())) {
      whole.push_back(std::move(next->item));
      ++next;
    } else {
      whole.push_back(std::move(*rest));
      ++rest;
    }
  }
  history = std::move(whole);
}

}  // namespace tolvan
