#pragma once
// Where a download keeps its files until they are finished: a hidden folder of its own
// inside the save folder. yt-dlp's check for a file it already has, and its --continue,
// look only there, so a download never takes up, appends to or deletes a file that
// another one wrote, and a resume finds its own partial file.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace tolvan {

// The folder, inside the save folder, that holds the folders of the jobs.
inline constexpr std::string_view kJobFoldersName = ".tolvan-partial";

// The note, in a job's folder, of the finished file on its way into the save folder.
inline constexpr std::string_view kFinishedNoteName = ".tolvan-finished";

// "<save folder>/.tolvan-partial/<id>". The id is written so that it is always one plain
// name, whatever a hand-edited history holds: letters, digits and "-" stay, every other
// byte becomes "_" and two hexadecimal digits; an empty id is "_". A name that would be
// longer than a file system takes is cut and gets "~" and a digest of the whole id, so
// that it still names this id alone.
std::filesystem::path job_folder(std::string_view save_directory, std::string_view id);

// Moves the finished file that yt-dlp named, taken from the job's own folder, into the
// save folder: under its own name, or, when a file has that name, with " (1)", " (2)", ...
// before the extension, the title part shortened where the number would make the name too
// long. Nothing in the save folder is ever replaced. Before the move the job's folder
// notes the file and the name it goes to (file_moved_before). Gives the file's new path,
// made absolute.
Result<std::filesystem::path> move_finished_file(const std::filesystem::path& folder,
                                                 const std::filesystem::path& named,
                                                 std::string_view save_directory);

// The file that an earlier run of the job moved into the save folder but whose end it
// never got to record (the program was stopped right after the move): its path, when the
// job's folder notes it and that name still leads to the very file that was moved.
std::optional<std::filesystem::path> file_moved_before(const std::filesystem::path& folder);

// Takes out of the job's folder what a stopped run left half made where yt-dlp would take
// it as finished: FFmpeg writes an MP3 conversion under its final name, and merges and
// repairs under a ".temp." name. Partial downloads, which yt-dlp goes on with, and whole
// pieces stay, and so does a finished file the folder's note names. A file that an FFmpeg
// left running by a killed program still writes is thereby out of the new run's way.
void clear_half_made_files(const std::filesystem::path& folder, std::string_view format);

// Makes the job's folder, with the folder of the job folders around it.
Status make_job_folder(const std::filesystem::path& folder);

// Removes the job's folder with whatever yt-dlp left in it, then the folder of the job
// folders when no other job has one there.
void remove_job_folder(const std::filesystem::path& folder);

// The same, only when the job's folder is empty.
void remove_empty_job_folder(const std::filesystem::path& folder);

}  // namespace tolvan
