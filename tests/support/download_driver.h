#pragma once
// Real downloads through tolvan-console: a data home with Debian's yt-dlp behind the
// tool file, a folder of served media under names of the test's choosing, and helpers
// to call the download commands and wait for their events.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/console_session.h"
#include "support/loopback_media.h"
#include "support/temp_dir.h"

namespace tolvan::test {

class DownloadDriver {
 public:
  // Serves clip.mp4 of the media fixtures under each of the names; delay_ms slows every
  // 64 KiB chunk.
  DownloadDriver(int delay_ms, const std::vector<std::string>& served_names);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& videos() const { return videos_; }
  std::filesystem::path served_file() const { return clip_; }
  // The folder the server serves, for pages and media of the test's own.
  const std::filesystem::path& served_folder() const { return served_; }
  LoopbackMedia& server() { return *server_; }
  ConsoleSession& console();

  // Sends one command and gives its answer line ({"ok":..., "value"/"error":...}).
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Sends one command without waiting; gives its call number.
  int send(const std::string& cmd, const nlohmann::json& args);
  nlohmann::json answer(int call, std::chrono::milliseconds limit = std::chrono::seconds(120));

  // The first event payload, from the first unseen one on, that passes the test; null
  // after the limit.
  nlohmann::json wait_event(const std::function<bool(const nlohmann::json&)>& test,
                            std::chrono::milliseconds limit = std::chrono::seconds(120));
  // The first payload for the id whose status is not "downloading" after the given
  // number of earlier final events of that id.
  nlohmann::json wait_final(const std::string& id, std::size_t earlier_finals = 0,
                            std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Every event payload for the id so far.
  std::vector<nlohmann::json> events_for(const std::string& id);

  // Makes the folder the save folder through save_settings (updates off, no cookies).
  void choose_save_folder(const std::filesystem::path& folder);

  // The entries of "downloads.json", parsed.
  nlohmann::json stored_history() const;
  nlohmann::json stored_entry(const std::string& id) const;

  // Ends the console (waiting for its jobs) and gives its exit code.
  int finish();
  // Ends the console at once with SIGKILL, as a crash would.
  void kill_console() { console_.reset(); }

 private:
  void pump(std::chrono::milliseconds limit);

  TempDir home_;
  std::filesystem::path data_dir_;
  std::filesystem::path videos_;
  std::filesystem::path clip_;
  std::filesystem::path served_;
  std::unique_ptr<LoopbackMedia> server_;
  std::unique_ptr<ConsoleSession> console_;
  int next_call_ = 1;
};

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// The files that downloads keep in their own hidden folders of a save folder until they
// are finished (partial files, pieces, the finished file before its move).
std::vector<std::filesystem::path> unfinished_files(const std::filesystem::path& save_folder);

// The ids of the running processes whose command line holds the text.
std::vector<int> processes_with_argument(const std::string& text);

// The ids of the running processes whose current folder is the folder or one inside it,
// wherever it has been moved since: yt-dlp and FFmpeg work in their job's folder by names
// relative to it.
std::vector<int> processes_working_in(const std::filesystem::path& folder);

}  // namespace tolvan::test
