// Folder creation as the save folder and the data folder use it: every missing folder is
// made, and a failure is the system's own text for the folder that could not be made. The
// move of a finished file where a file system cannot refuse a taken name by itself.
#include "platform/files.h"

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

// What move_to_free_name answers in a child process under those errors: "moved", "taken"
// or the error text.
std::string move_without_safe_renames(int rename_error, int link_error, const fs::path& from, const fs::path& to) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    std::string answer = "no filter";
    if (refuse_safe_renames(rename_error, link_error)) {
      auto moved = move_to_free_name(from, to);
      answer = !moved ? moved.error() : *moved ? "moved" : "taken";
    }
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

}  // namespace
}  // namespace tolvan
