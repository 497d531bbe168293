// Values, time texts, placeholder rewriting and the parts of the interface
// that do not depend on a driver.
#include <charconv>
#include <cstdlib>
#include <cstring>


#include "internal/database/db.h"
#include "internal/database/driver.h"
#include "internal/platform/unicode.h"

namespace velko::db {

// The system clock's own tick differs between platforms; the cast gives Time its nanosecond
// resolution on each of them.
Time now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Postgres timestamps hold microseconds, so the time is cut down before it is stored and compares
// equal to the one read back: .123456789 becomes .123456. The floor rounds towards the past before
// 1970 as well.
Time now(Driver d) {
  Time t = now();
  if (d == Driver::Postgres) t = std::chrono::floor<std::chrono::microseconds>(t);
  return t;
}

// The bytes sit in s_ as a text's do and toText returns them unchanged; only the type tells them
// apart, so a blob and a text of the same bytes are unequal.
Value Value::blob(std::string bytes) {
  Value v(std::move(bytes));
  v.type_ = Type::Blob;
  return v;
}

namespace {

// The whole text must be the number: "12" and "-5" parse, while "", "+5", "12a" and anything
// beyond 64 bits fail.
bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Takes a std::string because strtod needs the closing NUL. Comparing the end pointer refuses
// trailing characters such as "1.5x".
bool parseReal(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Without a precision to_chars writes the shortest text that reads back as the same double, at
// most 24 characters, so the buffer suffices.
std::string realText(double d) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? p : buf);
}

}  // namespace

int64_t Value::toInt() const {
  switch (type_) {
    case Type::Int:
    case Type::Bool: return i_;
    case Type::Real: return static_cast<int64_t>(d_);
    case Type::Text: {
      int64_t v = 0;
      // The integer parse comes first to keep large numbers exact: through a double,
      // "9007199254740993" would end in 2. Text like "3.7" takes the second way and is truncated
      // to 3.
      if (parseInt(s_, v)) return v;
      double d = 0;
      if (parseReal(s_, d)) return static_cast<int64_t>(d);
      if (s_ == "t" || s_ == "true") return 1;
      return 0;
    }
    default: return 0;
  }
}

double Value::toReal() const {
  switch (type_) {
    case Type::Int:
    case Type::Bool: return static_cast<double>(i_);
    case Type::Real: return d_;
    case Type::Text: {
      double d = 0;
      return parseReal(s_, d) ? d : 0;
    }
    default: return 0;
  }
}

// Text is compared with four exact spellings and not parsed, so "2" is false here although toInt
// gives 2.
bool Value::toBool() const {
  switch (type_) {
    case Type::Int:
    case Type::Bool: return i_ != 0;
    case Type::Real: return d_ != 0;
    case Type::Text: return s_ == "t" || s_ == "true" || s_ == "TRUE" || s_ == "1";
    default: return false;
  }
}

std::string Value::toText() const {
  switch (type_) {
    case Type::Int: return std::to_string(i_);
    case Type::Bool: return i_ ? "true" : "false";
    case Type::Real: return realText(d_);
    case Type::Text:
    case Type::Blob: return s_;
    case Type::Time: return rfc3339(t_);
    default: return "";
  }
}

// Null, unreadable text and the other types give the epoch, which a caller cannot tell from a
// stored 1970-01-01 00:00.
Time Value::toTime() const {
  if (type_ == Type::Time) return t_;
  if (type_ == Type::Text) {
    auto t = parseTime(s_);
    if (t.ok()) return *t;
  }
  return Time{};
}

// Types must match before contents count, so integer 1 differs from boolean true. Two nulls are
// equal, unlike in SQL.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Int:
    case Type::Bool: return i_ == o.i_;
    case Type::Real: return d_ == o.d_;
    case Type::Text:
    case Type::Blob: return s_ == o.s_;
    case Type::Time: return t_ == o.t_;
  }
  return false;
}

// Numbers the placeholders from left to right for Postgres: "a=? AND b=?" becomes "a=$1 AND b=$2".
// Quotes are not parsed, so a "?" inside a literal is counted too.
std::string query(Driver driver, std::string_view sql) {
  if (driver != Driver::Postgres) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  // "?" is a single byte that never occurs inside a multi-byte UTF-8
  // sequence, so a byte search is a character search here.
  for (size_t at = 0;;) {
    size_t q = sql.find('?', at);
    out.append(sql.substr(at, q == std::string_view::npos ? std::string_view::npos : q - at));
    if (q == std::string_view::npos) break;
    out += '$';
    out += std::to_string(++n);
    at = q + 1;
  }
  return out;
}

namespace {

// Writes n decimal digits of v (leading zeros kept) and returns the end.
char* digits(char* p, int64_t v, int n) {
  for (int k = n - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
  return p + n;
}

// "2026-12-21 09:11:46" or with "T", then ".5" (no trailing zeros), then the
// suffix, written into buf (room for 30 bytes and the suffix); returns the
// length.
size_t timeText(Time t, char sep, std::string_view suffix, char* buf) {
  using namespace std::chrono;
  // The floor keeps the time of day non-negative before 1970: one nanosecond before the epoch
  // falls on 1969-12-31 at 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> hms(t - day);
  char* p = buf;
  // Nanosecond times span the years 1677 to 2262: always four digits.
  p = digits(p, int(ymd.year()), 4);
  *p++ = '-';
  p = digits(p, unsigned(ymd.month()), 2);
  *p++ = '-';
  p = digits(p, unsigned(ymd.day()), 2);
  *p++ = sep;
  p = digits(p, hms.hours().count(), 2);
  *p++ = ':';
  p = digits(p, hms.minutes().count(), 2);
  *p++ = ':';
  p = digits(p, hms.seconds().count(), 2);
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // n is the width left after the zeros are stripped, which keeps leading ones: 50000000 shrinks
    // to 5 with n = 2 and prints ".05".
    int n = 9;
    while (frac % 10 == 0) frac /= 10, --n;
    *p++ = '.';
    p = digits(p, frac, n);
  }
  std::memcpy(p, suffix.data(), suffix.size());
  return p + suffix.size() - buf;
}

// A reading position in a text. lit and digits move it only on success, so an optional part can be
// tried and its result ignored.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  // On failure the position stays, but out may already hold the digits read before the bad
  // character.
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool lit(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

}  // namespace

std::string sqliteTimeText(Time t) {
  // The longest text is 29 bytes plus the 10 of the suffix.
  char buf[48];
  return std::string(buf, timeText(t, ' ', " +0000 UTC", buf));
}

std::string rfc3339(Time t) {
  TimeBuffer buf;
  return std::string(rfc3339(t, buf));
}

// The view points into buf and is valid only while the caller keeps that buffer alive and
// unchanged.
std::string_view rfc3339(Time t, TimeBuffer& buf) { return {buf.data(), timeText(t, 'T', "Z", buf.data())}; }

// Reads a date alone or with a time, including what sqliteTimeText and rfc3339 write. A time
// without an offset counts as UTC.
Result<Time> parseTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Error("cannot parse time " + detail::quoted(text)); };
  Cursor c{text};
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return bad();
  year_month_day ymd{year(y), month(mo), day(d)};
  if (!ymd.ok()) return bad();
  int64_t nanos = 0;
  int64_t offset = 0;  // seconds east of UTC
  if (!c.done()) {
    if (!c.lit(' ') && !c.lit('T')) return bad();
    if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, se)) return bad();
    // Second 60 is let in for leap seconds and rolls over in the sum below: 23:59:60 becomes
    // midnight of the next day.
    if (h > 23 || mi > 59 || se > 60) return bad();
    if (c.lit('.')) {
      int n = 0;
      while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
        // Digits after the ninth are read but dropped, so the fraction is truncated, not rounded.
        if (n < 9) nanos = nanos * 10 + (c.peek() - '0'), ++n;
        ++c.i;
      }
      if (n == 0) return bad();
      // Scales a short fraction to nanoseconds: ".5" leaves 5 with n = 1, and eight rounds make it
      // 500000000.
      for (; n < 9; ++n) nanos *= 10;
    }
    c.lit(' ');
    if (c.lit('Z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
      int sign = c.peek() == '-' ? -1 : 1;
      ++c.i;
      int oh = 0, om = 0, os = 0;
      if (!c.digits(2, oh)) return bad();
      if (c.lit(':')) {
        if (!c.digits(2, om)) return bad();
        if (c.lit(':') && !c.digits(2, os)) return bad();
      } else {
        c.digits(2, om);  // "+0000" or just "+00"
      }
      // "+03:30" gives 12600 seconds, which are subtracted below: 12:00 there is 08:30 UTC.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    // A trailing zone name ("UTC", "MSK") only repeats the offset.
    if (c.lit(' ')) {
      while (!c.done() && ((c.peek() >= 'A' && c.peek() <= 'Z') || (c.peek() >= 'a' && c.peek() <= 'z')))
        ++c.i;
    }
    if (!c.done()) return bad();
  }
  Time t = time_point_cast<nanoseconds>(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se) +
           nanoseconds(nanos) - seconds(offset);
  return t;
}

// Rows after the first are ignored. The NoRows kind lets a caller tell an absent row from a failed
// query.
Result<Row> Queryer::fetchRow(std::string_view sql, const Args& args) {
  auto rows = fetch(sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return Error("no rows in result set", ErrorKind::NoRows);
  return std::move(rows->rows.front());
}

// Fetches the whole result before the first sink call. head is filled by then, so the sink may
// rely on its columns; an error from the sink ends the loop and is returned.
Error Queryer::scan(std::string_view sql, const Args& args, Rows& head, const RowSink& sink) {
  auto rows = fetch(sql, args);
  if (!rows.ok()) return rows.error();
  head.columns = std::move(rows->columns);
  head.types = std::move(rows->types);
  for (const Row& r : rows->rows)
    if (Error err = sink(r)) return err;
  return {};
}

Result<Driver> parseDriver(std::string_view text) {
  if (text == "sqlite") return Driver::SQLite;
  if (text == "postgres") return Driver::Postgres;
  return Error("unsupported database driver " + detail::quoted(text));
}

namespace detail {

std::string quoted(std::string_view s) { return quoteText(s); }

}  // namespace detail
}  // namespace velko::db
