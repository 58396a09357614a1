// The stored-file readers over any bytes: "settings.json", "downloads.json" and the
// single-entry document. Whatever reads is written back, pretty and compact, and must read
// again to the same record; whatever fails must say where.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/json_read.h"
#include "app/json_write.h"
#include "check.h"

namespace {

using tolvan::fuzz::require;

template <class T>
void require_placed_error(const tolvan::Result<T>& result) {
  if (!result) require(result.error().find(" at line ") != std::string::npos, "a read error without its place");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvan;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto settings = read_app_settings(bytes);
  require_placed_error(settings);
  if (settings) {
    std::string pretty;
    write_app_settings_pretty(*settings, pretty);
    auto again = read_app_settings(pretty);
    require(again && *again == *settings, "settings written pretty read back different");
    std::string compact;
    write_app_settings(*settings, compact);
    again = read_app_settings(compact);
    require(again && *again == *settings, "settings written compact read back different");
  }

  auto items = read_download_list(bytes);
  require_placed_error(items);
  if (items) {
    std::string pretty;
    write_download_list_pretty(*items, pretty);
    auto again = read_download_list(pretty);
    require(again && *again == *items, "history written pretty read back different");
  }

  auto item = read_download_item(bytes);
  require_placed_error(item);
  if (item) {
    std::string compact;
    write_download_item(*item, compact);
    auto again = read_download_item(compact);
    require(again && *again == *item, "entry written compact read back different");
  }
  return 0;
}
