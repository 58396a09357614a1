#include "app/history_store.h"

#include <algorithm>

#include "app/json_read.h"
#include "app/json_write.h"
#include "platform/files.h"

namespace tolvan {

History load_history(const std::filesystem::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kHistoryFileName);
  if (!bytes) return {};
  auto history = read_download_list(*bytes);
  if (!history) return {};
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
  return std::erase_if(history, [id](const DownloadItem& item) { return item.id == id; });
}

}  // namespace tolvan
