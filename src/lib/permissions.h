#pragma once
// What the page may call: the manifests of the shell's plug-ins, the grants resolved when
// the program was built, the scopes of the opener, and the checker that decides each call.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tolvan {

struct PermissionScope {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  PermissionScope scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

// Keyed by "core", "core:window", "opener" and so on, in byte order of the key.
using ManifestTable = std::map<std::string, PermissionManifest>;

enum class ExecutionContext { local, remote };

struct GrantEntry {
  ExecutionContext context = ExecutionContext::local;
  // Address pattern a remote page must match; empty for local entries.
  std::string remote_url_pattern;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Full command name ("plugin:window|close") to the entries that admit it.
using GrantList = std::map<std::string, std::vector<GrantEntry>>;

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedPermissions {
  GrantList allowed;
  GrantList denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> plugin_scopes;
  bool app_has_permissions = false;
};

ManifestTable make_manifest_table();
ResolvedPermissions resolve_page_permissions(const ManifestTable& manifests);

// Who made a call: decided by the shell from what the page cannot forge.
struct CallOrigin {
  bool local = false;
  std::string url;
  std::string window_label;
  std::string webview_label;
};

// An admitted call: either one of the application's own commands, or a shell command
// with the grant entries that admitted it (their scopes are what the command sees).
struct Admission {
  bool app_command = false;
  std::vector<GrantEntry> entries;
};

class PermissionChecker {
 public:
  PermissionChecker(ManifestTable manifests, ResolvedPermissions resolved);

  // "Command {} not allowed by ACL" when nothing admits the call.
  Result<Admission> check(std::string_view command, const CallOrigin& origin) const;

  // Scopes of the opener for an admitted call.
  Status check_open_path(const Admission& admission, std::string_view path) const;
  Status check_open_url(const Admission& admission, std::string_view url) const;

  const ManifestTable& manifests() const { return manifests_; }
  const ResolvedPermissions& resolved() const { return resolved_; }

 private:
  std::vector<nlohmann::json> allow_entries(const Admission& admission, std::string_view plugin) const;

  ManifestTable manifests_;
  ResolvedPermissions resolved_;
  mutable std::mutex lookup_lock_;
};

// Glob matching: "*" is any run of characters, "?" any one character. With
// path_separators, "*" stops at "/" and "\" while "**" crosses them.
bool glob_matches(std::string_view pattern, std::string_view text, bool path_separators = false);

}  // namespace tolvan
