#include "lib/running_copy_id.h"

#include <cstdint>
#include <cstdio>

#include "lib/app_identity.h"

namespace tolvan {
namespace {

// One spelling per folder: "a/b", "a/b/" and a link to it are the same folder.
std::filesystem::path same_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  auto resolved = std::filesystem::weakly_canonical(absolute.empty() ? path : absolute, ignored);
  auto plain = (resolved.empty() ? path : resolved).lexically_normal();
  // A trailing separator leaves an empty last part behind.
  if (!plain.has_filename() && plain.has_parent_path() && plain != plain.root_path()) plain = plain.parent_path();
  return plain;
}

// FNV-1a: short, stable between runs and builds, and good enough to tell folders apart.
std::uint64_t folder_hash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string running_copy_id(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& home) {
  std::string identifier(identity::kIdentifier);
  auto folder = same_folder(data_dir);
  if (home && !home->empty() && folder == same_folder(*home / ".local/share" / identity::kPackageName)) {
    return identifier;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(folder_hash(folder.string())));
  return identifier + ".data-" + hex;
}

}  // namespace tolvan
