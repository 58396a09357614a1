#pragma once
// One data folder has one running program: each copy reads the history and the settings
// once and then writes its own lists, so a second copy on the same folder would throw away
// the first one's changes. The guard is a lock on a file in the folder, held for the life
// of the process; the system lets go of it however the process ends, so a crash never
// leaves the folder locked.
#include <filesystem>
#include <string>

namespace tolvan {

inline constexpr const char* kDataFolderLockName = ".lock";

enum class FolderLock {
  taken,
  // Another running process holds it: this copy must not load or write anything.
  held_elsewhere,
  // The folder or the file system cannot lock (no such folder and none can be made, or
  // no locking there): the program runs unguarded rather than not at all.
  unavailable,
};

struct FolderLockResult {
  FolderLock outcome = FolderLock::unavailable;
  // Ready to show: why the folder is refused, or why it could not be locked.
  std::string text;
};

// Takes the lock of the data folder for the rest of the process, making the folder when
// it is missing. The lock's file descriptor is not handed to child processes.
FolderLockResult lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace tolvan
