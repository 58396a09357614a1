// Assembling the context. The two texts that are parsed are constants; a failure there is
// a broken build and ends start-up like any failure of the builder.
#include "lib/app_context.h"

#include <charconv>
#include <stdexcept>

#include "lib/app_identity.h"

namespace tolvan {
namespace {

using namespace identity;

constexpr std::string_view kDevUrl = "http://localhost:1420/";

// Stricter than from_chars alone: "01" is refused for its leading zero while "0" passes, "1-beta"
// fails because parsing stops before the end of the text, and a value past 64 bits fails through
// ec.
bool plain_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Only the parts of an address the build settings keep: an http(s) origin and a path.
bool is_dev_server_address(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  auto s = url.substr(0, scheme);
  if (s != "http" && s != "https") return false;
  auto rest = url.substr(scheme + 3);
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    if (!plain_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

Context build_app_context(const FileTable& files) {
  Context c;
  c.config.product_name = kProductName;
  c.config.version = kVersion;
  c.config.identifier = kIdentifier;
  c.config.windows = {WindowConfig{}};
  c.config.security = SecurityConfig{};
  c.config.tray_icon = false;
  if (!is_dev_server_address(kDevUrl)) throw std::runtime_error("the development server address does not parse");
  c.config.build = BuildConfig{std::string(kDevUrl), "../dist"};
  c.config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

  auto version = parse_semantic_version(kVersion);
  if (!version) throw std::runtime_error("the version does not parse");
  c.package = PackageInfo{std::string(kProductName), *version, std::string(kAuthors), std::string(kDescription),
                          std::string(kPackageName)};
  // The icon holds a view of the pixels, not a copy, so they must outlive the context and match
  // the size given here.
  c.default_window_icon = WindowIcon{default_window_icon_rgba(), 32, 32};
  c.files = std::make_shared<const FileTable>(files);

  auto manifests = make_manifest_table();
  // Resolved before the checker is built, because the next line moves the manifest table away.
  auto resolved = resolve_page_permissions(manifests);
  c.permissions = std::make_shared<const PermissionChecker>(std::move(manifests), std::move(resolved));
  return c;
}

// Adds no handling of its own: a std::runtime_error from a constant that does not parse reaches
// the caller.
Context run_context_builder(const FileTable& files) { return build_app_context(files); }

}  // namespace tolvan
