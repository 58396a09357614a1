// Cookies that yt-dlp reads from the browser are the user's secrets: whatever yt-dlp prints
// of them, the program keeps none in its files, its standard error or what it sends the
// page. Only what yt-dlp itself puts in its last error line reaches the user, as its text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/console_session.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCookie = "SID=f4k3-c00k13-v4lu3-0f-th3-b4nk";

// Stands in for yt-dlp reading the browser's cookies: it notes its arguments outside the
// data folder and prints the cookie on standard error, and as a download on standard output
// too, the way a chatty cookie reader might; its preview document carries the cookies the
// way yt-dlp's own does. It succeeds, or fails when the address says so.
std::string fake_tool(const fs::path& seen, const fs::path& cookie_file) {
  return "seen=\"" + seen.string() + "\"\n" +
         // Read from a file, so that the script in the data folder does not hold it.
         "cookie=$(cat \"" + cookie_file.string() + "\")\n"
         "printf '%s\\n' \"$@\" > \"$seen/args-$$\"\n"
         "echo '[Cookies] Extracting cookies from firefox' >&2\n"
         "echo \"[Cookies] cookie $cookie\" >&2\n"
         "case \"$*\" in\n"
         "  *--dump-single-json*fail*)\n"
         "    echo 'ERROR: [generic] Private video. Sign in if you have access' >&2; exit 1 ;;\n"
         "  *--dump-single-json*)\n"
         "    printf '{\"title\": \"Clip\", \"duration\": 3, \"thumbnail\": \"https://img.example/t.jpg\","
         " \"cookies\": \"%s; Domain=.example\", \"http_headers\": {\"Cookie\": \"%s\"},"
         " \"formats\": [{\"ext\": \"mp4\", \"vcodec\": \"avc1\", \"acodec\": \"mp4a\", \"height\": 360,"
         " \"http_headers\": {\"Cookie\": \"%s\"}, \"cookies\": \"%s\"}]}\\n' \"$cookie\" \"$cookie\" \"$cookie\""
         " \"$cookie\"\n"
         "    exit 0 ;;\n"
         "  *fail*)\n"
         "    echo 'ERROR: unable to download video data: HTTP Error 403: Forbidden' >&2; exit 1 ;;\n"
         "esac\n"
         "echo \"Cookie: $cookie\"\n"
         "echo '__TOLVAN_TITLE__\"Clip\"'\n"
         "echo '__TOLVAN_PROGRESS__ 50.0%'\n"
         "echo \"Set-Cookie: $cookie\"\n"
         "echo '__TOLVAN_PROGRESS__100.0%'\n"
         // The finished file goes where yt-dlp would put it: the folder it runs in.
         "touch \"$PWD/clip.mp4\"\n"
         "printf '__TOLVAN_PATH__\"%s\"\\n' \"$PWD/clip.mp4\"\n";
}

// The console's standard error is this process's; for the run it goes to a file.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_ = -1;
};

std::vector<fs::path> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(Secrets, BrowserCookiesStayOutOfFilesStandardErrorAndReplies) {
  TempDir temp;
  const fs::path home = temp / "data";
  const fs::path seen = temp / "seen";
  fs::create_directories(seen);
  const fs::path data = prepare_console_data(home);
  write_file(temp / "browser-cookie", kCookie);
  write_script(data / "yt-dlp", fake_tool(seen, temp / "browser-cookie"));
  const json settings = {{"saveDirectory", (home / "videos").string()},
                         {"alwaysCheckUpdates", false},
                         {"useBrowserCookies", true},
                         {"cookieBrowser", "firefox"}};
  write_file(data / "settings.json", settings.dump());

  const json options = {{"quality", "best"}, {"format", "mp4"}};
  const std::vector<json> requests = {
      {{"call", 1}, {"cmd", "get_video_preview"}, {"args", {{"url", "https://video.example/watch?v=1"}}}},
      {{"call", 2}, {"cmd", "get_video_preview"}, {"args", {{"url", "https://video.example/fail"}}}},
      {{"call", 3},
       {"cmd", "start_download"},
       {"args", {{"url", "https://video.example/watch?v=1"}, {"options", options}, {"preview", nullptr}}}},
      {{"call", 4},
       {"cmd", "start_download"},
       {"args", {{"url", "https://video.example/fail"}, {"options", options}, {"preview", nullptr}}}},
  };
  ConsoleRun run;
  {
    StderrToFile capture(temp / "stderr");
    run = run_console(home, requests, {{"HOME", home.string()}});
  }
  ASSERT_EQ(run.exit_code, 0);

  // Every run of yt-dlp was asked to read the browser's cookies.
  int runs = 0;
  for (const auto& entry : fs::directory_iterator(seen)) {
    ++runs;
    EXPECT_NE(read_file(entry.path()).find("--cookies-from-browser\nfirefox\n"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(runs, 4);

  // The preview keeps what the page shows and nothing of the cookies yt-dlp reported.
  json preview = find_answer(run.lines, 1);
  ASSERT_TRUE(preview.value("ok", false)) << preview.dump();
  EXPECT_EQ(preview["value"]["title"], "Clip");
  EXPECT_EQ(find_answer(run.lines, 2),
            (json{{"call", 2}, {"ok", false}, {"error", "[generic] Private video. Sign in if you have access"}}));

  // Both downloads ended, one complete and one failed with yt-dlp's own last line.
  json history = json::parse(read_file(data / "downloads.json"));
  ASSERT_EQ(history.size(), 2u);
  std::vector<std::string> statuses;
  for (const auto& item : history) {
    statuses.push_back(item["status"]);
    if (item["status"] == "failed") {
      EXPECT_EQ(item["error"], "unable to download video data: HTTP Error 403: Forbidden");
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"complete", "failed"}));

  // Nothing the program wrote or sent holds the cookie.
  EXPECT_EQ(files_holding(home, kCookie), std::vector<fs::path>{});
  EXPECT_EQ(read_file(temp / "stderr").find(kCookie), std::string::npos) << read_file(temp / "stderr");
  for (const auto& line : run.lines) EXPECT_EQ(line.dump().find(kCookie), std::string::npos) << line.dump();
}

}  // namespace
}  // namespace tolvan::test
