#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/errors.h"

namespace tolvan {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

// What every temporary file of the path starts with; "<pid>-<count>" follows.
std::string temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

// A name no other writer of this or another process picks at the same time; a crash
// between creating and renaming it is the only way one stays behind.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::string name =
      temporary_prefix(path) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

}  // namespace

namespace {

// The rename or link that put a file in place is only durable once the folder is flushed
// too; a failure here changes nothing for readers, so it is not reported.
void flush_folder_of(const std::filesystem::path& path, int base = AT_FDCWD) {
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  int folder_fd = ::openat(base, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

// The bytes in a new temporary file beside the path (taken from `base`), flushed to the
// disk; its name.
Result<std::filesystem::path> write_temporary_sibling(const std::filesystem::path& path, std::string_view bytes,
                                                      int base = AT_FDCWD) {
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporary_sibling(path);
    // 0666 before the umask, as any newly created file gets.
    fd = ::openat(base, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(last_system_error_text());
  }
  if (fd < 0) return fail(system_error_text(EEXIST));

  Status written = write_all(fd, bytes);
  // Without the flush a crash right after the rename could leave an empty file under the
  // real name on some file systems.
  if (written && ::fsync(fd) != 0) written = fail(last_system_error_text());
  if (::close(fd) != 0 && written) written = fail(last_system_error_text());
  if (!written) {
    ::unlinkat(base, temporary.c_str(), 0);
    return fail(written.error());
  }
  return temporary;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomically_at(AT_FDCWD, path, bytes);
}

Status write_file_atomically_at(int folder_fd, const std::filesystem::path& path, std::string_view bytes) {
  auto temporary = write_temporary_sibling(path, bytes, folder_fd);
  if (!temporary) return fail(temporary.error());
  if (::renameat(folder_fd, temporary->c_str(), folder_fd, path.c_str()) != 0) {
    std::string text = last_system_error_text();
    ::unlinkat(folder_fd, temporary->c_str(), 0);
    return fail(text);
  }
  flush_folder_of(path, folder_fd);
  return {};
}

void remove_left_temporaries(const std::filesystem::path& path) {
  const std::string prefix = temporary_prefix(path);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // Only names of the form temporary_sibling makes: "<pid>-<count>" after the prefix.
  auto is_left_temporary = [&](const std::string& name) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
    }
    return true;
  };
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_left_temporary(name)) continue;
    struct stat info;
    // Never a folder or a link of that name: this program makes neither.
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(it->path().c_str());
  }
}

Result<int> replace_with_new_file(const std::filesystem::path& path, mode_t mode) {
  // Another writer could put something at the name between the removal and the creation;
  // the creation then refuses it rather than write through it, and it is removed in turn.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) {
        // Links inside are removed themselves, not what they lead to.
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error) return fail(system_error_text(error.value()));
      } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(last_system_error_text());
      }
    } else if (errno != ENOENT) {
      return fail(last_system_error_text());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail(last_system_error_text());
  }
  return fail(system_error_text(EEXIST));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_whole_file_at(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
}

Result<std::string> read_whole_file_at(int folder_fd, const std::filesystem::path& path, int flags) {
  int fd = ::openat(folder_fd, path.c_str(), flags);
  if (fd < 0) return fail(last_system_error_text());
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::string text = last_system_error_text();
      ::close(fd);
      return fail(text);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes one folder: 0 when it is there now (made, or there already whatever the system
// said about making it again, perhaps by another writer meanwhile), else the errno.
int make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  return is_folder(path) ? 0 : error;
}

}  // namespace

Status create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  // Each missing folder is made in turn, so a failure is the system's own answer for the
  // folder that could not be made: a regular file in the way of the last folder gives
  // "File exists", one in the way of a folder above it "Not a directory". (The standard
  // library's recursive creation makes up its own error for the first case.)
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = folder;
  for (int error = make_folder(current); error != 0; error = make_folder(current)) {
    std::filesystem::path parent = current.parent_path();
    if (error != ENOENT || parent.empty() || parent == current) return fail(system_error_text(error));
    missing.push_back(std::move(current));
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int error = make_folder(*it); error != 0) return fail(system_error_text(error));
  }
  return {};
}

namespace {

// The kinds of answer a file system gives for an operation it does not have at all, as
// opposed to one it refused for this file: FUSE mounts without hard links answer EPERM.
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace

Result<bool> move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_to_free_name_at(AT_FDCWD, from, to);
}

Result<bool> move_to_free_name_at(int from_folder, const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(from_folder, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // A file system that cannot rename without replacing: a hard link is refused just the
  // same when the name is taken.
  if (errno != EINVAL && errno != ENOSYS) return fail(last_system_error_text());
  if (::linkat(from_folder, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    if (!unsupported(errno)) return fail(last_system_error_text());
    // Neither way can refuse a taken name by itself. A look first is the best such a
    // file system allows; only a writer that makes the name in between is not seen.
    struct stat info;
    if (::lstat(to.c_str(), &info) == 0) return false;
    if (errno != ENOENT) return fail(last_system_error_text());
    if (::renameat(from_folder, from.c_str(), AT_FDCWD, to.c_str()) != 0) return fail(last_system_error_text());
    return true;
  }
  if (::unlinkat(from_folder, from.c_str(), 0) != 0) {
    const std::string text = last_system_error_text();
    // Both names lead to the file now; the new one is given back.
    ::unlink(to.c_str());
    return fail(text);
  }
  return true;
}

Result<bool> keep_copy_under_free_name(const std::filesystem::path& beside, std::string_view bytes,
                                       const std::filesystem::path& to) {
  // A second link to the file would be no copy: an editor that writes in place would
  // change both, and the kept one would share the file's access rights.
  auto temporary = write_temporary_sibling(beside, bytes);
  if (!temporary) return fail(temporary.error());
  auto moved = move_to_free_name(*temporary, to);
  if (!moved || !*moved) ::unlink(temporary->c_str());
  if (moved && *moved) flush_folder_of(to);
  return moved;
}

}  // namespace tolvan
