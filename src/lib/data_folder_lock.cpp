#include "lib/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "lib/app_identity.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tolvan {

FolderLockResult lock_data_folder(const std::filesystem::path& data_dir) {
  const std::string product(identity::kProductName);
  auto unavailable = [&](const std::string& reason) {
    return FolderLockResult{FolderLock::unavailable, "cannot lock the data folder " + data_dir.string() + ": " +
                                                         reason + "; " + product +
                                                         " runs without its guard against a second copy"};
  };
  if (auto created = create_folders(data_dir); !created) return unavailable(created.error());
  auto path = data_dir / kDataFolderLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return unavailable(last_system_error_text());
  // flock rather than a record lock: it belongs to this open file, so nothing else in the
  // process that opens and closes the same file can drop it; NFS carries it between
  // machines that share a home folder.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return {FolderLock::held_elsewhere,
              product + " is already running with the data folder " + data_dir.string() +
                  ". Only one copy can use it at a time: switch to the open window, or close it and try again."};
    }
    return unavailable(system_error_text(error));
  }
  // Kept open, and so locked, until the process ends.
  return {FolderLock::taken, {}};
}

}  // namespace tolvan
