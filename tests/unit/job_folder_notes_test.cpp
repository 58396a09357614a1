#include "app/job_folder_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/job_files.h"
#include "app/job_folder_sweep.h"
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

// What the history says of each noted folder decides whether the sweep takes it.
TEST_F(Notes, TheSweepTakesTheFoldersThatNoEntryCanGoOnFrom) {
  struct Case {
    std::string name;
    std::optional<std::string> status;  // of the entry; none when it is gone
    bool file_behind = false;            // a save of the history failed since
    bool held_by_a_job = false;
    bool folder_gone = false;  // only the note is there
    bool folder_stays = false;
    bool note_stays = false;
  };
  const std::vector<Case> cases = {
      {"the entry is gone", std::nullopt},
      {"the entry ended and the file holds it", "complete"},
      {"the entry ended but the file is behind", "complete", true, false, false, true, true},
      {"the entry is paused", "paused", false, false, false, true, true},
      {"the entry failed", "failed", false, false, false, true, true},
      {"the entry is gone but a job still holds its id", std::nullopt, false, true, false, true, true},
      {"the entry is paused with nothing to go on from", "paused", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "old videos");
    fs::remove_all(data);
    const fs::path noted = unfinished(dir / "old videos", "a");
    const fs::path other = unfinished(dir / "old videos", "b");
    note_job_folder(data, "a", noted);
    note_job_folder(data, "b", other);
    if (c.folder_gone) fs::remove_all(noted);
    put(dir / "old videos" / "a.mp4", "finished");
    History history;
    if (c.status) {
      DownloadItem entry;
      entry.id = "a";
      entry.status = *c.status;
      history.push_back(entry);
    }
    DownloadItem paused;
    paused.id = "b";
    paused.status = "paused";
    history.push_back(paused);
    auto state = AppState::make(data, history);
    state->history_lag->behind = c.file_behind;
    if (c.held_by_a_job) (**state->active_jobs->lock())["a"] = std::nullopt;

    sweep_job_folders(*state);
    EXPECT_EQ(fs::exists(noted), c.folder_stays);
    EXPECT_EQ(noted_job_folder(data, "a").has_value(), c.note_stays);
    EXPECT_EQ(test::read_file(dir / "old videos" / "a.mp4"), "finished");
    EXPECT_TRUE(fs::exists(other / "clip.mp4.part"));
    EXPECT_EQ(noted_job_folder(data, "b"), other);
  }
}

// A start sweeps what the last run left, but not while the history could not be read: the
// folders may be those of its entries, should the user bring the kept file back.
TEST_F(Notes, AStartSweepsUnlessTheHistoryCouldNotBeRead) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable" : "unreadable");
    fs::remove_all(data);
    const fs::path noted = unfinished(videos, "a");
    note_job_folder(data, "a", noted);
    put(data / "downloads.json", readable ? "[]" : "[{\"id\": \"a\",");
    auto state = AppState::load(data);
    EXPECT_EQ(fs::exists(noted), !readable);
    EXPECT_EQ(noted_job_folder(data, "a").has_value(), !readable);
  }
}

// A download of an older version kept its files in the save folder without a note.
TEST_F(Notes, ARemovedEntryWithoutANoteHasItsFolderInTheSaveFolderTaken) {
  const fs::path unnoted = unfinished(videos, "a");
  note_unnoted_job_folder(data, "a", videos.string());
  EXPECT_EQ(noted_job_folder(data, "a"), unnoted);
  sweep_job_folders(*AppState::make(data, {}));
  EXPECT_FALSE(fs::exists(videos / ".tolvan-partial"));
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
    sweep_job_folders(*AppState::make(data, {}));
    EXPECT_EQ(test::read_file(precious / "keep"), "keep");
    EXPECT_TRUE(fs::exists(wrong_id / "clip.mp4.part"));
    EXPECT_FALSE(fs::exists(data / "job-folders" / "a"));
  }
}

}  // namespace
}  // namespace tolvan
