#pragma once
// The compiled-in configuration, gathered once at start-up into the context that the
// window is built from. Nothing in it is read from a file or the environment.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/embedded_files.h"
#include "lib/permissions.h"

namespace tolvan {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// "0.1.0"; none for anything that is not three plain numbers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tolvan";
  std::string url = "index.html";
  double width = 420;
  double height = 680;
  std::optional<double> min_width = 420;
  std::optional<double> min_height = 600;
  std::optional<double> max_width = 420;
  std::optional<double> max_height;
  bool resizable = true;
  bool center = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool create = true;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  bool isolation_pattern = false;
  bool global_page_object = false;
};

struct BuildConfig {
  std::string dev_url;        // "http://localhost:1420/", parsed
  std::string frontend_dist;  // "../dist"
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_icon = false;
  BuildConfig build;
  BundleConfig bundle;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct WindowIcon {
  std::span<const unsigned char> rgba;  // 32 x 32, rows from the top
  int width = 32;
  int height = 32;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  std::shared_ptr<const PermissionChecker> permissions;
  std::shared_ptr<const FileTable> files;
  std::vector<std::string> plugin_scripts;  // none
};

// The icon compiled into the program beside the page's files.
std::span<const unsigned char> default_window_icon_rgba();

Context build_app_context(const FileTable& files);
Context run_context_builder(const FileTable& files);

}  // namespace tolvan
