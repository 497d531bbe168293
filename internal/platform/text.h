// Small text helpers shared by every module.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velko {

// Trims the blanks that Unicode calls white space from both ends (ASCII
// white space and the common Unicode spaces).
std::string trimSpace(std::string_view s);
// The words of a text: the runs between runs of that white space.
std::vector<std::string_view> splitFields(std::string_view s);
// ASCII lower-casing; Unicode case mapping lives in internal/platform/unicode.h.
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool validUTF8(std::string_view s);
// Number of Unicode code points of valid UTF-8 text.
size_t codePoints(std::string_view s);
// Trims the text and turns every run of white space (as trimSpace counts
// it) into one blank.
std::string collapseSpace(std::string_view s);
// Standard padded base64 (RFC 4648); nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view s);

// cat("a", 1, "b") == "a1b": a formatting helper for log lines and errors.
template <class... A>
std::string cat(const A&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

}  // namespace velko
