/*
 * Turns the stored cookie settings into two separate arguments, or none.
 */
#include "app/cookie_args.h"

namespace tolvan {

std::vector<std::string> cookie_args(const AppSettings& settings) {
  if (!settings.use_browser_cookies) return {};
  return {"--cookies-from-browser", settings.cookie_browser};
}

}  // namespace tolvan
