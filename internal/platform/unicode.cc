/*
 * Maps letter case, splits text into words, quotes text for display and converts host names, using
 * ICU's character data. Lower-casing, splitting and quoting walk the UTF-8 bytes with U8_NEXT,
 * which moves the index past a character and gives a negative value for ill-formed bytes. Folding
 * instead goes through a UTF-16 string, because one character may fold to several. Offsets are
 * int32_t, as ICU wants them.
 */
#include "internal/platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velko {

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    // ASCII is mapped directly, without decoding or a table lookup.
    if (p[i] < 0x80) {
      char c = static_cast<char>(p[i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved past the bad bytes, so the range from `start` copies them
    // unchanged.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    UChar32 l = u_tolower(c);
    uint8_t buf[4];
    int32_t len = 0;
    // The lower-case form may take a different number of bytes: the Kelvin sign has three and its
    // "k" has one. Four bytes hold any code point.
    U8_APPEND_UNSAFE(buf, len, l);
    out.append(reinterpret_cast<char*>(buf), len);
  }
  return out;
}

namespace {

bool isWordSeparator(UChar32 c) {
  // Both are punctuation to Unicode, so they must be let through before the category test.
  // Combining marks are in neither mask and do split a word.
  if (c == '_' || c == '@') return false;
  if (c < 0) return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK)) == 0;
}

}  // namespace

std::vector<std::string_view> wordTokens(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    // U8_NEXT moves `i` past the character, so its own offset is kept here; a token ends before
    // its separator. In "ab-c" the hyphen is at 2, which gives "ab", and "c" starts at 3.
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (isWordSeparator(c)) {
      if (start >= 0) out.push_back(s.substr(size_t(start), size_t(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(size_t(start)));
  return out;
}

std::string unicodeFold(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string quoteText(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto escape = [&](std::string& out, char kind, uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
  };
  // Letters, marks, numbers, punctuation and symbols print as they are;
  // spaces other than the ASCII blank, format and private-use characters
  // and unassigned code points are escaped.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {  // each byte of an ill-formed sequence on its own
      escape(out, 'x', p[start], 2);
      // U8_NEXT may have skipped several bytes at once. Going back to the second one gives each
      // its own escape, so E3 80 at the end of a text becomes \xe3\x80.
      i = start + 1;
      continue;
    }
    switch (c) {
      // `continue` here goes on with the for loop, past the general rules below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c == ' ' || (U_GET_GC_MASK(c) & kPrintable) != 0) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x20 || c == 0x7f) {
      escape(out, 'x', static_cast<uint32_t>(c), 2);
    } else if (c < 0x10000) {
      escape(out, 'u', static_cast<uint32_t>(c), 4);
    } else {
      escape(out, 'U', static_cast<uint32_t>(c), 8);
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> asciiHostName(std::string_view name) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened on the first call and shared by all later ones. If that opening fails, the pointer
  // stays null and every call returns nothing.
  static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &err);
  if (idna == nullptr || name.size() > 1024) return std::nullopt;
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // ICU functions do nothing when the code passed in already holds a failure, so each call starts
  // from a clear one.
  err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out, sizeof out, &info, &err);
  // Two channels report trouble: `err` for the call itself, such as a result too long for `out`,
  // and info.errors for a name that breaks the IDNA rules. Both must be clear, and an empty result
  // is refused too.
  if (U_FAILURE(err) || info.errors != 0 || n <= 0 || n > static_cast<int32_t>(sizeof out)) return std::nullopt;
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace velko
