// The move of a finished file out of its job's folder: never over a file that is there.
#include "app/job_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(MoveFinishedFile, TakesTheFirstFreeNameAndReplacesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string lands_as;
  };
  const std::vector<Case> cases = {
      {"clip [clip].mp4", {}, "clip [clip].mp4"},
      {"clip [clip].mp4", {"clip [clip].mp4"}, "clip [clip] (1).mp4"},
      {"clip [clip].mp4", {"clip [clip].mp4", "clip [clip] (1).mp4", "clip [clip] (2).mp4"}, "clip [clip] (3).mp4"},
      // Another extension is another name.
      {"clip [clip].mp3", {"clip [clip].mp4"}, "clip [clip].mp3"},
      {"a.b.webm", {"a.b.webm"}, "a.b (1).webm"},
      {"no extension", {"no extension"}, "no extension (1)"},
      // A folder of that name counts as taken as well.
      {"set [set].webm", {"set [set].webm/"}, "set [set] (1).webm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.lands_as);
    TempDir dir;
    const fs::path save = dir / "videos";
    const fs::path folder = job_folder(save.string(), "1700000000-1");
    ASSERT_TRUE(make_job_folder(folder).has_value());
    for (const auto& taken : c.taken) {
      if (taken.ends_with('/')) {
        fs::create_directories(save / taken.substr(0, taken.size() - 1));
      } else {
        write_file(save / taken, "earlier " + taken);
      }
    }
    write_file(folder / c.name, "finished");

    // yt-dlp names the file by its path in the job's folder; only the name counts.
    auto moved = move_finished_file(folder, "/elsewhere/" + c.name, save.string());
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, save / c.lands_as);
    EXPECT_EQ(read_file(save / c.lands_as), "finished");
    for (const auto& taken : c.taken) {
      if (!taken.ends_with('/')) EXPECT_EQ(read_file(save / taken), "earlier " + taken);
    }
    EXPECT_FALSE(fs::exists(folder / c.name));

    remove_job_folder(folder);
    EXPECT_FALSE(fs::exists(save / ".tolvan-partial"));
  }
}

TEST(MoveFinishedFile, RelativeSaveFolderGivesAnAbsolutePath) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const fs::path folder = job_folder("rel videos", "1-1");
  const bool made = make_job_folder(folder).has_value();
  write_file(folder / "clip.mp4", "finished");
  auto moved = move_finished_file(folder, "clip.mp4", "rel videos");
  fs::current_path(before);
  ASSERT_TRUE(made);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, dir / "rel videos" / "clip.mp4");
  EXPECT_EQ(read_file(dir / "rel videos" / "clip.mp4"), "finished");
}

TEST(MoveFinishedFile, FailsWithoutTouchingAnythingWhenTheJobHasNoSuchFile) {
  TempDir dir;
  const fs::path save = dir / "videos";
  const fs::path folder = job_folder(save.string(), "1700000000-1");
  ASSERT_TRUE(make_job_folder(folder).has_value());
  // A file of that name in the save folder is not the job's.
  write_file(save / "clip.mp4", "someone else's");
  for (const std::string named : {"clip.mp4", "", "/", ".."}) {
    auto moved = move_finished_file(folder, named, save.string());
    ASSERT_FALSE(moved.has_value()) << named;
    EXPECT_EQ(moved.error(), "No such file or directory (os error 2)") << named;
  }
  EXPECT_EQ(names_in(save), (std::set<std::string>{".tolvan-partial", "clip.mp4"}));
  EXPECT_EQ(read_file(save / "clip.mp4"), "someone else's");
}

TEST(JobFolders, TheLastJobTakesTheSharedFolderWithIt) {
  TempDir dir;
  const fs::path save = dir / "videos";
  const fs::path first = job_folder(save.string(), "1-1");
  const fs::path second = job_folder(save.string(), "1-2");
  ASSERT_TRUE(make_job_folder(first).has_value());
  ASSERT_TRUE(make_job_folder(second).has_value());
  write_file(first / "clip.mp4.part", "partial");
  write_file(second / "clip.mp4.part", "partial");

  remove_job_folder(first);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(read_file(second / "clip.mp4.part"), "partial");
  // A job that downloaded nothing leaves a folder that holds something as it is.
  remove_empty_job_folder(second);
  EXPECT_EQ(read_file(second / "clip.mp4.part"), "partial");
  remove_job_folder(second);
  EXPECT_EQ(names_in(save), std::set<std::string>{});
}

}  // namespace
}  // namespace tolvan
