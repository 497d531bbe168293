// The one storage interface every module uses: a pool of at most 16
// connections over SQLite or PostgreSQL, with transactions, affected-row
// counts, RETURNING, and results that carry their column names and types.
//
// Statements are written once with "?" placeholders; `fetch` and `exec`
// pass a statement that has arguments through `query`, which rewrites them
// to "$1", "$2", ... for PostgreSQL, and keep each connection's prepared
// statements for reuse. A statement without arguments runs as written.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/result.h"

namespace velko::db {

enum class Driver { SQLite, Postgres };

// A UTC time with nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
Time now();
// The current time as the driver keeps it (PostgreSQL keeps microseconds,
// SQLite the nanoseconds): a time that is both stored and announced is taken
// from here, so the announcement and what is read back later agree.
Time now(Driver d);

// A statement argument or a column value.
class Value {
 public:
  enum class Type { Null, Int, Real, Text, Blob, Bool, Time };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : type_(Type::Int), i_(v) {}
  Value(int64_t v) : type_(Type::Int), i_(v) {}
  Value(bool v) : type_(Type::Bool), i_(v ? 1 : 0) {}
  Value(double v) : type_(Type::Real), d_(v) {}
  Value(std::string v) : type_(Type::Text), s_(std::move(v)) {}
  Value(std::string_view v) : type_(Type::Text), s_(v) {}
  Value(const char* v) : type_(Type::Text), s_(v) {}
  Value(Time t) : type_(Type::Time), t_(t) {}
  static Value blob(std::string bytes);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  // Conversions used when reading columns: integers from Int, Bool, Real or
  // numeric text; booleans from Bool, Int (0/1) or "t"/"true"/"f"/"false";
  // text as stored (numbers formatted); times from Time or from the text
  // forms both drivers store. NULL reads as 0, false, "" or the zero time.
  int64_t toInt() const;
  double toReal() const;
  bool toBool() const;
  std::string toText() const;
  const std::string& text() const { return s_; }  // Text and Blob only
  Time toTime() const;
  // The same type and the same content (NULL equals NULL).
  bool operator==(const Value& other) const;

 private:
  Type type_ = Type::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Time t_{};
};

using Args = std::vector<Value>;
using Row = std::vector<Value>;

// A whole result, read into memory.
struct Rows {
  std::vector<std::string> columns;  // column names
  std::vector<std::string> types;    // declared type names as the driver reports them
  std::vector<Row> rows;

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  const Row& operator[](size_t i) const { return rows[i]; }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
};

// Takes one row of a scanned result; an error stops the scan.
using RowSink = std::function<Error(const Row&)>;

// Rewrites "?" placeholders to "$1", "$2", ... for PostgreSQL; SQLite gets
// the text unchanged.
std::string query(Driver driver, std::string_view sql);

// Time text in the form stored by SQLite, like
// "2026-12-21 09:11:46.5 +0000 UTC".
std::string sqliteTimeText(Time t);
// RFC 3339 with up to nine fractional digits and "Z": the form of every
// time in replies and events.
std::string rfc3339(Time t);
// The same written into the caller's buffer, for text that is copied on at
// once.
using TimeBuffer = std::array<char, 32>;
std::string_view rfc3339(Time t, TimeBuffer& buf);
// Parses the time texts that either driver returns (and RFC 3339).
Result<Time> parseTime(std::string_view text);

// Something that runs statements: the handle, a leased connection or a
// transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual Driver driver() const = 0;
  // Runs a statement and returns its rows (also for INSERT ... RETURNING).
  virtual Result<Rows> fetch(std::string_view sql, const Args& args = {}) = 0;
  // Runs a statement and returns the number of affected rows.
  virtual Result<int64_t> exec(std::string_view sql, const Args& args = {}) = 0;
  // The first row; an error of kind NoRows when there is none.
  Result<Row> fetchRow(std::string_view sql, const Args& args = {});
  // Runs a query and hands its rows to `sink` one at a time, in the order
  // the database returns them; `head` gets the column names and types
  // first. Transactions read row by row, so a table of any size passes in
  // bounded memory (a dump or a copy); elsewhere the result is read whole
  // first.
  virtual Error scan(std::string_view sql, const Args& args, Rows& head, const RowSink& sink);
};

// A transaction on one leased connection. Ends with commit or rollback; a
// transaction dropped while open is rolled back.
class Tx : public Queryer {
 public:
  virtual Error commit() = 0;
  virtual Error rollback() = 0;
};

// One connection taken from the pool, given back when dropped. Lease a
// connection before taking a lock that must never wait for the pool.
class Conn : public Queryer {
 public:
  // A write transaction (on SQLite it takes the write lock at once, so two
  // writers never deadlock on a lock upgrade).
  virtual Result<std::unique_ptr<Tx>> begin() = 0;
  // A read-only transaction that sees one snapshot (REPEATABLE READ on
  // PostgreSQL).
  virtual Result<std::unique_ptr<Tx>> beginSnapshot() = 0;
};

class DB : public Queryer {
 public:
  // Waits for a free connection when all 16 are leased.
  virtual Result<std::unique_ptr<Conn>> acquire() = 0;
  // A transaction that owns its leased connection.
  Result<std::unique_ptr<Tx>> begin();
  Result<std::unique_ptr<Tx>> beginSnapshot();
  // Runs `body` as one write transaction: committed when it returns no
  // error, rolled back (and its error returned) when it does. The body may
  // run on another thread, so it must not wait for anything of its caller's,
  // nor write through this DB other than through `tx`. Preferred over begin()
  // for writes on a busy path: on SQLite the bodies queued for the writer run
  // back to back and share one commit.
  Error transact(const std::function<Error(Queryer& tx)>& body);
  // Closes idle connections at once and leased ones when they come back;
  // every later call fails with an error of kind Closed.
  virtual void close() = 0;
};

// The connection settings: the "database" section of the configuration.
using Config = config::Database;

// "sqlite" or "postgres", compared exactly; anything else gives
// "unsupported database driver %q".
Result<Driver> parseDriver(std::string_view text);

// Runs before an upgrade changes a database that already holds data.
using BeforeHook = std::function<Error(DB&)>;

// Opens the pool and reaches the database once, without touching the
// schema. On SQLite the file and its missing folders are created.
Result<std::unique_ptr<DB>> Raw(const Config& cfg);
// Raw, then Upgrade with the hook; the handle is closed when either fails.
Result<std::unique_ptr<DB>> OpenWith(const Config& cfg, const BeforeHook& hook);
// OpenWith without a hook.
Result<std::unique_ptr<DB>> Open(const Config& cfg);
inline Result<std::unique_ptr<DB>> Raw(const config::Config& cfg) { return Raw(cfg.database); }
inline Result<std::unique_ptr<DB>> OpenWith(const config::Config& cfg, const BeforeHook& hook) {
  return OpenWith(cfg.database, hook);
}
inline Result<std::unique_ptr<DB>> Open(const config::Config& cfg) { return Open(cfg.database); }

}  // namespace velko::db
