// Finding and unpacking the page's files. Nothing is cached: each fetch unpacks afresh
// into its own buffer, so any thread may fetch at any time.
#include "lib/embedded_files.h"

#include <brotli/decode.h>

#include <memory>

namespace tolvan {

std::optional<std::size_t> find_embedded(const FileTable& table, std::string_view key) {
  if (table.slots.empty()) return std::nullopt;
  auto slot = embedded_key_hash(key, table.seed) % table.slots.size();
  auto index = table.slots[slot];
  if (index < 0 || static_cast<std::size_t>(index) >= table.files.size()) return std::nullopt;
  if (table.files[index].key != key) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::optional<std::string> brotli_unpack(std::span<const unsigned char> stored) {
  constexpr std::size_t kWindow = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::size_t offset = 0;
  unsigned char window[kWindow];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = nullptr;
  while (true) {
    if (available_in == 0 && offset < stored.size()) {
      available_in = std::min(kWindow, stored.size() - offset);
      next_in = stored.data() + offset;
      offset += available_in;
    }
    std::size_t available_out = kWindow;
    std::uint8_t* next_out = window;
    result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(window), kWindow - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The stream wants more but the stored bytes are used up: it was cut short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 && offset >= stored.size()) {
      return std::nullopt;
    }
  }
  // Bytes after the end of the stream mean the stored file is not what the build wrote.
  if (available_in != 0 || offset < stored.size()) return std::nullopt;
  return out;
}

std::optional<std::string> FileProvider::fetch(std::string_view key) const {
  auto index = find_embedded(table_, key);
  if (!index) return std::nullopt;
  return brotli_unpack(table_.files[*index].stored);
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> FileProvider::list() const {
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
  for (const auto& f : table_.files) out.emplace_back(f.key, f.stored);
  return out;
}

std::vector<CspHash> FileProvider::page_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
  for (const auto& page : table_.page_hashes) {
    if (page.page_key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

}  // namespace tolvan
