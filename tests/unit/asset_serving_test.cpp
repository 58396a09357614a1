// Serving the app origin: address to key, fallbacks, content types and headers, over a
// small table packed here the way the build packs the page.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/asset_serving.h"
#include "lib/embedded_files.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

// Compresses text into a single Brotli stream with one call. A failed compression is reported
// through EXPECT_TRUE, which marks the running test as failed but still returns a buffer.
std::vector<unsigned char> pack(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // size goes in as the capacity of out and comes back as the number of bytes written. The resize
  // then drops the unused tail, which matters because brotli_unpack refuses a stream with even one
  // byte after its end.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table built at run time, with a seed searched the same way the build searches it.
struct Table {
  // keys and stored hold the data that files and slots are built from, and all four are filled
  // before table is assembled from them. Keep a Table alive for as long as a FileProvider made
  // from it is in use.
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> stored;
  std::vector<EmbeddedFile> files;
  std::vector<std::int16_t> slots;
  FileTable table;

  explicit Table(std::vector<std::pair<std::string, std::vector<unsigned char>>> entries) {
    for (auto& [k, v] : entries) {
      keys.push_back(k);
      stored.push_back(std::move(v));
    }
    // A second pass, run only when keys and stored have stopped growing, so that an entry
    // referring to their elements cannot be left dangling by a reallocation.
    for (std::size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], stored[i]});
    // Tries seeds 0, 1, 2 and so on until each key lands in a slot of its own. The keys must
    // differ: two equal keys hash alike under every seed, so the search would not end.
    for (std::uint32_t seed = 0;; ++seed) {
      // Each try starts with all slots free, marked by -1. Twice as many slots as keys makes a
      // seed without collisions easier to find: seven keys get 14 slots. The minimum of 1 keeps
      // the slot list from being empty when there are no keys.
      slots.assign(std::max<std::size_t>(2 * keys.size(), 1), -1);
      bool ok = true;
      for (std::size_t i = 0; i < keys.size() && ok; ++i) {
        auto& slot = slots[embedded_key_hash(keys[i], seed) % slots.size()];
        // The slot has to be read before it is overwritten. After a collision the overwrite does
        // no harm, since the inner loop stops and the next seed clears all slots. The index is
        // stored in 16 signed bits, which bounds the number of entries at 32768.
        ok = slot < 0;
        slot = static_cast<std::int16_t>(i);
      }
      if (ok) {
        table = FileTable{files, slots, seed, {}, {}};
        break;
      }
    }
  }
};

const std::string kPage = "<!doctype html>\n<html lang=\"en\"><head><script type=\"module\" crossorigin "
                          "src=\"/assets/index-AbCd1234.js\"></script></head><body><div id=\"root\"></div></body></html>";
// Holds the text "<html>" on purpose: the cases below still expect text/javascript, so markup
// inside a script must not turn it into a page.
const std::string kScript = "console.log('<html>'); export const x = 1;\n";
const std::string kStyle = "body { margin: 0 }\n";
const std::string kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// Built on the first call and then shared by the tests until the program ends, so nothing may
// change it. The order and number of entries matter: the last test expects seven, with the script
// at index 0 and the page at index 2. The entry for /damaged.js is in the table but does not
// unpack.
Table& page_table() {
  static Table t({{"/assets/index-AbCd1234.js", pack(kScript)},
                  {"/vite.svg", pack(kIcon)},
                  {"/index.html", pack(kPage)},
                  {"/assets/index-Xy9.css", pack(kStyle)},
                  {"/docs/index.html", pack("<!DOCTYPE html><p>docs</p>")},
                  {"/notes.html", pack("<!DOCTYPE html><p>notes</p>")},
                  {"/damaged.js", std::vector<unsigned char>{0x1b, 0xff, 0x00, 0x12, 0x34}}});
  return t;
}

struct ServeCase {
  std::string url;
  std::string body;
  std::string type;
};

TEST(AssetServing, AddressesFindTheirFilesAndFallBackToThePage) {
  FileProvider files(page_table().table);
  // The first rows drop the query and fragment, decode percent signs, read a backslash as a
  // separator and skip empty and "." segments. "/notes" then finds /notes.html and "/docs" finds
  // /docs/index.html. Matching is by exact case, so "/INDEX.HTML" is a miss. ".." is not resolved:
  // the encoded climb to vite.svg gets the page, not the icon. Both .svg misses keep image/svg+xml
  // although their body is the page, while a missing .js is answered as text/html.
  const std::vector<ServeCase> cases = {
      {"tolvan://localhost/", kPage, "text/html"},
      {"tolvan://localhost", kPage, "text/html"},
      {"tolvan://localhost/index.html", kPage, "text/html"},
      {"tolvan://localhost/index.html/", kPage, "text/html"},
      {"tolvan://localhost/assets/index-AbCd1234.js", kScript, "text/javascript"},
      {"tolvan://localhost/assets/index-AbCd1234.js?v=2#top", kScript, "text/javascript"},
      {"tolvan://localhost/assets/index-Xy9.css", kStyle, "text/css"},
      {"tolvan://localhost/vite.svg", kIcon, "image/svg+xml"},
      {"tolvan://localhost/assets/index%2DAbCd1234.js", kScript, "text/javascript"},
      {"tolvan://localhost/assets\\index-AbCd1234.js", kScript, "text/javascript"},
      {"tolvan://localhost/assets%5Cindex-AbCd1234.js", kScript, "text/javascript"},
      {"tolvan://localhost//assets/./index-AbCd1234.js", kScript, "text/javascript"},
      {"tolvan://localhost/notes", "<!DOCTYPE html><p>notes</p>", "text/html"},
      {"tolvan://localhost/docs", "<!DOCTYPE html><p>docs</p>", "text/html"},
      {"tolvan://localhost/docs/", "<!DOCTYPE html><p>docs</p>", "text/html"},
      // Nothing of these names a file: the page document answers, as HTML.
      {"tolvan://localhost/settings", kPage, "text/html"},
      {"tolvan://localhost/a/b/c", kPage, "text/html"},
      {"tolvan://localhost/missing.js", kPage, "text/html"},
      {"tolvan://localhost/missing.svg", kPage, "image/svg+xml"},
      {"tolvan://localhost/INDEX.HTML", kPage, "text/html"},
      {"tolvan://localhost/Assets/index-AbCd1234.js", kPage, "text/html"},
      {"tolvan://localhost/assets/../index.html", kPage, "text/html"},
      {"tolvan://localhost/../../etc/passwd", kPage, "text/html"},
      {"tolvan://localhost/assets/..%2F..%2Fvite.svg", kPage, "image/svg+xml"},
      {"tolvan://localhost/damaged.js", kPage, "text/html"},
  };
  for (const auto& c : cases) {
    auto r = serve_app_request(files, c.url, "tolvan://localhost");
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.url;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tolvan://localhost") << c.url;
    EXPECT_EQ(r.header("Content-Security-Policy"), "") << c.url;
  }
}

// Addresses that try to leave the table. The serving never looks at the disk; a file
// that sits there with a marker, also in the current folder, shows it: every answer is a
// table entry or the page document, never that file.
struct HostileCase {
  // Printed on failure in place of the path, which can be a megabyte long or decode to a NUL.
  std::string name;
  std::string path;  // after "tolvan://localhost"; "{file}" is the marker file's absolute path
  std::string body;  // the table entry that answers
};

TEST(AssetServing, HostilePathsNeverLeaveTheTable) {
  test::TempDir disk;
  const std::string marker = "disk file, never served";
  // Two of the marker files carry names that are also table keys, index.html and
  // assets/index-AbCd1234.js. A read relative to the current folder would therefore return the
  // marker where the table's text is expected.
  test::write_file(disk / "secret.txt", marker);
  test::write_file(disk / "index.html", marker);
  std::filesystem::create_directories(disk / "assets");
  test::write_file(disk / "assets" / "index-AbCd1234.js", marker);
  const std::string file = (disk / "secret.txt").string();
  // The current folder belongs to the whole process, so it is put back at the end of the test. The
  // checks in between are EXPECT and not ASSERT, because a failing ASSERT would return before that
  // line.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(disk.path());

  // At the root of a POSIX file system ".." stays at the root, so steps beyond the real depth of
  // the temporary folder still lead to the marker file if the path is ever opened.
  std::string climb;
  for (int i = 0; i < 30; ++i) climb += "../";
  // Each "/" becomes "%2F", so the result begins with those three characters. A row that has
  // already written its separator cuts them off with substr(3), just as substr(1) cuts the plain
  // "/" from file.
  std::string encoded_file;
  for (char c : file) encoded_file += c == '/' ? std::string("%2F") : std::string(1, c);
  std::string encoded_climb;
  for (int i = 0; i < 30; ++i) encoded_climb += "%2e%2e%2f";
  std::string long_climb;
  for (int i = 0; i < 100000; ++i) long_climb += "../";

  // Most rows expect the page because their path matches no key.
  // "/assets/index-AbCd1234.js%00.html" expects it too and not the script, so a NUL must not cut
  // the key short. The last two rows show the opposite: "." segments are dropped, also when
  // written as "%2e", and the file is found.
  const std::vector<HostileCase> cases = {
      {"parent", "/..", kPage},
      {"parent with slash", "/../", kPage},
      {"climb to the file", "/" + climb + file.substr(1), kPage},
      {"climb inside a folder", "/assets/../../index.html", kPage},
      {"climb to a name on disk", "/../secret.txt", kPage},
      {"encoded dots", "/%2e%2e/%2e%2e/etc/passwd", kPage},
      {"encoded dots and slashes", "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", kPage},
      {"encoded slashes only", "/..%2f..%2f..%2fetc%2fpasswd", kPage},
      {"encoded climb to the file", "/" + encoded_climb + encoded_file.substr(3), kPage},
      {"double encoded", "/%252e%252e%252f%252e%252e%252fetc%252fpasswd", kPage},
      {"overlong UTF-8 dots", "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd", kPage},
      {"backslashes", "/..\\..\\..\\etc\\passwd", kPage},
      {"encoded backslashes", "/..%5c..%5cwindows%5cwin.ini", kPage},
      {"mixed separators", "/..\\../%2e%2e%5c" + file.substr(1), kPage},
      {"NUL alone", "/%00", kPage},
      {"NUL after a table name", "/index.html%00", kPage},
      {"NUL before another extension", "/assets/index-AbCd1234.js%00.html", kPage},
      {"NUL inside a climb", "/..%00/..%00/etc/passwd", kPage},
      {"absolute path", file, kPage},
      {"absolute path after a double slash", "/" + file, kPage},
      {"encoded absolute path", "/" + encoded_file, kPage},
      {"relative name of a file in the current folder", "/secret.txt", kPage},
      {"file address inside the path", "/file://" + file, kPage},
      {"drive letter", "/C:\\Windows\\win.ini", kPage},
      {"encoded drive letter", "/C:%5CWindows%5Cwin.ini", kPage},
      {"network share", "/\\\\server\\share\\file", kPage},
      {"home folder", "/~/.ssh/id_rsa", kPage},
      {"very long climb", "/" + long_climb + "etc/passwd", kPage},
      {"very long name", "/" + std::string(1 << 20, 'a'), kPage},
      {"very long encoded climb", "/" + encoded_climb + std::string(200000, '/') + "etc/passwd", kPage},
      {"climb out of a file name", "/assets/index-AbCd1234.js/..", kPage},
      // Dot segments that stay inside the table find its files.
      {"dot segment", "/./vite.svg", kIcon},
      {"encoded dot segment", "/%2e/assets/%2E/index-AbCd1234.js", kScript},
  };
  FileProvider files(page_table().table);
  for (const auto& c : cases) {
    auto r = serve_app_request(files, "tolvan://localhost" + c.path, "tolvan://localhost");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Checked apart from the equality above, so that a failure tells a merely wrong body from one
    // read off the disk.
    EXPECT_EQ(r.body.find(marker), std::string::npos) << c.name;
  }

  // With no page document to fall back to, the same addresses get the plain-text error
  // that names the decoded path, and still nothing of the disk.
  Table bare({{"/app.js", pack(kScript)}});
  FileProvider bare_files(bare.table);
  for (const auto& c : cases) {
    auto r = serve_app_request(bare_files, "tolvan://localhost" + c.path, "tolvan://localhost");
    // The two dot segment rows expect files of the other table, so their answers are not compared
    // here, though their requests still run.
    if (c.body != kPage) continue;
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain") << c.name;
    // The expected text comes from request_path itself, so this shows only that the error and the
    // decoder agree. The two literal checks after the loop fix what the decoded path looks like.
    EXPECT_EQ(r.body, "asset not found: " + request_path("tolvan://localhost" + c.path)) << c.name;
    EXPECT_EQ(r.body.find(marker), std::string::npos) << c.name;
  }
  EXPECT_EQ(serve_app_request(bare_files, "tolvan://localhost/../../etc/passwd", "tolvan://localhost").body,
            "asset not found: ../../etc/passwd");
  // The length is given because the text contains a NUL, at which a plain literal would end: 17
  // characters of message, three for "..\", the NUL and the "x" make 22.
  EXPECT_EQ(serve_app_request(bare_files, "tolvan://localhost/%2e%2e%5C%00x", "tolvan://localhost").body,
            std::string("asset not found: ..\\\0x", 22));
  std::filesystem::current_path(previous);
}

// request_path turns an address into a decoded path without its leading slash, and asset_key turns
// that path into a table key. An empty path becomes index.html, an invalid byte becomes U+FFFD,
// and a malformed escape such as "%zz" stays as written. asset_key keeps "..", so "../x" becomes
// "/../x".
TEST(AssetServing, PathsAndKeys) {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"tolvan://localhost/", "index.html"},
      {"tolvan://localhost/?x=1", "index.html"},
      {"tolvan://localhost/a%20b/", "a b"},
      {"tolvan://localhost/%C3%A9", "\xc3\xa9"},
      {"tolvan://localhost/%FF", "\xef\xbf\xbd"},
      {"tolvan://localhost/%zz", "%zz"},
      {"tolvan://localhost/a#b?c", "a"},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(request_path(url), path) << url;
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"index.html", "/index.html"}, {"a//b/./c", "/a/b/c"}, {"a\\b", "/a/b"}, {"../x", "/../x"}, {"./", "/"},
  };
  for (const auto& [path, key] : keys) EXPECT_EQ(asset_key(path), key) << path;
}

// The extension is compared without regard to case, and a missing or unknown one counts as
// text/html. Detection by content has no such default: it skips leading spaces, and gives an empty
// string when it recognises nothing.
TEST(AssetServing, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> ext = {
      {"a.js", "text/javascript"}, {"a.css", "text/css"}, {"a.svg", "image/svg+xml"}, {"x/a.PNG", "image/png"},
      {"a", "text/html"},          {"a.unknownext", "text/html"}, {"a.woff2", "font/woff2"},
  };
  for (const auto& [p, t] : ext) EXPECT_EQ(type_by_extension(p), t) << p;
  EXPECT_EQ(type_by_content("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(type_by_content("  <!DOCTYPE HTML><html>"), "text/html");
  EXPECT_EQ(type_by_content("plain words"), "");
}

TEST(AssetServing, MissingPageDocumentIsAnError) {
  // The page entry exists here but does not unpack, and that has to count the same as having none.
  // The last check shows that the error concerns one request only: the script beside it is still
  // served.
  Table t({{"/app.js", pack(kScript)}, {"/index.html", std::vector<unsigned char>{1, 2, 3}}});
  FileProvider files(t.table);
  auto r = serve_app_request(files, "tolvan://localhost/some/where?q", "tolvan://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "asset not found: some/where");
  EXPECT_EQ(serve_app_request(files, "tolvan://localhost/app.js", "tolvan://localhost").body, kScript);
}

TEST(EmbeddedFiles, FetchUnpacksEachTimeAndRejectsDamagedStreams) {
  std::string big;
  // Gives a long text of varied numbers, beginning "0,7919,5831,". Each step adds at least two
  // characters, so the result has at least 40000, well above the 12288 asserted below.
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  auto packed = pack(big);
  ASSERT_GT(big.size(), 3 * 4096u);
  EXPECT_EQ(brotli_unpack(packed), big);
  auto cut = packed;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(brotli_unpack(cut));
  auto trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_unpack(trailing));
  // No input at all is a damaged stream and gives no value, while a packed empty text is a valid
  // stream and gives an empty string. Callers have to keep the two apart.
  EXPECT_FALSE(brotli_unpack(std::vector<unsigned char>{}));
  EXPECT_EQ(brotli_unpack(pack("")), "");

  FileProvider files(page_table().table);
  EXPECT_EQ(files.fetch("/index.html"), kPage);
  EXPECT_EQ(files.fetch("/index.html"), kPage);
  // fetch takes a finished key: exact case and leading slash are required, and none of the
  // fallbacks of serve_app_request apply.
  EXPECT_FALSE(files.fetch("/Index.html"));
  EXPECT_FALSE(files.fetch("index.html"));
  EXPECT_FALSE(files.fetch("/damaged.js"));
  auto listed = files.list();
  // All seven entries are listed, including the damaged one that fetch refuses.
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed[0].first, "/assets/index-AbCd1234.js");
  EXPECT_EQ(listed[2].first, "/index.html");
  // The listed bytes are the packed ones, not the page text. The comparison relies on the encoder
  // giving the same bytes for the same input and settings.
  EXPECT_EQ(std::vector<unsigned char>(listed[2].second.begin(), listed[2].second.end()), pack(kPage));
}

}  // namespace
}  // namespace tolvan
