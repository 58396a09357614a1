// The tool fetch against a loopback HTTPS server with a certificate authority made for
// the test: what the caller is told and what is left on disk.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/yt_dlp_tool.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "support/connect_proxy.h"
#include "support/private_mounts.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ConnectProxy;
using test::PrivateMounts;
using test::ProxyMode;
using test::read_only_bind;
using test::read_file;
using test::ReleaseServer;
using test::ReleaseServerOptions;
using test::TempDir;

const std::string kTool = "#!/bin/sh\necho 2024.01.01\n";
const std::string kReleases = "/yt-dlp/yt-dlp/releases";
const std::string kLatest = kReleases + "/latest/download/yt-dlp_linux";
const std::string kAsset = kReleases + "/download/2024.01.01/yt-dlp_linux";
const std::string kSums = kReleases + "/download/2024.01.01/SHA2-256SUMS";

std::string sums_for(const std::string& asset_body) {
  return sha256_hex("other") + "  yt-dlp.exe\n" + sha256_hex(asset_body) + "  yt-dlp_linux\n" +
         sha256_hex("more") + "  yt-dlp_macos\n";
}

// A release "2024.01.01" that "latest" leads to, holding the tool and its sums.
json good_release() {
  return {
      {kLatest, {{"status", 302}, {"location", "{base}" + kAsset}}},
      {kAsset, {{"body", kTool}}},
      {kSums, {{"body", sums_for(kTool)}}},
  };
}

class ToolFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback server must be reached directly whatever the machine's proxies are.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }

  ToolSource source_for(const ReleaseServer& server) {
    ToolSource source;
    source.releases_address = server.base() + kReleases;
    source.asset = "yt-dlp_linux";
    source.ca_file = server.ca_file();
    return source;
  }

  // Nothing of the tool is left: neither the tool nor its temporary file.
  void expect_nothing_written() {
    EXPECT_FALSE(fs::exists(data_ / "yt-dlp"));
    EXPECT_FALSE(fs::exists(data_ / "yt-dlp.download"));
  }

  TempDir temp_;
  fs::path data_ = temp_ / "data" / "tolvan-vdl";
};

TEST_F(ToolFetch, InstallsAVerifiedToolAsAnExecutableFile) {
  ReleaseServer server(good_release());
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(*tool, data_ / "yt-dlp");
  EXPECT_EQ(read_file(*tool), kTool);
  struct stat info;
  ASSERT_EQ(::stat(tool->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(data_ / "yt-dlp.download"));

  std::vector<std::string> requests = server.requests();
  // The sums come from the release that "latest" led to, not from "latest" again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET " + kLatest + " HTTP/1.1 ua=tolvan-vdl");
  EXPECT_EQ(requests[1], "GET " + kAsset + " HTTP/1.1 ua=tolvan-vdl");
  EXPECT_EQ(requests[2], "GET " + kSums + " HTTP/1.1 ua=tolvan-vdl");

  // Installed means installed: the next call fetches nothing.
  ASSERT_TRUE(ensure_yt_dlp(data_, source_for(server)));
  EXPECT_EQ(server.count_requests(kLatest), 1);
}

TEST_F(ToolFetch, FetchedToolAnswersItsVersion) {
  ReleaseServer server(good_release());
  auto version = initialize_task(data_, false, source_for(server));
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "2024.01.01");
}

TEST_F(ToolFetch, LeftoverTemporaryFileIsReplacedWhole) {
  ReleaseServer server(good_release());
  fs::create_directories(data_);
  test::write_file(data_ / "yt-dlp.download", std::string(10000, 'x'));
  ::chmod((data_ / "yt-dlp.download").c_str(), 0600);
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(read_file(*tool), kTool);
  struct stat info;
  ASSERT_EQ(::stat(tool->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(ToolFetch, RefusedStatusesNameTheStatusAndTheAddress) {
  struct Case {
    int status;
    std::string text;
  };
  for (const Case& c : {Case{404, "HTTP status client error (404 Not Found)"},
                        Case{403, "HTTP status client error (403 Forbidden)"},
                        Case{503, "HTTP status server error (503 Service Unavailable)"}}) {
    SCOPED_TRACE(c.status);
    json routes = good_release();
    routes[kAsset] = {{"status", c.status}, {"body", "no"}};
    ReleaseServer server(routes);
    auto tool = ensure_yt_dlp(data_, source_for(server));
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), "Could not download yt-dlp: " + c.text + " for url (" + server.base() + kAsset + ")");
    expect_nothing_written();
  }
}

// latest -> release asset -> /cdn/1 -> ... -> /cdn/<hops - 1>, which serves the tool.
json release_with_redirects(int hops) {
  json routes = good_release();
  routes[kAsset] = {{"status", 302}, {"location", "{base}/cdn/1"}};
  for (int i = 1; i < hops - 1; ++i) {
    routes["/cdn/" + std::to_string(i)] = {{"status", 301}, {"location", "/cdn/" + std::to_string(i + 1)}};
  }
  routes["/cdn/" + std::to_string(hops - 1)] = {{"body", kTool}};
  return routes;
}

TEST_F(ToolFetch, FollowsTenRedirects) {
  ReleaseServer server(release_with_redirects(10));
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(read_file(*tool), kTool);
}

TEST_F(ToolFetch, RefusesAnEleventhRedirect) {
  ReleaseServer server(release_with_redirects(11));
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not download yt-dlp: error following redirect for url (" + server.base() + "/cdn/9)");
  EXPECT_EQ(server.count_requests("/cdn/10"), 0);
  expect_nothing_written();
}

TEST_F(ToolFetch, RefusesARedirectToPlainHttp) {
  json routes = good_release();
  routes[kAsset] = {{"status", 302}, {"location", "{http_base}/cdn/1"}};
  routes["/cdn/1"] = {{"body", kTool}};
  ReleaseServer server(routes);
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not download yt-dlp: error following redirect for url (" + server.base() + kAsset + ")");
  EXPECT_EQ(server.count_requests("/cdn/1"), 0);
  expect_nothing_written();
}

TEST_F(ToolFetch, RefusesAServerTheAuthorityDidNotSign) {
  ReleaseServer server(good_release());
  ToolSource source = source_for(server);
  // The public roots of the machine know nothing of the test authority.
  source.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  auto tool = ensure_yt_dlp(data_, source);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not download yt-dlp: error sending request for url (" + server.base() + kLatest + ")");
  EXPECT_TRUE(server.requests().empty());
  expect_nothing_written();
}

TEST_F(ToolFetch, RefusesServersOutsideTheGivenTrust) {
  ReleaseServer other({});
  test::write_file(temp_ / "empty.pem", "");
  struct Case {
    std::string name;
    ReleaseServerOptions server;
    std::filesystem::path ca_file;  // empty: the server's own authority
  };
  const std::vector<Case> cases = {
      {"signed by another test authority", {}, other.ca_file()},
      {"no authority file at all", {}, temp_ / "missing.pem"},
      {"an empty authority file", {}, temp_ / "empty.pem"},
      // The right authority, but a certificate for another host.
      {"certificate for another host", {.names = "DNS:release.invalid"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server(good_release(), c.server);
    ToolSource source = source_for(server);
    if (!c.ca_file.empty()) source.ca_file = c.ca_file;
    auto tool = ensure_yt_dlp(data_, source);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), "Could not download yt-dlp: error sending request for url (" + server.base() + kLatest + ")");
    // Refused in the handshake: no request was ever sent to it.
    EXPECT_TRUE(server.requests().empty());
    expect_nothing_written();
  }
}

// The real release answers on the code host and sends the file itself from another host.
// Here the release is on 127.0.0.1 and the file on "localhost", a second server whose
// certificate names only that host; both were signed by the one trusted authority.
TEST_F(ToolFetch, FollowsARedirectToAnotherHttpsHost) {
  ReleaseServer files({{"/objects/yt-dlp_linux", {{"body", kTool}}}}, {.names = "DNS:localhost"});
  json routes = good_release();
  routes[kAsset] = {{"status", 302}, {"location", files.base("localhost") + "/objects/yt-dlp_linux"}};
  ReleaseServer server(routes, {.authority = &files});

  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(read_file(*tool), kTool);
  EXPECT_EQ(files.requests(), std::vector<std::string>{"GET /objects/yt-dlp_linux HTTP/1.1 ua=tolvan-vdl"});
  // The sums still come from the release, not from the host that served the file.
  EXPECT_EQ(server.count_requests(kSums), 1);
}

TEST_F(ToolFetch, RedirectsToAnotherHostThatAreRefused) {
  struct Case {
    std::string name;
    ReleaseServerOptions files;  // the second host's server
    bool same_authority;
    std::string location;        // "{files}" becomes the second host's https address
    bool followed;               // the redirect is taken and the second host fails the handshake
  };
  const std::vector<Case> cases = {
      {"second host signed by an unknown authority", {.names = "DNS:localhost"}, false, "{files}", true},
      {"second host's certificate names another host", {.names = "DNS:files.invalid"}, true, "{files}", true},
      {"plain http to the second host", {.names = "DNS:localhost"}, true, "{files_http}", false},
      {"a local file", {.names = "DNS:localhost"}, true, "file:///etc/hostname", false},
      {"ftp", {.names = "DNS:localhost"}, true, "{files_ftp}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer files({{"/objects/yt-dlp_linux", {{"body", kTool}}}}, c.files);
    std::string https_files = files.base("localhost") + "/objects/yt-dlp_linux";
    std::string location = c.location;
    if (location == "{files}") location = https_files;
    if (location == "{files_http}") location = "http" + https_files.substr(5);
    if (location == "{files_ftp}") location = "ftp" + https_files.substr(5);
    json routes = good_release();
    routes[kAsset] = {{"status", 302}, {"location", location}};
    ReleaseServerOptions release;
    if (c.same_authority) release.authority = &files;
    ReleaseServer server(routes, release);

    auto tool = ensure_yt_dlp(data_, source_for(server));
    ASSERT_FALSE(tool);
    if (c.followed) {
      EXPECT_EQ(tool.error(), "Could not download yt-dlp: error sending request for url (" + https_files + ")");
    } else {
      EXPECT_EQ(tool.error(),
                "Could not download yt-dlp: error following redirect for url (" + server.base() + kAsset + ")");
    }
    EXPECT_TRUE(files.requests().empty());
    expect_nothing_written();
  }
}

TEST_F(ToolFetch, ProxiesComeFromTheEnvironment) {
  ReleaseServer server(good_release());
  // Nothing listens on port 1: a fetch that honours the variable cannot connect.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  auto through_proxy = ensure_yt_dlp(data_, source_for(server));
  ASSERT_FALSE(through_proxy);
  EXPECT_EQ(through_proxy.error(),
            "Could not download yt-dlp: error sending request for url (" + server.base() + kLatest + ")");

  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = ensure_yt_dlp(data_, source_for(server));
  EXPECT_TRUE(direct) << direct.error();
}

// Behind a proxy the fetch goes through a CONNECT tunnel; the proxy's own answer must not
// pass for the server's.
TEST_F(ToolFetch, FetchesThroughAProxyTunnel) {
  ReleaseServer server(good_release());
  ConnectProxy proxy(ProxyMode::tunnel);
  ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(read_file(*tool), kTool);
  EXPECT_EQ(server.requests().size(), 3u);
  // The asset and the sums each came through a tunnel to the release server.
  std::string port = server.base().substr(server.base().rfind(':') + 1);
  std::vector<std::string> tunnels = proxy.requests();
  EXPECT_GE(tunnels.size(), 2u);
  for (const std::string& line : tunnels) EXPECT_EQ(line, "CONNECT 127.0.0.1:" + port + " HTTP/1.1");
}

TEST_F(ToolFetch, ProxyFailuresAreFailuresToSendTheRequest) {
  ReleaseServer other({});
  struct Case {
    std::string name;
    ProxyMode mode;
    bool trusted;        // the CA file trusts the server behind the proxy
    bool server_closed;  // the address names a port where nothing listens
  };
  const std::vector<Case> cases = {
      {"tunnel to a server the authority did not sign", ProxyMode::tunnel, false, false},
      {"tunnel cut right after the proxy's 200", ProxyMode::cut, true, false},
      {"proxy asks for credentials (407)", ProxyMode::refuse, true, false},
      {"proxy cannot reach the server (502)", ProxyMode::tunnel, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server(good_release());
    ConnectProxy proxy(c.mode);
    ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
    ToolSource source = source_for(server);
    if (!c.trusted) source.ca_file = other.ca_file();
    if (c.server_closed) source.releases_address = "https://127.0.0.1:1" + kReleases;
    std::string address = source.releases_address + "/latest/download/" + source.asset;

    auto tool = ensure_yt_dlp(data_, source);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), "Could not download yt-dlp: error sending request for url (" + address + ")");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    expect_nothing_written();
  }
}

// The head limit runs until the server's own head, not the proxy's answer to CONNECT.
TEST_F(ToolFetch, HeadLimitThroughAProxyCountsToTheServersHead) {
  json routes = good_release();
  routes[kLatest] = {{"stall_head", 30}};
  ReleaseServer server(routes);
  ConnectProxy proxy(ProxyMode::tunnel);
  ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
  HttpRequest request;
  request.url = server.base() + kLatest;
  request.ca_file = server.ca_file();
  request.head_limit = std::chrono::seconds(2);
  request.silence_limit = std::chrono::seconds(15);
  auto started = std::chrono::steady_clock::now();
  auto response = http_get(request);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().stage, HttpStage::request);
  EXPECT_EQ(response.error().text, "error sending request for url (" + request.url + ")");
  // Ended by the head limit, long before the body limit or the server's stall.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ToolFetch, ChecksumProblemsInstallNothing) {
  struct Case {
    std::string name;
    json sums_route;  // null: no sums file at all
    std::string text;
  };
  const std::string prefix = "Could not verify the yt-dlp download: ";
  std::vector<Case> cases = {
      {"empty body against the real sum", nullptr, ""},
      {"sum of other bytes", {{"body", sums_for("something else")}}, prefix + "its SHA-256 sum does not match the one the release publishes"},
      {"no line for this asset", {{"body", sha256_hex(kTool) + "  yt-dlp.exe\n"}}, prefix + "SHA2-256SUMS lists no sum for yt-dlp_linux"},
      {"sums file missing", {{"status", 404}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = good_release();
    std::string expected = c.text;
    if (c.name == "empty body against the real sum") {
      routes[kAsset] = {{"body", ""}};
    } else if (c.name == "sums file missing") {
      routes.erase(kSums);
    } else {
      routes[kSums] = c.sums_route;
    }
    ReleaseServer server(routes);
    if (c.name == "empty body against the real sum") {
      expected = prefix + "its SHA-256 sum does not match the one the release publishes";
    } else if (c.name == "sums file missing") {
      expected = prefix + "HTTP status client error (404 Not Found) for url (" + server.base() + kSums + ")";
    }
    auto tool = ensure_yt_dlp(data_, source_for(server));
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), expected);
    expect_nothing_written();

    // Nothing was installed, so the next use fetches again.
    ASSERT_FALSE(ensure_yt_dlp(data_, source_for(server)));
    EXPECT_EQ(server.count_requests(kLatest), 2);
  }
}

TEST_F(ToolFetch, LatestThatLeadsToNoReleaseIsNotTrusted) {
  json routes = good_release();
  // Served straight from "latest": there is no release to take the sums from.
  routes[kLatest] = {{"body", kTool}};
  ReleaseServer server(routes);
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not verify the yt-dlp download: the release it belongs to is unknown");
  expect_nothing_written();
}

TEST_F(ToolFetch, BodyThatBreaksOff) {
  json routes = good_release();
  routes[kAsset] = {{"body", kTool}, {"stall_body", 0.2}, {"send_before_stall", 5}};
  ReleaseServer server(routes);
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not read the yt-dlp download: error decoding response body");
  expect_nothing_written();
}

// A tool that is mostly one long comment, so its size can be chosen.
std::string tool_of_size(std::size_t size) { return kTool + "#" + std::string(size - kTool.size() - 1, '#'); }

// A slow line: the tool arrives at a steady pace and takes several times as long as the
// fetch waits for a silent server. As long as bytes keep coming, it is fetched whole.
TEST_F(ToolFetch, SlowSteadyBodyIsFetchedWhole) {
  const std::string slow = tool_of_size(200'000);
  json routes = good_release();
  // Ten seconds at this pace.
  routes[kAsset] = {{"body", slow}, {"rate", 20'000}};
  routes[kSums] = {{"body", sums_for(slow)}};
  ReleaseServer server(routes);
  ToolSource source = source_for(server);
  source.silence_limit = std::chrono::seconds(4);
  auto tool = ensure_yt_dlp(data_, source);
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(read_file(*tool), slow);
  EXPECT_FALSE(fs::exists(data_ / "yt-dlp.download"));
}

// A server that stops sending, or sends too little to ever finish, fails the fetch with
// words that say so, and leaves nothing.
TEST_F(ToolFetch, ServerThatStopsSendingIsNamedAsSuch) {
  const std::string tool_body = tool_of_size(20'000);
  struct Case {
    std::string name;
    std::string path;  // the route that stalls
    json route;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"the tool stops after some bytes", kAsset,
       {{"body", tool_body}, {"stall_body", 60}, {"send_before_stall", 3000}},
       "Could not read the yt-dlp download: "},
      {"the tool sends no byte of its body", kAsset,
       {{"body", tool_body}, {"stall_body", 60}, {"send_before_stall", 0}},
       "Could not read the yt-dlp download: "},
      {"the tool trickles in at 100 bytes a second", kAsset, {{"body", tool_body}, {"rate", 100}},
       "Could not read the yt-dlp download: "},
      {"the checksum file stops after some bytes", kSums,
       {{"body", sums_for(tool_body)}, {"stall_body", 60}, {"send_before_stall", 10}},
       "Could not verify the yt-dlp download: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = good_release();
    routes[kAsset] = {{"body", tool_body}};
    routes[kSums] = {{"body", sums_for(tool_body)}};
    routes[c.path] = c.route;
    ReleaseServer server(routes);
    ToolSource source = source_for(server);
    source.silence_limit = std::chrono::seconds(2);
    auto tool = ensure_yt_dlp(data_, source);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), c.prefix + "the server stopped sending (less than 1 KiB in 2 seconds)");
    expect_nothing_written();
  }
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::optional<long long> memory_status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), so resident
// memory says nothing there about what the fetch holds.
constexpr bool kResidentMemoryTellsWhatIsHeld = false;
#else
constexpr bool kResidentMemoryTellsWhatIsHeld = true;
#endif

// Makes the peak resident size (VmHWM) start again from the current one.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return !clear.fail();
}

// A release server whose answer never ends (it stops by itself only after 1 GiB). The
// fetch stops at its size limit, tells why, and never holds much of the answer: the
// tool goes to its file as it arrives, and the small checksum file has a small limit.
TEST_F(ToolFetch, AnswerThatNeverEndsStopsAtItsSizeLimit) {
  struct Case {
    std::string name;
    std::string endless_path;
    std::string text;  // "{url}" becomes the endless address
  };
  const std::vector<Case> cases = {
      {"the tool", kAsset, "Could not download yt-dlp: response body larger than 200 MiB for url ({url})"},
      {"the checksum file", kSums,
       "Could not verify the yt-dlp download: response body larger than 1 MiB for url ({url})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = good_release();
    routes[c.endless_path] = {{"endless", true}};
    ReleaseServer server(routes);
    std::string expected = c.text;
    expected.replace(expected.find("{url}"), 5, server.base() + c.endless_path);

    ASSERT_TRUE(reset_peak_memory());
    std::optional<long long> before = memory_status("VmRSS");
    auto tool = ensure_yt_dlp(data_, source_for(server));
    std::optional<long long> peak = memory_status("VmHWM");
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), expected);
    ASSERT_TRUE(before && peak);
    // Far below the 200 MiB that holding the tool would take.
    if (kResidentMemoryTellsWhatIsHeld) {
      EXPECT_LT(*peak - *before, 48ll << 20) << "peak " << (*peak >> 20) << " MiB, before " << (*before >> 20) << " MiB";
    }
    expect_nothing_written();
    if (c.endless_path == kAsset) {
      EXPECT_EQ(server.count_requests(kSums), 0);
    }
  }
}

// The size limit leaves room above the real tool, about 35 MB today.
TEST_F(ToolFetch, ToolOfTodaysSizeIsInstalled) {
  std::string big(40 << 20, '\0');
  std::mt19937_64 random(7);
  for (char& byte : big) byte = static_cast<char>(random());
  test::write_file(temp_ / "tool", big);
  json routes = good_release();
  routes[kAsset] = {{"body_file", (temp_ / "tool").string()}};
  routes[kSums] = {{"body", sums_for(big)}};
  ReleaseServer server(routes);
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(fs::file_size(*tool), big.size());
  EXPECT_EQ(sha256_hex(read_file(*tool)), sha256_hex(big));
  EXPECT_FALSE(fs::exists(data_ / "yt-dlp.download"));
}

// libcurl's callbacks are C frames: whatever a body's taker throws ends the transfer as a
// failed read instead of crossing them.
TEST_F(ToolFetch, ThrowInsideTheTransferEndsItAsAFailedRead) {
  ReleaseServer server(good_release());
  HttpRequest request;
  request.url = server.base() + kSums;
  request.ca_file = server.ca_file();
  request.body_sink = [](std::string_view) -> Status { throw std::bad_alloc(); };
  auto response = http_get(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().stage, HttpStage::body);
  EXPECT_EQ(response.error().text, "error decoding response body");
}

TEST_F(ToolFetch, ServerThatNeverAnswersTimesOutAfterThirtySeconds) {
  json routes = good_release();
  routes[kLatest] = {{"stall_head", 60}};
  ReleaseServer server(routes);
  auto started = std::chrono::steady_clock::now();
  auto tool = ensure_yt_dlp(data_, source_for(server));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not download yt-dlp: error sending request for url (" + server.base() + kLatest + ")");
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(45));
  expect_nothing_written();
}

TEST_F(ToolFetch, BodyThatStallsTimesOutAfterItsOwnThirtySeconds) {
  json routes = good_release();
  // The head comes 10 seconds late, within its limit; the body's silence is then counted
  // from the head, not from the start of the request.
  routes[kAsset] = {{"body", kTool}, {"delay", 10}, {"stall_body", 60}, {"send_before_stall", 5}};
  ReleaseServer server(routes);
  auto started = std::chrono::steady_clock::now();
  auto tool = ensure_yt_dlp(data_, source_for(server));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "Could not read the yt-dlp download: the server stopped sending (less than 1 KiB in 30 seconds)");
  EXPECT_GE(waited, std::chrono::seconds(39));
  EXPECT_LT(waited, std::chrono::seconds(55));
  expect_nothing_written();
}

TEST_F(ToolFetch, ExistingEntryOfAnyKindIsUsedAsItIs) {
  ReleaseServer server(good_release());
  fs::create_directories(data_);
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "empty file");
    fs::remove_all(data_ / "yt-dlp");
    if (folder) {
      fs::create_directory(data_ / "yt-dlp");
    } else {
      test::write_file(data_ / "yt-dlp", "");
    }
    auto tool = ensure_yt_dlp(data_, source_for(server));
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_EQ(*tool, data_ / "yt-dlp");
    // A broken tool is never fetched again, and it answers no version.
    EXPECT_EQ(yt_dlp_version(*tool), std::nullopt);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ToolFetch, DataFolderThatCannotBeCreated) {
  ReleaseServer server(good_release());
  test::write_file(temp_ / "data", "a file where the folder should be");
  auto tool = ensure_yt_dlp(data_, source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), system_error_text(ENOTDIR));
  EXPECT_TRUE(server.requests().empty());
}

// Tests run as root, where permission bits stop no write: the data folder is a read-only
// view of itself in a mount namespace of the test's own.
TEST_F(ToolFetch, TemporaryFileThatCannotBeWritten) {
  ReleaseServer server(good_release());
  fs::create_directories(data_);
  PrivateMounts mounts(read_only_bind(data_));
  if (!mounts.ready()) GTEST_SKIP() << mounts.reason();
  auto tool = ensure_yt_dlp(mounts.view(data_), source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), system_error_text(EROFS));
  EXPECT_TRUE(fs::is_empty(data_));
  EXPECT_EQ(server.count_requests(kSums), 0);
}

// What sits at the temporary name is replaced, never written through: a link there is
// not followed, and its target keeps its bytes and its mode whether the fetch succeeds
// or fails.
TEST_F(ToolFetch, LinkAtTheTemporaryNameIsReplacedNotFollowed) {
  enum class Target { file, missing_file, folder };
  struct Case {
    std::string name;
    Target target;
    bool good_sum;
  };
  const std::vector<Case> cases = {
      {"link to a file, fetch succeeds", Target::file, true},
      {"link to a file, sum does not match", Target::file, false},
      {"link to a file that does not exist", Target::missing_file, true},
      {"link to a folder", Target::folder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    TempDir elsewhere;
    const fs::path target = elsewhere / "target";
    if (c.target == Target::file) {
      test::write_file(target, "the user's own file\n");
      ::chmod(target.c_str(), 0644);
    } else if (c.target == Target::folder) {
      fs::create_directory(target);
    }
    fs::create_symlink(target, data_ / "yt-dlp.download");
    json routes = good_release();
    if (!c.good_sum) routes[kSums] = {{"body", sums_for("something else")}};
    ReleaseServer server(routes);

    auto tool = ensure_yt_dlp(data_, source_for(server));
    if (c.good_sum) {
      ASSERT_TRUE(tool) << tool.error();
      EXPECT_EQ(read_file(*tool), kTool);
      EXPECT_FALSE(fs::is_symlink(*tool));
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "yt-dlp.download")));
    } else {
      ASSERT_FALSE(tool);
      EXPECT_EQ(tool.error(),
                "Could not verify the yt-dlp download: its SHA-256 sum does not match the one the release publishes");
      expect_nothing_written();
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "yt-dlp.download")));
    }
    switch (c.target) {
      case Target::file: {
        EXPECT_EQ(read_file(target), "the user's own file\n");
        struct stat info;
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        break;
      }
      case Target::missing_file:
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        break;
      case Target::folder:
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_TRUE(fs::is_empty(target));
        break;
    }
  }
}

// A folder at the temporary name would fail every fetch for good; it goes, with all it
// holds, and a link inside it is removed without touching what it leads to.
TEST_F(ToolFetch, FolderAtTheTemporaryNameIsRemoved) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty folder" : "folder holding files, a folder and a link");
    fs::remove_all(data_);
    const fs::path in_the_way = data_ / "yt-dlp.download";
    fs::create_directories(in_the_way);
    TempDir elsewhere;
    test::write_file(elsewhere / "kept", "kept");
    if (!empty) {
      test::write_file(in_the_way / "a", "a");
      fs::create_directories(in_the_way / "inner" / "deeper");
      test::write_file(in_the_way / "inner" / "deeper" / "b", "b");
      fs::create_symlink(elsewhere.path(), in_the_way / "link-to-a-folder");
      fs::create_symlink(elsewhere / "kept", in_the_way / "inner" / "link-to-a-file");
    }
    ReleaseServer server(good_release());
    auto tool = ensure_yt_dlp(data_, source_for(server));
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_EQ(read_file(*tool), kTool);
    EXPECT_FALSE(fs::exists(fs::symlink_status(in_the_way)));
    EXPECT_EQ(read_file(elsewhere / "kept"), "kept");
  }
}

// The mode of the temporary file while the tool arrives, as a kill at that moment would
// leave it: readable and writable by its owner alone, executable by no one. Only the
// checked tool is made executable.
TEST_F(ToolFetch, UncheckedBytesAreNeverExecutable) {
  struct Case {
    std::string name;
    bool executable_leftover;  // an earlier fetch that was killed left an executable file
    bool kill;                 // the fetch is killed while the tool arrives
  };
  const std::vector<Case> cases = {
      {"nothing at the name before", false, false},
      {"an executable leftover at the name", true, false},
      {"killed while the tool arrives", false, true},
  };
  const std::string tool_body = tool_of_size(20'000);
  auto mode_of = [](const fs::path& path) -> std::optional<unsigned> {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return info.st_mode & 07777;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    const fs::path partial = data_ / "yt-dlp.download";
    if (c.executable_leftover) {
      test::write_file(partial, "#!/bin/sh\necho not checked\n");
      ::chmod(partial.c_str(), 0755);
    }
    TempDir signals;
    json routes = good_release();
    routes[kAsset] = {{"body", tool_body}, {"hold_body_until", (signals / "go").string()}, {"send_before_stall", 5000}};
    routes[kSums] = {{"body", sums_for(tool_body)}};
    ReleaseServer server(routes);
    ToolSource source = source_for(server);

    // The fetch runs in a child process, which the test may kill.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto tool = ensure_yt_dlp(data_, source);
      ::_exit(tool ? 0 : 1);
    }
    // Until the first bytes of the tool are in the file.
    bool arrived = false;
    for (int i = 0; i < 3000 && !arrived; ++i) {
      std::error_code error;
      arrived = mode_of(partial) && fs::file_size(partial, error) >= 5000;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!arrived) ::kill(child, SIGKILL);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(mode_of(partial), 0600u);
    EXPECT_FALSE(fs::exists(data_ / "yt-dlp"));

    int status = 0;
    if (c.kill) {
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // What the kill left is still not executable.
      EXPECT_EQ(mode_of(partial), 0600u);
      EXPECT_FALSE(fs::exists(data_ / "yt-dlp"));
      test::write_file(signals / "go", "");
      // The next fetch replaces it.
      auto tool = ensure_yt_dlp(data_, source);
      ASSERT_TRUE(tool) << tool.error();
    } else {
      test::write_file(signals / "go", "");
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(read_file(data_ / "yt-dlp"), tool_body);
    EXPECT_EQ(mode_of(data_ / "yt-dlp"), 0755u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  }
}

// The tool is written as it arrives, so a full disk ends the fetch at once, before the
// sums are asked for, and what was written goes. The disk is a small file system, filled,
// in a mount namespace of the test's own.
TEST_F(ToolFetch, FullDiskEndsTheFetchAndLeavesNothing) {
  ReleaseServer server(good_release());
  const fs::path small = temp_ / "small-disk";
  fs::create_directories(small);
  PrivateMounts mounts("mount -t tmpfs -o size=1m tmpfs " + test::quoted(small));
  if (!mounts.ready()) GTEST_SKIP() << mounts.reason();
  const fs::path data = mounts.view(small) / "tolvan-vdl";
  fs::create_directories(data);
  test::fill_disk(mounts.view(small));
  auto tool = ensure_yt_dlp(data, source_for(server));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), system_error_text(ENOSPC));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_EQ(server.count_requests(kSums), 0);
}

TEST_F(ToolFetch, FailedRenameLeavesTheTemporaryFile) {
  json routes = good_release();
  TempDir signals;
  routes[kAsset]["wait_for"] = (signals / "go").string();
  ReleaseServer server(routes);
  auto fetch = std::async(std::launch::async, [&] { return ensure_yt_dlp(data_, source_for(server)); });
  ASSERT_TRUE(server.wait_for_request(kAsset, std::chrono::seconds(20)));
  // Past the look for an existing tool, something takes the name as a folder that a
  // rename cannot replace.
  fs::create_directories(data_ / "yt-dlp" / "inside");
  test::write_file(signals / "go", "");
  auto tool = fetch.get();
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), system_error_text(EISDIR));
  EXPECT_EQ(read_file(data_ / "yt-dlp.download"), kTool);
  EXPECT_TRUE(fs::is_directory(data_ / "yt-dlp"));
}

TEST_F(ToolFetch, TwoFetchesAtOnceFetchOnce) {
  json routes = good_release();
  TempDir signals;
  routes[kAsset]["wait_for"] = (signals / "go").string();
  ReleaseServer server(routes);
  ToolSource source = source_for(server);
  auto first = std::async(std::launch::async, [&] { return ensure_yt_dlp(data_, source); });
  ASSERT_TRUE(server.wait_for_request(kAsset, std::chrono::seconds(20)));
  auto second = std::async(std::launch::async, [&] { return ensure_yt_dlp(data_, source); });
  // Give the second caller time to arrive while the first is still fetching.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::write_file(signals / "go", "");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(read_file(*a), kTool);
  EXPECT_EQ(server.count_requests(kLatest), 1);
  EXPECT_EQ(server.count_requests(kAsset), 1);
}

}  // namespace
}  // namespace tolvan
