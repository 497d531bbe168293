// Unicode case mapping over ICU (simple, per code point mappings).
#pragma once

#include <string>
#include <string_view>

namespace velko {

// Lower-cases every code point; invalid UTF-8 bytes are kept as they are.
std::string unicodeLower(std::string_view s);

}  // namespace velko
