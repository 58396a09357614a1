#include "app/output_lines.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "app/download_args.h"
#include "app/history_store.h"
#include "app/json_document.h"
#include "app/json_write.h"
#include "app/yt_dlp_tool.h"
#include "platform/text.h"

namespace tolvan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// The accepted number forms: sign, digits with an optional point (a digit somewhere),
// an optional exponent with digits, or one of the words inf, infinity and nan.
bool is_number_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string_view rest = text.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    return true;
  }
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

// strtod follows the process locale, which the window's toolkit sets from the user's
// environment; a decimal comma there must not change how yt-dlp's "4.2" reads.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// The first entry with the id, looked for at the place given first. Entries only move
// as a whole block (a start inserts at the front, a removal closes a gap) and no entry
// ever takes an id that is already there or that a job runs under, so an entry found
// there with the id is still the first, as long as no other entry had the id when the
// place was found. Where one had, only a search from the front tells the first. Nor
// does an entry come back once it is gone (a removal whose write fails puts its entries
// back before it lets go of the lock), so a place of kEntryGone is never looked for again.
DownloadItem* find_entry(History& list, const std::string& id, std::size_t& place, bool& alone) {
  if (place == kEntryGone) return nullptr;
  if (alone && place < list.size() && list[place].id == id) return &list[place];
  std::optional<std::size_t> first;
  alone = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != id) continue;
    if (first) {
      alone = false;
      break;
    }
    first = i;
  }
  if (!first) {
    place = kEntryGone;
    return nullptr;
  }
  place = *first;
  return &list[place];
}

// Whether the file would keep the same of the entry: the progress is left out, since a
// later run turns every entry it finds "downloading" into "paused" with no progress.
bool stores_the_same(const DownloadItem& stored, const DownloadItem& item) {
  return stored.id == item.id && stored.url == item.url && stored.title == item.title &&
         stored.file_path == item.file_path && stored.status == item.status && stored.error == item.error &&
         stored.downloaded_at == item.downloaded_at && stored.thumbnail_url == item.thumbnail_url &&
         stored.quality == item.quality && stored.format == item.format;
}

// Puts the item into its entry. The whole history is written only when the file would
// change by more than a progress: a long download would otherwise rewrite a long history
// hundreds of times, all of it for a figure nobody reads back. False only when the entry
// is known to be gone.
bool store_in_history(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                      const DownloadItem& item, std::size_t& place, bool& alone, HistoryLag& lag) {
  if (!history) return true;
  auto locked = history->lock();
  if (!locked) return true;
  History& list = **locked;
  DownloadItem* entry = find_entry(list, item.id, place, alone);
  // Removed meanwhile: the removal wrote the file without it.
  if (!entry) return false;
  const bool changed = !stores_the_same(*entry, item);
  *entry = item;
  // A failed save leaves memory ahead of the file until a later one succeeds, whoever
  // makes it.
  if (changed || lag.behind) lag.behind = !save_history(data_dir, list).has_value();
  return true;
}

}  // namespace

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

std::optional<double> read_progress(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.back() == '%') text.remove_suffix(1);
  text = trim_white_space(text);
  if (!is_number_text(text)) return std::nullopt;
  // Out-of-range values come back as infinity or zero, which is what they are.
  std::string terminated(text);
  double value = strtod_l(terminated.c_str(), nullptr, c_locale());
  return round_one_decimal(value);
}

std::optional<MarkerLine> marker_line(std::string_view line) {
  // No marker is a prefix of another, so the order decides nothing.
  for (auto [marker, kind] : {std::pair{kTitleMarker, MarkerKind::title}, std::pair{kPathMarker, MarkerKind::path},
                              std::pair{kProgressMarker, MarkerKind::progress}}) {
    if (!line.starts_with(marker)) continue;
    std::string_view rest = line.substr(marker.size());
    if (kind == MarkerKind::progress) return MarkerLine{kind, std::string(rest)};
    auto decoded = parse_json_document(rest);
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return MarkerLine{kind, decoded->get<std::string>()};
  }
  return std::nullopt;
}

bool tells_failure(std::string_view line) {
  std::string_view shown = shown_on_terminal(line);
  return !trim_white_space(shown).empty() && !marker_line(shown);
}

std::string download_failure_text(std::string_view captured_output) {
  return friendly_error(shown_on_terminal(last_line_where(captured_output, tells_failure)));
}

void handle_output_line(DownloadItem& item, std::string_view line, std::string& captured_output,
                        const JobContext& context) {
  if (auto marker = marker_line(line)) {
    switch (marker->kind) {
      case MarkerKind::title:
        item.title = std::move(marker->value);
        break;
      case MarkerKind::path:
        item.file_path = std::move(marker->value);
        break;
      case MarkerKind::progress:
        if (auto progress = read_progress(marker->value)) {
          // NaN differs from everything, so a NaN report always publishes.
          if (!item.progress || *item.progress != *progress) {
            item.progress = *progress;
            if (store_job_item(context, item)) emit_download_updated(context.events, item);
          }
        }
        break;
    }
  }
  captured_output.append(line);
  captured_output.push_back('\n');
}

bool store_job_item(const JobContext& context, const DownloadItem& item) {
  HistoryLag own_lag;
  return store_in_history(context.history, context.data_dir, item, context.entry_place, context.entry_alone,
                          context.lag ? *context.lag : own_lag);
}

void store_download_item(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                         const DownloadItem& item) {
  std::size_t place = 0;
  bool alone = false;
  HistoryLag lag;
  store_in_history(history, data_dir, item, place, alone, lag);
}

void emit_download_updated(const SharedEventSink& events, const DownloadItem& item) {
  if (!events) return;
  std::string payload;
  write_download_item(item, payload);
  events->emit(kDownloadUpdated, std::move(payload));
}

void update_and_emit(const SharedGuarded<History>& history, const std::filesystem::path& data_dir,
                     const SharedEventSink& events, DownloadItem item) {
  store_download_item(history, data_dir, item);
  emit_download_updated(events, item);
}

}  // namespace tolvan
