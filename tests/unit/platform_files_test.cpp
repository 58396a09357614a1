// Folder creation as the save folder and the data folder use it: every missing folder is
// made, and a failure is the system's own text for the folder that could not be made.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace tolvan
