#pragma once
// Reading "settings.json" and "downloads.json" straight into the records, without a
// document tree. Strict about syntax, types, presence and repeated keys; unknown keys
// are skipped. Each record may be a JSON object or an array of its fields in order.
#include <string_view>
#include <vector>

#include "app/records.h"
#include "platform/result.h"

namespace tolvan {

// The whole content of "settings.json".
Result<AppSettings> read_app_settings(std::string_view bytes);
// The whole content of "downloads.json", in file order; the first bad entry fails it all.
// One UTF-8 byte-order mark in front is skipped.
Result<std::vector<DownloadItem>> read_download_list(std::string_view bytes);
// One complete document holding a single DownloadItem.
Result<DownloadItem> read_download_item(std::string_view bytes);

// The field index (0 to 10, in field order) of a DownloadItem key, or -1 for a key to skip.
int download_item_key_index(std::string_view key);

}  // namespace tolvan
