/*
 * Decodes icon directories and PNG headers straight from bytes in memory. The small readers put
 * integers together byte by byte, independent of the machine's byte order, and the two parsers
 * check lengths before they copy or index.
 */
#include "support/icon_file.h"

namespace tolvan::test {
namespace {

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  std::uint32_t v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended. The bytes 00 00 01 00 give 256.
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

std::uint16_t le16(std::string_view bytes, std::size_t at) {
  if (at + 2 > bytes.size()) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le16(bytes, at) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}

Result<std::vector<IcoImage>> read_ico(std::string_view bytes) {
  if (bytes.size() < 6 || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) return fail("not an icon file");
  std::size_t count = le16(bytes, 4);
  // The directory is a 6-byte header and 16 bytes per image: two images need 38 bytes.
  if (6 + 16 * count > bytes.size()) return fail("the icon directory runs past the end");
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * i;
    auto size = le32(bytes, entry + 8);
    auto offset = le32(bytes, entry + 12);
    // The offset is checked first, so the subtraction cannot wrap around.
    if (offset > bytes.size() || size > bytes.size() - offset) return fail("an icon image runs past the end");
    auto side = [&](std::size_t at) { return bytes[at] == 0 ? 256 : static_cast<unsigned char>(bytes[at]); };
    images.push_back(IcoImage{side(entry), side(entry + 1), le16(bytes, entry + 4), le16(bytes, entry + 6),
                              std::string(bytes.substr(offset, size))});
  }
  return images;
}

Result<PngHeader> read_png_header(std::string_view bytes) {
  // 29 bytes reach the end of the IHDR data: 8 of signature, 4 of length, 4 of type and 13 of
  // fields. The checksum after them is not looked at.
  if (!bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.size() < 29 || bytes.substr(12, 4) != "IHDR") {
    return fail("not a PNG");
  }
  return PngHeader{be32(bytes, 16), be32(bytes, 20), static_cast<unsigned char>(bytes[24]),
                   static_cast<unsigned char>(bytes[25])};
}

}  // namespace tolvan::test
