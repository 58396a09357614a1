// The reader of yt-dlp's -J document, over any bytes: the strict document check, the tree
// built after it, and the preview made of that tree. The check and the tree builder must
// agree on what is JSON; a preview must offer what the page expects of one, and read back
// the same after it is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/json_document.h"
#include "app/json_write.h"
#include "app/preview.h"
#include "app/record_args.h"
#include "check.h"

namespace {

using tolvan::fuzz::require;

bool plain_decimal(const std::string& text) {
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Longer digit runs compare by length first.
bool greater_decimal(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

void require_offers(const tolvan::VideoPreview& preview) {
  const auto& qualities = preview.supported_qualities;
  require(!qualities.empty() && qualities[0] == "best", "the qualities do not start with best");
  for (std::size_t i = 1; i < qualities.size(); ++i) {
    require(plain_decimal(qualities[i]), "a quality that is no height");
    if (i > 1) require(greater_decimal(qualities[i - 1], qualities[i]), "heights not highest first without repeats");
  }
  const auto& formats = preview.supported_formats;
  require(!formats.empty(), "no format on offer");
  const std::string_view order[] = {"mp4", "webm", "mp3"};
  std::size_t next = 0;
  for (const auto& format : formats) {
    while (next < 3 && order[next] != format) ++next;
    require(next < 3, "formats out of order, repeated or unknown");
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvan;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto document = parse_json_document(bytes);
  if (!document) {
    require(document.error().find(" at line ") != std::string::npos, "a document the check passed was not built");
  }
  // The library's parser skips a leading byte order mark and ends the text at a zero byte,
  // where the check refuses both; past that, they must judge alike short of the nesting
  // limit.
  if (!bytes.starts_with("\xEF\xBB\xBF") && bytes.find('\0') == std::string_view::npos) {
    const bool library_accepts = nlohmann::json::accept(bytes.begin(), bytes.end());
    if (document) require(library_accepts, "the check passed what is no JSON");
    if (!document && library_accepts) {
      require(document.error().starts_with("recursion limit exceeded"), "the check refused sound JSON");
    }
  }

  auto preview = preview_from_output(bytes);
  require(preview.has_value() == document.has_value(), "a preview without a document, or the reverse");
  if (!preview) {
    require(preview.error().starts_with(kCouldNotReadDetails), "a preview error in other words");
    return 0;
  }
  require_offers(*preview);

  std::string written;
  write_video_preview(*preview, written);
  auto tree = parse_json_document(written);
  require(tree.has_value(), "a written preview is no JSON document");
  auto again = video_preview_from_json(*tree);
  require(again && *again == *preview, "a written preview read back different");
  return 0;
}
