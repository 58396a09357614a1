#include "app/job_folder_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/job_files.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  test::write_file(file, bytes);
}

struct Notes : ::testing::Test {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path videos = dir / "videos";

  fs::path unfinished(const fs::path& save_folder, const std::string& id) {
    const fs::path folder = job_folder(save_folder.string(), id);
    put(folder / "clip.mp4.part", "part");
    return folder;
  }
  void hand_made_note(const std::string& id, const fs::path& target) {
    fs::create_directories(data / "job-folders");
    fs::create_directory_symlink(target, data / "job-folders" / id);
  }
};

TEST_F(Notes, ARemovalTakesTheNotedFolderAndTheOneInTheSaveFolderAndNothingElse) {
  const fs::path elsewhere = dir / "old videos";
  const fs::path noted = unfinished(elsewhere, "a");
  note_job_folder(data, "a", noted);
  ASSERT_EQ(noted_job_folder(data, "a"), noted);
  const fs::path unnoted = unfinished(videos, "a");
  const fs::path other = unfinished(videos, "b");
  put(videos / "a.mp4", "finished");

  remove_unfinished_files(data, "a", videos.string());
  EXPECT_FALSE(fs::exists(noted.parent_path()));
  EXPECT_FALSE(fs::exists(unnoted));
  EXPECT_TRUE(fs::exists(other / "clip.mp4.part"));
  EXPECT_EQ(test::read_file(videos / "a.mp4"), "finished");
  EXPECT_FALSE(fs::exists(data / "job-folders"));
}

// The notes are plain links in the data folder that anybody can edit: only a job folder of
// the very id is ever taken for one.
TEST_F(Notes, ALinkThatLeadsAnywhereButAJobFolderOfItsIdIsNoNote) {
  const fs::path precious = dir / "precious";
  put(precious / "keep", "keep");
  const fs::path wrong_id = unfinished(videos, "b");
  struct Case {
    const char* name;
    fs::path target;
  };
  const std::vector<Case> cases = {
      {"a plain folder", precious},
      {"a relative link", fs::path("..") / ".tolvan-partial" / "a"},
      {"another id's job folder", wrong_id},
      {"a folder named like the id outside the job folders", dir / "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    hand_made_note("a", c.target);
    EXPECT_FALSE(noted_job_folder(data, "a").has_value());
    remove_unfinished_files(data, "a", "");
    EXPECT_EQ(test::read_file(precious / "keep"), "keep");
    EXPECT_TRUE(fs::exists(wrong_id / "clip.mp4.part"));
    EXPECT_FALSE(fs::exists(data / "job-folders" / "a"));
  }
}

TEST_F(Notes, AJobInAnotherSaveFolderRemovesTheOldUnfinishedFilesAndKeepsTheSameFolder) {
  const fs::path old_folder = unfinished(dir / "old videos", "a");
  note_job_folder(data, "a", old_folder);
  // The same folder, under another name: the download goes on there.
  fs::create_directory_symlink(dir / "old videos", dir / "link to old videos");
  move_job_folder_note(data, "a", job_folder((dir / "link to old videos").string(), "a"));
  EXPECT_TRUE(fs::exists(old_folder / "clip.mp4.part"));

  const fs::path new_folder = job_folder(videos.string(), "a");
  move_job_folder_note(data, "a", new_folder);
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(noted_job_folder(data, "a"), new_folder);
}

}  // namespace
}  // namespace tolvan
