#pragma once
// Folders reached by name inside a folder already open, never through a symbolic link:
// where others may write too (a shared save folder), a link put at one of our names must
// not lead a write or a removal anywhere else.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace tolvan {

// Opens the folder `name` inside `folder_fd` (AT_FDCWD: the current folder). A link or any
// other kind of file at the name is refused with the system's text.
Result<UniqueFd> open_real_folder(int folder_fd, const std::string& name);

// The same, making the folder (with the mode given, less the umask) when it is missing. A
// symbolic link at the name is removed, never what it leads to, and a real folder made in
// its place; any other kind of file there answers "File exists".
Result<UniqueFd> make_real_folder(int folder_fd, const std::string& name, mode_t mode = 0777);

// Makes an open folder one that only this user can enter, list or change. A folder of
// another user is refused: its owner could still put a link into it at any time.
Status keep_private(int folder_fd);

// The names in an open folder, but "." and "..".
std::vector<std::string> names_in_folder(int folder_fd);

// Removes what is at the name: a file or a link itself, or a folder with everything in it,
// going into no link. Whatever cannot be removed stays.
void remove_tree(int folder_fd, const std::string& name);

}  // namespace tolvan
