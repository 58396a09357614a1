// Serving the app origin: address to key, fallbacks, content types and headers, over a
// small table packed here the way the build packs the page.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/asset_serving.h"
#include "lib/embedded_files.h"

namespace tolvan {
namespace {

std::vector<unsigned char> pack(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table built at run time, with a seed searched the same way the build searches it.
struct Table {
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
    for (std::size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], stored[i]});
    for (std::uint32_t seed = 0;; ++seed) {
      slots.assign(std::max<std::size_t>(2 * keys.size(), 1), -1);
      bool ok = true;
      for (std::size_t i = 0; i < keys.size() && ok; ++i) {
        auto& slot = slots[embedded_key_hash(keys[i], seed) % slots.size()];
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
const std::string kScript = "console.log('<html>'); export const x = 1;\n";
const std::string kStyle = "body { margin: 0 }\n";
const std::string kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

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
  EXPECT_FALSE(brotli_unpack(std::vector<unsigned char>{}));
  EXPECT_EQ(brotli_unpack(pack("")), "");

  FileProvider files(page_table().table);
  EXPECT_EQ(files.fetch("/index.html"), kPage);
  EXPECT_EQ(files.fetch("/index.html"), kPage);
  EXPECT_FALSE(files.fetch("/Index.html"));
  EXPECT_FALSE(files.fetch("index.html"));
  EXPECT_FALSE(files.fetch("/damaged.js"));
  auto listed = files.list();
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed[0].first, "/assets/index-AbCd1234.js");
  EXPECT_EQ(listed[2].first, "/index.html");
  EXPECT_EQ(std::vector<unsigned char>(listed[2].second.begin(), listed[2].second.end()), pack(kPage));
}

}  // namespace
}  // namespace tolvan
