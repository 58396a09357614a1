/*
 * Works on folders through open descriptors and names resolved relative to them, so a parent path
 * swapped midway cannot redirect a step. Opening, making and recursive removal share flags that
 * refuse a link at the name; removal opens each subfolder that way, lists it, empties it and then
 * deletes it.
 */
#include "platform/folder_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"

namespace tolvan {
namespace {

// O_NOFOLLOW guards only the last path component, so a name must be a single component: links
// earlier in a path would be followed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Read through a handle of their own: a duplicate would share, and move, the caller's place.
std::vector<std::string> names_in_folder(int folder_fd) {
  std::vector<std::string> names;
  const int listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  // On success the stream owns the descriptor and closedir closes it; only a failure leaves it to
  // be closed by hand.
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

Result<UniqueFd> open_real_folder(int folder_fd, const std::string& name) {
  const int fd = ::openat(folder_fd, name.c_str(), kFolderFlags);
  if (fd < 0) return fail(last_system_error_text());
  return UniqueFd(fd);
}

Result<UniqueFd> make_real_folder(int folder_fd, const std::string& name, mode_t mode) {
  // Another writer may take the name away or put something there meanwhile; a few turns
  // settle it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdirat(folder_fd, name.c_str(), mode) != 0 && errno != EEXIST) return fail(last_system_error_text());
    const int fd = ::openat(folder_fd, name.c_str(), kFolderFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ENOENT) continue;
    // A link can answer ENOTDIR as well as ELOOP under these flags, just as a plain file does, so
    // fstatat has to tell them apart.
    if (errno != ELOOP && errno != ENOTDIR) return fail(last_system_error_text());
    struct stat info;
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISLNK(info.st_mode)) return fail(system_error_text(EEXIST));
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_system_error_text());
  }
  return fail(system_error_text(EEXIST));
}

Status keep_private(int folder_fd) {
  struct stat info;
  if (::fstat(folder_fd, &info) != 0) return fail(last_system_error_text());
  if (info.st_uid != ::geteuid()) return fail(system_error_text(EPERM));
  // The mask includes the setuid, setgid and sticky bits: 02700 differs from 0700 and is reset
  // too.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder_fd, 0700) != 0) return fail(last_system_error_text());
  return {};
}

void remove_tree(int folder_fd, const std::string& name) {
  // Linux answers EISDIR for a folder; files and links go here, the link itself.
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  // Refuses a link swapped in since the unlinkat above, so the recursion cannot leave the tree.
  auto folder = open_real_folder(folder_fd, name);
  if (!folder) return;
  for (const std::string& inner : names_in_folder(folder->get())) remove_tree(folder->get(), inner);
  ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace tolvan
