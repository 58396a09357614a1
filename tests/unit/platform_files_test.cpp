// Folder creation as the save folder and the data folder use it: every missing folder is
// made, and a failure is the system's own text for the folder that could not be made.
// Keeping a file under a second name, and clearing what interrupted writes left.
#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

TEST(CreateFolders, MakesWhatIsMissingAndReportsTheSystemsText) {
  test::TempDir dir;
  test::write_file(dir / "a-file", "not a folder");
  fs::create_directories(dir / "there");
  fs::create_symlink(dir / "there", dir / "link-to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string name;
    fs::path folder;
    std::string error;  // empty: made, or already there
  };
  const std::vector<Case> cases = {
      {"three missing levels", dir / "x" / "y" / "z", ""},
      {"a trailing separator", dir / "t" / "u" / "", ""},
      {"an existing folder", dir / "there", ""},
      {"through a link to a folder", dir / "link-to-folder" / "inner", ""},
      {"a link to a folder", dir / "link-to-folder", ""},
      {"the empty path", fs::path(), ""},
      {"the folder is a regular file", dir / "a-file", "File exists (os error 17)"},
      {"a regular file above it", dir / "a-file" / "videos", "Not a directory (os error 20)"},
      {"a regular file two levels above it", dir / "a-file" / "v" / "w", "Not a directory (os error 20)"},
      {"a link that leads nowhere", dir / "dangling", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status made = create_folders(c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      if (!c.folder.empty()) {
        EXPECT_TRUE(fs::is_directory(c.folder));
      }
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
    }
  }
  EXPECT_EQ(test::read_file(dir / "a-file"), "not a folder");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(KeepUnderFreeName, GivesASecondNameAndNeverReplaces) {
  test::TempDir dir;
  test::write_file(dir / "file", "the bytes");
  test::write_file(dir / "taken", "something else");

  auto kept = keep_under_free_name(dir / "file", dir / "kept");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(test::read_file(dir / "kept"), "the bytes");
  // The same file, not a copy, where the file system allows it: nothing to cut short.
  EXPECT_EQ(inode_of(dir / "kept"), inode_of(dir / "file"));
  // Replacing the file by a rename, as every save does, leaves the kept one as it was.
  ASSERT_TRUE(write_file_atomically(dir / "file", "new bytes"));
  EXPECT_EQ(test::read_file(dir / "kept"), "the bytes");

  for (const char* name : {"taken", "kept"}) {
    SCOPED_TRACE(name);
    const std::string before = test::read_file(dir / name);
    auto again = keep_under_free_name(dir / "file", dir / name);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(test::read_file(dir / name), before);
  }
  auto missing = keep_under_free_name(dir / "missing", dir / "free");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "free"));
}

TEST(RemoveLeftTemporaries, RemovesOnlyWhatInterruptedWritesOfThatFileLeft) {
  test::TempDir dir;
  const std::set<std::string> left = {".downloads.json.tmp-123-0", ".downloads.json.tmp-4194304-17"};
  const std::set<std::string> others = {
      "downloads.json",
      "downloads.json.unreadable-20260101T000000Z",
      "downloads.json.tmp-1-0",  // not hidden: no name of ours
      ".downloads.json.tmp-",
      ".downloads.json.tmp-12",
      ".downloads.json.tmp-12-",
      ".downloads.json.tmp--1",
      ".downloads.json.tmp-1-2-3",
      ".downloads.json.tmp-1-x",
      ".downloads.json.tmp-1-0.bak",
      ".settings.json.tmp-1-0",  // another file's
      ".downloads.jsonx.tmp-1-0",
  };
  for (const auto& name : left) test::write_file(dir / name, "cut short");
  for (const auto& name : others) test::write_file(dir / name, "keep me");
  // Names of the form that this program never makes as anything but a file.
  fs::create_directories(dir / ".downloads.json.tmp-5-5" / "inside");
  test::write_file(dir / "target", "a link's target");
  fs::create_symlink(dir / "target", dir / ".downloads.json.tmp-6-6");

  remove_left_temporaries(dir / "downloads.json");
  for (const auto& name : left) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  for (const auto& name : others) EXPECT_EQ(test::read_file(dir / name), "keep me") << name;
  EXPECT_TRUE(fs::is_directory(dir / ".downloads.json.tmp-5-5" / "inside"));
  EXPECT_TRUE(fs::is_symlink(dir / ".downloads.json.tmp-6-6"));
  EXPECT_EQ(test::read_file(dir / "target"), "a link's target");

  remove_left_temporaries(dir / "settings.json");
  EXPECT_FALSE(fs::exists(dir / ".settings.json.tmp-1-0"));
  // A folder that is not there is no error.
  remove_left_temporaries(dir / "missing" / "downloads.json");
}

}  // namespace
}  // namespace tolvan
