/*
 * Checks that a system error number becomes the system's message followed by the number in
 * parentheses, whether it is passed in or taken from errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace tolvan {
namespace {

TEST(SystemErrorText, MessageThenCode) {
  struct Case {
    int errnum;
    const char* text;
  };
  for (auto c : {Case{ENOENT, "No such file or directory (os error 2)"},
                 Case{EACCES, "Permission denied (os error 13)"},
                 Case{ENOEXEC, "Exec format error (os error 8)"},
                 Case{ECONNREFUSED, "Connection refused (os error 111)"}}) {
    EXPECT_EQ(system_error_text(c.errnum), c.text);
  }
}

TEST(SystemErrorText, UnknownCodeKeepsItsNumber) {
  std::string text = system_error_text(99999);
  EXPECT_TRUE(text.ends_with(" (os error 99999)")) << text;
  EXPECT_FALSE(text.starts_with(" ")) << text;
}

TEST(SystemErrorText, LastErrorIsErrno) {
  // Set directly before the call, because other library calls in between could overwrite errno.
  errno = ENOTDIR;
  EXPECT_EQ(last_system_error_text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tolvan
