/*
 * Supplies the default cookie browser name and copies download items.
 */
#include "app/records.h"

namespace tolvan {

std::string default_cookie_browser() { return "chrome"; }

DownloadItem clone_download_item(const DownloadItem& item) { return item; }

}  // namespace tolvan
