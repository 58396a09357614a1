#include "platform/errors.h"

#include <cerrno>
#include <string.h>

#include "platform/text.h"

namespace tolvan {

std::string system_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r may give its own static text instead of filling the buffer.
  const char* message = ::strerror_r(errnum, buffer, sizeof buffer);
  std::string text = decode_utf8_lossy(trim_white_space_end(message ? message : ""));
  return text + " (os error " + std::to_string(errnum) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

}  // namespace tolvan
