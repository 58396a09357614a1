/*
 * Prepares shared media files with a shell script and serves a folder of them through a
 * PythonServer. The object adds the server's arguments, the URLs and the reading of the log; the
 * process itself belongs to server_.
 */
#include "support/loopback_media.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/python_server.h"

namespace tolvan::test {

std::filesystem::path media_fixtures() {
  const auto folder = std::filesystem::temp_directory_path() / ("tolvan-media-" + std::to_string(::getuid()));
  const std::string script = std::string(TOLVAN_SOURCE_DIR) + "/tests/support/make_media.sh";
  // flock holds the lock file beside the folder while the script runs. The single quotes keep
  // spaces in the paths intact, but a path with a quote of its own would break the command.
  const std::string command = "flock '" + folder.string() + ".lock' '" + script + "' '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the media fixtures");
  return folder;
}

// The fixtures are made before the server starts, so the first use may take longer.
LoopbackMedia::LoopbackMedia(int delay_ms) : LoopbackMedia(media_fixtures(), delay_ms) {}

LoopbackMedia::LoopbackMedia(const std::filesystem::path& folder, int delay_ms,
                             const std::filesystem::path& log_file)
    : log_file_(log_file) {
  std::vector<std::string> arguments{folder.string(), "--delay-ms", std::to_string(delay_ms)};
  if (!log_file.empty()) {
    arguments.push_back("--log");
    arguments.push_back(log_file.string());
  }
  server_ = std::make_unique<PythonServer>("media_server.py", arguments, "media server");
}

// Defined here, where PythonServer is a complete type, as unique_ptr needs that to delete it.
LoopbackMedia::~LoopbackMedia() = default;

std::string LoopbackMedia::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + path;
}

std::vector<std::string> LoopbackMedia::requests() const {
  std::vector<std::string> out;
  if (log_file_.empty()) return out;
  std::ifstream in(log_file_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tolvan::test
