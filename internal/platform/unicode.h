// Unicode case mapping over ICU (simple, per code point mappings).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko {

// Lower-cases every code point; invalid UTF-8 bytes are kept as they are.
std::string unicodeLower(std::string_view s);
// Full Unicode case folding (ICU's default folding: "ß" becomes "ss", "ſ"
// becomes "s"), for comparing texts without regard to letter case. Invalid
// UTF-8 bytes become U+FFFD.
std::string unicodeFold(std::string_view s);

// A host name in UTF-8 as the ASCII name that DNS knows (IDNA, UTS #46
// nontransitional: "пример.рф" becomes "xn--e1afmkfd.xn--p1ai"); nothing
// when it is no valid name.
std::optional<std::string> asciiHostName(std::string_view name);

// The tokens of a text split at every character that is not a letter
// (category L), a decimal digit (Nd), "_" or "@"; bytes that are not UTF-8
// split too. Empty tokens are left out.
std::vector<std::string_view> wordTokens(std::string_view s);

// The text as a quoted literal: between double quotes, with a backslash
// before quotes and backslashes, control characters as \n, \t, ... or \x
// escapes, characters that are not printable as \u or \U escapes, and
// bytes that are not UTF-8 as \x escapes.
std::string quoteText(std::string_view s);

}  // namespace velko
