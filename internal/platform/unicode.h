// Unicode case mapping over ICU (simple, per code point mappings).
#pragma once

#include <string>
#include <string_view>

namespace velko {

// Lower-cases every code point; invalid UTF-8 bytes are kept as they are.
std::string unicodeLower(std::string_view s);
// Full Unicode case folding (ICU's default folding: "ß" becomes "ss", "ſ"
// becomes "s"), for comparing texts without regard to letter case. Invalid
// UTF-8 bytes become U+FFFD.
std::string unicodeFold(std::string_view s);

}  // namespace velko
