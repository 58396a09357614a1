#pragma once
// The scripts the shell puts into every page before the page's own.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::shell {

// Only the top frame of a page from the app origin gets this one: it hands the bridge
// the secret by which the shell knows the call comes from its own page.
std::string local_key_script(const std::string& key);

struct PageScripts {
  std::string bridge_core;
  std::string window_label;
  std::string path_constants;
  std::string event_unlisten_hook;
  std::string drag_region_rule;
  std::string link_rule;  // empty when the link opener is not registered
};

PageScripts page_scripts(bool link_opener);

// The script that hands the page the answer to its call `call`: the envelope is
// {"value": ...} or {"error": "..."}.
std::string settle_script(std::uint32_t call, const std::string& envelope);

}  // namespace tolvan::shell
