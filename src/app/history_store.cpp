#include "app/history_store.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/json_read.h"
#include "app/json_write.h"
#include "app/unreadable_history.h"
#include "platform/files.h"

namespace tolvan {
namespace {

bool no_such_file(const std::filesystem::path& file) {
  struct stat info;
  return ::lstat(file.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

LoadedHistory load_history(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kHistoryFileName;
  auto bytes = read_whole_file(file);
  // A first start has no file, and nothing to tell.
  if (!bytes && no_such_file(file)) return {};
  auto history = bytes ? read_download_list(*bytes) : Result<History>(fail(bytes.error()));
  if (!history) {
    // The list starts empty and the next save replaces the file, so what it holds is kept
    // beside it first. Should that fail too, the start goes on as it would have, and the
    // window only says that the list could not be read.
    UnreadableHistory unreadable;
    auto kept = keep_unreadable_history(data_dir, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
    if (kept && *kept) unreadable.kept_as = (*kept)->filename().string();
    return {History{}, std::move(unreadable)};
  }
  // No process of this run stands behind an entry that an earlier run left downloading;
  // as "paused" it can be resumed or removed instead of showing progress forever.
  for (DownloadItem& item : *history) {
    if (item.status == download_status::downloading) {
      item.status = download_status::paused;
      item.progress = std::nullopt;
    }
  }
  return {std::move(*history), std::nullopt};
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
