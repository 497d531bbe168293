/*
 * Reads one mailbox by recursive descent over a single cursor, i_, that the Parser methods share.
 * parseAddress first tries the text as a bare address and, when that fails or leaves text over,
 * rewinds and reads an optional name followed by an address in angle brackets. The Parser methods
 * that return an optional put the cursor back when they return nothing; skipCFWS and comment do
 * not, so their callers rewind or give up.
 */
#include "internal/platform/mail.h"

#include <optional>

namespace velko::mail {
namespace {

// Leaves out '.', '@', the double quote, brackets and blanks, so an atom ends at the first of
// them.
bool isAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}
bool isWSP(char c) { return c == ' ' || c == '\t'; }
bool isVchar(char c) { return c >= 0x21 && c <= 0x7e; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }
  void reset(size_t p) { i_ = p; }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // Folding white space: blanks, where a CRLF must be followed by a blank.
  bool skipFWS() {
    // A CRLF that no blank follows stays unread, so the caller meets the '\r' itself; a CRLF at
    // the very end of the text is such a case.
    bool any = false;
    for (;;) {
      if (i_ < s_.size() && isWSP(s_[i_])) {
        ++i_;
        any = true;
      } else if (i_ + 2 < s_.size() && s_[i_] == '\r' && s_[i_ + 1] == '\n' && isWSP(s_[i_ + 2])) {
        i_ += 3;
        any = true;
      } else {
        return any;
      }
    }
  }

  // Comments and folding white space; false on an unterminated comment.
  bool skipCFWS() {
    for (;;) {
      skipFWS();
      if (!peek('(')) return true;
      if (!comment()) return false;
    }
  }

  bool comment() {
    // Starts on the '(' that the caller has seen, which raises depth to 1; the ')' that brings it
    // back to 0 ends the comment, so "(a(b)c)" is skipped as one. Text that runs out first gives
    // false.
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      } else if (c == '\\') {
        if (i_ >= s_.size() || !(isVchar(s_[i_]) || isWSP(s_[i_]))) return false;
        ++i_;
      } else if (c == '\r' || c == '\n') {
        // Steps back so that skipFWS sees the line break itself; a lone '\r' or '\n' is no fold
        // and fails the comment.
        --i_;
        if (!skipFWS()) return false;
      } else if (!(isVchar(c) || isWSP(c))) {
        return false;
      }
    }
    return false;
  }

  std::optional<std::string> dotAtomText() {
    size_t start = i_;
    for (;;) {
      size_t atomStart = i_;
      while (i_ < s_.size() && isAtext(s_[i_])) ++i_;
      if (i_ == atomStart) {
        i_ = start;
        return std::nullopt;
      }
      // A dot is taken only when another atom character follows, so "a.b." yields "a.b" with the
      // cursor on the last dot; as a local part it then fails in addrSpec, which needs '@' there.
      if (!(peek('.') && i_ + 1 < s_.size() && isAtext(s_[i_ + 1]))) break;
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  std::optional<std::string> atom() {
    size_t start = i_;
    while (i_ < s_.size() && isAtext(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // A quoted string, returned without its quotes and with quoted pairs
  // decoded.
  std::optional<std::string> quotedString() {
    size_t start = i_;
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size() || !(isVchar(s_[i_ + 1]) || isWSP(s_[i_ + 1]))) break;
        out.push_back(s_[i_ + 1]);
        i_ += 2;
      } else if (c == '\r') {
        size_t before = i_;
        if (!skipFWS()) break;
        out.append(s_.substr(before + 2, i_ - before - 2));
      } else if (isWSP(c) || (isVchar(c) && c != '\\')) {
        out.push_back(c);
        ++i_;
      } else {
        break;
      }
    }
    i_ = start;
    return std::nullopt;
  }

  std::optional<std::string> domainLiteral() {
    size_t start = i_;
    if (!consume('[')) return std::nullopt;
    std::string out = "[";
    for (;;) {
      skipFWS();
      if (consume(']')) {
        out.push_back(']');
        return out;
      }
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) break;
      out.push_back(c);
      ++i_;
    }
    i_ = start;
    return std::nullopt;
  }

  // bare address with the white space and comments the grammar allows around
  // its local part and domain.
  std::optional<std::string> addrSpec() {
    size_t start = i_;
    auto fail = [&] {
      i_ = start;
      return std::nullopt;
    };
    if (!skipCFWS()) return fail();
    std::optional<std::string> local = peek('"') ? quotedString() : dotAtomText();
    if (!local) return fail();
    if (!skipCFWS() || !consume('@') || !skipCFWS()) return fail();
    std::optional<std::string> domain = peek('[') ? domainLiteral() : dotAtomText();
    if (!domain) return fail();
    if (!skipCFWS()) return fail();
    return *local + "@" + *domain;
  }

  // A display name: one or more words (atoms or quoted strings); a dot may
  // stand between words, as older mail writes initials.
  std::optional<std::string> phrase() {
    std::string out;
    bool any = false;
    for (;;) {
      size_t before = i_;
      // The blanks and comments before a failed word are given back, so parseAddress can run
      // skipCFWS over them again and report an unterminated comment itself.
      if (!skipCFWS()) {
        i_ = before;
        break;
      }
      std::optional<std::string> word = peek('"') ? quotedString() : atom();
      if (!word && any && peek('.')) {
        ++i_;
        word = ".";
      }
      if (!word) {
        i_ = before;
        break;
      }
      // A dot joins the word before it, and the word after it gets a blank: "J . Doe" becomes "J.
      // Doe".
      if (any && *word != ".") out.push_back(' ');
      out += *word;
      any = true;
    }
    if (!any) return std::nullopt;
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Address> parseAddress(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return Error("mail: non-ASCII text in address");
  Parser p(text);
  if (auto addr = p.addrSpec(); addr && p.done()) return Address{"", *addr};

  // addrSpec may have succeeded with text left over, as on "a@b <c@d>", and then the cursor is
  // past the start.
  p.reset(0);
  std::string name;
  if (!p.skipCFWS()) return Error("mail: unterminated comment");
  if (!p.peek('<')) {
    auto words = p.phrase();
    if (!words) return Error("mail: no address");
    name = *words;
    if (!p.skipCFWS()) return Error("mail: unterminated comment");
  }
  if (!p.consume('<')) return Error("mail: no angle-addr");
  // Also takes the blanks and comments after the domain, so '>' must come next.
  auto addr = p.addrSpec();
  if (!addr) return Error("mail: invalid address");
  if (!p.consume('>')) return Error("mail: unclosed angle-addr");
  if (!p.skipCFWS() || !p.done()) return Error("mail: expected single address");
  return Address{name, *addr};
}

bool isBareAddress(std::string_view text) {
  auto parsed = parseAddress(text);
  return parsed.ok() && parsed->address == text;
}

}  // namespace velko::mail
