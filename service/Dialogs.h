// Dialogs: the messages the program shows its user. A service has no desktop,
// so information goes to standard output and errors to standard error.
//
// Threads: any thread; FatalErrorBox ends the process.
#pragma once

#include <exception>
#include <string_view>

namespace zel {

// Writes "<title>: <text>\n" to stdout, or to stderr when `error`.
void ShowMessage(std::string_view title, std::string_view text, bool error);

// Writes the box titled "Application Error" as ShowMessage writes one:
// "Application Error: Exception <class> in module <module> at <address>.\r\n"
// "<message>.\r\n" to stderr, and ends the process with exit code 1.
[[noreturn]] void FatalErrorBox(const std::exception& e);

}  // namespace zel
