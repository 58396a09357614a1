// The page's permission data and the checker's decisions.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/permissions.h"

namespace tolvan {
namespace {

const PermissionChecker& checker() {
  static const PermissionChecker c(make_manifest_table(), resolve_page_permissions(make_manifest_table()));
  return c;
}

CallOrigin local_main() { return {true, "tolvan://localhost/", "main", "main"}; }
CallOrigin remote_main() { return {false, "http://127.0.0.1:8000/", "main", "main"}; }

TEST(PermissionTables, ManifestsArePluginsInKeyOrderWith333Permissions) {
  auto t = make_manifest_table();
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  for (const auto& [k, m] : t) {
    keys.push_back(k);
    permissions += m.permissions.size();
    ASSERT_TRUE(m.default_set) << k;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.permission_sets.empty());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "opener"}));
  EXPECT_EQ(permissions, 333u);
}

TEST(PermissionTables, EachCommandHasAnAllowAndADenyPermission) {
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
      if (id.starts_with("allow-") && !p.commands_allow.empty()) {
        ++commands;
        ASSERT_EQ(p.commands_allow.size(), 1u) << id;
        EXPECT_TRUE(p.commands_deny.empty());
        auto deny = m.permissions.find("deny-" + id.substr(6));
        ASSERT_NE(deny, m.permissions.end()) << id;
        EXPECT_EQ(deny->second.commands_deny, p.commands_allow);
        EXPECT_TRUE(deny->second.commands_allow.empty());
      }
    }
    EXPECT_EQ(commands, counts.first) << key;
    EXPECT_EQ(m.default_set->permissions.size(), counts.second) << key;
  }
  const auto& start = t.at("core:window").permissions.at("allow-start-dragging");
  EXPECT_EQ(start.commands_allow, std::vector<std::string>{"start_dragging"});
  const auto& urls = t.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  ASSERT_TRUE(urls.scope.allow);
  EXPECT_EQ(nlohmann::json(*urls.scope.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(t.at("opener").default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(PermissionTables, NinetyNineGrantsForMainAndLocalContent) {
  auto r = resolve_page_permissions(make_manifest_table());
  EXPECT_EQ(r.allowed.size(), 99u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_FALSE(r.app_has_permissions);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : r.allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    per_plugin[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].context, ExecutionContext::local);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_EQ(entries[0].scope_id, name == "plugin:opener|open_path" ? std::optional<std::uint64_t>(1) : std::nullopt) << name;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 3},
                                                    {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                    {"window", 32}}));
  ASSERT_EQ(r.command_scopes.size(), 1u);
  EXPECT_EQ(nlohmann::json(r.command_scopes.at(1).allow).dump(), R"([{"path":"**"}])");
  EXPECT_TRUE(r.command_scopes.at(1).deny.empty());
  ASSERT_EQ(r.plugin_scopes.size(), 1u);
  EXPECT_EQ(nlohmann::json(r.plugin_scopes.at("opener").allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

struct CallCase {
  std::string command;
  CallOrigin origin;
  bool admitted;
};

TEST(PermissionCheck, DecidesByNameWindowAndContent) {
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
      EXPECT_EQ(verdict->app_command, !c.command.starts_with("plugin:"));
    }
  }
}

TEST(PermissionCheck, OpenerScopes) {
  auto path = checker().check("plugin:opener|open_path", local_main());
  ASSERT_TRUE(path);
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
