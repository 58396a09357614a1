#pragma once
// The page's files, Brotli-compressed into the program when it is built, and the provider
// the shell fetches them through.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan {

struct EmbeddedFile {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> stored;
};

enum class CspHashKind { script, style };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-...'"
};

struct PageHashes {
  std::string_view page_key;
  std::span<const CspHash> hashes;
};

// Lookup is a hash of the key with a seed picked at build time so that every key lands
// in a slot of its own; one comparison then confirms it.
struct FileTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::int16_t> slots;  // file index per slot, -1 for none
  std::uint32_t seed = 0;
  std::span<const CspHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

constexpr std::uint32_t embedded_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The table the build made from the page's files.
const FileTable& embedded_ui_files();

// Index of the file with exactly this key, none when absent.
std::optional<std::size_t> find_embedded(const FileTable& table, std::string_view key);

// Unpacks one Brotli stream in 4,096-byte windows; none when the stream is damaged.
std::optional<std::string> brotli_unpack(std::span<const unsigned char> stored);

// What the shell asks of the files.
class FileProvider {
 public:
  explicit FileProvider(const FileTable& table) : table_(table) {}

  void setup() const {}
  std::optional<std::string> fetch(std::string_view key) const;
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list() const;
  std::vector<CspHash> page_hashes(std::string_view page_key) const;

  const FileTable& table() const { return table_; }

 private:
  const FileTable& table_;
};

}  // namespace tolvan
