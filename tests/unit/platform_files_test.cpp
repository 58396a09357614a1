// Folder creation as the save folder and the data folder use it: every missing folder is
// made, and a failure is the system's own text for the folder that could not be made. The
// move of a finished file where a file system cannot refuse a taken name by itself.
// Keeping a file under a second name, and clearing what interrupted writes left.
#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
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

// Makes the calling process's renames without replacement and hard links answer as a
// file system without them does (some FUSE mounts): with the given errors.
bool refuse_safe_renames(int rename_error, int link_error) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(rename_error)),
#ifdef SYS_link
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(link_error)),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(link_error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What the body answers in a child process under those errors.
std::string answer_without_safe_renames(int rename_error, int link_error, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    std::string answer = "no filter";
    if (refuse_safe_renames(rename_error, link_error)) answer = body();
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// What move_to_free_name answers in a child process under those errors: "moved", "taken"
// or the error text.
std::string move_without_safe_renames(int rename_error, int link_error, const fs::path& from, const fs::path& to) {
  return answer_without_safe_renames(rename_error, link_error, [&] {
    auto moved = move_to_free_name(from, to);
    return !moved ? moved.error() : *moved ? "moved" : "taken";
  });
}

TEST(MoveToFreeName, WithoutSafeRenamesLooksFirstAndStillReplacesNothing) {
  struct Case {
    std::string name;
    int rename_error, link_error;
    bool target_taken;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"FUSE without hard links", EINVAL, EPERM, false, "moved"},
      {"FUSE without hard links, name taken", EINVAL, EPERM, true, "taken"},
      {"no such calls at all", ENOSYS, ENOSYS, false, "moved"},
      {"links not supported", EINVAL, EOPNOTSUPP, false, "moved"},
      {"links not supported, name taken", EINVAL, EOPNOTSUPP, true, "taken"},
      // A refusal for this file is no missing feature: it is told as it is.
      {"links refused", EINVAL, EACCES, false, "Permission denied (os error 13)"},
      {"rename refused", EACCES, EPERM, false, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "finished.mp4", "finished");
    if (c.target_taken) test::write_file(dir / "clip.mp4", "someone else's");
    EXPECT_EQ(move_without_safe_renames(c.rename_error, c.link_error, dir / "finished.mp4", dir / "clip.mp4"),
              c.answer);
    if (c.answer == "moved") {
      EXPECT_EQ(test::read_file(dir / "clip.mp4"), "finished");
      EXPECT_FALSE(fs::exists(dir / "finished.mp4"));
    } else {
      EXPECT_EQ(test::read_file(dir / "finished.mp4"), "finished");
      if (c.target_taken) {
        EXPECT_EQ(test::read_file(dir / "clip.mp4"), "someone else's");
      }
    }
  }
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(KeepCopyUnderFreeName, WritesAFileOfItsOwnAndNeverReplaces) {
  test::TempDir dir;
  test::write_file(dir / "file", "the bytes");
  test::write_file(dir / "taken", "something else");

  auto kept = keep_copy_under_free_name(dir / "file", "the bytes", dir / "kept");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(test::read_file(dir / "kept"), "the bytes");
  // A copy, not a second name: a write into the file in place leaves it as it was.
  EXPECT_NE(inode_of(dir / "kept"), inode_of(dir / "file"));
  test::write_file(dir / "file", "new bytes");
  EXPECT_EQ(test::read_file(dir / "kept"), "the bytes");

  for (const char* name : {"taken", "kept"}) {
    SCOPED_TRACE(name);
    const std::string before = test::read_file(dir / name);
    auto again = keep_copy_under_free_name(dir / "file", "other bytes", dir / name);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(test::read_file(dir / name), before);
  }
  // No temporary copy stays behind.
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++names;
  EXPECT_EQ(names, 3u);
}

TEST(KeepCopyUnderFreeName, WithoutSafeRenamesStillReplacesNothing) {
  struct Case {
    std::string name;
    int link_error;
    bool target_taken;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"FUSE without hard links", EPERM, false, "kept"},
      {"links not supported", EOPNOTSUPP, false, "kept"},
      {"links not supported, name taken", EOPNOTSUPP, true, "taken"},
      {"links refused for this file", EACCES, false, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "downloads.json", "[{\"id\": \"half\"");
    if (c.target_taken) test::write_file(dir / "kept", "someone else's");
    const std::string answer = answer_without_safe_renames(EINVAL, c.link_error, [&] {
      auto kept = keep_copy_under_free_name(dir / "downloads.json", "[{\"id\": \"half\"", dir / "kept");
      return !kept ? kept.error() : *kept ? "kept" : "taken";
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(test::read_file(dir / "downloads.json"), "[{\"id\": \"half\"");
    if (c.answer == "kept") {
      EXPECT_EQ(test::read_file(dir / "kept"), "[{\"id\": \"half\"");
      EXPECT_NE(inode_of(dir / "kept"), inode_of(dir / "downloads.json"));
    } else if (c.target_taken) {
      EXPECT_EQ(test::read_file(dir / "kept"), "someone else's");
    } else {
      EXPECT_FALSE(fs::exists(dir / "kept"));
    }
    // No temporary copy stays behind.
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++names;
    EXPECT_EQ(names, c.answer == "kept" || c.target_taken ? 2u : 1u);
  }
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
