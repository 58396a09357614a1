/*
 * Runs a console process on a private home folder and talks to it in JSON, while a local server
 * hands out media for it to download. A command goes out with a number, and its answer is fetched
 * by that number; events are found by scanning the collected lines. The waiting helpers alternate
 * such a scan with a short read until a match or the deadline. The free functions look past the
 * protocol, at files on disk and at /proc.
 */
#include "support/download_driver.h"

#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace tolvan::test {
namespace {

bool is_event(const nlohmann::json& line) { return line.is_object() && line.contains("event"); }

}  // namespace

// Existence is checked first, so two missing files do not count as equal. Both files are read
// whole into memory.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::filesystem::exists(a) && std::filesystem::exists(b) && read_file(a) == read_file(b);
}

std::vector<std::filesystem::path> unfinished_files(const std::filesystem::path& save_folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list instead of an exception,
  // and an error midway ends the walk with the files found so far.
  for (std::filesystem::recursive_directory_iterator it(save_folder / ".tolvan-partial", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

std::vector<int> processes_with_argument(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel separates the arguments with NUL bytes, so a text that spans two arguments joined
    // by a space does not match.
    std::string cmdline = read_file(entry.path() / "cmdline");
    // A zombie has an empty command line; only living processes count.
    if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<int> processes_working_in(const std::filesystem::path& folder) {
  using Inode = std::pair<dev_t, ino_t>;
  // Device and inode together identify a folder whatever path leads to it. stat follows the cwd
  // link of /proc; a process that has ended or may not be inspected gives nullopt.
  const auto inode = [](const std::filesystem::path& path) -> std::optional<Inode> {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Inode{info.st_dev, info.st_ino};
  };
  std::vector<int> out;
  const auto wanted = inode(folder);
  const auto root = inode("/");
  if (!wanted) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Up from the process's folder, by the folders themselves rather than their names. The
    // root of another mount namespace is its own parent: the depth ends that walk.
    std::filesystem::path at = entry.path() / "cwd";
    int depth = 0;
    // Tests the current folder before stepping up: for a process in /a/b/c and the folder /a, the
    // match comes at depth 2. Reaching the root ends the walk before the comparison, so asking for
    // "/" itself finds nothing.
    for (auto here = inode(at); here && here != root && depth < 256; here = inode(at /= ".."), ++depth) {
      if (here == wanted) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

DownloadDriver::DownloadDriver(int delay_ms, const std::vector<std::string>& served_names) {
  data_dir_ = prepare_console_data(home_.path());
  videos_ = home_ / "videos";
  clip_ = media_fixtures() / "clip.mp4";
  served_ = home_ / "served";
  std::filesystem::create_directories(served_);
  // Each name is a link to the one clip, so nothing is copied. A name given twice makes
  // create_symlink throw.
  for (const auto& name : served_names) std::filesystem::create_symlink(clip_, served_ / name);
  server_ = std::make_unique<LoopbackMedia>(served_, delay_ms, home_ / "requests.log");
}

ConsoleSession& DownloadDriver::console() {
  // Started on first use, so a test can prepare the data folder before.
  if (!console_) console_ = std::make_unique<ConsoleSession>(home_.path());
  return *console_;
}

int DownloadDriver::send(const std::string& cmd, const nlohmann::json& args) {
  // The count lives in the driver and goes on across a console restart, so no number is used
  // twice.
  const int id = next_call_++;
  console().send(nlohmann::json{{"call", id}, {"cmd", cmd}, {"args", args}});
  return id;
}

// Gives JSON null when no answer came within the limit.
nlohmann::json DownloadDriver::answer(int call, std::chrono::milliseconds limit) {
  auto found = console().answer(call, limit);
  return found ? *found : nlohmann::json();
}

nlohmann::json DownloadDriver::call(const std::string& cmd, const nlohmann::json& args,
                                    std::chrono::milliseconds limit) {
  return answer(send(cmd, args), limit);
}

void DownloadDriver::pump(std::chrono::milliseconds limit) { (void)console().next(limit); }

nlohmann::json DownloadDriver::wait_event(const std::function<bool(const nlohmann::json&)>& test,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& line : console().lines()) {
      if (is_event(line) && test(line["payload"])) return line["payload"];
    }
    // Checked after the scan, so even a limit of zero looks once at the lines already there. The
    // last pump may overrun the limit a little.
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    pump(std::chrono::milliseconds(200));
  }
}

nlohmann::json DownloadDriver::wait_final(const std::string& id, std::size_t earlier_finals,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t seen = 0;
    for (const auto& line : console().lines()) {
      if (!is_event(line)) continue;
      const auto& payload = line["payload"];
      // The count rises only for final events of this id, as && stops before it otherwise. With
      // earlier_finals = 1 the first final compares 0 with 1 and is passed over; the second
      // compares 1 with 1 and is returned.
      if (payload["id"] == id && payload["status"] != "downloading" && seen++ == earlier_finals) return payload;
    }
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    pump(std::chrono::milliseconds(200));
  }
}

std::vector<nlohmann::json> DownloadDriver::events_for(const std::string& id) {
  std::vector<nlohmann::json> out;
  // Takes the lines collected up to now without pumping for more.
  for (const auto& line : console().lines()) {
    if (is_event(line) && line["payload"]["id"] == id) out.push_back(line["payload"]);
  }
  return out;
}

void DownloadDriver::choose_save_folder(const std::filesystem::path& folder) {
  auto reply = call("save_settings", {{"settings",
                                       {{"alwaysCheckUpdates", false},
                                        {"saveDirectory", folder.string()},
                                        {"useBrowserCookies", false},
                                        {"cookieBrowser", "chrome"}}}});
  // A timed-out call gives null, whose "ok" is null too, so it fails here like a refusal.
  EXPECT_EQ(reply["ok"], true) << reply.dump();
}

nlohmann::json DownloadDriver::stored_history() const {
  // Read afresh on each call, so a test sees the file as it is now; text that is not JSON makes
  // parse throw.
  return nlohmann::json::parse(read_file(data_dir_ / "downloads.json"));
}

nlohmann::json DownloadDriver::stored_entry(const std::string& id) const {
  for (const auto& entry : stored_history()) {
    if (entry["id"] == id) return entry;
  }
  return nullptr;
}

// If no console was started yet, console() starts one just to end it.
int DownloadDriver::finish() { return console().finish(); }

}  // namespace tolvan::test
