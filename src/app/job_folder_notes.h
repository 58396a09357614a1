#pragma once
// Where each unfinished download keeps its files, noted in the data folder: no entry
// holds the save folder its job wrote in, and the save folder may change between a pause
// and a resume, or a removal. A note is a symbolic link
// "<data folder>/job-folders/<job folder name>" to the job folder. Notes are a help, not
// a record: one that cannot be written is gone without harm but for what it would find.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

inline constexpr std::string_view kJobFolderNotesName = "job-folders";

// Notes the job folder of the id; an older note of the id is replaced.
void note_job_folder(const std::filesystem::path& data_dir, std::string_view id, const std::filesystem::path& folder);

// The job folder noted for the id. Only a path that is a job folder of this id counts,
// so no hand-made link can lead a removal anywhere else.
std::optional<std::filesystem::path> noted_job_folder(const std::filesystem::path& data_dir, std::string_view id);

// Notes the job folder of the id in the save folder given when it is there and the id has
// no note yet: a download of an older version kept its files there without one.
void note_unnoted_job_folder(const std::filesystem::path& data_dir, std::string_view id,
                             std::string_view save_directory);

// One note: the name of the job folder it is kept under, and the job folder it leads to
// when that is one of this name (see noted_job_folder).
struct JobFolderNote {
  std::string name;
  std::optional<std::filesystem::path> folder;
};

// Every note there is.
std::vector<JobFolderNote> job_folder_notes(const std::filesystem::path& data_dir);

// The note kept under this name as it is now; none when there is none.
std::optional<JobFolderNote> job_folder_note(const std::filesystem::path& data_dir, const std::string& name);

// Drops the note kept under this name. The folder of the notes stays, even empty: a job
// may be about to write its note into it.
void forget_job_folder_note(const std::filesystem::path& data_dir, const std::string& name);

}  // namespace tolvan
