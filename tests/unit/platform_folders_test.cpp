/*
 * Runs tables of cases against the lookups for the data, profile, temporary and download folders,
 * each of which is steered by environment variables. A case's variables are put in place first,
 * then the lookup runs while they are set, and its result is compared as text. The environment is
 * shared by the whole process, so each test must put it back before the next one starts. The
 * download cases also write a configuration file under a temporary home. Two single tests at the
 * end cover turning a path into text and finding the running program's folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "platform/folders.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

// Sets the variables a test names and puts back what was there before.
class ScopedEnv {
 public:
  // Touches just the variables in the map; a lookup that also reads another one sees whatever the
  // test run was started with. This is why most tables name both a variable and its fallback.
  explicit ScopedEnv(const Env& env) {
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string before set() runs, because changing the variable may
      // invalidate the pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  // A variable that was unset before is removed again rather than left empty, since the saved
  // nullopt goes through the same set().
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  // Keeps "empty" and "unset" apart: "" still creates the variable, nullopt removes it. The cases
  // xdg_empty and xdg_unset rely on that difference.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Env saved_;
};

// Text is a stricter comparison than fs::path equality, which treats "/a//b" and "/a/b" as equal.
// An absent folder stays nullopt, so it can be compared with a case that expects none.
std::optional<std::string> text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

struct EnvCase {
  // Becomes part of the test's name through case_name, so it must be unique within its table and
  // hold only letters, digits and underscores.
  const char* name;
  Env env;
  // nullopt means that the lookup must report no folder.
  std::optional<std::string> expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EnvCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; }

const auto kUnset = std::nullopt;

class LocalAppData : public ::testing::TestWithParam<EnvCase> {};
TEST_P(LocalAppData, FromEnvironment) {
  // Must be a named variable: a temporary would restore the environment at the end of this
  // statement, before the lookup below.
  ScopedEnv env(GetParam().env);
  EXPECT_EQ(text(local_app_data_folder()), GetParam().expected);
}
// XDG_DATA_HOME counts only when it is an absolute path. With "data" and HOME "/home/u" the answer
// is "/home/u/.local/share", the same as for an empty or unset variable. HOME has to be absolute
// too, so "home/u" with no XDG_DATA_HOME gives no folder at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAppData,
    ::testing::Values(
        EnvCase{"xdg_data_home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
        EnvCase{"xdg_empty", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        EnvCase{"xdg_relative", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
                "/home/u/.local/share"},
        EnvCase{"xdg_unset", {{"XDG_DATA_HOME", kUnset}, {"HOME", "/home/u"}},
                "/home/u/.local/share"},
        EnvCase{"xdg_without_home", {{"XDG_DATA_HOME", "/data"}, {"HOME", kUnset}}, "/data"},
        EnvCase{"nothing_set", {{"XDG_DATA_HOME", kUnset}, {"HOME", kUnset}}, std::nullopt},
        EnvCase{"home_empty", {{"XDG_DATA_HOME", kUnset}, {"HOME", ""}}, std::nullopt},
        EnvCase{"home_relative", {{"XDG_DATA_HOME", kUnset}, {"HOME", "home/u"}}, std::nullopt}),
    case_name);

class Profile : public ::testing::TestWithParam<EnvCase> {};
TEST_P(Profile, FromHome) {
  ScopedEnv env(GetParam().env);
  EXPECT_EQ(text(profile_folder()), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, Profile,
                         ::testing::Values(EnvCase{"home", {{"HOME", "/home/u"}}, "/home/u"},
                                           EnvCase{"unset", {{"HOME", kUnset}}, std::nullopt},
                                           EnvCase{"empty", {{"HOME", ""}}, std::nullopt},
                                           EnvCase{"relative", {{"HOME", "u"}}, std::nullopt}),
                         case_name);

class Temp : public ::testing::TestWithParam<EnvCase> {};
TEST_P(Temp, FromTmpdir) {
  ScopedEnv env(GetParam().env);
  // This lookup returns a plain path, not an optional: it has "/tmp" to fall back on, so each case
  // expects a value.
  EXPECT_EQ(temp_folder().string(), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, Temp,
                         ::testing::Values(EnvCase{"tmpdir", {{"TMPDIR", "/scratch"}}, "/scratch"},
                                           EnvCase{"unset", {{"TMPDIR", kUnset}}, "/tmp"},
                                           EnvCase{"empty", {{"TMPDIR", ""}}, "/tmp"}),
                         case_name);

// The download folder comes from a user-dirs.dirs file in a temporary home.
struct DownloadsCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  // Chooses both the place of the file and the value of XDG_CONFIG_HOME. kConfigHome pairs the
  // config folder with its absolute path; the other two put the file in ".config" under the home
  // and leave the variable unset or set to the relative "config".
  enum { kConfigHome, kHomeConfig, kRelativeConfigHome } where;
  std::optional<std::string> expected;  // "~" stands for the home folder
};
void PrintTo(const DownloadsCase& c, std::ostream* os) { *os << c.name; }

class Downloads : public ::testing::TestWithParam<DownloadsCase> {};
TEST_P(Downloads, FromUserDirs) {
  const DownloadsCase& c = GetParam();
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path config = dir / "config";
  fs::path file_folder = c.where == DownloadsCase::kConfigHome ? config : home / ".config";
  fs::create_directories(file_folder);
  if (c.file) test::write_file(file_folder / "user-dirs.dirs", *c.file);
  std::optional<std::string> config_env = config.string();
  if (c.where == DownloadsCase::kHomeConfig) config_env = std::nullopt;
  if (c.where == DownloadsCase::kRelativeConfigHome) config_env = "config";
  // Declared after dir, so it is destroyed first and the variables are restored before the
  // temporary folder object goes away.
  ScopedEnv env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config_env}});

  std::optional<std::string> expected = c.expected;
  // Swaps the "~" for the real home: with a home of "/t/home", "~/dl" becomes "/t/home/dl" and a
  // lone "~" becomes "/t/home".
  if (expected && expected->starts_with("~")) expected = home.string() + expected->substr(1);
  EXPECT_EQ(text(downloads_folder()), expected);
}

const std::string kTypical =
    "# This file is written by xdg-user-dirs-update\n"
    "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
    "XDG_MUSIC_DIR=\"$HOME/Music\"\n";

// When the key is repeated the last line counts, so "/first" followed by "$HOME/second" gives the
// second. "$HOME/" loses its final slash. "$HOMEDIR/x" is not taken as $HOME plus more text, and
// the longer key XDG_DOWNLOAD_DIRS does not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, Downloads,
    ::testing::Values(
        DownloadsCase{"typical", kTypical, DownloadsCase::kConfigHome, "~/Downloads"},
        DownloadsCase{"under_home_config", kTypical, DownloadsCase::kHomeConfig, "~/Downloads"},
        DownloadsCase{"relative_config_home_ignored", kTypical, DownloadsCase::kRelativeConfigHome,
                      "~/Downloads"},
        DownloadsCase{"absolute", "XDG_DOWNLOAD_DIR=\"/srv/videos\"\n", DownloadsCase::kConfigHome,
                      "/srv/videos"},
        DownloadsCase{"indented_crlf", "  XDG_DOWNLOAD_DIR=\"$HOME/dl\"\r\n",
                      DownloadsCase::kConfigHome, "~/dl"},
        DownloadsCase{"home_itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", DownloadsCase::kConfigHome,
                      "~"},
        DownloadsCase{"escaped_quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"dl\\\"\"\n",
                      DownloadsCase::kConfigHome, "~/My \"dl\""},
        DownloadsCase{"unquoted", "XDG_DOWNLOAD_DIR=/srv/plain\n", DownloadsCase::kConfigHome,
                      "/srv/plain"},
        DownloadsCase{"later_line_wins",
                      "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n",
                      DownloadsCase::kConfigHome, "~/second"},
        DownloadsCase{"commented_out", "# XDG_DOWNLOAD_DIR=\"/srv/x\"\n", DownloadsCase::kConfigHome,
                      std::nullopt},
        DownloadsCase{"other_key_only", "XDG_DOWNLOAD_DIRS=\"/srv/x\"\n",
                      DownloadsCase::kConfigHome, std::nullopt},
        DownloadsCase{"relative_value", "XDG_DOWNLOAD_DIR=\"Downloads\"\n",
                      DownloadsCase::kConfigHome, std::nullopt},
        DownloadsCase{"other_variable", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n",
                      DownloadsCase::kConfigHome, std::nullopt},
        DownloadsCase{"unterminated_quote", "XDG_DOWNLOAD_DIR=\"/srv/x\n",
                      DownloadsCase::kConfigHome, std::nullopt},
        DownloadsCase{"no_file", std::nullopt, DownloadsCase::kConfigHome, std::nullopt}),
    [](const ::testing::TestParamInfo<DownloadsCase>& info) { return std::string(info.param.name); });

TEST(PathToText, InvalidBytesBecomeReplacement) {
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and "b" is one. The byte FF cannot occur in UTF-8, so it turns into the three bytes of U+FFFD.
  EXPECT_EQ(path_to_text(fs::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_to_text(fs::path("/home/\xC3\xA9")), "/home/\xC3\xA9");
}

TEST(ExecutableFolder, HoldsThisTest) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
  // Ties the test to the file name of its own binary; renaming the test program means changing
  // this text as well.
  EXPECT_TRUE(fs::exists(*folder / "platform_folders_test"));
}

}  // namespace
}  // namespace tolvan
