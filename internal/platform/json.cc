/*
 * Turns Boost.JSON trees into text, and text back into trees, raw members or record fields.
 * Compact output goes through `write`, a recursive walk that hands strings to `writeEscaped`,
 * which copies unescaped stretches in bulk with the help of `plainRun`. `ObjectWriter` appends the
 * same forms member by member to a string the caller owns, and its object is complete only after
 * `close`. `parseRawObject` and `parseKeepNumbers` first run `parse` and then rescan the text,
 * relying on it being valid. `Fields` looks keys up in an object it only refers to, and its `get`
 * methods leave their output alone on a type error.
 */
#include "internal/platform/json.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "internal/platform/text.h"

namespace velko::json {
namespace {

const char kHex[] = "0123456789abcdef";

// Bytes that a string holds as they are: printable ASCII but the quote, the
// backslash and the three HTML-sensitive characters. The searches below
// find the first byte that is not plain, a block of bytes at a time; the
// pairs '"' '&' and '<' '>' differ in one bit each, so one compare finds
// both of a pair.
#if defined(__SSE2__)

// The bits of the bytes of a 16-byte block that are not plain. Bytes of 0x80
// and above are negative as signed bytes, so one compare finds them with
// those below 0x20.
unsigned specialBits(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // '"' is 0x22 and '&' is 0x26, so setting bit 0x04 turns both into 0x26 and no other byte into
  // it. The next line does the same with '<' (0x3C) and '>' (0x3E) through bit 0x02.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C)));
  // Bit k of the result stands for byte k of the block, so the lowest set bit is the first byte
  // that needs attention.
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

constexpr size_t kBlock = 16;

// The index of the first byte in the block that is not plain, or `kBlock` when there is none. It
// reads a whole block, so the caller must have `kBlock` readable bytes at p; no alignment is
// needed.
size_t firstSpecial(const char* p) {
  unsigned bits = specialBits(p);
  return bits ? std::countr_zero(bits) : kBlock;
}

#else

// The same eight bytes at a time. A borrow can only mark a byte above one
// that is truly found, so the lowest mark is exact.
uint64_t specialBits(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  // Sets the top bit of a byte that is zero: 0x00 - 0x01 gives 0xFF, and ~0x00 keeps its top bit.
  // The XORs below make a byte zero exactly where it equals the one looked for.
  auto zeroByte = [](uint64_t v) { return (v - ones) & ~v & high; };
  // The low seven bits of each byte are noise here; the mask with `high` at the end drops them.
  uint64_t found = ((w - ones * 0x20) & ~w) | w;  // below 0x20, 0x80 and above
  found |= zeroByte((w | ones * 0x04) ^ (ones * 0x26));
  found |= zeroByte((w | ones * 0x02) ^ (ones * 0x3E));
  found |= zeroByte(w ^ (ones * 0x5C));
  return found & high;
}

constexpr size_t kBlock = 8;

size_t firstSpecial(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  // Puts the first byte in memory into the lowest bits, so that counting trailing zeros finds the
  // earliest byte on either byte order.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  uint64_t bits = specialBits(w);
  // A mark sits in the top bit of its byte: one in the third byte is bit 23, and 23 / 8 gives
  // index 2.
  return bits ? std::countr_zero(bits) / 8 : kBlock;
}

#endif

// The end of the run of plain bytes that starts at i.
size_t plainRun(std::string_view s, size_t i) {
  // Only whole blocks inside s are read here, so the search does not run past the end of the text.
  for (; i + kBlock <= s.size(); i += kBlock)
    if (size_t k = firstSpecial(s.data() + i); k < kBlock) return i + k;
  if (i == s.size()) return i;
  // The rest goes through a block filled up with plain bytes.
  char block[kBlock];
  std::memset(block, 'a', kBlock);
  std::memcpy(block, s.data() + i, s.size() - i);
  // The filler counts as plain, so a plain tail yields `kBlock` and the sum can pass the end. With
  // 16-byte blocks and 20 plain bytes, i is 16 and the sum 32, which the minimum brings back to
  // 20.
  return std::min(s.size(), i + firstSpecial(block));
}

// Appends `before`, s in quotes, then `after` (each at most one byte; '\0'
// for none) with one growth of out: the form of a string with nothing to
// escape.
void appendQuoted(std::string& out, char before, std::string_view s, char after) {
  size_t n = out.size();
  // The 2 is for the quotes. The pointer below is taken after the resize because growth may move
  // the buffer; for the same reason s must not point into out.
  out.resize(n + s.size() + 2 + (before != 0) + (after != 0));
  char* p = out.data() + n;
  if (before) *p++ = before;
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (after) *p = after;
}

// Appends s as a JSON string with its quotes. Text that is plain throughout takes the short way
// through `appendQuoted`; otherwise the loop alternates between a plain run and one byte or
// sequence that needs a decision.
void writeEscaped(std::string& out, std::string_view s) {
  if (plainRun(s, 0) == s.size()) return appendQuoted(out, 0, s, 0);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes go in with one append.
    size_t run = plainRun(s, i);
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    // Unsigned, so that the comparison with 0x80 and the shifts below work on the byte's value,
    // not on a negative char.
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copy it when valid, else write U+FFFD for the
    // first byte and go on.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n && i + n <= s.size() && validUTF8(s.substr(i, n))) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the escape.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double. A whole number loses its fraction,
// so 1.0 comes out as "1" and `parse` will read that as an integer, not as a double.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers; never produced by us
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Very small and very large magnitudes get an exponent, the rest plain decimals. Zero is
  // excluded by hand because it is below 1e-6 and would otherwise come out as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" is written "1e-7".
    auto e = s.find('e');
    // `to_chars` writes at least two exponent digits, so there is at most one zero to drop. In
    // "1e-07" the 'e' is at 1 and the zero at 3; "1e+21" has a '2' there and stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Appends the compact text of v, calling itself for each element and member. `keptNumbers` is
// passed down unchanged, so wrapped numbers are unwrapped at every depth.
void write(std::string& out, const value& v, bool keptNumbers) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string: writeEscaped(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e, keptNumbers);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const object& o = v.get_object();
      // The wrapper made by `parseKeepNumbers` has exactly one key and a string value; an object
      // with further members is written as an ordinary object. The text goes out without quotes or
      // escaping, which is what makes it a number again.
      if (keptNumbers && o.size() == 1) {
        auto it = o.find("$number");
        if (it != o.end() && it->value().is_string()) {
          out.append(it->value().get_string());
          break;
        }
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        writeEscaped(out, kv.key());
        out.push_back(':');
        write(out, kv.value(), keptNumbers);
      }
      out.push_back('}');
      break;
    }
  }
}

// Handles only objects and arrays that have content. Scalars and empty containers fall through to
// `write`, so the latter stay on one line as {} or []. `depth` is the level of v itself: its
// members are indented by depth + 1, its closing bracket by depth.
void writeIndented(std::string& out, const value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_object() && !v.get_object().empty()) {
    // Sorting pointers leaves the const tree untouched and copies no values.
    std::vector<const boost::json::key_value_pair*> kvs;
    for (const auto& kv : v.get_object()) kvs.push_back(&kv);
    std::stable_sort(kvs.begin(), kvs.end(),
                     [](auto* a, auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    for (size_t i = 0; i < kvs.size(); ++i) {
      if (i) out.push_back(',');
      newline(depth + 1);
      writeEscaped(out, kvs[i]->key());
      out += ": ";
      writeIndented(out, kvs[i]->value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array() && !v.get_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      writeIndented(out, e, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    write(out, v, false);
  }
}

boost::json::parse_options options() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // Replaces the library's much lower default of 32 nested levels; deeper text than this is a
  // parse error.
  opt.max_depth = 10000;
  return opt;
}

// A minimal scanner over text that is already known to be valid JSON.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Expects i on the opening quote and leaves it just after the closing one. A backslash skips two
  // bytes, so an escaped quote does not end the string: for "a\"b" i goes 0, 1, 2, 4, 5 and ends
  // at 6.
  void skipString() {
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
  }
  // Leaves i just after the value, before any blanks that follow, so a caller that noted the start
  // can cut out the exact text.
  void skipValue() {
    ws();
    if (i >= s.size()) return;
    char c = s[i];
    if (c == '"') { skipString(); return; }
    if (c == '{' || c == '[') {
      // One counter serves both kinds of bracket, since valid text pairs them correctly. For
      // [{"a":1}] it goes 1, 2, 1, 0 and stops after the last bracket. Strings are jumped over so
      // that brackets inside them do not count.
      int depth = 0;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') { skipString(); continue; }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) { ++i; return; }
        }
        ++i;
      }
      return;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
           s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
      ++i;
  }
};

}  // namespace

std::string encode(const value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

// Appends without clearing, so text already in out stays in front.
void encodeTo(std::string& out, const value& v) { write(out, v, false); }

std::string encodeLine(const value& v) {
  std::string out;
  write(out, v, false);
  out.push_back('\n');
  return out;
}

std::string encodeIndentedSorted(const value& v) {
  std::string out;
  writeIndented(out, v, 0);
  return out;
}

std::string encodeKeptNumbers(const value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

// Keeps a reference to out, which must outlive the writer. The opening brace is written at once,
// so a writer closed without members gives {}.
ObjectWriter::ObjectWriter(std::string& out, Keys order) : out_(out), order_(order) { out_.push_back('{'); }

// Writes the comma, the key and the colon; every member method calls it before appending its
// value.
void ObjectWriter::key(std::string_view k) {
#ifndef NDEBUG
  // Checked in debug builds only. The comparison is strict, so with `Keys::Sorted` a repeated key
  // fails as well as one out of order.
  assert(order_ == Keys::AsGiven || first_ || last_ < k);
  last_.assign(k);
#endif
  char comma = first_ ? 0 : ',';
  first_ = false;
  // The usual case, with one growth of the text: a second key id adds ,"id": in a single step. A
  // key that needs escaping goes the longer way below.
  if (plainRun(k, 0) == k.size()) return appendQuoted(out_, comma, k, ':');
  if (comma) out_.push_back(comma);
  writeEscaped(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view v) {
  key(k);
  writeEscaped(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view k, int64_t v) {
  key(k);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
  return *this;
}

// The type is spelled `json::value` because inside the class the plain name `value` means this
// method.
ObjectWriter& ObjectWriter::value(std::string_view k, const json::value& v) {
  key(k);
  write(out_, v, false);
  return *this;
}

// The text is appended unchecked, so it must be one complete JSON value; an empty string would
// leave the member without a value.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_.append(json);
  return *this;
}

// No destructor does this, so the text lacks its brace until the caller gets here.
void ObjectWriter::close() { out_.push_back('}'); }

void sortKeys(object& o) {
  std::vector<std::pair<std::string, value>> items;
  items.reserve(o.size());
  // The keys are copied because `clear` below destroys the ones in the object; the values are
  // moved out to avoid copying whole subtrees.
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  o.clear();
  // The object keeps insertion order, so inserting in sorted order is what makes the keys come out
  // sorted.
  for (auto& [k, v] : items) o.emplace(k, std::move(v));
}

// Syntax errors come back through the error code and become an `Error` starting with "json: ".
Result<value> parse(std::string_view text) {
  boost::system::error_code ec;
  value v = boost::json::parse(text, ec, {}, options());
  if (ec) return Error(cat("json: ", ec.message()));
  return v;
}

// The tree from the first parse serves only to prove that the text is a valid object; the raw
// values are then cut from the text itself. {"a": 1.50, "b":[2]} gives a with 1.50 and b with [2].
Result<std::vector<std::pair<std::string, std::string>>> parseRawObject(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object())
    return Error(cat("json: cannot unmarshal ", kindName(*parsed), " into an object"));
  std::vector<std::pair<std::string, std::string>> out;
  Scanner sc{text};
  sc.ws();
  ++sc.i;  // '{'
  for (;;) {
    sc.ws();
    if (sc.i >= text.size() || text[sc.i] == '}') break;
    size_t keyStart = sc.i;
    sc.skipString();
    auto key = parse(text.substr(keyStart, sc.i - keyStart));
    sc.ws();
    ++sc.i;  // ':'
    sc.ws();
    size_t valStart = sc.i;
    sc.skipValue();
    std::string k = key.ok() && key->is_string() ? std::string(key->get_string()) : std::string();
    std::string raw(text.substr(valStart, sc.i - valStart));
    // A later duplicate replaces the earlier one, as in the decoded object.
    auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == k; });
    // The replaced entry keeps its first position: {"a":1,"b":2,"a":3} gives a with 3, then b with
    // 2. Each key is searched for among those before it, so the cost grows with the square of the
    // member count.
    if (it != out.end()) it->second = std::move(raw);
    else out.emplace_back(std::move(k), std::move(raw));
    sc.ws();
    if (sc.i < text.size() && text[sc.i] == ',') ++sc.i;
  }
  return out;
}

// Wraps each number in the text and parses the result, so that no number passes through a binary
// form in the returned tree: [1.50] is rewritten as [{"$number":"1.50"}].
Result<value> parseKeepNumbers(std::string_view text) {
  // Validate first so the rewriting below may trust the structure.
  auto plain = parse(text);
  if (!plain.ok()) return plain.error();
  std::string rewritten;
  rewritten.reserve(text.size() + text.size() / 4);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // Strings and keys are copied whole, so digits inside them are not taken for numbers.
      size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      rewritten.append(text.substr(start, i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' ||
                                 text[i] == 'e' || text[i] == 'E' || (text[i] >= '0' && text[i] <= '9')))
        ++i;
      rewritten += "{\"$number\":\"";
      // A number's text holds only digits, signs, a point and an exponent letter, so it needs no
      // escaping inside the quotes.
      rewritten.append(text.substr(start, i - start));
      rewritten += "\"}";
    } else {
      rewritten.push_back(c);
      ++i;
    }
  }
  return parse(rewritten);
}

std::string_view kindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// The pointer leads into the object given to the constructor and is good only while that object
// lives unchanged. The second search has no early exit, so the last match wins: with "Name" and
// "NAME" present, "name" finds "NAME".
const value* Fields::find(std::string_view key) const {
  if (auto it = obj_.find(key); it != obj_.end()) return &it->value();
  const value* found = nullptr;
  for (const auto& kv : obj_)
    if (equalFoldASCII(kv.key(), key)) found = &kv.value();
  return found;
}

Error Fields::typeError(std::string_view key, const value& v, std::string_view want) {
  std::string what(kindName(v));
  // A finite number is shown with its value, as in "number 1.5". One that is not finite is named
  // without it, since `encode` would write null.
  if (v.is_number() && !(v.is_double() && !std::isfinite(v.get_double()))) what = "number " + encode(v);
  else if (v.is_number()) what = "number";
  return Error(cat("json: cannot unmarshal ", what, " into field \"", key, "\" of type ", want));
}

namespace {
// Accepts integers only, and leaves out alone when it returns false. 1.0 parses as a double and is
// refused although it is whole; 9223372036854775808 is held as a uint64 and is one above the
// limit.
bool toInt64(const value& v, int64_t& out) {
  if (v.is_int64()) { out = v.get_int64(); return true; }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}
}  // namespace

// An absent key and a null both succeed without touching out, so a default set by the caller
// stays. The other overloads with plain scalar outputs do the same.
Error Fields::get(std::string_view key, std::string& out) const {
  const value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(key, *v, "string");
  out = std::string(v->get_string());
  return {};
}

Error Fields::get(std::string_view key, int64_t& out) const {
  const value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!toInt64(*v, out)) return typeError(key, *v, "int64");
  return {};
}

Error Fields::get(std::string_view key, int& out) const {
  const value* v = find(key);
  if (!v || v->is_null()) return {};
  int64_t n;
  // n is set only when `toInt64` succeeds, so that test must come before the range checks.
  // 2147483648 fits an int64 but is refused here.
  if (!toInt64(*v, n) || n < INT32_MIN || n > INT32_MAX) return typeError(key, *v, "int");
  out = static_cast<int>(n);
  return {};
}

Error Fields::get(std::string_view key, bool& out) const {
  const value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return typeError(key, *v, "bool");
  out = v->get_bool();
  return {};
}

Error Fields::get(std::string_view key, double& out) const {
  const value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return typeError(key, *v, "float64");
  // Integers are accepted too, but those beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  out = v->to_number<double>();
  return {};
}

// Unlike the plain overloads, null here empties out while an absent key leaves it as it was. A
// caller who fills out beforehand can thus tell the two apart; the other optional overloads behave
// alike.
Error Fields::get(std::string_view key, std::optional<int64_t>& out) const {
  const value* v = find(key);
  if (!v) return {};
  if (v->is_null()) { out.reset(); return {}; }
  int64_t n;
  if (!toInt64(*v, n)) return typeError(key, *v, "int64");
  out = n;
  return {};
}

Error Fields::get(std::string_view key, std::optional<bool>& out) const {
  const value* v = find(key);
  if (!v) return {};
  if (v->is_null()) { out.reset(); return {}; }
  if (!v->is_bool()) return typeError(key, *v, "bool");
  out = v->get_bool();
  return {};
}

Error Fields::get(std::string_view key, std::optional<std::string>& out) const {
  const value* v = find(key);
  if (!v) return {};
  if (v->is_null()) { out.reset(); return {}; }
  if (!v->is_string()) return typeError(key, *v, "string");
  out = std::string(v->get_string());
  return {};
}

Error Fields::get(std::string_view key, std::vector<std::string>& out) const {
  const value* v = find(key);
  if (!v) return {};
  if (v->is_null()) { out.clear(); return {}; }
  if (!v->is_array()) return typeError(key, *v, "[]string");
  // Collected apart from out, so an element of the wrong type halfway through leaves the caller's
  // list whole.
  std::vector<std::string> items;
  for (const auto& e : v->get_array()) {
    // A null element keeps its place as an empty string: ["a",null,"b"] gives three items. In the
    // int64 list below it becomes 0.
    if (e.is_null()) { items.emplace_back(); continue; }
    if (!e.is_string()) return typeError(key, e, "string");
    items.emplace_back(e.get_string());
  }
  out = std::move(items);
  return {};
}

Error Fields::get(std::string_view key, std::vector<int64_t>& out) const {
  const value* v = find(key);
  if (!v) return {};
  if (v->is_null()) { out.clear(); return {}; }
  if (!v->is_array()) return typeError(key, *v, "[]int64");
  std::vector<int64_t> items;
  for (const auto& e : v->get_array()) {
    int64_t n = 0;
    if (!e.is_null() && !toInt64(e, n)) return typeError(key, e, "int64");
    items.push_back(n);
  }
  out = std::move(items);
  return {};
}

// Unlike `get`, this clears out first, so the pointer is null after an error too. Otherwise it
// points into the tree being read and must not outlive it.
Error Fields::getObject(std::string_view key, const object*& out) const {
  out = nullptr;
  const value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return typeError(key, *v, "object");
  out = &v->get_object();
  return {};
}

// Stops at the first unknown key in the object's order, so the error names just that one. Letter
// case is ignored as in `find`, so a key that `find` would match under a known name is not
// refused.
Error Fields::onlyKnown(std::initializer_list<std::string_view> known) const {
  for (const auto& kv : obj_) {
    bool ok = false;
    for (auto k : known)
      if (equalFoldASCII(kv.key(), k)) { ok = true; break; }
    if (!ok) return Error(cat("json: unknown field \"", std::string_view(kv.key()), "\""));
  }
  return {};
}

}  // namespace velko::json
