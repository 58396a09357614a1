// The committed icon files: icon.ico holds the program file's six images as 32-bit PNGs.
#include <gtest/gtest.h>

#include "support/icon_file.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

const std::filesystem::path kIcons = std::filesystem::path(TOLVAN_SOURCE_DIR) / "icons";

TEST(IconFiles, IcoHoldsSixRgbaPngsInTheGroupsOrder) {
  auto images = read_ico(read_file(kIcons / "icon.ico"));
  ASSERT_TRUE(images) << images.error();
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(images->size(), std::size(sizes));
  for (std::size_t i = 0; i < images->size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const auto& image = (*images)[i];
    EXPECT_EQ(image.width, sizes[i]);
    EXPECT_EQ(image.height, sizes[i]);
    EXPECT_EQ(image.planes, 1);
    EXPECT_EQ(image.bit_count, 32);
    auto png = read_png_header(image.data);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(sizes[i]));
    EXPECT_EQ(png->height, static_cast<std::uint32_t>(sizes[i]));
    EXPECT_EQ(png->bit_depth, 8);
    EXPECT_EQ(png->colour_type, 6);  // RGBA
  }
}

// The same drawing at the same size gives the same bytes, so icon.ico and the bundle's PNG
// files come from one run of make_icons.sh.
TEST(IconFiles, IcoImagesAreTheBundlesRenderings) {
  auto images = read_ico(read_file(kIcons / "icon.ico"));
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 6u);
  EXPECT_TRUE((*images)[0].data == read_file(kIcons / "32x32.png")) << "the 32 image differs from 32x32.png";
  EXPECT_TRUE((*images)[5].data == read_file(kIcons / "128x128@2x.png"))
      << "the 256 image differs from 128x128@2x.png";
}

}  // namespace
}  // namespace tolvan::test
