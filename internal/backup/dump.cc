// The dump reader: a small JSON pull parser over a byte source.
#include "internal/backup/dump.h"

#include <charconv>

namespace velko::backup {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Encodes one code point in one to four bytes: 0x20AC gives E2 82 AC. Surrogates are not filtered
// here, so the caller must replace them beforehand.
void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The offset counts all bytes consumed since the start of the input. After a take it lies just
// past the offending byte, after a peek right on it.
Error DumpReader::fail(std::string_view what) const {
  return Error("dump: " + std::string(what) + " at byte " + std::to_string(offset_));
}

// Gives the next byte as 0 to 255 without consuming it, or -1 at the end, which as an int stays
// distinct from the byte 0xFF. Once the source has returned zero bytes it is not asked again.
Result<int> DumpReader::peek() {
  if (pos_ == buf_.size()) {
    if (ended_) return -1;
    buf_.resize(kChunk);
    auto n = source_(buf_.data(), buf_.size());
    if (!n.ok()) {
      // The buffer was already enlarged for the read; left like that, its filler bytes would be
      // handed out as input by the next call.
      buf_.clear();
      pos_ = 0;
      return n.error();
    }
    buf_.resize(*n);
    pos_ = 0;
    if (*n == 0) {
      ended_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buf_[pos_]);
}

// Consumes what peek shows. The end of input passes through as -1 and moves nothing, so callers
// must test for it. Bytes are counted against the limit of the current value, which bounds the
// memory one value can take.
Result<int> DumpReader::take() {
  auto c = peek();
  if (!c.ok() || *c < 0) return c;
  ++pos_;
  ++offset_;
  if (++valueBytes_ > maxValue_) return fail("value too large");
  return c;
}

Error DumpReader::skipSpace() {
  for (;;) {
    auto c = peek();
    if (!c.ok()) return c.error();
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return {};
    // Advances without take, so blanks between tokens do not count towards the size limit.
    ++pos_;
    ++offset_;
  }
}

// To be asked before next, which treats the end of input as an error.
Result<bool> DumpReader::atEnd() {
  if (Error err = skipSpace()) return err;
  auto c = peek();
  if (!c.ok()) return c.error();
  return *c < 0;
}

Result<DumpValue> DumpReader::next() {
  if (Error err = skipSpace()) return err;
  // Reset only here, not in the recursion, so an array and everything nested in it share one
  // limit.
  valueBytes_ = 0;
  DumpValue v;
  if (Error err = value(v, 0)) return err;
  return v;
}

Error DumpReader::literal(std::string_view word) {
  // The caller has only peeked at the first letter, so the word is compared from its start. An
  // input that ends early gives -1, which matches no letter.
  for (char want : word) {
    auto c = take();
    if (!c.ok()) return c.error();
    if (*c != want) return fail("invalid literal");
  }
  return {};
}

Error DumpReader::value(DumpValue& out, int depth) {
  // Each level of nesting is a recursive call, so this bound keeps hostile or broken input from
  // exhausting the stack.
  if (depth > kMaxDepth) return fail("nesting too deep");
  if (Error err = skipSpace()) return err;
  auto c = peek();
  if (!c.ok()) return c.error();
  switch (*c) {
    case -1: return fail("unexpected end of input");
    case 'n': out.kind = DumpValue::Kind::Null; return literal("null");
    case 't':
      out.kind = DumpValue::Kind::Bool;
      out.boolean = true;
      return literal("true");
    case 'f':
      out.kind = DumpValue::Kind::Bool;
      out.boolean = false;
      return literal("false");
    case '"': out.kind = DumpValue::Kind::String; return string(out.text);
    case '[':
    case '{': {
      bool isArray = *c == '[';
      out.kind = isArray ? DumpValue::Kind::Array : DumpValue::Kind::Object;
      (void)take();
      if (Error err = skipSpace()) return err;
      auto d = peek();
      if (!d.ok()) return d.error();
      // An empty array or object is handled apart, because the loop below demands a value right
      // away.
      if (*d == (isArray ? ']' : '}')) {
        (void)take();
        return {};
      }
      for (;;) {
        if (!isArray) {
          // Members are checked and dropped: no dump row holds an object.
          if (Error err = skipSpace()) return err;
          auto q = peek();
          if (!q.ok()) return q.error();
          if (*q != '"') return fail("expected a key");
          std::string key;
          if (Error err = string(key)) return err;
          if (Error err = skipSpace()) return err;
          auto colon = take();
          if (!colon.ok()) return colon.error();
          if (*colon != ':') return fail("expected ':'");
          DumpValue member;
          if (Error err = value(member, depth + 1)) return err;
        } else {
          out.items.emplace_back();
          // Parsed straight into its place. The reference stays valid, since the nested call adds
          // only to the items of that element.
          if (Error err = value(out.items.back(), depth + 1)) return err;
        }
        if (Error err = skipSpace()) return err;
        auto sep = take();
        if (!sep.ok()) return sep.error();
        // After a comma another element must follow: in [1,] the next round meets the bracket as a
        // value and fails with "invalid character".
        if (*sep == ',') continue;
        if (*sep == (isArray ? ']' : '}')) return {};
        return fail(*sep < 0 ? "unexpected end of input" : "expected ',' or a closing bracket");
      }
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        out.kind = DumpValue::Kind::Number;
        return number(out.text);
      }
      return fail("invalid character");
  }
}

// Checks the grammar but keeps the digits as text, so a 64-bit integer does not lose precision by
// way of a double.
Error DumpReader::number(std::string& out) {
  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  auto digitsRun = [&](bool required) -> Error {
    size_t n = 0;
    for (;;) {
      auto c = peek();
      if (!c.ok()) return c.error();
      if (*c < '0' || *c > '9') break;
      (void)take();
      out += static_cast<char>(*c);
      ++n;
    }
    if (required && n == 0) return fail("invalid number");
    return {};
  };
  auto c = peek();
  if (!c.ok()) return c.error();
  if (*c == '-') {
    (void)take();
    out += '-';
  }
  c = peek();
  if (!c.ok()) return c.error();
  // A leading zero ends the integer part. In [012] the 1 is left over, and the array then fails
  // for want of a comma.
  if (*c == '0') {
    (void)take();
    out += '0';
  } else if (Error err = digitsRun(true)) {
    return err;
  }
  c = peek();
  if (!c.ok()) return c.error();
  if (*c == '.') {
    (void)take();
    out += '.';
    if (Error err = digitsRun(true)) return err;
    c = peek();
    if (!c.ok()) return c.error();
  }
  if (*c == 'e' || *c == 'E') {
    (void)take();
    out += static_cast<char>(*c);
    c = peek();
    if (!c.ok()) return c.error();
    if (*c == '+' || *c == '-') {
      (void)take();
      out += static_cast<char>(*c);
    }
    if (Error err = digitsRun(true)) return err;
  }
  return {};
}

Error DumpReader::string(std::string& out) {
  (void)take();  // the opening quote
  for (;;) {
    auto c = take();
    if (!c.ok()) return c.error();
    // Must come before the test for control characters, as -1 is also below 0x20 and would get the
    // wrong message.
    if (*c < 0) return fail("unterminated string");
    if (*c == '"') return {};
    if (*c < 0x20) return fail("control character in string");
    if (*c != '\\') {
      // Bytes of multi-byte characters are 0x80 or above and are copied one by one, unchanged.
      out += static_cast<char>(*c);
      continue;
    }
    auto e = take();
    if (!e.ok()) return e.error();
    switch (*e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) -> Error {
          // Reads exactly four hex digits of either case: 00e9 gives 0xE9.
          v = 0;
          for (int i = 0; i < 4; ++i) {
            auto h = take();
            if (!h.ok()) return h.error();
            int d = *h < 0 ? -1 : hexDigit(*h);
            if (d < 0) return fail("invalid escape");
            v = v * 16 + static_cast<uint32_t>(d);
          }
          return {};
        };
        uint32_t cp = 0;
        if (Error err = hex4(cp)) return err;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate takes the low one that follows; alone it
          // stands for the replacement character.
          auto b = peek();
          if (!b.ok()) return b.error();
          if (*b == '\\') {
            (void)take();
            auto u = take();
            if (!u.ok()) return u.error();
            if (*u != 'u') return fail("invalid escape");
            uint32_t low = 0;
            if (Error err = hex4(low)) return err;
            if (low >= 0xDC00 && low < 0xE000) {
              appendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            } else {
              appendUTF8(out, 0xFFFD);
              appendUTF8(out, low >= 0xD800 && low < 0xDC00 ? 0xFFFD : low);
            }
            // Leaves the switch, since both halves are already written and the append below would
            // add a third character.
            break;
          }
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate with no high one before it is no character of its own either.
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

Result<int64_t> dumpInteger(const std::string& text) {
  int64_t v = 0;
  // from_chars stops at the first character that does not fit, so the end pointer must have
  // reached the end of the text: "12.0" and "1e3" are refused, as are the empty text and numbers
  // beyond 64 bits.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return Error("invalid integer " + text);
  return v;
}

}  // namespace velko::backup
