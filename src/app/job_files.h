#pragma once
// Where a download keeps its files until they are finished: a hidden folder of its own
// inside the save folder. yt-dlp's check for a file it already has, and its --continue,
// look only there, so a download never takes up, appends to or deletes a file that
// another one wrote, and a resume finds its own partial file.
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

// The folder, inside the save folder, that holds the folders of the jobs.
inline constexpr std::string_view kJobFoldersName = ".tolvan-partial";

// "<save folder>/.tolvan-partial/<id>". The id is written so that it is always one plain
// name, whatever a hand-edited history holds: letters, digits and "-" stay, every other
// byte becomes "_" and two hexadecimal digits; an empty id is "_".
std::filesystem::path job_folder(std::string_view save_directory, std::string_view id);

// Moves the finished file that yt-dlp named, taken from the job's own folder, into the
// save folder: under its own name, or, when a file has that name, with " (1)", " (2)", ...
// before the extension. Nothing in the save folder is ever replaced. Gives the file's
// new path, made absolute.
Result<std::filesystem::path> move_finished_file(const std::filesystem::path& folder,
                                                 const std::filesystem::path& named,
                                                 std::string_view save_directory);

// Makes the job's folder, with the folder of the job folders around it.
Status make_job_folder(const std::filesystem::path& folder);

// Removes the job's folder with whatever yt-dlp left in it, then the folder of the job
// folders when no other job has one there.
void remove_job_folder(const std::filesystem::path& folder);

// The same, only when the job's folder is empty.
void remove_empty_job_folder(const std::filesystem::path& folder);

}  // namespace tolvan
