// Where a resume works once the save folder has changed: what an earlier run left in the
// old one, as far as the resume can know it, and whether the new one can be made.
#include "app/job_run_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/job_folder_notes.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The error_code overloads keep a missing or unreadable folder from throwing: the loop just ends,
// and what was gathered so far comes back. A missing folder thus looks the same as an empty one. A
// set is used because directory order is not fixed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Device and inode are compared, not paths, so the open folder matches under whatever name leads
// to it. stat follows symbolic links, which the linked case relies on. If either call fails the
// answer is false.
bool is_folder(int fd, const fs::path& path) {
  struct stat open_one, named;
  return ::fstat(fd, &open_one) == 0 && ::stat(path.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
         open_one.st_ino == named.st_ino;
}

enum class Earlier { partial, finished_unnoted, half_made_only, empty, gone, out_of_reach, same_folder_linked };
// With `earlier` the run keeps the old job folder and the old save directory, with `here` it moves
// to the new save folder, and with `fails` it returns an error and leaves the note as it was.
enum class Goes { earlier, here, fails };

TEST(JobRunFolder, WhatAResumeCannotKnowOfTheOldSaveFolder) {
  struct Case {
    std::string name;
    Earlier earlier;
    bool new_folder_can_be_made;
    Goes goes;
  };
  const std::vector<Case> cases = {
      {"a partial download, then a new save folder", Earlier::partial, true, Goes::earlier},
      {"a partial download, then a save folder under a file", Earlier::partial, false, Goes::earlier},
      {"a video finished before the job heard of it", Earlier::finished_unnoted, true, Goes::earlier},
      {"only a merge cut off", Earlier::half_made_only, true, Goes::here},
      {"an empty folder, then a save folder under a file", Earlier::empty, false, Goes::fails},
      {"the old folder removed by hand", Earlier::gone, true, Goes::here},
      {"the old save folder out of reach", Earlier::out_of_reach, true, Goes::here},
      {"the old save folder out of reach, then a save folder under a file", Earlier::out_of_reach, false,
       Goes::fails},
      {"the same save folder under another name", Earlier::same_folder_linked, true, Goes::here},
  };
  const std::string id = "1700000000-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary folder, since all of them use the same job id and a note
    // left by one would lead the next astray.
    test::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path old_save = dir / "old videos";
    const fs::path earlier = job_folder(old_save.string(), id);
    fs::create_directories(earlier);
    // Set wider than the run is expected to leave it, so that the later check for owner_all (0700)
    // shows the call narrowed the rights of a folder it took over.
    fs::permissions(earlier, fs::perms(0755));
    // The note is the one link from the job id to the old folder: the call below is given only the
    // new save folder.
    note_job_folder(data, id, earlier);
    std::set<std::string> left;
    switch (c.earlier) {
      case Earlier::partial:
      case Earlier::out_of_reach:
      case Earlier::same_folder_linked:
        left = {"Clip [c].mp4.part", "Clip [c].mp4.ytdl"};
        break;
      case Earlier::finished_unnoted:
        left = {"Clip [c].mp4"};
        break;
      case Earlier::half_made_only:
        left = {"Clip [c].temp.mp4"};
        break;
      case Earlier::empty:
        break;
      case Earlier::gone:
        fs::remove_all(old_save / ".tolvan-partial");
        break;
    }
    for (const auto& name : left) write_file(earlier / name, "left: " + name);

    fs::path save = dir / "videos";
    if (c.earlier == Earlier::same_folder_linked) {
      fs::create_directory_symlink(old_save, dir / "link to old videos");
      save = dir / "link to old videos";
    }
    if (!c.new_folder_can_be_made) {
      // A regular file in the middle of a path makes creating anything below it fail with ENOTDIR,
      // which is the error 20 expected further down.
      write_file(dir / "a file", "");
      save = dir / "a file" / "videos";
    }
    const fs::path away = dir / "away";
    // The old save folder is missing only during the call. It is moved back right after, so the
    // checks can look at what it held.
    if (c.earlier == Earlier::out_of_reach) fs::rename(old_save, away);

    auto run = job_run_folder(data, id, save.string(), "mp4");
    if (c.earlier == Earlier::out_of_reach) fs::rename(away, old_save);

    // Whatever came of it, nothing that could be gone on from was taken away.
    if (c.goes != Goes::here || c.earlier == Earlier::out_of_reach || c.earlier == Earlier::same_folder_linked) {
      // The linked case resumes `here`, yet both names lead to one folder, so clearing the old one
      // would delete the very files to resume from.
      EXPECT_EQ(names_in(earlier), left);
      for (const auto& name : left) EXPECT_EQ(read_file(earlier / name), "left: " + name) << name;
    }
    switch (c.goes) {
      case Goes::fails:
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), "Not a directory (os error 20)");
        // The note still leads to what the earlier run left.
        EXPECT_EQ(noted_job_folder(data, id), earlier);
        EXPECT_TRUE(fs::is_directory(earlier));
        break;
      case Goes::earlier: {
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_TRUE(is_folder(run->folder.own.get(), earlier));
        EXPECT_EQ(fs::path(run->save_directory), old_save);
        EXPECT_EQ(noted_job_folder(data, id), earlier);
        // The new save folder was never needed.
        EXPECT_FALSE(fs::exists(save / ".tolvan-partial"));
        EXPECT_EQ(fs::status(earlier).permissions(), fs::perms::owner_all);
        break;
      }
      case Goes::here: {
        ASSERT_TRUE(run.has_value()) << run.error();
        const fs::path here = job_folder(save.string(), id);
        EXPECT_TRUE(is_folder(run->folder.own.get(), here));
        // The save directory keeps the spelling it was given: in the linked case it is the link's
        // path, not the folder behind it.
        EXPECT_EQ(run->save_directory, save.string());
        EXPECT_EQ(noted_job_folder(data, id), here);
        EXPECT_EQ(fs::status(here).permissions(), fs::perms::owner_all);
        // An old folder that held nothing to go on from goes with what it held.
        if (c.earlier == Earlier::half_made_only) {
          EXPECT_FALSE(fs::exists(old_save / ".tolvan-partial"));
        }
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tolvan
