// The console: whether standard input is an interactive terminal, and
// reading one line from it without echo (for passwords).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/result.h"

namespace velko::console {

bool stdinIsTerminal();

// Switches echo off on the terminal on standard input, writes `prompt` to
// standard output, reads one line without its line feed and restores the
// terminal. Echo goes off before the prompt shows, so that nothing typed in
// answer to it is ever echoed. The end of input before any
// byte of the line is an error of kind Closed ("EOF"); a last line without a
// line feed is returned as it is.
Result<std::string> readHiddenLine(std::string_view prompt);

}  // namespace velko::console
