// Compiled once for the program and once, with TOLVAN_WEBDRIVER, for the test build.
#include "shell/shell.h"

namespace tolvan::shell {

#ifdef TOLVAN_WEBDRIVER
const bool kAutomationAllowed = true;
#else
const bool kAutomationAllowed = false;
#endif

}  // namespace tolvan::shell
