// The seam between the pool and the two client libraries: one physical
// connection that runs statements. Private to internal/database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/database/db.h"

struct sqlite3_file;

namespace velko::db::detail {

class Link {
 public:
  virtual ~Link() = default;
  virtual Driver driver() const = 0;
  // Runs one statement; fills rows when given, and the affected-row count
  // when given. Statements with arguments are prepared once per connection.
  virtual Error run(std::string_view sql, const Args& args, Rows* rows, int64_t* affected) = 0;
  // Runs one query and hands its rows to `sink` one at a time as they come,
  // keeping none; `head` gets the column names and types (and no rows).
  virtual Error stream(std::string_view sql, const Args& args, Rows& head, const RowSink& sink) = 0;
  // Ends any transaction left open; false when the connection is unusable
  // and must be dropped rather than given back to the pool.
  virtual bool reset() = 0;
  // Whether a transaction is open on this connection.
  virtual bool inTransaction() const = 0;
  // Whether the statement may change the database (SQLite only; another
  // driver answers false, for it needs no single writer).
  virtual bool writes(std::string_view sql) = 0;
  // SQLite only: from now on this connection leaves the checkpoints of the
  // write-ahead log to its owner instead of running them in its commits, and
  // keeps the log's length after each commit for `walFrames`.
  virtual void ownCheckpoints() {}
  virtual int walFrames() const { return 0; }
  // SQLite only: a descriptor of this connection's write-ahead log for
  // syncing it from another thread (the caller closes it), or -1 while the
  // log is not open. Its syncs cover every commit made before they start.
  virtual int logDescriptor() { return -1; }
  // SQLite only: syncs the database file (not its log).
  virtual Error syncDatabase() { return Error(); }
};

Result<std::unique_ptr<Link>> openSQLite(const std::string& path);
// Registers the file layer that gathers the writes of SQLite's write-ahead
// log (sqlite_vfs.cc); returns its name, or null when SQLite refused it.
const char* registerLogGathering();
// Whether `file` is an open log of that layer.
bool gatheredLog(sqlite3_file* file);
Result<std::unique_ptr<Link>> openPostgres(const std::string& dsn);

// The quoted literal of a text: double quotes, backslash escapes for quotes,
// backslashes, control characters and invalid bytes.
std::string quoted(std::string_view s);

}  // namespace velko::db::detail
