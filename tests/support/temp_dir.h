#pragma once
// Scratch folders and fake programs for tests.
#include <filesystem>
#include <string>

namespace tolvan::test {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes "#!/bin/sh\n" followed by body to path, mode 0755, and gives the path back.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// Writes bytes to a file (created or replaced).
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The bytes of a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Whether the folder holds nothing, or is not there at all.
bool empty_or_missing(const std::filesystem::path& folder);

}  // namespace tolvan::test
