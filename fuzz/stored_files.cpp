// The stored-file readers over any bytes: "settings.json", "downloads.json" and the
// single-entry document. Whatever reads is written back, pretty and compact, and must read
// again to the same record; whatever fails must say where; settings read here and read by
// the argument reader from the same text must agree.
//
// The same bytes also make records straight away, as the program may hold them (texts that
// are no UTF-8, any float as progress), so the writer is held to its promise: what it
// writes always reads back, bad bytes as U+FFFD and a progress that is no number as none.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json_read.h"
#include "app/json_write.h"
#include "app/record_args.h"
#include "check.h"
#include "platform/text.h"

namespace {

using tolvan::fuzz::require;

template <class T>
void require_placed_error(const tolvan::Result<T>& result) {
  if (!result) require(result.error().find(" at line ") != std::string::npos, "a read error without its place");
}

// `record` written by `write` reads back through `read` as itself.
template <class T, class Write, class Read>
void require_reads_back(const T& record, Write write, Read read, const char* what,
                        std::source_location where = std::source_location::current()) {
  std::string text;
  write(record, text);
  auto again = read(text);
  require(again && *again == record, what, where);
}

void read_as_files(std::string_view bytes) {
  using namespace tolvan;
  auto settings = read_app_settings(bytes);
  require_placed_error(settings);
  if (settings) {
    require_reads_back(*settings, write_app_settings_pretty, read_app_settings,
                       "settings written pretty read back different");
    require_reads_back(*settings, write_app_settings, read_app_settings,
                       "settings written compact read back different");
    const auto tree = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!tree.is_discarded()) {
      auto as_argument = app_settings_from_json(tree);
      if (as_argument) require(*as_argument == *settings, "the file and argument readers disagree on settings");
    }
  }

  auto items = read_download_list(bytes);
  require_placed_error(items);
  if (items) {
    require_reads_back(*items, write_download_list_pretty, read_download_list,
                       "history written pretty read back different");
  }

  auto item = read_download_item(bytes);
  require_placed_error(item);
  if (item) {
    require_reads_back(*item, write_download_item, read_download_item, "entry written compact read back different");
  }
}

// Flags, a 64-bit time and a double, then texts separated by zero bytes.
struct Pieces {
  std::uint8_t flags = 0;
  std::uint64_t integer = 0;
  double number = 0;
  std::vector<std::string> texts;
};

Pieces split(std::string_view bytes) {
  Pieces p;
  if (bytes.size() >= 17) {
    p.flags = static_cast<std::uint8_t>(bytes[0]);
    std::memcpy(&p.integer, bytes.data() + 1, 8);
    std::memcpy(&p.number, bytes.data() + 9, 8);
    bytes.remove_prefix(17);
  }
  while (true) {
    const auto zero = bytes.find('\0');
    p.texts.emplace_back(bytes.substr(0, zero));
    if (zero == std::string_view::npos) break;
    bytes.remove_prefix(zero + 1);
  }
  p.texts.resize(std::max<std::size_t>(p.texts.size(), 9));
  return p;
}

std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return tolvan::decode_utf8_lossy(*text);
}

void write_held_records(std::string_view bytes) {
  using namespace tolvan;
  const Pieces p = split(bytes);

  AppSettings settings{(p.flags & 1) != 0, p.texts[0], (p.flags & 2) != 0, p.texts[1]};
  std::string file;
  write_app_settings_pretty(settings, file);
  auto settings_back = read_app_settings(file);
  require(settings_back.has_value(), "written settings do not read");
  settings.save_directory = decode_utf8_lossy(settings.save_directory);
  settings.cookie_browser = decode_utf8_lossy(settings.cookie_browser);
  require(*settings_back == settings, "written settings read back other than written");

  DownloadItem item;
  item.id = p.texts[2];
  item.url = p.texts[3];
  item.title = p.texts[4];
  if (p.flags & 4) item.file_path = p.texts[5];
  item.status = p.texts[6];
  if (p.flags & 8) item.error = p.texts[7];
  item.downloaded_at = p.integer;
  if (p.flags & 16) item.thumbnail_url = p.texts[8];
  item.quality = p.texts[0];
  item.format = p.texts[1];
  if (p.flags & 32) item.progress = p.number;

  file.clear();
  write_download_list_pretty({item, item}, file);
  auto items_back = read_download_list(file);
  require(items_back.has_value(), "a written history does not read");
  require(items_back->size() == 2, "a written history reads back with another length");

  DownloadItem expected = item;
  for (auto* text : {&expected.id, &expected.url, &expected.title, &expected.status, &expected.quality,
                     &expected.format}) {
    *text = decode_utf8_lossy(*text);
  }
  expected.file_path = lossy(expected.file_path);
  expected.error = lossy(expected.error);
  expected.thumbnail_url = lossy(expected.thumbnail_url);
  if (expected.progress && !std::isfinite(*expected.progress)) expected.progress.reset();
  for (const auto& back : *items_back) {
    require(back.progress.has_value() == expected.progress.has_value() &&
                (!back.progress || std::bit_cast<std::uint64_t>(*back.progress) ==
                                       std::bit_cast<std::uint64_t>(*expected.progress)),
            "a written progress reads back as another number");
    require(back == expected, "a written entry reads back other than written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_as_files(bytes);
  write_held_records(bytes);
  return 0;
}
