/*
 * Hands on the outcome of one read(2), hiding only signal interruptions.
 */
#include "platform/pipe_read.h"

#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace tolvan {

Result<std::size_t> read_pipe(const UniqueFd& fd, char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, size);
    // A short read returns at once; the loop never gathers more to fill `size`.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error_text());
  }
}

}  // namespace tolvan
