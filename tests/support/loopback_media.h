#pragma once
// media_server.py on 127.0.0.1, over the FFmpeg media fixtures (make_media.sh) or over a
// folder of the test's own, optionally logging the Range of every request; the server
// ends when the object goes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::test {

class PythonServer;

// The folder holding clip.mp4 and hls/master.m3u8, made once per machine and shared by
// the test programs (made under a lock, so parallel tests wait for one another).
std::filesystem::path media_fixtures();

class LoopbackMedia {
 public:
  // Serves the media fixtures. delay_ms: pause after each 64 KiB chunk, so a download is
  // still running when a test acts on it.
  explicit LoopbackMedia(int delay_ms = 0);
  // Serves folder, so a test can serve files under names of its choosing; with a
  // log_file, one "GET /path range=..." line is written there per request.
  LoopbackMedia(const std::filesystem::path& folder, int delay_ms, const std::filesystem::path& log_file = {});
  ~LoopbackMedia();
  LoopbackMedia(const LoopbackMedia&) = delete;
  LoopbackMedia& operator=(const LoopbackMedia&) = delete;

  // "http://127.0.0.1:PORT/<path>".
  std::string url(const std::string& path) const;
  // The logged requests so far; none without a log file.
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<PythonServer> server_;
  std::filesystem::path log_file_;
};

}  // namespace tolvan::test
