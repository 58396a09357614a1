// The compiled Windows resources (tolvan.res), read back: the icon group, the version
// block and the manifest, each with the values the program file must carry.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lib/app_identity.h"
#include "support/icon_file.h"
#include "support/temp_dir.h"

namespace tolvan::test {
namespace {

// Windows' predefined resource types. A .res header stores such a type as a number, not a text, so
// these are compared with Id::number.
constexpr std::uint16_t kIcon = 3;
constexpr std::uint16_t kGroupIcon = 14;
constexpr std::uint16_t kVersion = 16;
constexpr std::uint16_t kManifest = 24;

// Rounds up to the next multiple of four: 5 becomes 8, while 8 stays 8. The offset must count from
// the start of the file or version block, since that is what the padding is measured against.
std::size_t dword_aligned(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// A resource's type or name: a number, or a UTF-16 text held here as its ASCII letters.
struct Id {
  // Set for the numbered form, with `text` then left empty; std::nullopt means the entry is
  // identified by `text`.
  std::optional<std::uint16_t> number;
  std::string text;
  // Supplies the ordering that lets an Id be a std::map key. The number is compared first, and a
  // missing number sorts before a present one.
  auto operator<=>(const Id&) const = default;
};

struct Resource {
  Id type;
  Id name;
  std::uint16_t language = 0;
  std::string data;
};

// A UTF-16 text up to its terminating zero; `at` moves past the zero. Only ASCII is
// expected in these files, anything else turns into '?'.
Result<std::string> read_utf16z(std::string_view bytes, std::size_t& at) {
  std::string out;
  for (;; at += 2) {
    // Checked for each unit before it is read, so a text without its terminating zero ends in an
    // error.
    if (at + 2 > bytes.size()) return fail("a text runs past the end");
    auto c = le16(bytes, at);
    if (c == 0) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  at += 2;
  return out;
}

// A leading 0xFFFF says that a 16-bit number follows: FF FF 03 00 gives 3 and moves `at` by four.
// Without that mark, the unit just looked at is already the first letter, so `at` stays put for
// read_utf16z.
Result<Id> read_id(std::string_view bytes, std::size_t& at) {
  if (le16(bytes, at) == 0xFFFF) {
    Id id{le16(bytes, at + 2), {}};
    at += 4;
    return id;
  }
  auto text = read_utf16z(bytes, at);
  if (!text) return fail(text.error());
  return Id{std::nullopt, *text};
}

// Every entry of a .res file: a header (sizes, type, name, flags, language) and its data,
// each DWORD-aligned. The file opens with an empty entry that marks it as 32-bit.
Result<std::vector<Resource>> read_res(std::string_view bytes) {
  std::vector<Resource> out;
  std::size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    if (at + 8 > bytes.size()) return fail("a header runs past the end");
    auto data_size = le32(bytes, at);
    auto header_size = le32(bytes, at + 4);
    // Sixteen bytes hold the two sizes and two numbered ids. The upper bound is written as a
    // subtraction, which cannot wrap because the loop condition keeps `at` below the size.
    if (header_size < 16 || header_size > bytes.size() - at) return fail("a header has a bad size");
    std::size_t field = at + 8;
    auto type = read_id(bytes, field);
    if (!type) return fail(type.error());
    auto name = read_id(bytes, field);
    if (!name) return fail(name.error());
    field = dword_aligned(field);
    // Sixteen bytes of fixed fields follow the ids, the language at offset 6 among them. With two
    // numbered ids the sum is 8 + 4 + 4 + 16 = 32, which the stored header size must equal.
    if (field + 16 != at + header_size) return fail("a header's size does not match its fields");
    auto language = le16(bytes, field + 6);
    std::size_t data = at + header_size;
    if (data_size > bytes.size() - data) return fail("resource data runs past the end");
    if (first) {
      // A text id has no number, and an empty optional differs from 0, so it is rejected here too.
      // The marker entry is checked but not added to the result.
      if (data_size != 0 || type->number != 0 || name->number != 0) return fail("no empty first entry");
      first = false;
    } else {
      out.push_back(Resource{*type, *name, language, std::string(bytes.substr(data, data_size))});
    }
    // Padding missing after the last entry is no error: `at` may land past the end, which just
    // stops the loop.
    at = dword_aligned(data + data_size);
  }
  if (first) return fail("an empty file");
  return out;
}

// A node of the version block: its key, its value (text or bytes) and its children.
struct VersionNode {
  std::string key;
  bool text = false;
  std::string value;  // the text without its terminating zero, or the raw bytes
  std::vector<VersionNode> children;
};

// Reads the node at `at` and, recursively, its children. `bytes` always starts at the block's
// beginning and is only shortened at its tail, because alignment is measured from there; passing a
// view that starts at the node could shift the padding.
Result<VersionNode> read_version_node(std::string_view bytes, std::size_t at) {
  auto length = le16(bytes, at);
  auto value_length = le16(bytes, at + 2);
  auto type = le16(bytes, at + 4);
  // Six bytes are the three words just read. This minimum also guarantees that the child loop
  // below moves forward.
  if (length < 6 || at + length > bytes.size()) return fail("a version node has a bad length");
  std::size_t end = at + length;
  std::size_t field = at + 6;
  auto key = read_utf16z(bytes.substr(0, end), field);
  if (!key) return fail(key.error());
  VersionNode node{*key, type == 1, {}, {}};
  field = dword_aligned(field);
  // A text value's length counts UTF-16 units; a binary one's counts bytes.
  std::size_t value_bytes = type == 1 ? 2u * value_length : value_length;
  if (field + value_bytes > end) return fail("a version value runs past its node");
  if (type == 1) {
    // Compilers differ on whether the count takes in the terminating zero.
    for (std::size_t unit = 0; unit < value_length; ++unit) {
      auto c = le16(bytes, field + 2 * unit);
      if (c == 0) break;
      node.value += c < 0x80 ? static_cast<char>(c) : '?';
    }
  } else {
    node.value = std::string(bytes.substr(field, value_bytes));
  }
  // Children fill what is left of the node, each starting on a DWORD boundary. A node without any
  // skips the loop.
  for (field = dword_aligned(field + value_bytes); field < end;) {
    auto child = read_version_node(bytes.substr(0, end), field);
    if (!child) return fail(child.error());
    // VersionNode does not keep its length, so it is read again from the child's first word, which
    // the recursive call has already checked.
    field = dword_aligned(field + le16(bytes, field));
    node.children.push_back(std::move(*child));
  }
  return node;
}

// Looks at direct children only and returns the first match, or null. The pointer refers into
// `node` and is valid only as long as that is unchanged.
const VersionNode* child(const VersionNode& node, std::string_view key) {
  for (const auto& c : node.children) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

class WindowsResources : public ::testing::Test {
 protected:
  // Runs before each test, so each one parses the file afresh. A fatal failure here keeps the test
  // body from running on an empty list.
  void SetUp() override {
    auto read = read_res(read_file(TOLVAN_WINDOWS_RES));
    ASSERT_TRUE(read) << read.error();
    resources = std::move(*read);
  }

  // The pointers refer into `resources`, in file order, so that vector must not change while they
  // are in use. Types given as text never match.
  std::vector<const Resource*> of_type(std::uint16_t type) const {
    std::vector<const Resource*> out;
    for (const auto& r : resources) {
      if (r.type.number == type) out.push_back(&r);
    }
    return out;
  }

  std::vector<Resource> resources;
};

TEST_F(WindowsResources, HoldsTheIconsTheGroupTheVersionAndTheManifestAllNeutral) {
  std::map<Id, int> count;
  for (const auto& r : resources) {
    ++count[r.type];
    EXPECT_FALSE(r.type.number == std::nullopt) << "a type named " << r.type.text;
    EXPECT_EQ(r.language, 0) << "type " << r.type.number.value_or(0);
  }
  // Comparing the whole map also catches a type that should not be there, not just wrong counts.
  EXPECT_EQ(count, (std::map<Id, int>{{Id{kIcon, {}}, 6}, {Id{kGroupIcon, {}}, 1}, {Id{kVersion, {}}, 1},
                                      {Id{kManifest, {}}, 1}}));
}

TEST_F(WindowsResources, IconGroup32512ListsSixPngsInOrder) {
  auto groups = of_type(kGroupIcon);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->name.number, 32512);
  const std::string& dir = groups[0]->data;
  ASSERT_GE(dir.size(), 6u);
  EXPECT_EQ(le16(dir, 0), 0);
  EXPECT_EQ(le16(dir, 2), 1);
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(le16(dir, 4), std::size(sizes));
  // A 6-byte header and 14 bytes for each image: 6 + 14 * 6 = 90.
  ASSERT_EQ(dir.size(), 6 + 14 * std::size(sizes));

  std::map<std::uint16_t, const Resource*> icons;
  for (const auto* r : of_type(kIcon)) icons[r->name.number.value_or(0)] = r;
  auto ico = read_ico(read_file(std::filesystem::path(TOLVAN_SOURCE_DIR) / "icons" / "icon.ico"));
  ASSERT_TRUE(ico) << ico.error();
  // Images are matched by position further down, so icon.ico must hold them in the same order as
  // `sizes`.
  ASSERT_EQ(ico->size(), std::size(sizes));

  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    std::size_t e = 6 + 14 * i;
    int side = sizes[i] % 256;  // 256 is stored as 0
    EXPECT_EQ(static_cast<unsigned char>(dir[e]), side);
    EXPECT_EQ(static_cast<unsigned char>(dir[e + 1]), side);
    EXPECT_EQ(le16(dir, e + 4), 1);   // planes
    EXPECT_EQ(le16(dir, e + 6), 32);  // bits per pixel
    // The entry ends in the number of the icon resource that holds the image, where an .ico file
    // would have a file offset.
    auto id = le16(dir, e + 12);
    // Must come before the lookup, as operator[] would insert a null pointer for an unknown
    // number.
    ASSERT_TRUE(icons.contains(id)) << "no icon " << id;
    const std::string& image = icons[id]->data;
    EXPECT_EQ(le32(dir, e + 8), image.size());
    auto png = read_png_header(image);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(sizes[i]));
    EXPECT_EQ(png->height, static_cast<std::uint32_t>(sizes[i]));
    EXPECT_EQ(png->bit_depth, 8);
    // Colour type 6 is RGB with alpha: four channels of 8 bits, agreeing with the 32 bits per
    // pixel above.
    EXPECT_EQ(png->colour_type, 6);
    EXPECT_TRUE(image == (*ico)[i].data) << "differs from image " << i << " of icons/icon.ico";
  }
}

TEST_F(WindowsResources, VersionBlockNamesTolvanByCorvaneAt010) {
  auto versions = of_type(kVersion);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]->name.number, 1);
  auto root = read_version_node(versions[0]->data, 0);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->key, "VS_VERSION_INFO");

  const std::string& fixed = root->value;
  // Fatal, because the reads below rely on the size; the furthest ends at byte 40.
  ASSERT_EQ(fixed.size(), 52u);
  EXPECT_EQ(le32(fixed, 0), 0xFEEF04BDu);
  // 0.1.0.0 as two DWORDs each: major << 16 | minor, patch << 16 | build.
  EXPECT_EQ(le32(fixed, 8), 0x00000001u);   // file version, high
  EXPECT_EQ(le32(fixed, 12), 0x00000000u);  // file version, low
  EXPECT_EQ(le32(fixed, 16), 0x00000001u);  // product version, high
  EXPECT_EQ(le32(fixed, 20), 0x00000000u);  // product version, low
  EXPECT_EQ(le32(fixed, 36), 1u);           // an application

  auto* strings = child(*root, "StringFileInfo");
  ASSERT_TRUE(strings);
  ASSERT_EQ(strings->children.size(), 1u);
  const auto& table = strings->children[0];
  EXPECT_EQ(table.key, "000004b0");  // neutral language, Unicode
  std::map<std::string, std::string> values;
  for (const auto& v : table.children) {
    EXPECT_TRUE(v.text) << v.key;
    values[v.key] = v.value;
  }
  // An additional string fails this as well. A version change has to be made here, in the fixed
  // DWORDs above and in the identity constants together.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"CompanyName", "corvane"},
                                                        {"FileDescription", "Tolvan"},
                                                        {"FileVersion", "0.1.0"},
                                                        {"ProductName", "Tolvan"},
                                                        {"ProductVersion", "0.1.0"}}));
  // The same values as the context's.
  EXPECT_EQ(values["ProductName"], identity::kProductName);
  EXPECT_EQ(values["FileVersion"], identity::kVersion);
  EXPECT_EQ(values["CompanyName"], identity::kCompany);

  auto* vars = child(*root, "VarFileInfo");
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->children.size(), 1u);
  EXPECT_EQ(vars->children[0].key, "Translation");
  // The explicit length is needed because the text starts with a zero byte and would otherwise be
  // taken as empty. The two words are little-endian and repeat the language and code page of the
  // table's key.
  EXPECT_EQ(vars->children[0].value, std::string("\x00\x00\xb0\x04", 4));  // 0x0000, 0x04b0
}

TEST_F(WindowsResources, ManifestOnlyAsksForCommonControls6) {
  auto manifests = of_type(kManifest);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]->name.number, 1);
  const std::string& xml = manifests[0]->data;
  // Counts plain occurrences in the raw XML without parsing it, so spacing and quote style in the
  // manifest matter.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<dependency>"), 1u);
  EXPECT_EQ(count("<assemblyIdentity"), 1u);
  for (const char* attribute :
       {"type=\"win32\"", "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
        "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""}) {
    EXPECT_EQ(count(attribute), 1u) << attribute;
  }
  // Substrings are enough to fail: "dpiAware" also matches a dpiAwareness element, and a mention
  // inside an XML comment counts too.
  for (const char* absent : {"dpiAware", "requestedExecutionLevel", "trustInfo", "<application"}) {
    EXPECT_EQ(count(absent), 0u) << absent;
  }
}

}  // namespace
}  // namespace tolvan::test
