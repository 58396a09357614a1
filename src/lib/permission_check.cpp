// Deciding one call of the page against the resolved grants.

#include "lib/permissions.h"

namespace tolvan {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Matches the whole of t against p by recursion. With paths set, '*' and '?' stop at either
// separator and only '**' crosses them; otherwise a star takes whatever comes. A separator in the
// pattern is compared literally, so a slash there does not match a backslash.
bool glob_from(std::string_view p, std::string_view t, bool paths) {
  while (!p.empty()) {
    if (p.front() == '*') {
      bool any_depth = paths && p.size() > 1 && p[1] == '*';
      auto rest = p.substr(any_depth ? 2 : 1);
      for (std::size_t i = 0;; ++i) {
        if (glob_from(rest, t.substr(i), paths)) return true;
        if (i == t.size()) return false;
        if (paths && !any_depth && is_separator(t[i])) return false;
      }
    }
    if (t.empty()) return false;
    if (p.front() == '?') {
      if (paths && is_separator(t.front())) return false;
    } else if (p.front() != t.front()) {
      return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

// Origin comes first, then the label: one matching web view or window pattern is enough, and an
// entry that lists neither matches nothing.
bool entry_matches(const GrantEntry& entry, const CallOrigin& origin) {
  if (entry.context == ExecutionContext::local) {
    if (!origin.local) return false;
  } else if (origin.local || !glob_matches(entry.remote_url_pattern, origin.url)) {
    return false;
  }
  for (const auto& w : entry.webviews) {
    if (glob_matches(w, origin.webview_label)) return true;
  }
  for (const auto& w : entry.windows) {
    if (glob_matches(w, origin.window_label)) return true;
  }
  return false;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text, bool path_separators) {
  return glob_from(pattern, text, path_separators);
}

PermissionChecker::PermissionChecker(ManifestTable manifests, ResolvedPermissions resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

Result<Admission> PermissionChecker::check(std::string_view command, const CallOrigin& origin) const {
  auto refused = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
  bool shell_command = command.starts_with("plugin:");
  // The application declares no permissions, so its own commands from local content
  // need no grant; from anywhere else they are judged like shell commands.
  if (!shell_command && !resolved_.app_has_permissions && origin.local) return Admission{true, {}};

  std::lock_guard lock(lookup_lock_);
  std::string name(command);
  // Denials are looked up before grants, so one matching denial refuses the call whatever else
  // allows it.
  if (auto denied = resolved_.denied.find(name); denied != resolved_.denied.end()) {
    for (const auto& entry : denied->second) {
      if (entry_matches(entry, origin)) return refused();
    }
  }
  auto granted = resolved_.allowed.find(name);
  if (granted == resolved_.allowed.end()) return refused();
  Admission admission{!shell_command, {}};
  for (const auto& entry : granted->second) {
    if (entry_matches(entry, origin)) admission.entries.push_back(entry);
  }
  // The command may be granted and still end here, when none of its entries fits this origin.
  if (admission.entries.empty()) return refused();
  return admission;
}

// Joins the scopes of the admitted entries with the plug-in's own scope. An entry without a scope
// id adds nothing, and an empty result makes both open checks below refuse.
std::vector<nlohmann::json> PermissionChecker::allow_entries(const Admission& admission, std::string_view plugin) const {
  std::vector<nlohmann::json> out;
  for (const auto& entry : admission.entries) {
    if (!entry.scope_id) continue;
    if (auto s = resolved_.command_scopes.find(*entry.scope_id); s != resolved_.command_scopes.end()) {
      out.insert(out.end(), s->second.allow.begin(), s->second.allow.end());
    }
  }
  if (auto s = resolved_.plugin_scopes.find(std::string(plugin)); s != resolved_.plugin_scopes.end()) {
    out.insert(out.end(), s->second.allow.begin(), s->second.allow.end());
  }
  return out;
}

Status PermissionChecker::check_open_path(const Admission& admission, std::string_view path) const {
  for (const auto& entry : allow_entries(admission, "opener")) {
    auto pattern = entry.find("path");
    if (pattern != entry.end() && pattern->is_string() && glob_matches(pattern->get<std::string>(), path, true)) return {};
  }
  return fail("Not allowed to open path " + std::string(path));
}

Status PermissionChecker::check_open_url(const Admission& admission, std::string_view url) const {
  for (const auto& entry : allow_entries(admission, "opener")) {
    auto pattern = entry.find("url");
    if (pattern != entry.end() && pattern->is_string() && glob_matches(pattern->get<std::string>(), url)) return {};
  }
  return fail("Not allowed to open url " + std::string(url));
}

}  // namespace tolvan
