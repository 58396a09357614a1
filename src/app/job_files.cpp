#include "app/job_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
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

std::string folder_name(std::string_view id) {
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

std::optional<FinishedNote> read_note(const fs::path& folder) {
  auto text = read_whole_file(folder / kFinishedNoteName);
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

bool is_noted_file(const fs::path& path, const FinishedNote& note) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == note.device &&
         info.st_ino == note.inode;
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

}  // namespace

fs::path job_folder(std::string_view save_directory, std::string_view id) {
  return fs::path(save_directory) / kJobFoldersName / folder_name(id);
}

Result<fs::path> move_finished_file(const fs::path& folder, const fs::path& named, std::string_view save_directory) {
  // Only the name counts: whatever the path said, the file is looked for in the job's own
  // folder, so no other file can ever be moved.
  const fs::path name = named.filename();
  if (name.empty() || name == "." || name == "..") return fail(system_error_text(ENOENT));
  const fs::path source = folder / name;
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  const fs::path save_folder(save_directory);
  struct stat info;
  if (::lstat(source.c_str(), &info) != 0) return fail(last_system_error_text());
  // The file is known as finished from now on, also when no name takes it: a resume
  // must not clear it away as half made. The notes only guard against a stop; a disk too
  // full for them still takes the move, so their failures do not stop it.
  FinishedNote note{info.st_dev, info.st_ino, name.string(), {}};
  const fs::path note_path = folder / kFinishedNoteName;
  (void)write_file_atomically(note_path, note_text(note));
  for (int n = 0; n < kNumberedNames; ++n) {
    const fs::path target = save_folder / (n == 0 ? name : fs::path(numbered_name(stem, n, extension)));
    if (taken(target)) continue;
    // As yt-dlp gives it: the entry must still lead to the file when the program runs
    // from another folder.
    const fs::path absolute = made_absolute(target);
    // Noted first: a stop right after the move must not leave a finished file that the
    // job no longer knows, for a resume would download it a second time.
    note.target = absolute.string();
    (void)write_file_atomically(note_path, note_text(note));
    auto moved = move_to_free_name(source, target);
    if (!moved) return fail(moved.error());
    if (*moved) return absolute;
  }
  return fail(system_error_text(EEXIST));
}

std::optional<fs::path> file_moved_before(const fs::path& folder) {
  auto note = read_note(folder);
  if (!note || note->target.empty() || !is_noted_file(note->target, *note)) return std::nullopt;
  return fs::path(note->target);
}

void clear_half_made_files(const fs::path& folder, std::string_view format) {
  const auto note = read_note(folder);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name == kFinishedNoteName || resumable(name)) continue;
    if (note && name == note->name && is_noted_file(path, *note)) continue;
    const bool conversion = format == "mp3" && path.extension() == ".mp3";
    const bool temporary = path.stem().extension() == ".temp";
    if (!conversion && !temporary) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

Status make_job_folder(const fs::path& folder) {
  // Another job may take away the folder of the job folders between the making of it and
  // of ours inside it; once ours is in it, it stays.
  Status made;
  for (int attempt = 0; attempt < 3; ++attempt) {
    made = create_folders(folder);
    if (made) break;
  }
  return made;
}

void remove_job_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // Fails, as it should, while another job's folder is there.
  fs::remove(folder.parent_path(), ignored);
}

void remove_empty_job_folder(const fs::path& folder) {
  std::error_code ignored;
  // A note whose file went nowhere is no reason to keep the folder.
  if (!file_moved_before(folder)) fs::remove(folder / kFinishedNoteName, ignored);
  fs::remove(folder, ignored);
  fs::remove(folder.parent_path(), ignored);
}

}  // namespace tolvan
