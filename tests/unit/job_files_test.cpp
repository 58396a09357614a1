// The move of a finished file out of its job's folder: never over a file that is there.
#include "app/job_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/private_mounts.h"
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

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

TEST(MoveFinishedFile, ANumberThatMakesTheNameTooLongShortensTheTitle) {
  struct Case {
    std::string name;
    std::string piece;  // the title is made of it, as long as the name allows
    std::string rest;   // what follows the title: the id, perhaps a height, the extension
    int copies;         // moved in after the first file of that name
  };
  const std::vector<Case> cases = {
      {"ASCII", "a", " [clip-1].mp4", 1},
      {"two-byte characters", "\xC3\xA9", " [clip-1] 360p.mp4", 2},
      {"three-byte characters", "\xE6\x97\xA5", " [id].mp3", 10},
      {"four-byte characters", "\xF0\x9F\x8E\xAC", " [x].webm", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path save = dir / "videos";
    const fs::path folder = job_folder(save.string(), "1700000000-1");
    ASSERT_TRUE(make_job_folder(folder).has_value());
    const std::string title = repeated(c.piece, 255 - c.rest.size());
    const std::string name = title + c.rest;
    ASSERT_GE(name.size(), 252u);
    write_file(save / name, "earlier");
    const std::string rest_stem = c.rest.substr(0, c.rest.rfind('.'));
    const std::string extension = c.rest.substr(c.rest.rfind('.'));
    std::set<std::string> landed_names{name};
    for (int n = 1; n <= c.copies; ++n) {
      write_file(folder / name, "finished " + std::to_string(n));
      auto moved = move_finished_file(folder, "/elsewhere/" + name, save.string());
      ASSERT_TRUE(moved.has_value()) << moved.error();
      const std::string landed = moved->filename().string();
      EXPECT_LE(landed.size(), 255u);
      EXPECT_TRUE(valid_utf8(landed)) << landed;
      // The id, height and extension stay whole; only the title gives way.
      const std::string tail = rest_stem + " (" + std::to_string(n) + ")" + extension;
      ASSERT_TRUE(landed.ends_with(tail)) << landed;
      EXPECT_TRUE(title.starts_with(landed.substr(0, landed.size() - tail.size()))) << landed;
      EXPECT_EQ(read_file(*moved), "finished " + std::to_string(n));
      EXPECT_TRUE(landed_names.insert(landed).second) << landed;
    }
    EXPECT_EQ(read_file(save / name), "earlier");
    EXPECT_EQ(names_in(save).size(), landed_names.size() + 1);  // and the folder of the jobs
  }
}

TEST(JobFolders, AnIdTooLongForOneNameStillGetsAFolderOfItsOwn) {
  TempDir dir;
  const fs::path save = dir / "videos";
  // Written out, "." takes three bytes.
  const std::string fits(85, '.');
  const std::string long_plain(300, 'a');
  const std::string long_written(200, '.');
  struct Case {
    std::string id;
    std::string expected;  // empty: a cut name
  };
  const std::vector<Case> cases = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {fits, repeated("_2e", 255)},
      {long_plain, ""},
      {long_plain + "b", ""},
      {long_written, ""},
      {long_written + ".", ""},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20) + "... of " + std::to_string(c.id.size()));
    const fs::path folder = job_folder(save.string(), c.id);
    EXPECT_EQ(folder.parent_path(), save / ".tolvan-partial");
    const std::string name = folder.filename().string();
    EXPECT_LE(name.size(), 255u);
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected);
    }
    // Always the same folder for one id.
    EXPECT_EQ(job_folder(save.string(), c.id), folder);
    auto made = make_job_folder(folder);
    ASSERT_TRUE(made.has_value()) << made.error();
    names.insert(name);
  }
  EXPECT_EQ(names.size(), cases.size());
}

// Lays out a job's folder as a stopped run left it.
void lay_out(const fs::path& folder, const std::vector<std::string>& names) {
  ASSERT_TRUE(make_job_folder(folder).has_value());
  for (const auto& name : names) write_file(folder / name, "left by a stopped run: " + name);
}

TEST(JobFolders, HalfMadeFilesGoBeforeARunAndPartialDownloadsStay) {
  struct Case {
    std::string format;
    std::vector<std::string> left;
    std::set<std::string> kept;
  };
  const std::vector<Case> cases = {
      // FFmpeg writes the MP3 under its final name while the whole source waits beside it.
      {"mp3", {"Song [s].webm", "Song [s].mp3"}, {"Song [s].webm"}},
      {"mp3", {"Song [s].mp3.part", "Song [s].m4a.part"}, {"Song [s].mp3.part", "Song [s].m4a.part"}},
      // yt-dlp removes the source only once the conversion is whole: a stop between that
      // and the path line leaves a finished MP3 alone.
      {"mp3", {"Song [s].mp3"}, {"Song [s].mp3"}},
      {"mp3", {"Song [s].mp3", "Other [o].webm"}, {"Song [s].mp3", "Other [o].webm"}},
      // A source that is an MP3 itself is converted under ".temp.".
      {"mp3", {"Song [s].mp3", "Song [s].temp.mp3"}, {"Song [s].mp3"}},
      // A merge or a repair is written under ".temp." and renamed when it is whole.
      {"mp4",
       {"Clip [c].f137.mp4", "Clip [c].f140.m4a", "Clip [c].temp.mp4"},
       {"Clip [c].f137.mp4", "Clip [c].f140.m4a"}},
      {"mp4", {"Clip [c].mp4", "a.temp.b [c].mp4"}, {"Clip [c].mp4", "a.temp.b [c].mp4"}},
      {"webm",
       {"Set [s].f1.webm.part", "Set [s].f1.webm.part-Frag3", "Set [s].f1.webm.ytdl", "Set [s].temp.webm"},
       {"Set [s].f1.webm.part", "Set [s].f1.webm.part-Frag3", "Set [s].f1.webm.ytdl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + *c.left.rbegin());
    TempDir dir;
    const fs::path folder = job_folder((dir / "videos").string(), "1-1");
    lay_out(folder, c.left);
    clear_half_made_files(folder, c.format);
    EXPECT_EQ(names_in(folder), c.kept);
  }
}

TEST(JobFolders, TheNoteOfAFinishedFileLeadsOnlyToThatFileAndOutlivesAFailedMove) {
  TempDir dir;
  const fs::path save = dir / "videos";
  const fs::path folder = job_folder(save.string(), "1-1");
  using Found = Result<std::optional<fs::path>>;
  lay_out(folder, {"Song [s].mp3"});
  EXPECT_EQ(file_finished_before(folder), Found(std::nullopt));

  write_file(save / "Song [s].mp3", "the user's own");
  auto moved = move_finished_file(folder, "Song [s].mp3", save.string());
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, save / "Song [s] (1).mp3");
  // A stop now: the folder still says where the finished file went.
  EXPECT_EQ(names_in(folder), std::set<std::string>{".tolvan-finished"});
  EXPECT_EQ(file_finished_before(folder), Found(save / "Song [s] (1).mp3"));

  // Another file under that name is not the one that was moved.
  fs::rename(save / "Song [s] (1).mp3", save / "moved away.mp3");
  write_file(save / "Song [s] (1).mp3", "another file");
  EXPECT_EQ(file_finished_before(folder), Found(std::nullopt));
  fs::remove(save / "Song [s] (1).mp3");
  EXPECT_EQ(file_finished_before(folder), Found(std::nullopt));

  // A file whose move failed stays known as finished: the clearing keeps it, whatever its
  // kind and whatever is beside it, and a later look moves it once a name is free.
  write_file(folder / "Clip [c].mp3", "finished");
  write_file(folder / "Clip [c].webm", "left by the user");
  ASSERT_TRUE(fs::remove(save / "moved away.mp3"));
  fs::create_directories(save / "Clip [c].mp3");  // the move cannot take its name
  for (int n = 1; n < 1000; ++n) fs::create_directories(save / ("Clip [c] (" + std::to_string(n) + ").mp3"));
  ASSERT_FALSE(move_finished_file(folder, "Clip [c].mp3", save.string()).has_value());
  clear_half_made_files(folder, "mp3");
  remove_empty_job_folder(folder);
  EXPECT_EQ(read_file(folder / "Clip [c].mp3"), "finished");
  EXPECT_FALSE(file_finished_before(folder).has_value());
  EXPECT_EQ(read_file(folder / "Clip [c].mp3"), "finished");
  fs::remove(save / "Clip [c] (7).mp3");
  EXPECT_EQ(file_finished_before(folder), Found(save / "Clip [c] (7).mp3"));
  EXPECT_EQ(read_file(save / "Clip [c] (7).mp3"), "finished");

  // Nothing is left to go on with once that file is gone: the note goes with the folder.
  fs::remove(save / "Clip [c] (7).mp3");
  fs::remove(folder / "Clip [c].webm");
  remove_empty_job_folder(folder);
  EXPECT_FALSE(fs::exists(folder));
}

// Whoever can write in a shared save folder may put a link where the job keeps its files.
// Nothing is read, written or removed through it; the folder it leads to stays as it was.
TEST(JobFolders, ALinkInPlaceOfAJobFolderLeadsNothingOutOfTheSaveFolder) {
  struct Case {
    std::string name;
    bool link_the_folder_of_the_jobs;  // else the job's own folder
  };
  for (const Case& c : {Case{"a link at the job's folder", false}, Case{"a link at .tolvan-partial", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path save = dir / "videos";
    const fs::path folder = job_folder(save.string(), "1-1");
    const fs::path elsewhere = dir / "music";
    const std::set<std::string> precious = {"Song [s].mp3", "Song [s].webm", "mix.temp.mp3", ".tolvan-finished"};
    fs::create_directories(elsewhere / "1-1");
    for (const auto& name : precious) {
      write_file(elsewhere / name, "mine");
      write_file(elsewhere / "1-1" / name, "mine");
    }
    fs::create_directories(save / ".tolvan-partial");
    if (c.link_the_folder_of_the_jobs) {
      fs::remove(save / ".tolvan-partial");
      fs::create_directory_symlink(elsewhere, save / ".tolvan-partial");
    } else {
      fs::create_directory_symlink(elsewhere, folder);
    }
    std::set<std::string> around = precious;
    around.insert("1-1");
    auto untouched = [&] { return names_in(elsewhere) == around && names_in(elsewhere / "1-1") == precious; };

    clear_half_made_files(folder, "mp3");
    EXPECT_EQ(file_finished_before(folder), Result<std::optional<fs::path>>(std::nullopt));
    EXPECT_FALSE(move_finished_file(folder, "Song [s].mp3", save.string()).has_value());
    remove_empty_job_folder(folder);
    remove_job_folder(folder);
    EXPECT_TRUE(untouched());
    // A link at the job's name goes itself; one above it leads to no job folder of ours.
    EXPECT_EQ(names_in(save), c.link_the_folder_of_the_jobs ? std::set<std::string>{".tolvan-partial"}
                                                            : std::set<std::string>{});

    // A new run gets real folders of its own, and the link's target stays as it was.
    if (!c.link_the_folder_of_the_jobs) {
      fs::create_directories(save / ".tolvan-partial");
      fs::create_directory_symlink(elsewhere, folder);
    }
    ASSERT_TRUE(make_job_folder(folder).has_value());
    EXPECT_FALSE(fs::is_symlink(save / ".tolvan-partial"));
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(untouched());
  }
}

// yt-dlp works in the job's folder by names inside it: nobody else may be able to put a
// link there. One made before, or by an older version, is made private; one that another
// user made at the job's name (in a shared save folder) is refused.
TEST(JobFolders, TheJobsFolderIsTheUsersAlone) {
  TempDir dir;
  const fs::path save = dir / "videos";
  const fs::path folder = job_folder(save.string(), "1-1");
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0777));
  ASSERT_TRUE(make_job_folder(folder).has_value());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto made = make_job_folder(folder);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Operation not permitted (os error 1)");
}

TEST(MoveFinishedFile, ADiskTooFullForTheNoteStillTakesTheMove) {
  TempDir dir;
  const fs::path disk = dir / "small-disk";
  fs::create_directories(disk);
  test::PrivateMounts mounts("mount -t tmpfs -o size=1m tmpfs " + test::quoted(disk));
  if (!mounts.ready()) GTEST_SKIP() << mounts.reason();
  const fs::path save = mounts.view(disk) / "videos";
  const fs::path folder = job_folder(save.string(), "1-1");
  ASSERT_TRUE(make_job_folder(folder).has_value());
  write_file(folder / "clip.mp4", "finished");
  test::fill_disk(save);

  auto moved = move_finished_file(folder, "clip.mp4", save.string());
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, save / "clip.mp4");
  EXPECT_EQ(read_file(save / "clip.mp4"), "finished");
}

}  // namespace
}  // namespace tolvan
