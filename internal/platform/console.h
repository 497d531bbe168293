// The console: whether standard input is an interactive terminal, and
// reading one line from it without echo (for passwords).
#pragma once

#include <string>

#include "internal/platform/result.h"

namespace velko::console {

bool stdinIsTerminal();

// Reads one line from the terminal on standard input with echo switched off
// (restored afterwards), without its line feed. The end of input before any
// byte of the line is an error of kind Closed ("EOF"); a last line without a
// line feed is returned as it is.
Result<std::string> readHiddenLine();

}  // namespace velko::console
