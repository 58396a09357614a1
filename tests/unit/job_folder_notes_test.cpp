#include "app/job_folder_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/job_files.h"
#include "app/job_folder_sweep.h"
#include "support/private_mounts.h"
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

DownloadItem entry_of(const std::string& id, const std::string& status) {
  DownloadItem entry;
  entry.id = id;
  entry.status = status;
  return entry;
}

// What the sweep cannot know it must not take for gone: the entries of a history it could
// not read, a save folder on a drive that is away (its path missing, or the empty folder
// it is mounted on left), a folder the system will not let it remove. Each row has a
// paused entry ("p"), a failed one whose finished video is still in its folder ("f") and
// a removed one ("r"); the history this run reads holds what the row says.
TEST_F(Notes, WhatTheSweepCannotKnowItLeavesForALaterOne) {
  enum class Fault { unreadable_history, drive_away, drive_away_mount_point_left, read_only };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"the history could not be read", Fault::unreadable_history},
      {"the drive is away", Fault::drive_away},
      {"the drive is away, its empty mount point left", Fault::drive_away_mount_point_left},
      {"the save folder is read-only", Fault::read_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::remove_all(videos);
    fs::remove_all(dir / "away");
    const fs::path paused = unfinished(videos, "p");
    const fs::path failed = job_folder(videos.string(), "f");
    put(failed / "clip [x].mp4", "finished");
    const fs::path removed = unfinished(videos, "r");
    put(videos / "an earlier video.mp4", "video");
    for (const char* id : {"p", "f", "r"}) note_job_folder(data, id, job_folder(videos.string(), id));

    std::shared_ptr<AppState> state;
    std::unique_ptr<test::PrivateMounts> mounts;
    if (c.fault == Fault::unreadable_history) {
      // This run's history holds one download of its own, which ended; "r" is one it
      // removed. "p" and "f" are in the kept file the user may bring back.
      state = AppState::make(data, {});
      start_with_history(*state, {entry_of("c", "complete")}, UnreadableHistory{});
      const fs::path finished = unfinished(videos, "c");
      note_job_folder(data, "c", finished);
      sweep_job_folders(*state);
      EXPECT_FALSE(fs::exists(finished));
      EXPECT_FALSE(noted_job_folder(data, "c").has_value());
    } else {
      state = AppState::make(data, {entry_of("p", "paused"), entry_of("f", "failed")});
      if (c.fault == Fault::read_only) {
        mounts = std::make_unique<test::PrivateMounts>(test::read_only_bind(videos / ".tolvan-partial"));
        ASSERT_TRUE(mounts->ready()) << mounts->reason();
        // The notes lead into the namespace, where the folder cannot be written.
        for (const char* id : {"p", "f", "r"}) {
          note_job_folder(data, id, job_folder(mounts->view(videos).string(), id));
        }
      } else {
        fs::rename(videos, dir / "away");
        if (c.fault == Fault::drive_away_mount_point_left) fs::create_directory(videos);
      }
    }
    sweep_job_folders(*state);
    sweep_job_folders(*state);
    for (const char* id : {"p", "f", "r"}) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(noted_job_folder(data, id).has_value());
    }

    // The drive back, the folder writable, or the history still unread: what the entries
    // need is all there, and only a removed entry's folder goes once it can be known gone.
    mounts.reset();
    if (c.fault == Fault::drive_away || c.fault == Fault::drive_away_mount_point_left) {
      fs::remove_all(videos);
      fs::rename(dir / "away", videos);
    }
    if (c.fault == Fault::read_only) {
      for (const char* id : {"p", "f", "r"}) note_job_folder(data, id, job_folder(videos.string(), id));
    }
    // A download of this run's own, removed in it.
    if (c.fault == Fault::unreadable_history) state->removed_ids.insert("r");
    sweep_job_folders(*state);
    EXPECT_EQ(test::read_file(paused / "clip.mp4.part"), "part");
    EXPECT_EQ(test::read_file(failed / "clip [x].mp4"), "finished");
    EXPECT_EQ(noted_job_folder(data, "p"), paused);
    EXPECT_EQ(noted_job_folder(data, "f"), failed);
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(noted_job_folder(data, "r").has_value());
  }
}

// The sweep acts only on a note as it reads when it acts: a paused download resumed into
// another save folder meanwhile has its new note kept, though the old folder is gone.
TEST_F(Notes, ANoteThatChangedSinceItWasListedWaitsForTheNextSweep) {
  const fs::path old_folder = unfinished(dir / "old videos", "a");
  note_job_folder(data, "a", old_folder);
  const auto listed = job_folder_notes(data);
  ASSERT_EQ(listed.size(), 1u);

  fs::remove_all(old_folder);
  const fs::path new_folder = unfinished(videos, "a");
  note_job_folder(data, "a", new_folder);
  auto state = AppState::make(data, {entry_of("a", "paused")});
  sweep_listed_job_folders(*state, listed);
  EXPECT_EQ(noted_job_folder(data, "a"), new_folder);
  EXPECT_TRUE(fs::exists(new_folder / "clip.mp4.part"));
}

// A job makes the folder of the notes, then writes its note into it: the sweep that takes
// the last other note leaves the folder for it.
TEST_F(Notes, TheFolderOfTheNotesStaysForAJobAboutToWriteInIt) {
  note_job_folder(data, "gone", unfinished(dir / "old videos", "gone"));
  sweep_job_folders(*AppState::make(data, {}));
  EXPECT_FALSE(noted_job_folder(data, "gone").has_value());
  EXPECT_TRUE(fs::is_directory(data / "job-folders"));
}

// A download of an older version kept its files in the save folder without a note.
TEST_F(Notes, ARemovedEntryWithoutANoteHasItsFolderInTheSaveFolderTaken) {
  const fs::path unnoted = unfinished(videos, "a");
  note_unnoted_job_folder(data, "a", videos.string());
  EXPECT_EQ(noted_job_folder(data, "a"), unnoted);
  sweep_job_folders(*AppState::make(data, {}));
  EXPECT_FALSE(fs::exists(videos / ".tolvan-partial"));
  EXPECT_FALSE(fs::exists(data / "job-folders" / "a"));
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
