#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace tolvan {
namespace fs = std::filesystem;
namespace {

// An environment variable that holds an absolute path; a relative one would make the
// program's files land wherever it happened to be started.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> user_config_folder() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return config;
  if (auto home = absolute_env("HOME")) return *home / ".config";
  return std::nullopt;
}

// The value of one `XDG_DOWNLOAD_DIR="..."` line as the shell would read it: either an
// absolute path or one under "$HOME/". Anything else is not a usable folder.
std::optional<fs::path> parse_dir_value(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
    value.remove_suffix(1);
  }
  std::string text;
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    bool closed = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c == '\\' && i + 1 < value.size()) {
        text.push_back(value[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        text.push_back(c);
      }
    }
    if (!closed) return std::nullopt;
  } else {
    text.assign(value);
  }

  if (text == "$HOME" || text.starts_with("$HOME/")) {
    auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    std::string rest = text.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? *home : *home / rest;
  }
  if (text.starts_with('/')) return fs::path(text);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_app_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return data;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
  auto config = user_config_folder();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;

  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    // The file is shell code: a later assignment wins.
    found = parse_dir_value(rest);
  }
  return found;
}

std::optional<fs::path> profile_folder() { return absolute_env("HOME"); }

fs::path temp_folder() {
  const char* value = std::getenv("TMPDIR");
  if (value && *value) return fs::path(value);
  return fs::path("/tmp");
}

std::string path_to_text(const fs::path& path) { return decode_utf8_lossy(path.native()); }

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace tolvan
