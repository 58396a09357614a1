#pragma once
// A property the fuzz targets hold the program to. A broken one aborts, which libFuzzer
// reports as a crash (and saves the input of), and which fails the replay test.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace tolvan::fuzz {

inline void require(bool holds, const char* what, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property broken: %s\n", where.file_name(), static_cast<unsigned>(where.line()), what);
  std::abort();
}

}  // namespace tolvan::fuzz
