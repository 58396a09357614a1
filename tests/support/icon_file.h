#pragma once
// Reading the images of a Windows .ico file and the header of a PNG, for the icon tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tolvan::test {

// A directory entry of an .ico file with the bytes it points at. The file's byte-sized
// width and height hold 0 for 256; here it is 256.
struct IcoImage {
  int width = 0;
  int height = 0;
  int planes = 0;
  int bit_count = 0;
  std::string data;
};

// Every image of an .ico file, in the order of its directory.
Result<std::vector<IcoImage>> read_ico(std::string_view bytes);

// What the IHDR chunk of a PNG says; an error when the bytes are not a PNG.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
};
Result<PngHeader> read_png_header(std::string_view bytes);

// Little-endian fields of Windows file formats; a read past the end gives 0.
std::uint16_t le16(std::string_view bytes, std::size_t at);
std::uint32_t le32(std::string_view bytes, std::size_t at);

}  // namespace tolvan::test
