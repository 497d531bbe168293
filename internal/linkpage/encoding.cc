// Which character set a page is written in, and its text as UTF-8.
#include <iconv.h>

#include <cerrno>

#include "internal/linkpage/linkpage.h"
#include "internal/platform/text.h"

namespace velko::linkpage {
namespace {

// Turns a page's raw bytes into UTF-8 text, or into nothing when the bytes do not look like markup
// or cannot be decoded. `pageText` drives the rest and takes its evidence in order of strength: a
// byte-order mark, then the header's charset, then the bytes themselves. Labels from the header
// and from meta elements go through one table to a decoder name, which `decode` copies through,
// refuses or hands to iconv. `prescan` reads only this many leading bytes and yields a guess, used
// only when the body does not pass as UTF-8. Nothing is kept between calls.
constexpr size_t kPrescanBytes = 1024;

// Encoding labels as browsers know them, to the name of a decoder. "UTF-8"
// passes the bytes through; an empty name is the replacement encoding,
// whose pages cannot be read.
struct Label {
  // Must be written in lower case, since `decoderFor` lowers only the label it is given.
  const char* label;
  // Handed to `iconv_open` as it stands, except for "UTF-8" and the empty name, which `decode`
  // handles before iconv is reached.
  const char* decoder;
};
// The order of entries carries no meaning as long as a label appears once. Several labels lead to
// a larger set than they name: "iso-8859-1" and "ascii" are read as CP1252, "gb2312" as GB18030.
const Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"}, {"csiso88598i", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "MACINTOSH"}, {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"x-mac-roman", "MACINTOSH"},
    {"dos-874", "CP874"}, {"iso-8859-11", "CP874"}, {"iso8859-11", "CP874"}, {"iso885911", "CP874"},
    {"tis-620", "CP874"}, {"windows-874", "CP874"},
    {"cp1250", "CP1250"}, {"windows-1250", "CP1250"}, {"x-cp1250", "CP1250"},
    {"cp1251", "CP1251"}, {"windows-1251", "CP1251"}, {"x-cp1251", "CP1251"},
    {"ansi_x3.4-1968", "CP1252"}, {"ascii", "CP1252"}, {"cp1252", "CP1252"}, {"cp819", "CP1252"},
    {"csisolatin1", "CP1252"}, {"ibm819", "CP1252"}, {"iso-8859-1", "CP1252"}, {"iso-ir-100", "CP1252"},
    {"iso8859-1", "CP1252"}, {"iso88591", "CP1252"}, {"iso_8859-1", "CP1252"}, {"iso_8859-1:1987", "CP1252"},
    {"l1", "CP1252"}, {"latin1", "CP1252"}, {"us-ascii", "CP1252"}, {"windows-1252", "CP1252"},
    {"x-cp1252", "CP1252"}, {"x-user-defined", "CP1252"},
    {"cp1253", "CP1253"}, {"windows-1253", "CP1253"}, {"x-cp1253", "CP1253"},
    {"cp1254", "CP1254"}, {"csisolatin5", "CP1254"}, {"iso-8859-9", "CP1254"}, {"iso-ir-148", "CP1254"},
    {"iso8859-9", "CP1254"}, {"iso88599", "CP1254"}, {"iso_8859-9", "CP1254"}, {"iso_8859-9:1989", "CP1254"},
    {"l5", "CP1254"}, {"latin5", "CP1254"}, {"windows-1254", "CP1254"}, {"x-cp1254", "CP1254"},
    {"cp1255", "CP1255"}, {"windows-1255", "CP1255"}, {"x-cp1255", "CP1255"},
    {"cp1256", "CP1256"}, {"windows-1256", "CP1256"}, {"x-cp1256", "CP1256"},
    {"cp1257", "CP1257"}, {"windows-1257", "CP1257"}, {"x-cp1257", "CP1257"},
    {"cp1258", "CP1258"}, {"windows-1258", "CP1258"}, {"x-cp1258", "CP1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"x-mac-ukrainian", "MAC-CYRILLIC"},
    {"chinese", "GB18030"}, {"csgb2312", "GB18030"}, {"csiso58gb231280", "GB18030"}, {"gb2312", "GB18030"},
    {"gb_2312", "GB18030"}, {"gb_2312-80", "GB18030"}, {"gbk", "GB18030"}, {"iso-ir-58", "GB18030"},
    {"x-gbk", "GB18030"}, {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "CP932"}, {"ms932", "CP932"}, {"ms_kanji", "CP932"}, {"shift-jis", "CP932"},
    {"shift_jis", "CP932"}, {"sjis", "CP932"}, {"windows-31j", "CP932"}, {"x-sjis", "CP932"},
    {"cseuckr", "CP949"}, {"csksc56011987", "CP949"}, {"euc-kr", "CP949"}, {"iso-ir-149", "CP949"},
    {"korean", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"ks_c_5601-1989", "CP949"}, {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"}, {"windows-949", "CP949"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"csiso2022kr", ""}, {"hz-gb-2312", ""}, {"iso-2022-cn", ""}, {"iso-2022-cn-ext", ""},
    {"iso-2022-kr", ""}, {"replacement", ""},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The decoder of a label, trimmed and matched without regard to letter
// case; nullptr when the label is unknown.
const char* decoderFor(std::string_view label) {
  std::string l = asciiLower(trimSpace(label));
  // The pointer returned is to a string literal, so callers may keep and pass it on freely. An
  // empty decoder name is still a non-null pointer: "replacement" is a known label, unlike a
  // misspelt one.
  for (const Label& e : kLabels)
    if (l == e.label) return e.decoder;
  return nullptr;
}

// The value of the "charset" parameter in a Content-Type value or in the
// "content" of a meta element ("text/html; charset=koi8-r").
std::string charsetParameter(std::string_view s) {
  // Used only for searching; the value is cut from `s` at the same offsets and keeps its letter
  // case. In " charset=koi8-r" the word is found at 1, the "=" stands at 8, and the value runs
  // from 9 to the end.
  std::string lower = asciiLower(s);
  size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    size_t i = at + 7;
    while (i < s.size() && isBlank(s[i])) ++i;
    // The word without a "=" after it is not the parameter, so the search goes on behind it. `i`
    // is at least 7 past the match, so the loop always advances.
    if (i >= s.size() || s[i] != '=') {
      at = i;
      continue;
    }
    ++i;
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i >= s.size()) return {};
    if (s[i] == '"' || s[i] == '\'') {
      size_t end = s.find(s[i], i + 1);
      // A quote that is never closed gives no value at all, rather than the rest of the string.
      if (end == std::string_view::npos) return {};
      return std::string(s.substr(i + 1, end - i - 1));
    }
    // An unquoted value ends at white space or ";", so "charset=utf-8; x=1" gives "utf-8".
    size_t end = i;
    while (end < s.size() && !isBlank(s[end]) && s[end] != ';') ++end;
    return std::string(s.substr(i, end - i));
  }
  return {};
}

// One attribute of a tag in the prescan, from `i` on; false at the end of
// the tag.
bool prescanAttribute(std::string_view s, size_t& i, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  while (i < s.size() && (isBlank(s[i]) || s[i] == '/')) ++i;
  // The ">" is left unread, and `prescan` steps over it in its main loop.
  if (i >= s.size() || s[i] == '>') return false;
  while (i < s.size()) {
    char c = s[i];
    // A "=" in first place counts as part of the name. With the skipping above, this means a call
    // that returns true has consumed at least one character, so the callers' loops end.
    if (c == '=' && !name.empty()) break;
    if (isBlank(c) || c == '/' || c == '>') break;
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ++i;
  }
  while (i < s.size() && isBlank(s[i])) ++i;
  // An attribute without a value, such as "async", is reported with an empty value; `i` already
  // stands at whatever follows it.
  if (i >= s.size() || s[i] != '=') return true;
  ++i;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i >= s.size()) return true;
  // Inside quotes a ">" or a blank belongs to the value. Without quotes only a blank or ">" ends
  // it, so the "/" in content=text/html;charset=koi8-r stays in.
  if (s[i] == '"' || s[i] == '\'') {
    char q = s[i++];
    while (i < s.size() && s[i] != q) value += s[i++];
    if (i < s.size()) ++i;
    return true;
  }
  while (i < s.size() && !isBlank(s[i]) && s[i] != '>') value += s[i++];
  return true;
}

// The meta declaration of a character set in the first bytes of a page:
// the decoder, or nullptr when there is none.
const char* prescan(std::string_view s) {
  // Every search below is confined to this slice, so a comment or declaration still open at its
  // end yields no guess.
  s = s.substr(0, kPrescanBytes);
  size_t i = 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return nullptr;
      i = e + 3;
    } else if (i + 6 <= s.size() && equalFoldASCII(s.substr(i, 5), "<meta") &&
               (isBlank(s[i + 5]) || s[i + 5] == '/')) {
      // Steps over "<meta" and the one separator after it, whose presence the condition has
      // checked.
      i += 6;
      bool gotPragma = false, charsetSeen = false;
      int needPragma = -1;  // unknown, false, true
      const char* decoder = nullptr;
      // `seen` holds the names met so far, each between bars, so that a whole name is compared and
      // not a part of a longer one. The first of several equal attributes counts.
      std::string name, value, seen;
      while (prescanAttribute(s, i, name, value)) {
        if (seen.find("|" + name + "|") != std::string::npos) continue;
        seen += "|" + name + "|";
        if (name == "http-equiv") {
          if (equalFoldASCII(value, "content-type")) gotPragma = true;
        } else if (name == "content") {
          std::string cs = charsetParameter(value);
          if (!cs.empty() && !charsetSeen) {
            // A label that is unknown leaves `charsetSeen` false.
            decoder = decoderFor(cs);
            if (decoder != nullptr) {
              charsetSeen = true;
              needPragma = 1;
            }
          }
        } else if (name == "charset") {
          // Takes the place of a decoder found in "content", and through `charsetSeen` keeps a
          // later "content" from replacing it. No "http-equiv" is needed in this form.
          decoder = decoderFor(value);
          charsetSeen = true;
          needPragma = 0;
        }
      }
      // A charset found in "content" counts only beside http-equiv="content-type"; a description
      // that happens to contain "charset=koi8-r" is passed over. The scan then goes on, as a later
      // meta element may still declare the set.
      if (needPragma == -1 || (needPragma == 1 && !gotPragma) || decoder == nullptr) continue;
      std::string_view d = decoder;
      // The declaration was just read as single ASCII bytes, which UTF-16 text would not allow, so
      // UTF-8 is assumed in its place.
      if (d == "UTF-16LE" || d == "UTF-16BE") return "UTF-8";
      return decoder;
    } else if (s[i] == '<' && i + 1 < s.size() &&
               (letter(s[i + 1]) || (s[i + 1] == '/' && i + 2 < s.size() && letter(s[i + 2])))) {
      while (i < s.size() && !isBlank(s[i]) && s[i] != '>') ++i;
      // The attributes of other tags are read and dropped so that text inside a quoted value, as
      // in title="<meta charset=koi8-r>", is not taken for a tag.
      std::string name, value;
      while (prescanAttribute(s, i, name, value)) {
      }
    } else if (s.compare(i, 2, "<!") == 0 || s.compare(i, 2, "</") == 0 || s.compare(i, 2, "<?") == 0) {
      // Doctypes, processing instructions and odd end tags are skipped up to the next ">".
      size_t e = s.find('>', i);
      if (e == std::string_view::npos) return nullptr;
      i = e + 1;
    } else {
      ++i;
    }
  }
  return nullptr;
}

// Valid UTF-8 once an incomplete sequence or replacement characters at the
// very end are left out (a body cut at the read limit ends mid-character).
bool validUTF8ToEnd(std::string_view s) {
  // An incomplete sequence: a lead byte and fewer continuation bytes than
  // it announces.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = s[s.size() - back];
    if ((c & 0xC0) == 0x80) continue;
    // The length a lead byte announces; 1 stands for ASCII and for bytes that lead nothing, which
    // are left for `validUTF8` to judge. A body ending in E2 82 reaches E2 at `back` 2, needs 3
    // and loses both bytes; with E2 82 AC nothing is removed.
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (need > back) s.remove_suffix(back);
    break;
  }
  while (s.ends_with("\xEF\xBF\xBD")) s.remove_suffix(3);
  // Only the local view was shortened; the caller's text keeps its tail.
  return validUTF8(s);
}

// The text in UTF-8. Bytes that are not valid in the set become U+FFFD, as
// browsers show them.
std::optional<std::string> decode(std::string_view body, const char* decoder) {
  std::string_view name = decoder;
  if (name.empty()) return std::nullopt;
  if (name == "UTF-8") return std::string(body);
  iconv_t cd = iconv_open("UTF-8", decoder);
  // iconv has no converter of this name, so the page counts as unreadable.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 2);
  char buf[16384];
  char* in = const_cast<char*>(body.data());
  size_t inLeft = body.size();
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    // Moves `in` and `inLeft` past what it converted, even when it fails, so the output gathered
    // so far is appended before the result is examined.
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, o - buf);
    if (r != static_cast<size_t>(-1)) break;
    // Only the buffer was full; the next round continues from `in` with an empty one.
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) {
      iconv_close(cd);
      return std::nullopt;
    }
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // cut short at the end
    // iconv stops at the start of the invalid sequence. Skipping a single byte guarantees progress
    // and lets the following bytes be tried afresh; the call with null pointers returns the
    // converter to its initial state.
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> pageText(std::string_view body, std::string_view contentType) {
  if (body.empty()) return std::nullopt;
  // Without a ";" `find` gives npos and the whole value is the media type.
  std::string mediaType = asciiLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (mediaType != "text/html" && mediaType != "application/xhtml+xml") {
    // Any other or absent media type is accepted only if the body looks like markup: "<" comes
    // first after an optional UTF-8 mark and white space, and there is no zero byte anywhere.
    // UTF-16 pages therefore need an HTML media type, as their "<" carries a zero byte.
    std::string_view rest = body;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    std::string start = trimSpace(rest.substr(0, 65536));
    if (!start.starts_with('<') || body.find('\0') != std::string_view::npos) return std::nullopt;
  }
  // A byte-order mark or the header decides; a meta declaration or the
  // default is only a guess that valid UTF-8 overrules.
  if (body.starts_with("\xEF\xBB\xBF")) return std::string(body.substr(3));
  // The two bytes of the mark are dropped, so they do not turn up as a character in the text.
  if (body.starts_with("\xFE\xFF")) return decode(body.substr(2), "UTF-16BE");
  if (body.starts_with("\xFF\xFE")) return decode(body.substr(2), "UTF-16LE");
  size_t semi = contentType.find(';');
  if (semi != std::string_view::npos) {
    // A missing charset comes back as an empty label, which the table does not hold, so it falls
    // through to the guess just as an unknown one does. A label with an empty decoder does not
    // fall through: the page is refused.
    if (const char* d = decoderFor(charsetParameter(contentType.substr(semi + 1)))) return decode(body, d);
  }
  const char* guess = prescan(body);
  if (guess == nullptr) guess = "CP1252";
  // Comes before the guess is used, so a UTF-8 page whose meta element says koi8-r is returned as
  // it is. A body with a lone E9 between ASCII letters fails the check and is decoded by the
  // guess, where CP1252 makes it "é".
  if (validUTF8ToEnd(body)) return std::string(body);
  return decode(body, guess);
}

}  // namespace velko::linkpage
