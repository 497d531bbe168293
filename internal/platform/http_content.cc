// The static-content reply: conditional requests by modification time and
// single byte ranges over an open file.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <algorithm>
#include <ctime>
#include <optional>

#include "internal/platform/http.h"
#include "internal/platform/text.h"

namespace velko::http {

// Turns a handler's open file descriptor into a reply, and escapes names for headers. serveContent
// takes ownership of the descriptor, weighs the request's preconditions first, and only then looks
// at Range, so a 412 or 304 never reaches the range parser. Replies without file content leave
// resp.file empty and the descriptor closes on return; otherwise resp.file shares ownership and
// carries the offset and length to send.
std::string percentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xE9 must give the table indexes 14 and 9 ("%E9"),
  // where a signed char would index below zero.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "%", "'" and "*" are left out of the kept set, because "%" starts an escape and "'" separates
// the parts of an extended value.
std::string extValueEscape(std::string_view s) { return percentEscape(s, "!#$&+-.^_`|~"); }

// Picks the simplest form that can carry the name: report.pdf goes out bare, "my file.pdf" in
// quotes, and é.txt in UTF-8 as filename*=utf-8''%C3%A9.txt. An empty name is no token and ends up
// as filename="".
std::string contentDisposition(std::string_view kind, std::string_view fileName) {
  bool token = !fileName.empty(), printable = true;
  for (unsigned char c : fileName) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') printable = false;
    if (c <= 0x20 || c > 0x7e || std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos)
      token = false;
  }
  std::string out(kind);
  if (token) return out + "; filename=" + std::string(fileName);
  if (printable) return out + "; filename=\"" + std::string(fileName) + "\"";
  return out + "; filename*=utf-8''" + extValueEscape(fileName);
}

BodyFile::~BodyFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

using Seconds = std::chrono::sys_seconds;

std::string httpDate(Seconds t) {
  std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The three date forms of HTTP/1.1: IMF-fixdate, RFC 850 and asctime.
std::optional<Seconds> parseHTTPDate(const std::string& text) {
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    // strptime gives null on a mismatch, and the end check also refuses trailing text. timegm
    // reads the fields as UTC, so the server's time zone plays no part.
    if (end && *end == '\0') return Seconds(std::chrono::seconds(timegm(&tm)));
  }
  return std::nullopt;
}

// None means the header is absent or cannot be judged, which is different from a condition that
// was tested and failed.
enum class Cond { None, True, False };

// Files have no entity tag: a list of tags matches only through "*".
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (trimSpace(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};

// The whole string must be digits: a sign, trailing text or a value beyond 64 bits fails. After a
// failure `out` may already hold a partial number, so callers must not use it.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "bytes=" and ranges separated by commas; the error text is the reply's.
Result<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size) {
  const Error invalid("invalid range");
  if (!header.starts_with("bytes=")) return invalid;
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  std::string_view rest = header.substr(6);
  while (true) {
    size_t comma = rest.find(',');
    std::string part = trimSpace(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=" alone yields no ranges and no error, and the
    // whole file is served.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string::npos) return invalid;
      std::string start = trimSpace(part.substr(0, dash)), end = trimSpace(part.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-n": the last n bytes.
        uint64_t n = 0;
        if (end.empty() || end[0] == '-' || !parseNumber(end, n)) return invalid;
        // Asking for more than there is means the whole file: "-900" of 500 bytes gives start 0,
        // length 500.
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
      } else {
        if (!parseNumber(start, r.start)) return invalid;
        uint64_t last = size - 1;
        if (!end.empty() && (!parseNumber(end, last) || r.start > last)) return invalid;
        // With 500 bytes, "400-999" is cut to last byte 499 and gives length 100. For an empty
        // file size - 1 wraps around, but no start is below 0, so the length stays 0.
        if (r.start < size) r.length = std::min(last, size - 1) - r.start + 1;
      }
      if (r.length == 0) {
        noOverlap = true;
      } else {
        ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One range that overlaps is enough to avoid this error. serveContent compares this exact text
  // to decide on Content-Range, so both places must change together.
  if (noOverlap && ranges.empty()) return Error("invalid range: failed to overlap");
  return ranges;
}

}  // namespace

void serveContent(const Request& req, Response& resp, int fd, std::chrono::system_clock::time_point modTime) {
  // Ownership is taken before the first check, so every early return closes the descriptor.
  auto file = std::make_shared<BodyFile>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Response nf = Response::text(404, "404 page not found");
    for (auto& h : resp.headers)
      if (nf.get(h.name).empty()) nf.add(h.name, h.value);
    resp = std::move(nf);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool zeroTime = modTime.time_since_epoch().count() == 0;
  // HTTP dates carry whole seconds. Without rounding down, a file changed at 10:00:00.7 would seem
  // newer than its own Last-Modified, and a client sending that date back would never get a 304.
  const Seconds mod = std::chrono::floor<std::chrono::seconds>(modTime);
  if (!zeroTime) resp.set("Last-Modified", httpDate(mod));
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";

  auto dateCond = [&](std::string_view name, bool unmodified) {
    std::string v = req.header(name);
    if (v.empty() || zeroTime) return Cond::None;
    auto t = parseHTTPDate(v);
    if (!t) return Cond::None;
    bool notAfter = mod <= *t;
    return unmodified ? (notAfter ? Cond::True : Cond::False) : (notAfter ? Cond::False : Cond::True);
  };
  auto finish = [&](int status) {
    resp.status = status;
    resp.body.clear();
    resp.file.reset();
  };
  // Drops the headers that describe a body, since a 304 has none; the others, Last-Modified among
  // them, stay.
  auto notModified = [&] {
    std::vector<Header> kept;
    for (auto& h : resp.headers)
      if (!equalFoldASCII(h.name, "Content-Type") && !equalFoldASCII(h.name, "Content-Length") &&
          !equalFoldASCII(h.name, "Content-Encoding"))
        kept.push_back(h);
    resp.headers = std::move(kept);
    finish(304);
  };

  Cond match = Cond::None;
  if (std::string v = req.header("If-Match"); !v.empty()) match = listHasStar(v) ? Cond::True : Cond::False;
  // The date is consulted only when If-Match is absent; a present If-Match decides alone.
  if (match == Cond::None) match = dateCond("If-Unmodified-Since", true);
  if (match == Cond::False) return finish(412);
  // A present If-None-Match, even one that matches nothing, keeps If-Modified-Since from being
  // looked at.
  if (std::string v = req.header("If-None-Match"); !v.empty()) {
    if (listHasStar(v)) return getOrHead ? notModified() : finish(412);
  } else if (getOrHead && dateCond("If-Modified-Since", false) == Cond::False) {
    return notModified();
  }

  std::string range = req.header("Range");
  if (!range.empty() && getOrHead) {
    if (std::string ifRange = req.header("If-Range"); !ifRange.empty()) {
      bool tag = ifRange.starts_with("\"") || ifRange.starts_with("W/");
      auto t = tag || zeroTime ? std::nullopt : parseHTTPDate(ifRange);
      // The date must equal the file's exactly. A tag, an unreadable date or an unknown file time
      // drops the range, so a client resuming a changed file gets it whole instead of mismatched
      // pieces.
      if (!t || *t != mod) range.clear();
    }
  } else if (!getOrHead) {
    range.clear();
  }

  file->length = size;
  resp.status = 200;
  if (!range.empty()) {
    auto ranges = parseRange(range, size);
    if (!ranges.ok()) {
      if (ranges.error().message() == "invalid range: failed to overlap")
        resp.set("Content-Range", "bytes */" + std::to_string(size));
      resp.status = 416;
      resp.set("Content-Type", "text/plain; charset=utf-8");
      resp.set("X-Content-Type-Options", "nosniff");
      resp.body = ranges.error().message() + "\n";
      resp.file.reset();
      return;
    }
    uint64_t sum = 0;
    for (const auto& r : *ranges) sum += r.length;
    // Ranges that add up to more than the file are served as the whole.
    if (ranges->size() == 1 && sum <= size) {
      const ByteRange& r = ranges->front();
      file->offset = r.start;
      file->length = r.length;
      resp.status = 206;
      // The last position is inclusive: start 400 and length 100 of 500 bytes read "bytes
      // 400-499/500".
      resp.set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                    "/" + std::to_string(size));
    }
  }
  resp.set("Accept-Ranges", "bytes");
  resp.body.clear();
  resp.file = std::move(file);
}

}  // namespace velko::http
