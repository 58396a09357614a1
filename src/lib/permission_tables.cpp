// The shell's plug-in manifests and the grants the page is given. The data is fixed: the
// page's capability was resolved when the program was built, and only its outcome is here.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "lib/permissions.h"

namespace tolvan {
namespace {

using Names = std::span<const std::string_view>;

// Commands each plug-in offers; the default set is given by the commands it allows.
constexpr std::array<std::string_view, 15> kAppCommands = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
    "set_app_theme", "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"};
// Each name here must also stand in kAppCommands. A default member without a permission in its own
// manifest is taken by expand for a reference to another one, finds none, and is dropped without
// an error.
constexpr std::array<std::string_view, 8> kAppDefault = {
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
    "remove_listener", "supports_multiple_windows"};

// The size is written out by hand. One name too many fails to compile, but a size larger than the
// list leaves empty names at the end, which plugin_manifest would turn into a permission called
// "allow-".
constexpr std::array<std::string_view, 4> kEventCommands = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::array<std::string_view, 5> kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::array<std::string_view, 22> kMenuCommands = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};

constexpr std::array<std::string_view, 8> kPathCommands = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};

constexpr std::array<std::string_view, 1> kResourcesCommands = {"close"};

constexpr std::array<std::string_view, 12> kTrayCommands = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible"};

constexpr std::array<std::string_view, 18> kWebviewCommands = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
    "webview_show", "webview_size"};
// Narrower than the full list: commands that create, move, resize or close a web view need a grant
// of their own.
constexpr std::array<std::string_view, 4> kWebviewDefault = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};

constexpr std::array<std::string_view, 78> kWindowCommands = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor",
    "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
    "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "theme", "title", "toggle_maximize", "unmaximize", "unminimize"};
// Mostly queries. Closing, minimizing, dragging and toggle_maximize are left out, which is why
// resolve_page_permissions grants those four one by one; internal_toggle_maximize is a separate
// command and is already in.
constexpr std::array<std::string_view, 28> kWindowDefault = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
    "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
    "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
    "scene_identifier", "internal_toggle_maximize"};

constexpr std::array<std::string_view, 3> kOpenerCommands = {"open_path", "open_url", "reveal_item_in_dir"};

// Full references, not bare permission ids. The "core" manifest holds no permissions itself, so
// expand follows each of these into the manifest it names.
constexpr std::array<std::string_view, 9> kCoreDefaultSets = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default"};

constexpr std::array<std::string_view, 4> kDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// Permission ids use dashes where commands use underscores: "open_path" gives "allow-open-path".
// The command itself keeps its underscores in the manifest, since calls are looked up by that
// spelling.
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

std::vector<std::string> allow_ids(Names commands) {
  std::vector<std::string> ids;
  for (auto c : commands) ids.push_back("allow-" + permission_suffix(c));
  return ids;
}

// Gives each command a pair of permissions, one that allows it and one that denies it. Neither has
// an effect until a grant reaches it. The default members are stored as given, without a check
// that they exist.
PermissionManifest plugin_manifest(Names commands, std::vector<std::string> default_members) {
  PermissionManifest m;
  for (auto c : commands) {
    auto suffix = permission_suffix(c);
    m.permissions["allow-" + suffix] = Permission{"allow-" + suffix, {std::string(c)}, {}, std::nullopt, {}};
    m.permissions["deny-" + suffix] = Permission{"deny-" + suffix, {}, {std::string(c)}, std::nullopt, {}};
  }
  m.default_set = PermissionSet{"default", "", std::move(default_members)};
  return m;
}

// The key decides which check reads the entry: check_open_url looks for "url" and check_open_path
// for "path", so an entry made here never opens a path.
nlohmann::json url_entry(std::string_view pattern) { return nlohmann::json{{"url", pattern}}; }

// The manifest key of a plug-in name as it appears in a command ("window" -> "core:window").
std::string plugin_of(std::string_view manifest_key) {
  // Only the prefix with its colon is cut, so "opener" comes back unchanged.
  constexpr std::string_view core = "core:";
  if (manifest_key.starts_with(core)) return std::string(manifest_key.substr(core.size()));
  return std::string(manifest_key);
}

// A manifest key and a permission id in it. expand adds a pair only after finding the permission
// there, so the at() lookups in resolve_page_permissions cannot throw.
struct Reached {
  std::string manifest;
  std::string permission;
};

// Expands a permission or set reference ("core:window:default", "opener:allow-open-path")
// into the permissions it names.
void expand(const ManifestTable& manifests, std::string_view reference, std::vector<Reached>& out) {
  // Splits at the last colon, as the manifest key may hold one itself: "core:window:default" gives
  // "core:window" and "default". Without a colon, npos + 1 wraps to 0 and both halves are the
  // whole text.
  auto colon = reference.rfind(':');
  std::string key(reference.substr(0, colon));
  std::string id(reference.substr(colon + 1));
  auto manifest = manifests.find(key);
  // An unknown manifest adds nothing and raises no error, so a misspelled grant shows only later,
  // as a refused command.
  if (manifest == manifests.end()) return;
  const auto& m = manifest->second;
  if (id == "default" && m.default_set) {
    for (const auto& member : m.default_set->permissions) {
      if (m.permissions.contains(member)) {
        out.push_back({key, member});
      } else {
        // Not a permission of this manifest, so the member is read as a full reference:
        // "core:default" comes to "core:path:default" here, and that in turn to the path
        // permissions.
        expand(manifests, member, out);
      }
    }
    return;
  }
  if (auto set = m.permission_sets.find(id); set != m.permission_sets.end()) {
    // Unlike default members, the members of a named set are ids within the same manifest, so the
    // key is put in front before they are expanded.
    for (const auto& member : set->second.permissions) expand(manifests, key + ":" + member, out);
    return;
  }
  if (m.permissions.contains(id)) out.push_back({key, id});
}

}  // namespace

ManifestTable make_manifest_table() {
  ManifestTable t;
  PermissionManifest core;
  core.default_set = PermissionSet{"default", "", {kCoreDefaultSets.begin(), kCoreDefaultSets.end()}};
  t["core"] = std::move(core);

  auto all = [](Names c) { return allow_ids(c); };
  t["core:app"] = plugin_manifest(kAppCommands, allow_ids(kAppDefault));
  t["core:event"] = plugin_manifest(kEventCommands, all(kEventCommands));
  t["core:image"] = plugin_manifest(kImageCommands, all(kImageCommands));
  t["core:menu"] = plugin_manifest(kMenuCommands, all(kMenuCommands));
  t["core:path"] = plugin_manifest(kPathCommands, all(kPathCommands));
  t["core:resources"] = plugin_manifest(kResourcesCommands, all(kResourcesCommands));
  t["core:tray"] = plugin_manifest(kTrayCommands, all(kTrayCommands));
  t["core:webview"] = plugin_manifest(kWebviewCommands, allow_ids(kWebviewDefault));
  t["core:window"] = plugin_manifest(kWindowCommands, allow_ids(kWindowDefault));

  // open_path is offered but not in the default set, so it takes a grant of its own. The last
  // member is no command's permission and is added by hand below.
  auto opener = plugin_manifest(kOpenerCommands, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  Permission urls{"allow-default-urls", {}, {}, std::nullopt, {}};
  // The allow list is optional and starts out unset; it has to exist before anything is pushed
  // into it. Its presence is also what resolve_page_permissions tests to recognize a scope.
  urls.scope.allow = std::vector<nlohmann::json>{};
  for (auto pattern : kDefaultUrls) urls.scope.allow->push_back(url_entry(pattern));
  opener.permissions["allow-default-urls"] = std::move(urls);
  t["opener"] = std::move(opener);
  return t;
}

// Turns the fixed grants into the tables PermissionChecker searches: allowed and denied entries by
// command, scopes by grant id, and scopes by plug-in. Each grant is expanded to single permissions
// first, so sets leave no trace in the result.
ResolvedPermissions resolve_page_permissions(const ManifestTable& manifests) {
  // The page's capability: window "main", local content only, no web view patterns.
  struct Grant {
    std::string_view reference;
    std::optional<ScopeValues> scope;
  };
  // A lone "**" matches any path at any depth, separators included.
  ScopeValues any_path{{nlohmann::json{{"path", "**"}}}, {}};
  const std::vector<Grant> grants = {
      {"core:default", std::nullopt},
      {"opener:default", std::nullopt},
      {"core:window:allow-close", std::nullopt},
      {"core:window:allow-minimize", std::nullopt},
      {"core:window:allow-toggle-maximize", std::nullopt},
      {"core:window:allow-start-dragging", std::nullopt},
      {"opener:allow-open-path", any_path},
  };

  ResolvedPermissions r;
  std::uint64_t next_scope = 1;
  for (const auto& grant : grants) {
    std::vector<Reached> reached;
    expand(manifests, grant.reference, reached);
    std::optional<std::uint64_t> scope_id;
    if (grant.scope) {
      // One id per scoped grant, shared by all the commands it reaches. Of the grants above only
      // the last has a scope, so it gets id 1; the others leave scope_id empty.
      scope_id = next_scope++;
      r.command_scopes[*scope_id] = *grant.scope;
    }
    for (const auto& [key, id] : reached) {
      const auto& permission = manifests.at(key).permissions.at(id);
      auto plugin = plugin_of(key);
      // A permission that names no command but carries a scope widens the whole plug-in.
      if (permission.commands_allow.empty() && permission.scope.allow) {
        // For "opener:default" this puts the four patterns of kDefaultUrls under "opener", where
        // allow_entries finds them for any opener command admitted.
        auto& scope = r.plugin_scopes[plugin];
        for (const auto& v : *permission.scope.allow) scope.allow.push_back(v);
        if (permission.scope.deny) {
          for (const auto& v : *permission.scope.deny) scope.deny.push_back(v);
        }
      }
      for (const auto& command : permission.commands_allow) {
        // The key has to equal the command text that check receives, such as
        // "plugin:window|close"; a difference in form would refuse the call.
        auto& entries = r.allowed["plugin:" + plugin + "|" + command];
        GrantEntry entry{ExecutionContext::local, "", {"main"}, {}, scope_id};
        // The same grant reached twice (through a set and on its own) is one entry.
        auto same = std::ranges::find_if(entries, [&](const GrantEntry& e) { return e.scope_id == entry.scope_id; });
        // Entries for one command differ only in their scope id, so comparing that is enough. The
        // same command under another scope gets a second entry, and allow_entries then joins the
        // values of both.
        if (same == entries.end()) entries.push_back(std::move(entry));
      }
      for (const auto& command : permission.commands_deny) {
        // Repeats are not filtered out here, because check refuses at the first denial that
        // matches.
        r.denied["plugin:" + plugin + "|" + command].push_back(GrantEntry{ExecutionContext::local, "", {"main"}, {}, std::nullopt});
      }
    }
  }
  return r;
}

}  // namespace tolvan
