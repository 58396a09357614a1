// One running copy per data folder: the lock that refuses a second copy, and the bus name
// that a second launch looks for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/data_folder_lock.h"
#include "lib/running_copy_id.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

std::string refusal(const fs::path& folder) {
  return "Tolvan is already running with the data folder " + folder.string() +
         ". Only one copy can use it at a time: switch to the open window, or close it and try again.";
}

// Another process that holds the lock file the way a running copy does, until killed.
pid_t hold_lock_elsewhere(const fs::path& lock_file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // --close: the lock stays with flock itself, not with the command it runs.
    ::execl("/usr/bin/flock", "flock", "--close", lock_file.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool locked_by_someone(const fs::path& lock_file) {
  std::string command = "/usr/bin/flock -n '" + lock_file.string() + "' true";
  return std::system(command.c_str()) != 0;
}

TEST(DataFolderLock, OneHolderAtATimeAndFreeOnceItEnds) {
  test::TempDir dir;
  auto folder = dir / "data" / "tolvan-vdl";

  // A missing folder is made, and its lock taken.
  auto first = lock_data_folder(folder);
  EXPECT_EQ(first.outcome, FolderLock::taken) << first.text;
  EXPECT_TRUE(fs::is_regular_file(folder / ".lock"));
  EXPECT_TRUE(locked_by_someone(folder / ".lock"));
  // A second taker, even in the same process, is refused with the text the person sees.
  auto second = lock_data_folder(folder);
  EXPECT_EQ(second.outcome, FolderLock::held_elsewhere);
  EXPECT_EQ(second.text, refusal(folder));

  // Another process's lock refuses this one, and is gone with that process however it ends.
  auto other = dir / "other";
  fs::create_directories(other);
  pid_t holder = hold_lock_elsewhere(other / ".lock");
  for (int i = 0; i < 100 && !locked_by_someone(other / ".lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(lock_data_folder(other).outcome, FolderLock::held_elsewhere);
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(lock_data_folder(other).outcome, FolderLock::taken);
}

TEST(DataFolderLock, ChildProcessesDoNotCarryIt) {
  test::TempDir dir;
  ASSERT_EQ(lock_data_folder(dir.path()).outcome, FolderLock::taken);
  // A yt-dlp child left behind must not keep the folder locked for the next start.
  std::string command = "ls -l /proc/self/fd/ | grep -q '" + (dir / ".lock").string() + "'";
  EXPECT_NE(std::system(command.c_str()), 0);
}

TEST(DataFolderLock, AFolderThatCannotLockLetsTheProgramRun) {
  test::TempDir dir;
  test::write_file(dir / "a-file", "not a folder");
  struct Case {
    std::string name;
    fs::path folder;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the folder is a regular file", dir / "a-file", "File exists (os error 17)"},
      {"a regular file above it", dir / "a-file" / "tolvan-vdl", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = lock_data_folder(c.folder);
    EXPECT_EQ(result.outcome, FolderLock::unavailable);
    EXPECT_EQ(result.text, "cannot lock the data folder " + c.folder.string() + ": " + c.reason +
                               "; Tolvan runs without its guard against a second copy");
  }
}

TEST(RunningCopyId, StandsForTheDataFolder) {
  test::TempDir dir;
  auto home = dir / "home";
  auto usual = home / ".local" / "share" / "tolvan-vdl";
  fs::create_directories(usual);
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(home / ".local" / "share", dir / "share-link");
  fs::create_symlink(dir / "elsewhere", dir / "elsewhere-link");
  const std::string identifier = "app.corvane.tolvan-vdl";
  auto elsewhere = running_copy_id(dir / "elsewhere", home);

  struct Case {
    std::string name;
    fs::path folder;
    std::optional<fs::path> home;
    std::string id;  // empty: the hashed form, checked below
  };
  const std::vector<Case> cases = {
      {"the usual folder", usual, home, identifier},
      {"the usual folder with a trailing separator", usual / "", home, identifier},
      {"the usual folder through a link", dir / "share-link" / "tolvan-vdl", home, identifier},
      {"the usual folder spelt with dots", home / ".local" / "." / "share" / "x" / ".." / "tolvan-vdl", home,
       identifier},
      {"a folder elsewhere, through a link", dir / "elsewhere-link", home, elsewhere},
      {"a folder elsewhere with a trailing separator", dir / "elsewhere" / "", home, elsewhere},
      {"a folder elsewhere, no home", dir / "elsewhere", std::nullopt, elsewhere},
      {"the usual folder of another home", usual, dir / "another-home", ""},
      {"the usual folder, no home", usual, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = running_copy_id(c.folder, c.home);
    if (!c.id.empty()) {
      EXPECT_EQ(id, c.id);
    } else {
      EXPECT_NE(id, identifier);
      EXPECT_NE(id, elsewhere);
    }
  }
  // A valid application id: dot-separated elements of letters, digits, '-' and '_' that do
  // not start with a digit.
  EXPECT_TRUE(std::regex_match(elsewhere, std::regex(R"(app\.corvane\.tolvan-vdl\.data-[0-9a-f]{16})"))) << elsewhere;
  EXPECT_NE(running_copy_id(dir / "elsewhere-2", home), elsewhere);
}

}  // namespace
}  // namespace tolvan
