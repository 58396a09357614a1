#pragma once
// What a running download tells the rest of the program: its output lines, its progress,
// and the publication of the item to the history, "downloads.json" and the page.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/event_sink.h"
#include "app/records.h"

namespace tolvan {

inline constexpr std::size_t kEntryGone = static_cast<std::size_t>(-1);

// What a job needs to publish its item. The last two members are the job's own
// bookkeeping, touched only on its thread while it holds the history lock.
struct JobContext {
  SharedGuarded<History> history;
  std::filesystem::path data_dir;
  SharedEventSink events;
  // Shared by every writer of the history: while a failed save left the file behind, the
  // next publication writes even when nothing new is there to keep.
  SharedHistoryLag lag = std::make_shared<HistoryLag>();
  // Where the job's entry stood at its last publication, or kEntryGone once it was
  // removed: a progress tick goes straight there instead of searching a history that may
  // hold tens of thousands of entries.
  mutable std::size_t entry_place = 0;
  // No other entry had the id when the entry was last searched for, so the place alone
  // tells the entry. A history from an older or hand-edited file may repeat an id, and
  // then a removal before the place can move a later entry with the id there.
  mutable bool entry_alone = false;
};

// The number a progress line carries, rounded to one decimal; none when the text is no
// number. inf and nan count as numbers.
std::optional<double> read_progress(std::string_view text);

// Halves away from zero.
double round_one_decimal(double value);

// A line that yt-dlp printed for us: it starts, byte for byte, with one of the three
// markers. The progress value is the rest of the line; a title or path value is the text
// of the JSON string that makes up the rest of the line, and a line whose rest is no JSON
// string is no marker line. Title and path are outside text (a page's title may hold
// line feeds); only as JSON do they stay on their line. A marker line is the job's own
// protocol with yt-dlp, never something to tell the user.
enum class MarkerKind { title, path, progress };
struct MarkerLine {
  MarkerKind kind;
  std::string value;
};
std::optional<MarkerLine> marker_line(std::string_view line);

// Whether a line can tell why a download failed: what a terminal shows of it (yt-dlp
// writes over its own lines with carriage returns) has text and is no marker line. A
// line that only starts like a title or path marker did not come from our print
// templates, so it is the tool's own word like any other line.
bool tells_failure(std::string_view line);

// A failed download's text from its captured output: friendly_error of what a terminal
// shows of the last line that tells_failure, or the fixed text when none does.
std::string download_failure_text(std::string_view captured_output);

// One line of yt-dlp (either stream, without its line end). Publishes a copy of the item
// when its rounded progress changes, as update_and_emit does, but sends nothing once the
// entry was removed; every line ends up in captured_output.
void handle_output_line(DownloadItem& item, std::string_view line, std::string& captured_output,
                        const JobContext& context);

// Replaces the first history entry with the item's id, all under the history lock, and
// saves the history when the entry changed in what the file keeps of it (not its
// progress, which a later run never reads back); then sends "download-updated", whatever
// happened before.
void update_and_emit(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                     const SharedEventSink& events, DownloadItem item);

// A job's publication to the history: the item goes into the first entry with its id, and
// the history is saved as update_and_emit does. False when that entry was removed, so
// nothing of the job may reach the page any more.
bool store_job_item(const JobContext& context, const DownloadItem& item);

// The two halves of update_and_emit, for a caller that has to act between them.
void store_download_item(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                         const DownloadItem& item);
void emit_download_updated(const SharedEventSink& events, const DownloadItem& item);

}  // namespace tolvan
