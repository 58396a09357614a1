// The page's permission data and the checker's decisions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/permissions.h"

namespace tolvan {
namespace {

// Builds the checker once, on the first call, and hands the same const object to every test that
// asks for it. The manifest table is made twice because the constructor takes both the table
// itself and the grants resolved from it.
const PermissionChecker& checker() {
  static const PermissionChecker c(make_manifest_table(), resolve_page_permissions(make_manifest_table()));
  return c;
}

// The first field says whether the caller is the program's own content, and it decides, not the
// address: kRemoteCallers holds this same address with false in front and expects a refusal.
CallOrigin local_main() { return {true, "tolvan://localhost/", "main", "main"}; }
CallOrigin remote_main() { return {false, "http://127.0.0.1:8000/", "main", "main"}; }

// The total follows from the pairs counted in the next test: 166 commands with one allow and one
// deny permission each make 332, and the opener's allow-default-urls, which has a scope but no
// command, makes 333. The plain "core" manifest adds none.
TEST(PermissionTables, ManifestsArePluginsInKeyOrderWith333Permissions) {
  auto t = make_manifest_table();
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  for (const auto& [k, m] : t) {
    keys.push_back(k);
    permissions += m.permissions.size();
    // An assertion rather than an expectation, because the next lines read through default_set and
    // must not run when it is empty.
    ASSERT_TRUE(m.default_set) << k;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.permission_sets.empty());
  }
  // Compared as a vector, so the order counts as well as the names: "core" sorts before "core:app"
  // as its prefix, and "opener" comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "opener"}));
  EXPECT_EQ(permissions, 333u);
}

TEST(PermissionTables, EachCommandHasAnAllowAndADenyPermission) {
  // For each manifest, first the number of commands offered, then the number of entries in its
  // default set. The two differ where the default set leaves commands out: core:window offers 78
  // and lists 28. "core" is absent because it offers no command.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> offered_and_default = {
      {"core:app", {15, 8}},      {"core:event", {4, 4}},     {"core:image", {5, 5}},     {"core:menu", {22, 22}},
      {"core:path", {8, 8}},      {"core:resources", {1, 1}}, {"core:tray", {12, 12}},    {"core:webview", {18, 4}},
      {"core:window", {78, 28}},  {"opener", {3, 3}},
  };
  auto t = make_manifest_table();
  for (const auto& [key, counts] : offered_and_default) {
    const auto& m = t.at(key);
    std::size_t commands = 0;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description);
      // The second condition keeps scope-only permissions out of the count. allow-default-urls
      // starts with "allow-" too, but it names no command and has no deny partner to look up.
      if (id.starts_with("allow-") && !p.commands_allow.empty()) {
        ++commands;
        ASSERT_EQ(p.commands_allow.size(), 1u) << id;
        EXPECT_TRUE(p.commands_deny.empty());
        // Dropping the six characters of "allow-" leaves the part both names share:
        // "allow-start-dragging" leads to "deny-start-dragging". The assertion below must come
        // before the iterator is read.
        auto deny = m.permissions.find("deny-" + id.substr(6));
        ASSERT_NE(deny, m.permissions.end()) << id;
        // The pair has to mirror each other: what one allows is exactly what the other denies, and
        // neither fills the opposite list.
        EXPECT_EQ(deny->second.commands_deny, p.commands_allow);
        EXPECT_TRUE(deny->second.commands_allow.empty());
      }
    }
    EXPECT_EQ(commands, counts.first) << key;
    EXPECT_EQ(m.default_set->permissions.size(), counts.second) << key;
  }
  // Permission identifiers are written with hyphens and command names with underscores, so a
  // lookup by one spelling does not find the other.
  const auto& start = t.at("core:window").permissions.at("allow-start-dragging");
  EXPECT_EQ(start.commands_allow, std::vector<std::string>{"start_dragging"});
  // The one permission that carries a scope in place of a command. Its four patterns are what
  // check_open_url is later expected to admit, and comparing the dumped text pins their order as
  // well.
  const auto& urls = t.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  ASSERT_TRUE(urls.scope.allow);
  EXPECT_EQ(nlohmann::json(*urls.scope.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(t.at("opener").default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

// Follows the step from manifests to grants. The opener's default set has three entries, yet its
// three granted commands are not the same three: allow-default-urls brings only a scope, and
// open_path is granted beside the default set. For the window plug-in 32 commands are granted
// against 28 in its default set.
TEST(PermissionTables, NinetyNineGrantsForMainAndLocalContent) {
  auto r = resolve_page_permissions(make_manifest_table());
  EXPECT_EQ(r.allowed.size(), 99u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_FALSE(r.app_has_permissions);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : r.allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // "plugin:" is seven characters long, so the plug-in name starts at 7 and runs up to the bar.
    // In "plugin:window|close" the bar stands at 13, which gives six characters, "window". The
    // "core:" of the manifest key does not appear in command names.
    per_plugin[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].context, ExecutionContext::local);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webviews.empty());
    // Only open_path has a scope of its own. The number 1 is the key under which command_scopes
    // holds its path pattern, checked below; a grant without such a scope has no number at all.
    EXPECT_EQ(entries[0].scope_id, name == "plugin:opener|open_path" ? std::optional<std::uint64_t>(1) : std::nullopt) << name;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 3},
                                                    {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                    {"window", 32}}));
  ASSERT_EQ(r.command_scopes.size(), 1u);
  EXPECT_EQ(nlohmann::json(r.command_scopes.at(1).allow).dump(), R"([{"path":"**"}])");
  EXPECT_TRUE(r.command_scopes.at(1).deny.empty());
  // The address patterns are kept under the plug-in's name and not under a command's number. That
  // is why open_url has no scope_id above although its addresses are still restricted.
  ASSERT_EQ(r.plugin_scopes.size(), 1u);
  EXPECT_EQ(nlohmann::json(r.plugin_scopes.at("opener").allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

struct CallCase {
  std::string command;
  CallOrigin origin;
  bool admitted;
};

// Goes through granted commands, commands offered but not granted, misspelt or unknown names, the
// wrong window and remote content. Names without "plugin:" follow another rule: local content is
// admitted in either window, even for "no_such_command", so an admission does not show that the
// command exists. Remote content is refused for those names too.
TEST(PermissionCheck, DecidesByNameWindowAndContent) {
  // Differs from local_main() only in its two labels, so a refusal here can come from nothing but
  // the window.
  const CallOrigin other_window{true, "tolvan://localhost/", "second", "second"};
  const std::vector<CallCase> cases = {
      {"plugin:window|toggle_maximize", local_main(), true},
      {"plugin:window|minimize", local_main(), true},
      {"plugin:window|close", local_main(), true},
      {"plugin:window|start_dragging", local_main(), true},
      {"plugin:window|internal_toggle_maximize", local_main(), true},
      {"plugin:event|listen", local_main(), true},
      {"plugin:opener|open_url", local_main(), true},
      {"plugin:opener|reveal_item_in_dir", local_main(), true},
      {"plugin:window|maximize", local_main(), false},
      {"plugin:window|set_title", local_main(), false},
      {"plugin:window|hide", local_main(), false},
      {"plugin:webview|create_webview", local_main(), false},
      {"plugin:window|clse", local_main(), false},
      {"plugin:invented|thing", local_main(), false},
      {"plugin:Window|close", local_main(), false},
      {"plugin:window|close", other_window, false},
      {"plugin:window|close", remote_main(), false},
      {"get_app_state", local_main(), true},
      {"get_app_state", other_window, true},
      {"no_such_command", local_main(), true},
      {"get_app_state", remote_main(), false},
      {"start_download", remote_main(), false},
  };
  for (const auto& c : cases) {
    auto verdict = checker().check(c.command, c.origin);
    EXPECT_EQ(verdict.has_value(), c.admitted) << c.command << " from " << c.origin.url << " " << c.origin.window_label;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "Command " + c.command + " not allowed by ACL");
    } else {
      // app_command has to follow from the prefix alone, so the case table needs no column for it.
      EXPECT_EQ(verdict->app_command, !c.command.starts_with("plugin:"));
    }
  }
}

// Opening something takes two steps: check() admits the command, and its result is then passed to
// check_open_path or check_open_url, which judge the argument against the scopes. Both admissions
// are asserted first because they are dereferenced afterwards.
TEST(PermissionCheck, OpenerScopes) {
  auto path = checker().check("plugin:opener|open_path", local_main());
  ASSERT_TRUE(path);
  // The path scope is "**", which covers the root, a relative path and a path with backslashes
  // alike.
  for (std::string p : {"/home/u/Videos/a clip.mp4", "/", "relative/file", "C:\\Videos\\x.mp4"}) {
    EXPECT_TRUE(checker().check_open_path(*path, p)) << p;
  }
  auto url = checker().check("plugin:opener|open_url", local_main());
  ASSERT_TRUE(url);
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://example.com/", true}, {"http://127.0.0.1:8000/a?b#c", true}, {"mailto:someone@example.com", true},
      {"tel:+4512345678", true},      {"file:///etc/passwd", false},         {"javascript:alert(1)", false},
      {"ftp://example.com/", false},  {"httpx://example.com", false},
  };
  for (const auto& [u, ok] : urls) {
    auto verdict = checker().check_open_url(*url, u);
    EXPECT_EQ(verdict.has_value(), ok) << u;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "Not allowed to open url " + u);
    }
  }
  // open_url's own entry names no path scope: a path pattern does not leak across.
  EXPECT_EQ(checker().check_open_path(*url, "/x").error(), "Not allowed to open path /x");
}

// The ten commands of the application, by the names the page sends.
const std::vector<std::string> kAppCommands = {
    "get_app_state",   "get_video_preview", "start_download",            "pause_download",    "resume_download",
    "delete_download", "save_settings",     "choose_download_directory", "initialize_yt_dlp", "get_ffmpeg_status",
};

// Every shell command the page is granted, written out rather than taken from the tables
// under test.
std::vector<std::string> granted_shell_commands() {
  // Keyed by the short plug-in names used in commands, without "core:". The lists add up to
  // 8+4+5+22+3+8+1+12+4+32 = 99. A change to the grants in the tables has to be repeated here by
  // hand, or the comparison fails.
  const std::vector<std::pair<std::string, std::vector<std::string>>> by_plugin = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title", "close", "minimize", "start_dragging", "toggle_maximize"}},
  };
  std::vector<std::string> names;
  for (const auto& [plugin, commands] : by_plugin) {
    for (const auto& command : commands) names.push_back("plugin:" + plugin + "|" + command);
  }
  return names;
}

// Every command any plug-in offers, granted or not, by its full name.
std::vector<std::string> offered_shell_commands() {
  std::vector<std::string> names;
  for (const auto& [key, manifest] : make_manifest_table()) {
    // Cuts the five characters of "core:", so "core:window" becomes "window", while "opener" stays
    // as it is.
    std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
    for (const auto& [id, permission] : manifest.permissions) {
      // Deny permissions leave commands_allow empty and so add nothing here, which is why each
      // command appears once and the list has 166 names instead of twice that.
      for (const auto& command : permission.commands_allow) names.push_back("plugin:" + plugin + "|" + command);
    }
  }
  return names;
}

// Callers that are not the program's own content, as the bridge sees them. The frame
// case is a remote page inside the app page: the view shows the app origin, but the call
// comes without the secret only the top frame of an app page has.
const std::vector<std::pair<std::string, CallOrigin>> kRemoteCallers = {
    {"remote page in main", {false, "http://127.0.0.1:8000/", "main", "main"}},
    {"https page in main", {false, "https://example.com/watch", "main", "main"}},
    {"remote frame in the app page", {false, "tolvan://localhost/", "main", "main"}},
    {"look-alike app host", {false, "tolvan://localhost.example.com/", "main", "main"}},
    {"remote page in another window", {false, "http://127.0.0.1:8000/", "second", "second"}},
    {"remote page with no window label", {false, "http://127.0.0.1:8000/", "", ""}},
};

TEST(PermissionCheck, GrantListIsExactlyTheNinetyNineCommands) {
  const auto& allowed = checker().resolved().allowed;
  std::set<std::string> granted;
  for (const auto& [name, entries] : allowed) granted.insert(name);
  auto expected = granted_shell_commands();
  EXPECT_EQ(granted, std::set<std::string>(expected.begin(), expected.end()));
  // The sets above would hide a name written twice in the expected list; the size of the vector
  // does not.
  EXPECT_EQ(expected.size(), 99u);
}

// Every name is tried from each of the six callers, 184 names and 1104 checks in all. Commands
// granted to local content and the application's own commands are among them, so the refusals show
// that being remote outweighs any grant.
TEST(PermissionCheck, RemoteContentMayCallNoCommandAtAll) {
  std::vector<std::string> names = kAppCommands;
  for (auto& name : offered_shell_commands()) names.push_back(std::move(name));
  // Near misses of real names, with a trailing space, a trailing newline or capitals, next to
  // unknown plug-ins and names that are empty or cut short.
  for (std::string invented : {"plugin:opener|open_url ", "plugin:shell|execute", "plugin:fs|read_file", "plugin:",
                               "plugin:|", "", "get_app_state\n", "GET_APP_STATE"}) {
    names.push_back(invented);
  }
  // Guards the loops below: if one of the lists came back empty or shorter, they would pass while
  // testing less.
  ASSERT_EQ(names.size(), 10u + 166u + 8u);
  for (const auto& [caller, origin] : kRemoteCallers) {
    for (const auto& name : names) {
      auto verdict = checker().check(name, origin);
      ASSERT_FALSE(verdict) << name << " from " << caller;
      EXPECT_EQ(verdict.error(), "Command " + name + " not allowed by ACL") << caller;
    }
  }
}

// Application commands are admitted from both windows and carry no entries, since no grant stands
// behind them. Shell commands need a grant, and the one entry they return is the grant for "main".
TEST(PermissionCheck, LocalContentIsAdmittedExactlyByTheGrants) {
  const CallOrigin other_window{true, "tolvan://localhost/", "second", "second"};
  const auto granted_list = granted_shell_commands();
  const std::set<std::string> granted(granted_list.begin(), granted_list.end());
  for (const auto& name : kAppCommands) {
    for (const auto& origin : {local_main(), other_window}) {
      auto verdict = checker().check(name, origin);
      ASSERT_TRUE(verdict) << name << " in " << origin.window_label;
      EXPECT_TRUE(verdict->app_command);
      EXPECT_TRUE(verdict->entries.empty());
    }
  }
  std::size_t refused = 0;
  for (const auto& name : offered_shell_commands()) {
    bool expected = granted.contains(name);
    auto verdict = checker().check(name, local_main());
    EXPECT_EQ(verdict.has_value(), expected) << name;
    if (verdict) {
      EXPECT_FALSE(verdict->app_command) << name;
      EXPECT_EQ(verdict->entries.size(), 1u) << name;
    } else {
      ++refused;
      EXPECT_EQ(verdict.error(), "Command " + name + " not allowed by ACL");
    }
    // No shell command at all from any other window, granted or not.
    auto elsewhere = checker().check(name, other_window);
    ASSERT_FALSE(elsewhere) << name;
    EXPECT_EQ(elsewhere.error(), "Command " + name + " not allowed by ACL");
  }
  // 166 commands offered, 99 of them granted.
  EXPECT_EQ(offered_shell_commands().size(), 166u);
  // 166 offered less 99 granted. The count also fails if the list of offered commands shrinks to
  // the granted ones, a case the comparison by name would let through.
  EXPECT_EQ(refused, 67u);
}

TEST(PermissionCheck, OpenUrlAdmitsOnlyWebMailAndTelephoneAddresses) {
  auto admission = checker().check("plugin:opener|open_url", local_main());
  ASSERT_TRUE(admission);
  struct UrlCase {
    std::string url;
    bool admitted;
  };
  const std::vector<UrlCase> cases = {
      {"http://example.com/", true},
      {"https://example.com/a?b=c#d", true},
      {"mailto:someone@example.com", true},
      {"tel:+4512345678", true},
      {"http://", true},
      {"https://example.com/ javascript:alert(1)", true},
      // Every other scheme.
      {"file:///etc/passwd", false},
      {"file://localhost/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"javascript://example.com/%0aalert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"data:,http://example.com", false},
      {"ftp://example.com/", false},
      {"ftps://example.com/", false},
      {"tolvan://localhost/", false},
      {"custom-scheme:payload", false},
      {"x-scheme-handler://anything", false},
      {"vbscript:msgbox(1)", false},
      {"blob:https://example.com/uuid", false},
      {"about:blank", false},
      {"sms:+4512345678", false},
      {"smb://server/share", false},
      {"ssh://host", false},
      {"/etc/passwd", false},
      {"example.com", false},
      {"", false},
      // Scheme words are matched exactly, case included: the page's link rule sends the
      // lower-case form the browser gives.
      {"FILE:///etc/passwd", false},
      {"JavaScript:alert(1)", false},
      {"DATA:text/html,x", false},
      {"TOLVAN://localhost/", false},
      {"HTTP://example.com/", false},
      {"Https://example.com/", false},
      {"MAILTO:someone@example.com", false},
      {"TEL:+4512345678", false},
      // Whitespace, controls and look-alikes before or inside the scheme.
      {" http://example.com/", false},
      {"\thttps://example.com/", false},
      {"\nhttp://example.com/", false},
      {std::string("\0http://example.com/", 20), false},
      {"\xef\xbb\xbfhttp://example.com/", false},
      {"ht\ttp://example.com/", false},
      {"java\tscript:alert(1)", false},
      {"java\nscript:alert(1)", false},
      {"https :// example.com", false},
      {"http:/example.com", false},
      {"http:example.com", false},
      {"https:\\\\example.com", false},
      {"mailto", false},
      {"tel", false},
      {"httpx://example.com", false},
      {"http+unix://%2Frun%2Fsock/", false},
      {"javascript:http://example.com", false},
      {"file:http://example.com", false},
  };
  for (const auto& c : cases) {
    auto verdict = checker().check_open_url(*admission, c.url);
    // Some addresses hold control characters; PrintToString shows them escaped in a failure
    // message.
    EXPECT_EQ(verdict.has_value(), c.admitted) << testing::PrintToString(c.url);
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "Not allowed to open url " + c.url);
    }
    // Whatever is admitted starts with one of the four schemes as written.
    if (verdict) {
      // Does not rely on the table's own column: a case wrongly marked as admitted would still
      // fail here.
      EXPECT_TRUE(c.url.starts_with("http://") || c.url.starts_with("https://") || c.url.starts_with("mailto:") ||
                  c.url.starts_with("tel:"))
          << c.url;
    }
  }
}

TEST(Glob, WildcardsAndSeparators) {
  const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
      {"main", "main", false, true},      {"main", "main2", false, false}, {"ma*", "main", false, true},
      {"m?in", "main", false, true},      {"*", "", false, true},          {"**", "/a/b/c", true, true},
      {"/a/*", "/a/b/c", true, false},    {"/a/*", "/a/b", true, true},    {"/a/**", "/a/b/c", true, true},
      {"http://*", "http://a/b", false, true},
  };
  for (const auto& [pattern, text, paths, expected] : cases) {
    EXPECT_EQ(glob_matches(pattern, text, paths), expected) << pattern << " ~ " << text;
  }
}

}  // namespace
}  // namespace tolvan
