// The log: standard error, each line prefixed with the local date and time
// ("2026/12/21 09:11:46 "). Lines from many threads never interleave.
#pragma once

#include <string_view>

namespace velko {

void logLine(std::string_view line);

}  // namespace velko
