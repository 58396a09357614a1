/*
 * Makes uniquely named scratch folders and the small files and shell scripts that tests put in
 * them. A folder exists from constructor to destructor, so its files must be written and used
 * while the object lives. Setting up throws std::system_error when a system call fails, whereas
 * removal and reading swallow their errors.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folders.h"

namespace tolvan::test {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place and needs a writable, null-terminated buffer. The pattern
  // itself stays unchanged for the error text.
  std::string pattern = (temp_folder() / "tolvan-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // A test may have left a folder without write or search rights; give them back so
  // the removal does not stop half way.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, and so would permissions, so a link is skipped lest the rights
    // of a folder outside this one change.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Close-on-exec, so that a child forked meanwhile by another thread does not keep the
  // file open for writing, which would make running it fail with "Text file busy".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the cause of the failed write is saved first.
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    throw std::system_error(errno, std::generic_category(), "close " + path.string());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // write_file creates with 0644, and open's mode has no effect on a file already there, so the
  // execute right needs its own call.
  if (::chmod(path.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
  }
  return path;
}

bool empty_or_missing(const std::filesystem::path& folder) {
  // A folder that exists but cannot be listed counts as not empty, because is_empty gives false on
  // an error.
  std::error_code error;
  return !std::filesystem::exists(folder, error) || std::filesystem::is_empty(folder, error);
}

}  // namespace tolvan::test
