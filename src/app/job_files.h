#pragma once
// Where a download keeps its files until they are finished: a hidden folder of its own
// inside the save folder. yt-dlp's check for a file it already has, and its --continue,
// look only there, so a download never takes up, appends to or deletes a file that
// another one wrote, and a resume finds its own partial file.
//
// Every function here reaches the job's folder from the save folder without going through
// a link at ".tolvan-partial" or at the job's own name: whoever can write in the save
// folder could put one there to lead a read, a write or a removal outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/result.h"

namespace tolvan {

// The folder, inside the save folder, that holds the folders of the jobs.
inline constexpr std::string_view kJobFoldersName = ".tolvan-partial";

// The note, in a job's folder, of the finished file on its way into the save folder.
inline constexpr std::string_view kFinishedNoteName = ".tolvan-finished";

// "<save folder>/.tolvan-partial/<id>" (see job_folder_name).
std::filesystem::path job_folder(std::string_view save_directory, std::string_view id);

// The name of the id's job folder. The id is written so that it is always one plain name,
// whatever a hand-edited history holds: letters, digits and "-" stay, every other byte
// becomes "_" and two hexadecimal digits; an empty id is "_". A name that would be longer
// than a file system takes is cut and gets "~" and a digest of the whole id, so that it
// still names this id alone.
std::string job_folder_name(std::string_view id);

// A job's folder, opened from its save folder without going through a link at either name
// inside it. Whatever is done through these handles stays in that folder, also when someone
// moves it away or puts a link at its path meanwhile.
struct OpenJobFolder {
  UniqueFd save;
  UniqueFd jobs;  // the folder of the job folders
  UniqueFd own;
  std::string name;
};

// Moves the finished file that yt-dlp named, taken from the job's own folder, into the
// save folder: under its own name, or, when a file has that name, with " (1)", " (2)", ...
// before the extension, the title part shortened where the number would make the name too
// long. Nothing in the save folder is ever replaced. Before the move the job's folder
// notes the file and the name it goes to (file_finished_before). Gives the file's new
// path, made absolute.
Result<std::filesystem::path> move_finished_file(const OpenJobFolder& folder, const std::filesystem::path& named,
                                                 std::string_view save_directory);
// The same for the job's folder at that path.
Result<std::filesystem::path> move_finished_file(const std::filesystem::path& folder,
                                                 const std::filesystem::path& named,
                                                 std::string_view save_directory);

// The file that an earlier run of the job finished, when the job's folder notes it: the
// path it was moved to, when that name still leads to the very file (the program was
// stopped right after the move, before the end was recorded), or, when its move failed and
// it is still in the folder, the path it is moved to now, in the save folder that holds the
// job's folder. None when no earlier run finished; the move's failure when it fails again.
Result<std::optional<std::filesystem::path>> file_finished_before(const std::filesystem::path& folder);

// Takes out of the job's folder what a stopped run left half made where yt-dlp would take
// it as finished: FFmpeg writes an MP3 conversion under its final name, and merges and
// repairs under a ".temp." name. An MP3 counts as half made only while the file it is
// converted from is still beside it. Partial downloads, which yt-dlp goes on with, whole
// pieces and a finished file the folder's note names stay. A file that an FFmpeg left
// running by a killed program still writes is thereby out of the new run's way.
void clear_half_made_files(const OpenJobFolder& folder, std::string_view format);
void clear_half_made_files(const std::filesystem::path& folder, std::string_view format);

// Whether the job's folder holds anything that a run can go on from: partial downloads,
// whole pieces, a finished file. What clear_half_made_files would take away, and a note
// whose file is gone, count for nothing.
bool holds_work(const OpenJobFolder& folder, std::string_view format);

// Makes the job's folder, with the folder of the job folders around it, and opens it. A
// link at either name is removed (never what it leads to) and a real folder made in its
// place. The job's folder is the user's alone (see keep_private).
Result<OpenJobFolder> make_job_folder(const std::filesystem::path& folder);

// The job's folder that an earlier run left, opened as it is: none when it is known to be
// gone (its save folder is there, holds something, and has no such folder, or a link or a
// file at one of its names, through which none is ever reached), the system's text when
// it cannot be reached (a drive that is away, a folder that cannot be read, an empty save
// folder that may be where a drive is mounted when it is there).
Result<std::optional<OpenJobFolder>> open_earlier_job_folder(const std::filesystem::path& folder);

// What a look at a job's folder, or its removal, found out, by the rule above: only what
// is known gone may lose its note.
enum class JobFolderLook { there, gone, removed, out_of_reach };

// Whether the job's folder is there: there, gone or out_of_reach.
JobFolderLook look_for_job_folder(const std::filesystem::path& folder);

// Removes the job's folder with whatever yt-dlp left in it, then the folder of the job
// folders when no other job has one there. A link at the job's name goes itself. Says
// removed, gone (nothing was there), or out_of_reach, also when the folder stays because
// the system refused its removal.
JobFolderLook remove_job_folder(const std::filesystem::path& folder);

// The same, only when the job's folder is empty but for a note of a file that is neither
// where it went nor still in the folder.
void remove_empty_job_folder(const OpenJobFolder& folder);
void remove_empty_job_folder(const std::filesystem::path& folder);

}  // namespace tolvan
