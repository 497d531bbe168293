#include "internal/platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velko {

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    if (p[i] < 0x80) {
      char c = static_cast<char>(p[i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    UChar32 l = u_tolower(c);
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, l);
    out.append(reinterpret_cast<char*>(buf), len);
  }
  return out;
}

}  // namespace velko

namespace velko {

std::string quoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
  };
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {  // each byte of a broken sequence on its own
      for (int32_t k = start; k < i; ++k) out += "\\x", hex(p[k], 2);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x", hex(static_cast<uint32_t>(c), 2);
      continue;
    }
    // Printable: letters, marks, numbers, punctuation, symbols and the
    // ASCII blank; every other space, control, format, surrogate,
    // private-use and unassigned character is escaped.
    int8_t type = u_charType(c);
    bool printable = c == ' ' || !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                                   type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_SPACE_SEPARATOR ||
                                   type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR);
    if (printable) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x10000) {
      out += "\\u", hex(static_cast<uint32_t>(c), 4);
    } else {
      out += "\\U", hex(static_cast<uint32_t>(c), 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace velko
