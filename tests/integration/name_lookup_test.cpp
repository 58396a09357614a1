// The tool fetch behind a name server that never answers: it still ends at its head limit
// with the usual failure to send the request, directly and through a proxy.
//
// The lookups must go to a silent server, not the machine's own, so each test runs this
// program once more in a mount and network namespace of its own (unshare), where
// /etc/resolv.conf is a private file naming a server on the namespace's loopback that
// takes every query and answers none. The network namespace keeps port 53 free for it
// whatever else runs on the machine, and keeps every lookup off the real network. As root
// that is plain "unshare -m -n"; otherwise a user namespace lends the rights, and where
// neither works the tests skip.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "app/yt_dlp_tool.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ReleaseServer;
using test::TempDir;

// Set in the copy of this program that runs inside the namespace.
constexpr const char* kInsideVariable = "TOLVAN_SILENT_NAME_SERVER";
// The resolver's own patience: 30 s a try, three tries. A fetch that waits for the lookup
// to give up takes 90 s; one that keeps its limit takes the limit.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n";
// Names in no hosts file; ".test" is never delegated, so no real server knows them either.
const std::string kReleasesHost = "releases.tolvan.test";
const std::string kFilesHost = "files.tolvan.test";
const std::string kProxyHost = "proxy.tolvan.test";

bool inside_namespace() { return std::getenv(kInsideVariable) != nullptr; }

std::string exe_path() { return fs::read_symlink("/proc/self/exe").string(); }

// The unshare options that give this user a private mount and network namespace, or
// none when this machine allows it no such namespace.
std::optional<std::vector<std::string>> unshare_options() {
  std::vector<std::string> options = {"--mount", "--net"};
  if (::geteuid() != 0) options.insert(options.begin(), "--map-root-user");
  std::vector<std::string> probe = options;
  probe.push_back("true");
  auto run = run_captured("unshare", probe, std::chrono::seconds(20));
  if (!run || run->exit_code != 0) return std::nullopt;
  return options;
}

// Runs the current test again in a namespace whose /etc/resolv.conf names the silent
// server, and passes on its outcome.
void run_test_inside_namespace() {
  auto options = unshare_options();
  if (!options) {
    GTEST_SKIP() << "no private /etc/resolv.conf possible: needs root, or \"unshare --map-root-user --mount "
                    "--net\" for this user";
  }
  TempDir temp;
  test::write_file(temp / "resolv.conf", kResolvConf);
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::vector<std::string> args = *options;
  // The bind mount only exists in the namespace; the machine's own file is untouched.
  args.insert(args.end(), {"env", std::string(kInsideVariable) + "=1", "sh", "-c",
                           "mount --bind \"$1\" /etc/resolv.conf && exec \"$0\" --gtest_filter=\"$2\"",
                           exe_path(), (temp / "resolv.conf").string(), filter});
  auto run = run_captured("unshare", args, std::chrono::minutes(8));
  ASSERT_TRUE(run) << run.error();
  std::string output = run->stdout_bytes + run->stderr_bytes;
  ASSERT_FALSE(run->timed_out) << output;
  ASSERT_EQ(run->exit_code, 0) << output;
  // A filter that matched nothing would pass without testing anything.
  EXPECT_NE(output.find("[       OK ] " + filter), std::string::npos) << output;
}

// A fresh network namespace has its loopback down.
void bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
  ::close(fd);
}

// Port 53 of 127.0.0.1 over UDP and TCP: queries arrive and pile up unread, and no answer
// or refusal ever goes back, as with a name server that hangs or a path that drops them.
class SilentNameServer {
 public:
  SilentNameServer() {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      EXPECT_GE(fd, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port 53";
      if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd, 64), 0);
      }
      fds_.push_back(fd);
    }
  }
  ~SilentNameServer() {
    for (int fd : fds_) ::close(fd);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  std::vector<int> fds_;
};

class NameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    if (!inside_namespace()) return;
    ASSERT_NO_FATAL_FAILURE(bring_loopback_up());
    ASSERT_EQ(test::read_file("/etc/resolv.conf"), kResolvConf);
    // The stall is that of libcurl's own lookup thread; a build with another resolver
    // would test something else.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    ASSERT_TRUE(curl->features & CURL_VERSION_ASYNCHDNS) << "libcurl without asynchronous lookups";
    ASSERT_EQ(curl->ares, nullptr) << "libcurl looks names up with c-ares, not its lookup thread";
    server_.emplace();
  }

  std::optional<SilentNameServer> server_;
};

TEST_F(NameLookup, HeadLimitHoldsWhileTheNameServerIsSilent) {
  if (!inside_namespace()) return run_test_inside_namespace();
  // A loopback release whose asset lives on a host that must be looked up mid-fetch.
  nlohmann::json routes = {{"/latest", {{"status", 302}, {"location", "https://" + kFilesHost + "/yt-dlp_linux"}}}};
  ReleaseServer release(routes);
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;   // HTTPS_PROXY, or none
    std::string failed;  // the address the text names
  };
  const std::string direct = "https://" + kReleasesHost + "/latest";
  const std::vector<Case> cases = {
      {"the release host", direct, "", direct},
      {"a proxy whose name is looked up", "https://127.0.0.1:1/latest", "http://" + kProxyHost + ":3128",
       "https://127.0.0.1:1/latest"},
      {"a redirect to a host that is looked up", release.base() + "/latest", "",
       "https://" + kFilesHost + "/yt-dlp_linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy.empty()) {
      ::unsetenv("HTTPS_PROXY");
    } else {
      ::setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
    }
    HttpRequest request;
    request.url = c.url;
    request.ca_file = release.ca_file();
    request.user_agent = kUserAgent;
    request.head_limit = std::chrono::seconds(2);
    auto started = Clock::now();
    auto response = http_get(request);
    auto waited = Clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().stage, HttpStage::request);
    EXPECT_EQ(response.error().text, "error sending request for url (" + c.failed + ")");
    // The lookup really hung until the limit ended it, and nothing waited for it after.
    EXPECT_GE(waited, request.head_limit);
    EXPECT_LT(waited, request.head_limit + std::chrono::seconds(5));
  }
}

// The start and the update check fetch the tool first, with the shipped 30 s limit.
TEST_F(NameLookup, StartAnswersAtTheToolFetchsLimit) {
  if (!inside_namespace()) return run_test_inside_namespace();
  TempDir temp;
  ToolSource source;
  source.releases_address = "https://" + kReleasesHost + "/yt-dlp/yt-dlp/releases";
  source.asset = "yt-dlp_linux";
  auto started = Clock::now();
  auto version = initialize_task(temp / "tolvan-vdl", true, source);
  auto waited = Clock::now() - started;
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), "Could not download yt-dlp: error sending request for url (" + source.releases_address +
                                 "/latest/download/yt-dlp_linux)");
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(35));
  EXPECT_FALSE(fs::exists(temp / "tolvan-vdl" / "yt-dlp"));
}

}  // namespace
}  // namespace tolvan
