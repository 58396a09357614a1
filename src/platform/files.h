#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

// Replaces the file whole: the bytes go to a temporary file in the same folder, are
// flushed to the disk and renamed over the target, so neither a crash nor a reader at
// the same moment ever sees part of a file. Errors are the system's texts.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The same with a relative path taken from an open folder (AT_FDCWD: the current one).
Status write_file_atomically_at(int folder_fd, const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes to a new file of their own under the name `to`, without ever replacing
// what is there: a flushed copy, named first as a temporary file of `beside`, moved in.
// true once the name holds all of it, false when the name is taken. A kill at any moment
// leaves the name free or holding all of it.
Result<bool> keep_copy_under_free_name(const std::filesystem::path& beside, std::string_view bytes,
                                       const std::filesystem::path& to);

// Removes the temporary files that interrupted writes of this file (write_file_atomically,
// keep_copy_under_free_name) left beside it. Only while nothing can be writing the file: a
// write under way would lose its temporary file.
void remove_left_temporaries(const std::filesystem::path& path);

// Writes every byte to the open file, going on after interrupted and partial writes; the
// system's text when a write fails.
Status write_all(int fd, std::string_view bytes);

// Opens a new, empty file for writing at the path, with the given mode, in place of
// whatever was there: a file, a link (removed, never followed, its target untouched) or a
// folder with all it holds. On failure, the system's text.
Result<int> replace_with_new_file(const std::filesystem::path& path, mode_t mode);

// The whole file; the system's text when it cannot be read.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The same with a relative path taken from an open folder (AT_FDCWD: the current one),
// opened with the given flags (O_NOFOLLOW, say).
Result<std::string> read_whole_file_at(int folder_fd, const std::filesystem::path& path, int flags);

// Creates the folder and every missing parent, one after another; an existing folder and
// the empty path are no error. On failure, the system's text for the folder it could not
// make.
Status create_folders(const std::filesystem::path& folder);

// Moves a file to a name where nothing is, within one file system: true once it is there,
// false when the name is taken (the file then stays where it was). Nothing that is already
// at the target is ever replaced, also when another process makes it at the same moment.
Result<bool> move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with `from` taken from an open folder (AT_FDCWD: the current one).
Result<bool> move_to_free_name_at(int from_folder, const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace tolvan
