#pragma once
// Read-only folders and full disks for tests that run as root, where permission bits stop
// no write: mounts in a mount namespace of the test's own. The program under test stays
// outside it and reaches the mounts through /proc/<holder>/root, so nothing leaks to the
// machine and everything goes with the holder process.
#include <filesystem>
#include <string>

namespace tolvan::test {

// A sleeping process in a mount namespace of its own, in which the given shell commands
// ran first. Gone with the object, and its mounts with it.
class PrivateMounts {
 public:
  explicit PrivateMounts(const std::string& commands);
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool ready() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // The path as the namespace sees it, for processes outside.
  std::filesystem::path view(const std::filesystem::path& path) const;

 private:
  void stop();
  int pid_ = -1;
  std::string reason_;
};

// The path in single quotes, for the shell commands above.
std::string quoted(const std::filesystem::path& path);

// Shell commands that turn the folder into a read-only view of itself.
std::string read_only_bind(const std::filesystem::path& folder);

// Fills the file system of the folder with a file named "filler" until no byte more fits.
void fill_disk(const std::filesystem::path& folder);

}  // namespace tolvan::test
