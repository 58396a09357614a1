#pragma once
#include <string>

namespace tolvan {

// The system's own message for an errno value, trailing blanks removed, then " (os error N)".
std::string system_error_text(int errnum);

// The same for the errno value of the last failed call.
std::string last_system_error_text();

}  // namespace tolvan
