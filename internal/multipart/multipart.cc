/*
 * Reads a multipart/form-data body piece by piece and builds a Form whose parts hold their bytes
 * in memory or, for files beyond a shared memory budget, in temporary files. parse() takes the
 * boundary found by boundaryOf() and feeds a Parser, whose states each consume the front of one
 * buffer and wait for more bytes when they cannot decide. The Form owns the temporary files and
 * deletes them when destroyed, so stream() and content(), which read a part back from wherever it
 * lies, need the Form alive.
 */
#include "internal/multipart/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/platform/text.h"

namespace velko::multipart {
namespace {

// Bytes from 0x80 up fail one of the two range checks whether char is signed or not. The first
// check also rules out NUL, which strchr() would otherwise find as the string's terminator.
bool tokenChar(char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A media type's parameters ("type/sub; a=b; c=\"d\""): the lower-cased
// type, and each parameter (name lower-cased) in order. nullopt when the
// text does not parse.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  mt.type = asciiLower(trimBlanks(text.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  // A type without "/" is accepted too, because headers() parses a Content-Disposition value,
  // "form-data", with this function as well.
  for (char c : mt.type)
    if (!tokenChar(c) && c != '/') return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  // Each round takes one name=value pair and the ";" after it. A trailing ";" is accepted, but
  // text between a value and the next ";" fails the parse.
  while (!(rest = trimBlanks(rest)).empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = asciiLower(trimBlanks(rest.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!tokenChar(c)) return std::nullopt;
    rest = trimBlanks(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated
      rest.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && tokenChar(rest[i])) ++i;
      if (i == 0) return std::nullopt;
      value = std::string(rest.substr(0, i));
      rest.remove_prefix(i);
    }
    rest = trimBlanks(rest);
    if (!rest.empty()) {
      if (rest[0] != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    for (const auto& [k, v] : mt.params)
      if (k == name) return std::nullopt;  // a parameter given twice
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

// An extended parameter value, charset'language'percent-encoded bytes;
// only UTF-8 (and its ASCII subset) is taken.
std::optional<std::string> extendedValue(const std::string& v) {
  // Example: "UTF-8''a%20b.txt" has its quotes at 5 and 6 and gives "a b.txt". The language
  // between the quotes is ignored.
  size_t a = v.find('\''), b = a == std::string::npos ? a : v.find('\'', a + 1);
  if (b == std::string::npos) return std::nullopt;
  std::string charset = asciiLower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = b + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Both digits must be present and hexadecimal, which also means that stoi() below cannot
    // throw.
    if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(v[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

class Parser {
 public:
  // The line end before a boundary belongs to the delimiter, so it is not taken as part of the
  // content.
  Parser(std::string_view boundary, const Limits& limits)
      : delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {}

  // Takes more of the body; false once the form is complete.
  Error feed(std::string_view bytes) {
    // Bytes that no state could use yet stay in the buffer for the next call. The result reports
    // only errors; parse() learns from done() that the form is complete.
    buf_.append(bytes);
    for (;;) {
      Error err;
      bool progressed = false;
      switch (state_) {
        case State::Preamble: progressed = preamble(); break;
        case State::AfterDelimiter: progressed = afterDelimiter(err); break;
        case State::Headers: progressed = headers(err); break;
        case State::Body: progressed = body(err); break;
        case State::Done: buf_.clear(); return {};
      }
      if (err) return err;
      if (!progressed) return {};
    }
  }
  // A descriptor is still open here when parsing stopped in the middle of a spooled part. The file
  // itself is deleted by form_.
  ~Parser() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool done() const { return state_ == State::Done; }
  Form take() { return std::move(form_); }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };

  // Where the next delimiter starts: npos when there is none yet, and
  // `pending_` set when one may start at the end of the buffer. A boundary
  // followed by anything but "-", blanks or a line end is content.
  size_t findDelimiter() {
    for (size_t from = 0;;) {
      size_t at = buf_.find(delimiter_, from);
      if (at == std::string::npos) return at;
      size_t next = at + delimiter_.size();
      // The byte that decides is not here yet: with boundary "abc", "--abc" may still turn out to
      // be "--abcd", which is content.
      if (next >= buf_.size()) {
        pending_ = at;
        return std::string::npos;
      }
      // strchr() also matches the terminating NUL, hence the extra check.
      if (std::strchr("- \t\r\n", buf_[next]) && buf_[next] != '\0') return at;
      from = at + 1;
    }
  }
  // The bytes before that may not begin a delimiter.
  size_t settled() {
    // Must follow each findDelimiter() that returned npos, to use up `pending_`. Otherwise the
    // last bytes, one fewer than the delimiter has, are held back as a possible beginning: with a
    // 7-byte delimiter and 100 bytes buffered, 94 are settled.
    if (pending_ != std::string::npos) return std::exchange(pending_, std::string::npos);
    return buf_.size() >= delimiter_.size() ? buf_.size() - (delimiter_.size() - 1) : 0;
  }

  bool preamble() {
    size_t at = findDelimiter();
    if (at == std::string::npos) {
      buf_.erase(0, settled());
      return false;
    }
    buf_.erase(0, at + delimiter_.size());
    state_ = State::AfterDelimiter;
    return true;
  }

  // After a delimiter: "--" ends the form; else blanks, then CRLF.
  bool afterDelimiter(Error& err) {
    if (buf_.size() < 2) return false;
    if (buf_.compare(0, 2, "--") == 0) {
      state_ = State::Done;
      return true;
    }
    size_t i = 0;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    if (i > limits_.maxHeaderBytes) {
      err = Error("multipart: boundary line too long");
      return false;
    }
    if (buf_.size() < i + 2) return false;
    // findDelimiter() also accepts a single "-" or a bare line feed after the boundary; both end
    // here as an error.
    if (buf_.compare(i, 2, "\r\n") != 0) {
      err = Error("multipart: malformed boundary line");
      return false;
    }
    buf_.erase(0, i + 2);
    state_ = State::Headers;
    return true;
  }

  bool headers(Error& err) {
    if (buf_.size() < 2) return false;
    size_t end = buf_.compare(0, 2, "\r\n") == 0 ? 0 : buf_.find("\r\n\r\n");
    // The four extra bytes leave room for the blank line that ends the block and is not counted in
    // the limit.
    if (end == std::string::npos ? buf_.size() > limits_.maxHeaderBytes + 4 : end > limits_.maxHeaderBytes) {
      err = Error("multipart: part header too large");
      return false;
    }
    if (end == std::string::npos) return false;
    if (form_.parts.size() >= limits_.maxParts) {
      err = Error("multipart: too many parts");
      return false;
    }
    Part part;
    bool named = false;
    std::string_view block(buf_.data(), end);
    while (!block.empty()) {
      size_t eol = block.find("\r\n");
      std::string_view line = block.substr(0, eol);
      block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        err = Error("multipart: malformed part header");
        return false;
      }
      std::string name = asciiLower(line.substr(0, colon));
      std::string_view value = trimBlanks(line.substr(colon + 1));
      if (name == "content-disposition") {
        auto cd = parseMediaType(value);
        if (!cd || cd->type != "form-data" || !cd->param("name")) {
          err = Error("multipart: part without a form-data name");
          return false;
        }
        part.field = *cd->param("name");
        // The extended form is preferred; if it is absent, empty or cannot be decoded, the plain
        // "filename" is used.
        if (const std::string* f = cd->param("filename*")) {
          if (auto v = extendedValue(*f)) part.fileName = *v;
        }
        if (part.fileName.empty())
          if (const std::string* f = cd->param("filename")) part.fileName = *f;
        named = true;
      } else if (name == "content-type") {
        part.contentType = std::string(value);
        if (asciiLower(value).starts_with("multipart/")) {
          err = Error("multipart: nested multipart part");
          return false;
        }
      }
    }
    if (!named) {
      err = Error("multipart: part without a form-data name");
      return false;
    }
    // A file input left empty is sent with an empty file name and so becomes a plain field.
    part.file = !part.fileName.empty();
    form_.parts.push_back(std::move(part));
    buf_.erase(0, end + (end == 0 ? 2 : 4));
    state_ = State::Body;
    return true;
  }

  bool body(Error& err) {
    size_t at = findDelimiter();
    size_t n = at == std::string::npos ? settled() : at;
    if (n > 0) {
      if ((err = append(std::string_view(buf_.data(), n)))) return false;
      buf_.erase(0, n);
    }
    if (at == std::string::npos) return false;
    if ((err = finishPart())) return false;
    buf_.erase(0, delimiter_.size());
    state_ = State::AfterDelimiter;
    return true;
  }

  Error append(std::string_view bytes) {
    Part& p = form_.parts.back();
    p.size += bytes.size();
    if (!p.spoolPath.empty()) return write(bytes);
    // The budget is shared by all parts. With a limit of 100, 60 bytes held by a field and 30 by a
    // file, 20 more for the file make 110, so the file's 30 move to disk and 60 remain counted.
    if (memory_ + bytes.size() <= limits_.maxMemory) {
      p.data.append(bytes);
      memory_ += bytes.size();
      return {};
    }
    if (!p.file) return Error("multipart: form fields too large");
    // Over the budget: this file moves to a temporary file.
    std::string path = limits_.spoolFolder + "/velko-form-XXXXXX";
    // Replaces the X's in `path` with the real name, so the path is stored only after this call.
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) return Error(cat("multipart: spool: ", std::strerror(errno)));
    // Set before the first write, so that the Form deletes the file even if writing fails.
    p.spoolPath = path;
    memory_ -= p.data.size();
    std::string held = std::move(p.data);
    p.data.clear();
    if (Error err = write(held)) return err;
    return write(bytes);
  }

  Error write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(cat("multipart: spool: ", std::strerror(errno)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Error finishPart() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Reset before closing, so that the destructor does not close the descriptor a second time if
    // close() reports an error. Such an error can be the first sign of a failed write.
    fd_ = -1;
    if (::close(fd) != 0) return Error(cat("multipart: spool: ", std::strerror(errno)));
    return {};
  }

  const std::string delimiter_;
  // A reference: the caller's limits must outlive the parser.
  const Limits& limits_;
  State state_ = State::Preamble;
  std::string buf_ = "\r\n";  // so that a body that opens with its boundary matches the delimiter
  Form form_;
  size_t memory_ = 0;
  int fd_ = -1;
  size_t pending_ = std::string::npos;
};

}  // namespace

Form::~Form() {
  for (const Part& p : parts)
    if (!p.spoolPath.empty()) ::unlink(p.spoolPath.c_str());
}

// The source must be left without parts, or its destructor would delete the files that now belong
// here.
Form::Form(Form&& other) noexcept : parts(std::move(other.parts)) { other.parts.clear(); }

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    Form gone(std::move(*this));
    parts = std::move(other.parts);
    other.parts.clear();
  }
  return *this;
}

std::optional<std::string> Form::value(std::string_view field) const {
  // Plain fields are never spooled, so `data` is the whole value. The first match wins.
  for (const Part& p : parts)
    if (!p.file && p.field == field) return p.data;
  return std::nullopt;
}

std::vector<const Part*> Form::files(std::string_view field) const {
  std::vector<const Part*> out;
  for (const Part& p : parts)
    if (p.file && p.field == field) out.push_back(&p);
  return out;
}

size_t Form::fileCount() const {
  size_t n = 0;
  for (const Part& p : parts) n += p.file;
  return n;
}

Result<std::string> boundaryOf(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return Error("not a multipart/form-data body");
  const std::string* b = mt->param("boundary");
  if (!b || b->empty() || b->size() > 70 || b->back() == ' ') return Error("multipart: no usable boundary");
  return *b;
}

Result<Form> parse(std::string_view boundary, const Reader& read, const Limits& limits) {
  Parser parser(boundary, limits);
  std::string chunk(64 << 10, '\0');
  uint64_t total = 0;
  while (!parser.done()) {
    auto n = read(chunk.data(), chunk.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("multipart: body ends before its closing boundary");
    total += *n;
    // Checked before feeding, so the chunk that passes the limit is neither parsed nor spooled.
    // Boundaries and part headers count too.
    if (total > limits.maxBody) return Error("multipart: body too large");
    if (Error err = parser.feed(std::string_view(chunk.data(), *n))) return err;
  }
  return parser.take();
}

Error stream(const Part& part, const std::function<Error(std::string_view)>& sink) {
  if (part.spoolPath.empty()) return part.data.empty() ? Error() : sink(part.data);
  int fd = ::open(part.spoolPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(cat("multipart: spool: ", std::strerror(errno)));
  std::string piece(64 << 10, '\0');
  uint64_t left = part.size;
  Error err;
  // Stops at the first error, including one returned by the sink, which is passed on after the
  // file is closed.
  while (left > 0 && !err) {
    ssize_t n = ::read(fd, piece.data(), static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error(cat("multipart: spool: ", std::strerror(errno)));
    else if (n == 0) err = Error("multipart: spool: file ends early");
    else {
      left -= static_cast<uint64_t>(n);
      err = sink(std::string_view(piece.data(), static_cast<size_t>(n)));
    }
  }
  ::close(fd);
  return err;
}

std::optional<std::string> content(const Part& part, size_t max) {
  // Checked first, so the reservation below is never larger than `max`.
  if (part.size > max) return std::nullopt;
  if (part.spoolPath.empty()) return part.data;
  std::string out;
  out.reserve(static_cast<size_t>(part.size));
  if (stream(part, [&](std::string_view bytes) {
        out.append(bytes);
        return Error();
      }))
    return std::nullopt;
  return out;
}

}  // namespace velko::multipart
