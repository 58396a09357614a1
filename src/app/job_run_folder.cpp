#include "app/job_run_folder.h"

#include <optional>
#include <system_error>
#include <utility>

#include "app/job_folder_notes.h"
#include "platform/folder_handles.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// The same folder under another name (a save folder reached through a link) is no other
// save folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal();
}

}  // namespace

Result<JobRunFolder> job_run_folder(const fs::path& data_dir, const std::string& id,
                                    const std::string& save_directory, std::string_view format) {
  const fs::path here = job_folder(save_directory, id);
  std::optional<OpenJobFolder> left_empty;
  if (auto noted = noted_job_folder(data_dir, id); noted && !same_folder(*noted, here)) {
    auto earlier = open_earlier_job_folder(*noted);
    if (earlier && *earlier) {
      if (holds_work(**earlier, format)) {
        if (auto kept = keep_private((*earlier)->own.get()); !kept) return fail(kept.error());
        return JobRunFolder{std::move(**earlier), noted->parent_path().parent_path().string()};
      }
      left_empty = std::move(**earlier);
    }
    // A folder known to be gone leaves nothing behind. One out of reach (a drive that is
    // away) is not touched: the download starts over here, and what it holds stays there.
  }
  auto made = make_job_folder(here);
  if (!made) return fail(made.error());
  note_job_folder(data_dir, id, here);
  if (left_empty) {
    clear_half_made_files(*left_empty, format);
    remove_empty_job_folder(*left_empty);
  }
  return JobRunFolder{std::move(*made), save_directory};
}

}  // namespace tolvan
