/*
 * Trims, splits, collapses, counts and checks UTF-8 text, with ASCII-only case helpers and a
 * base64 decoder beside them. The code that looks at whole characters steps through the text with
 * decodeRune, whose 0 marks an ill-formed sequence. Each caller gives that 0 its own meaning:
 * trimming stops there, splitting and collapsing take one byte as part of a word, counting adds
 * one, and validation fails. No state is kept between calls.
 */
#include "internal/platform/text.h"

#include <cstdint>

namespace velko {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  unsigned char c = s[i];
  if (c < 0x80) { out = c; return 1; }
  size_t n;
  char32_t cp, min;
  // The lead byte fixes the length and the smallest value that length may carry; `min` is compared
  // once the value is complete.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop inside the
  // view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 AF gives 0x2F, which
  // is below the two-byte minimum 0x80, so it does not pass as "/".
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, start, r);
    if (n == 0 || !isSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t r;
    size_t n = decodeRune(s, b, r);
    // b + n must land on `end`, or the bytes stepped over are not one whole character. For 61 E3
    // 80 80, b goes from 3 to 1, n is 3 and 1 + 3 is 4, so the ideographic space goes and `end`
    // becomes 1.
    if (n == 0 || b + n != end || !isSpace(r)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

// The results are views into `s`, so they last only as long as its bytes. A `start` of npos means
// that no word is open.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    bool space = n != 0 && isSpace(r);
    if (n == 0) n = 1;  // an invalid byte belongs to a word
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // An invalid byte counts as one, which also keeps the loop moving.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n != 0 && isSpace(r)) {
      blank = true;
    } else {
      // A blank is written only when a word follows it and one came before, so " a \t b " becomes
      // "a b" with nothing at either end.
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(s.substr(i, n ? n : 1));
    }
    i += n ? n : 1;
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view s) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding is looked for in the last group only; an "=" anywhere else reaches digit() and fails
    // the whole text.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      int d = j >= 4 - pad ? 0 : digit(s[i + j]);
      if (d < 0) return std::nullopt;
      group = group << 6 | uint32_t(d);
    }
    // Four digits of 6 bits make 24 bits, or three bytes, less one for each pad. "TQ==" has digits
    // 19 and 16, the group is 0x4D0000, and only "M" is written.
    out += char(group >> 16);
    if (pad < 2) out += char(group >> 8 & 0xff);
    if (pad < 1) out += char(group & 0xff);
  }
  return out;
}

}  // namespace velko
