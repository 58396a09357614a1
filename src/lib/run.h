#pragma once

namespace tolvan {

// Puts the program together and runs the window until it is closed; the exit code.
int run();

// The program's entry point.
int main_entry();

}  // namespace tolvan
