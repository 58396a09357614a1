#include "app/unreadable_history.h"

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "app/history_store.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tolvan {
namespace {

// Sorts as it reads, and means the same wherever the folder is looked at.
std::string utc_time_text() {
  const std::time_t now = static_cast<std::time_t>(now_secs());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A file kept earlier that holds the history's bytes already: a second start before any
// save finds its own earlier copy here.
std::optional<std::filesystem::path> kept_already(const std::filesystem::path& data_dir, const struct stat& file,
                                                  std::optional<std::string_view> bytes) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(kUnreadableHistoryPrefix)) continue;
    struct stat kept;
    if (::lstat(it->path().c_str(), &kept) != 0) continue;
    if (kept.st_dev == file.st_dev && kept.st_ino == file.st_ino) return it->path();
    if (!bytes || !S_ISREG(kept.st_mode) || static_cast<std::size_t>(kept.st_size) != bytes->size()) continue;
    if (auto content = read_whole_file(it->path()); content && *content == *bytes) return it->path();
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::filesystem::path>> keep_unreadable_history(const std::filesystem::path& data_dir,
                                                                     std::optional<std::string_view> bytes) {
  const auto file = data_dir / kHistoryFileName;
  struct stat info;
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(last_system_error_text());
  }
  // A save cannot replace a folder, an empty file holds nothing to lose, and a link whose
  // bytes could not be read leads nowhere that a copy could keep.
  if (S_ISDIR(info.st_mode) || info.st_size == 0 || (!bytes && !S_ISREG(info.st_mode))) return std::nullopt;
  if (auto kept = kept_already(data_dir, info, bytes)) return kept;

  const std::string name = kUnreadableHistoryPrefix + utc_time_text();
  for (int number = 1; number <= 1000; ++number) {
    const auto kept = data_dir / (number == 1 ? name : name + "-" + std::to_string(number));
    // Bytes that could not be read (a file the user may not read) are kept by moving the
    // file itself aside, made readable by its owner: no save replaces it there.
    auto made = bytes ? keep_copy_under_free_name(file, *bytes, kept) : move_to_free_name(file, kept);
    if (!made) return fail(made.error());
    if (!*made) continue;
    if (!bytes) ::chmod(kept.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR);
    return kept;
  }
  return fail(system_error_text(EEXIST));
}

}  // namespace tolvan
