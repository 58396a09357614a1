#pragma once
// Reading the read end of a child's output pipe.
#include <cstddef>

#include "platform/process.h"
#include "platform/result.h"

namespace tolvan {

// Up to `size` bytes; 0 at the end of the stream. An interrupted read is retried; any
// other failure gives the system's error text.
Result<std::size_t> read_pipe(const UniqueFd& fd, char* buffer, std::size_t size);

}  // namespace tolvan
