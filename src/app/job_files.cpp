#include "app/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folder_handles.h"
#include "platform/sha256.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// More numbered copies of one name than anybody keeps.
constexpr int kNumberedNames = 1000;
// The longest name that the file systems of Linux take, in bytes.
constexpr std::size_t kNameMax = 255;
// Enough of a digest that two long ids never meet in one save folder.
constexpr std::size_t kDigestDigits = 32;

bool plain(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

std::string job_folder_name(std::string_view id) {
  // No other id gives a lone "_": an empty id must not name the folder of all the jobs.
  if (id.empty()) return "_";
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : id) {
    if (plain(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '_';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  // Names that fit stay as they always were, so a resume finds the folder of an earlier
  // version. "~" is in no written id, so a cut name never meets one that fits.
  if (out.size() > kNameMax) {
    out.resize(kNameMax - 1 - kDigestDigits);
    out += '~';
    out += sha256_hex(id).substr(0, kDigestDigits);
  }
  return out;
}

namespace {

// The cut keeps whole characters: the end moves back over UTF-8 continuation bytes.
std::size_t utf8_cut(std::string_view text, std::size_t length) {
  while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

// "<stem> (n)<extension>", with the title part shortened as far as the number needs: the
// title is what comes before the last " [", where the template puts the video's id.
std::string numbered_name(const std::string& stem, int n, const std::string& extension) {
  const std::string number = " (" + std::to_string(n) + ")";
  const std::size_t length = stem.size() + number.size() + extension.size();
  if (length <= kNameMax) return stem + number + extension;
  const std::size_t over = length - kNameMax;
  std::size_t title_end = stem.rfind(" [");
  if (title_end == std::string::npos || title_end < over) title_end = stem.size();
  if (title_end < over) return stem + number + extension;  // the system says what is wrong
  const std::size_t keep = utf8_cut(stem, title_end - over);
  return stem.substr(0, keep) + stem.substr(title_end) + number + extension;
}

// What the note of a finished file holds. NUL bytes part the fields: no name holds one.
struct FinishedNote {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;    // in the job's folder
  std::string target;  // where the file goes
};

std::string note_text(const FinishedNote& note) {
  std::string text = std::to_string(note.device) + '\0' + std::to_string(note.inode) + '\0';
  text += note.name;
  text += '\0';
  text += note.target;
  return text;
}

fs::path save_folder_of(const fs::path& folder) {
  const fs::path save = folder.parent_path().parent_path();
  return save.empty() ? fs::path(".") : save;
}

// The save folder itself is the user's choice and may well be a link.
Result<UniqueFd> open_save_folder(const fs::path& folder) {
  const int save = ::open(save_folder_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (save < 0) return fail(last_system_error_text());
  return UniqueFd(save);
}

// Whether nothing at all is at the name, as opposed to something that cannot be looked at.
bool nothing_at(int folder_fd, const std::string& name) {
  struct stat info;
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

Result<OpenJobFolder> open_job_folder(const fs::path& folder) {
  OpenJobFolder open;
  open.name = folder.filename().string();
  auto save = open_save_folder(folder);
  if (!save) return fail(save.error());
  open.save = std::move(*save);
  auto jobs = open_real_folder(open.save.get(), std::string(kJobFoldersName));
  if (!jobs) return fail(jobs.error());
  open.jobs = std::move(*jobs);
  auto own = open_real_folder(open.jobs.get(), open.name);
  if (!own) return fail(own.error());
  open.own = std::move(*own);
  return open;
}

std::optional<FinishedNote> read_note(int folder_fd) {
  auto text = read_whole_file_at(folder_fd, kFinishedNoteName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!text) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = text->find('\0', from);
    if (end == std::string::npos) return std::nullopt;
    fields.push_back(text->substr(from, end - from));
    from = end + 1;
  }
  FinishedNote note;
  try {
    note.device = static_cast<dev_t>(std::stoull(fields[0]));
    note.inode = static_cast<ino_t>(std::stoull(fields[1]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  note.name = fields[2];
  note.target = text->substr(from);
  return note;
}

bool is_noted_file(int folder_fd, const fs::path& path, const FinishedNote& note) {
  struct stat info;
  return ::fstatat(folder_fd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         info.st_dev == note.device && info.st_ino == note.inode;
}

// Where the noted file went, when it is there.
std::optional<fs::path> moved_target(const FinishedNote& note) {
  if (note.target.empty() || !is_noted_file(AT_FDCWD, note.target, note)) return std::nullopt;
  return fs::path(note.target);
}

// The noted file, when it is still in the job's folder: finished, but never moved.
bool unmoved(int folder_fd, const FinishedNote& note) {
  const fs::path name(note.name);
  return !note.name.empty() && name == name.filename() && is_noted_file(folder_fd, name, note);
}

bool taken(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

fs::path made_absolute(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute;
}

// Partial downloads that yt-dlp goes on with: the file, the pieces of a stream, and its
// record of the pieces.
bool resumable(const std::string& name) {
  return name.ends_with(".part") || name.find(".part-Frag") != std::string::npos || name.ends_with(".ytdl");
}

// The file an MP3 is converted from: yt-dlp names both after the video, and removes the
// source only once FFmpeg has made the MP3 whole.
bool source_beside(const std::vector<std::string>& names, const fs::path& mp3) {
  for (const std::string& name : names) {
    const fs::path other(name);
    if (other != mp3 && other.stem() == mp3.stem() && !resumable(name)) return true;
  }
  return false;
}

// What a stopped run left half made where yt-dlp would take it as finished. Neither kind is
// ever whole under its name: yt-dlp renames a merge or repair once it is done, and an MP3
// with its source still beside it may have been cut off (see source_beside). An MP3 alone
// is a conversion that ended well, and the file a note names is finished whatever it is.
bool half_made(int folder_fd, const std::vector<std::string>& names, const std::string& name,
               const std::optional<FinishedNote>& note, std::string_view format) {
  if (name == kFinishedNoteName || resumable(name)) return false;
  if (note && name == note->name && is_noted_file(folder_fd, name, *note)) return false;
  const fs::path path(name);
  const bool temporary = path.stem().extension() == ".temp";
  const bool conversion = format == "mp3" && path.extension() == ".mp3" && source_beside(names, path);
  return temporary || conversion;
}

Result<fs::path> move_out(const OpenJobFolder& open, const fs::path& name, std::string_view save_directory) {
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  const fs::path save_folder(save_directory);
  struct stat info;
  if (::fstatat(open.own.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_system_error_text());
  // The file is known as finished from now on, also when no name takes it: a resume
  // must not clear it away as half made, and moves it instead of fetching it again. The
  // notes only guard against a stop; a disk too full for them still takes the move, so
  // their failures do not stop it.
  FinishedNote note{info.st_dev, info.st_ino, name.string(), {}};
  (void)write_file_atomically_at(open.own.get(), kFinishedNoteName, note_text(note));
  for (int n = 0; n < kNumberedNames; ++n) {
    const fs::path target = save_folder / (n == 0 ? name : fs::path(numbered_name(stem, n, extension)));
    if (taken(target)) continue;
    // As yt-dlp gives it: the entry must still lead to the file when the program runs
    // from another folder.
    const fs::path absolute = made_absolute(target);
    // Noted first: a stop right after the move must not leave a finished file that the
    // job no longer knows, for a resume would download it a second time.
    note.target = absolute.string();
    (void)write_file_atomically_at(open.own.get(), kFinishedNoteName, note_text(note));
    auto moved = move_to_free_name_at(open.own.get(), name, target);
    if (!moved) return fail(moved.error());
    if (*moved) return absolute;
  }
  return fail(system_error_text(EEXIST));
}

}  // namespace

fs::path job_folder(std::string_view save_directory, std::string_view id) {
  return fs::path(save_directory) / kJobFoldersName / job_folder_name(id);
}

Result<fs::path> move_finished_file(const OpenJobFolder& folder, const fs::path& named,
                                    std::string_view save_directory) {
  // Only the name counts: whatever the path said, the file is looked for in the job's own
  // folder, so no other file can ever be moved.
  const fs::path name = named.filename();
  if (name.empty() || name == "." || name == "..") return fail(system_error_text(ENOENT));
  return move_out(folder, name, save_directory);
}

Result<fs::path> move_finished_file(const fs::path& folder, const fs::path& named, std::string_view save_directory) {
  auto open = open_job_folder(folder);
  if (!open) return fail(open.error());
  return move_finished_file(*open, named, save_directory);
}

Result<std::optional<fs::path>> file_finished_before(const fs::path& folder) {
  auto open = open_job_folder(folder);
  if (!open) return std::nullopt;
  auto note = read_note(open->own.get());
  if (!note) return std::nullopt;
  if (auto moved = moved_target(*note)) return moved;
  if (!unmoved(open->own.get(), *note)) return std::nullopt;
  // Into the save folder it was fetched for, which the job's folder is in.
  auto moved = move_out(*open, note->name, save_folder_of(folder).string());
  if (!moved) return fail(moved.error());
  return *moved;
}

void clear_half_made_files(const OpenJobFolder& folder, std::string_view format) {
  const int own = folder.own.get();
  const auto note = read_note(own);
  const std::vector<std::string> names = names_in_folder(own);
  for (const std::string& name : names) {
    // A folder of that name is no file of yt-dlp's and stays.
    if (half_made(own, names, name, note, format)) ::unlinkat(own, name.c_str(), 0);
  }
}

void clear_half_made_files(const fs::path& folder, std::string_view format) {
  if (auto open = open_job_folder(folder)) clear_half_made_files(*open, format);
}

bool holds_work(const OpenJobFolder& folder, std::string_view format) {
  const int own = folder.own.get();
  const auto note = read_note(own);
  const std::vector<std::string> names = names_in_folder(own);
  for (const std::string& name : names) {
    if (name != kFinishedNoteName && !half_made(own, names, name, note, format)) return true;
  }
  return false;
}

Result<OpenJobFolder> make_job_folder(const fs::path& folder) {
  if (auto made = create_folders(save_folder_of(folder)); !made) return fail(made.error());
  OpenJobFolder open;
  open.name = folder.filename().string();
  auto save_folder = open_save_folder(folder);
  if (!save_folder) return fail(save_folder.error());
  open.save = std::move(*save_folder);
  // Another job may take away the folder of the job folders between the making of it and
  // of ours inside it; once ours is in it, it stays.
  std::string error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto jobs = make_real_folder(open.save.get(), std::string(kJobFoldersName));
    if (!jobs) return fail(jobs.error());
    // Others who can write in the save folder can move the folder of the job folders, but
    // nobody else can put anything into ours.
    auto own = make_real_folder(jobs->get(), open.name, 0700);
    if (!own) {
      error = own.error();
      continue;
    }
    if (auto kept = keep_private(own->get()); !kept) return fail(kept.error());
    open.jobs = std::move(*jobs);
    open.own = std::move(*own);
    return open;
  }
  return fail(error);
}

namespace {

// Whether something other than a folder is at the name: a link or a file, through which no
// job folder is ever reached.
bool no_folder_at(int folder_fd, const std::string& name) {
  struct stat info;
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode);
}

// The save folder and the folder of the job folders in it, opened: none when the job's
// folder is known gone, the system's text when it is out of reach. A folder that cannot be
// read may still hide it, and so may an empty save folder without the folder of the job
// folders: a drive that is away leaves the empty folder it is mounted on.
Result<std::optional<OpenJobFolder>> open_job_folders(const fs::path& folder) {
  auto save = open_save_folder(folder);
  if (!save) return fail(save.error());
  OpenJobFolder open;
  open.name = folder.filename().string();
  open.save = std::move(*save);
  const std::string jobs_name(kJobFoldersName);
  auto jobs = open_real_folder(open.save.get(), jobs_name);
  if (!jobs) {
    if (no_folder_at(open.save.get(), jobs_name)) return std::nullopt;
    if (nothing_at(open.save.get(), jobs_name) && !names_in_folder(open.save.get()).empty()) return std::nullopt;
    return fail(jobs.error());
  }
  open.jobs = std::move(*jobs);
  return open;
}

}  // namespace

Result<std::optional<OpenJobFolder>> open_earlier_job_folder(const fs::path& folder) {
  auto open = open_job_folders(folder);
  if (!open || !*open) return open;
  auto own = open_real_folder((*open)->jobs.get(), (*open)->name);
  if (!own) {
    const int jobs = (*open)->jobs.get();
    if (nothing_at(jobs, (*open)->name) || no_folder_at(jobs, (*open)->name)) return std::nullopt;
    return fail(own.error());
  }
  (*open)->own = std::move(*own);
  return open;
}

JobFolderLook look_for_job_folder(const fs::path& folder) {
  auto earlier = open_earlier_job_folder(folder);
  if (!earlier) return JobFolderLook::out_of_reach;
  return *earlier ? JobFolderLook::there : JobFolderLook::gone;
}

JobFolderLook remove_job_folder(const fs::path& folder) {
  auto open = open_job_folders(folder);
  if (!open) return JobFolderLook::out_of_reach;
  if (!*open) return JobFolderLook::gone;
  const int jobs = (*open)->jobs.get();
  const std::string& name = (*open)->name;
  if (nothing_at(jobs, name)) return JobFolderLook::gone;
  remove_tree(jobs, name);
  const bool removed = nothing_at(jobs, name);
  // Fails, as it should, while another job's folder is there.
  ::unlinkat((*open)->save.get(), std::string(kJobFoldersName).c_str(), AT_REMOVEDIR);
  return removed ? JobFolderLook::removed : JobFolderLook::out_of_reach;
}

void remove_empty_job_folder(const OpenJobFolder& folder) {
  // A note whose file went nowhere, and is no longer here either, is no reason to keep
  // the folder.
  if (auto note = read_note(folder.own.get()); note && !moved_target(*note) && !unmoved(folder.own.get(), *note)) {
    ::unlinkat(folder.own.get(), std::string(kFinishedNoteName).c_str(), 0);
  }
  ::unlinkat(folder.jobs.get(), folder.name.c_str(), AT_REMOVEDIR);
  ::unlinkat(folder.save.get(), std::string(kJobFoldersName).c_str(), AT_REMOVEDIR);
}

void remove_empty_job_folder(const fs::path& folder) {
  if (auto open = open_job_folder(folder)) remove_empty_job_folder(*open);
}

}  // namespace tolvan
