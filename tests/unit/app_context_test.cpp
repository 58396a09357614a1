// The compiled-in configuration the window is built from.
#include <gtest/gtest.h>

#include "lib/app_context.h"

namespace tolvan {
namespace {

// An empty file table is enough here: the configuration expected below does not come from the
// page's files.
TEST(AppContext, OneMainWindowAsConfigured) {
  auto c = build_app_context(FileTable{});
  EXPECT_EQ(c.config.product_name, "Tolvan");
  EXPECT_EQ(c.config.version, "0.1.0");
  EXPECT_EQ(c.config.identifier, "app.corvane.tolvan-vdl");
  // This has to be an ASSERT, since the next line takes the first window without a check.
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tolvan");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 420);
  EXPECT_EQ(w.height, 680);
  EXPECT_EQ(w.min_width, 420);
  EXPECT_EQ(w.min_height, 600);
  // Least, greatest and initial width are all 420, so although the window is resizable just its
  // height can change, from 600 upwards with no upper limit.
  EXPECT_EQ(w.max_width, 420);
  EXPECT_FALSE(w.max_height);
  // The flags are joined into one value, so a failure here does not tell which of them is wrong.
  EXPECT_TRUE(w.resizable && w.center && w.transparent && w.drag_drop_enabled && w.visible && w.focus);
  EXPECT_FALSE(w.decorations || w.shadow || w.fullscreen || w.maximized || w.always_on_top || w.use_https_scheme);
  EXPECT_FALSE(c.config.security.csp);
  EXPECT_FALSE(c.config.security.global_page_object);
  EXPECT_FALSE(c.config.tray_icon);
  EXPECT_EQ(c.config.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
  EXPECT_TRUE(c.plugin_scripts.empty());
  ASSERT_TRUE(c.permissions);
  // The count is exact, so allowing one command more or less has to be matched here.
  EXPECT_EQ(c.permissions->resolved().allowed.size(), 99u);
  ASSERT_TRUE(c.files);
}

TEST(AppContext, PackageInformationAndIcon) {
  auto c = build_app_context(FileTable{});
  EXPECT_EQ(c.package.name, "Tolvan");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_EQ(c.package.description, "A tolvan desktop video downloader powered by yt-dlp");
  EXPECT_EQ(c.package.crate_name, "tolvan-vdl");
  EXPECT_FALSE(c.package.authors.empty());
  // 32 x 32 pixels of four bytes make 4096; the lambdas below index without a bounds check and
  // rely on it.
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  const auto& px = c.default_window_icon.rgba;
  // Rows lie one after another, 32 pixels each. For (16, 3) that is pixel 112, whose alpha is byte
  // 451.
  auto alpha = [&](int x, int y) { return px[(y * 32 + x) * 4 + 3]; };
  // Outside the rounded square is transparent; the middle of the square is opaque.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 3), 255);
  // Green must exceed red by more than 40, which leaves room for small changes of shade.
  auto green = [&](int x, int y) { return px[(y * 32 + x) * 4 + 1] > px[(y * 32 + x) * 4] + 40; };
  EXPECT_TRUE(green(4, 16));
}

// Exactly three numbers are accepted: a missing, extra or empty part, a leading zero and a minus
// sign are each refused.
TEST(AppContext, SemanticVersions) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.0", true}, {"10.20.30", true}, {"1.2", false}, {"1.2.3.4", false}, {"01.2.3", false},
      {"1.-2.3", false}, {"", false},     {"1..3", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_semantic_version(text).has_value(), ok) << text;
}

}  // namespace
}  // namespace tolvan
