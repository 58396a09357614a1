#pragma once
// The FFmpeg media fixtures (make_media.sh) served by media_server.py on 127.0.0.1;
// the server ends when the object goes.
#include <filesystem>
#include <string>

namespace tolvan::test {

// The folder holding clip.mp4 and hls/master.m3u8, made once per machine and shared by
// the test programs (made under a lock, so parallel tests wait for one another).
std::filesystem::path media_fixtures();

class LoopbackMedia {
 public:
  // delay_ms: pause after each 64 KiB chunk, so a download is still running when a test
  // acts on it.
  explicit LoopbackMedia(int delay_ms = 0);
  ~LoopbackMedia();
  LoopbackMedia(const LoopbackMedia&) = delete;
  LoopbackMedia& operator=(const LoopbackMedia&) = delete;

  // "http://127.0.0.1:PORT/<path>".
  std::string url(const std::string& path) const;

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace tolvan::test
