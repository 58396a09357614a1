#pragma once
// The folder a run of a download works in. The save folder may have changed since an
// earlier run: what that run left in the old one is gone on with where it is. A copy to the
// new one could cross drives, and a removal before the new folder is there would lose it
// when the new one cannot be made.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/job_files.h"
#include "platform/result.h"

namespace tolvan {

struct JobRunFolder {
  OpenJobFolder folder;
  // The save folder that holds the job's folder: where its finished file goes.
  std::string save_directory;
};

// The job folder that the id's note names in another save folder, when it holds anything
// to go on from (holds_work); the note stays. Otherwise the job's folder in the save folder
// given, made, then noted. An earlier folder that holds nothing goes once the new one is
// there; one that cannot be reached is left as it is, and its note gives way to the new
// folder's. When the new folder cannot be made, nothing has changed.
Result<JobRunFolder> job_run_folder(const std::filesystem::path& data_dir, const std::string& id,
                                    const std::string& save_directory, std::string_view format);

}  // namespace tolvan
