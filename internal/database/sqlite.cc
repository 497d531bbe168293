// One SQLite connection: write-ahead log, foreign keys, a busy time-out so
// that writers wait for each other, and a cache of prepared statements.
#include <fcntl.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/database/driver.h"

namespace velko::db::detail {
namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr size_t kMaxCached = 512;

ErrorKind kindOf(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return ErrorKind::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return ErrorKind::ForeignKey;
    default: break;
  }
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    default: return ErrorKind::Generic;
  }
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

class SQLiteLink : public Link {
 public:
  explicit SQLiteLink(sqlite3* db) : db_(db) {}
  ~SQLiteLink() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Driver driver() const override { return Driver::SQLite; }

  Error setup() {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (Error err = run("PRAGMA journal_mode=WAL", {}, nullptr, nullptr)) return err;
    // Every commit is on disk before it is reported done. (The pool's
    // writer syncs its log on a thread of its own instead, and tells no one
    // of a commit before that sync.)
    if (Error err = run("PRAGMA synchronous=FULL", {}, nullptr, nullptr)) return err;
    // Sixteen connections each keeping the default 2 MiB of pages would hold
    // the same pages many times over; the operating system's cache serves
    // them to every connection once.
    if (Error err = run("PRAGMA cache_size=-512", {}, nullptr, nullptr)) return err;
    return run("PRAGMA foreign_keys=ON", {}, nullptr, nullptr);
  }

  Error run(std::string_view sql, const Args& args, Rows* rows, int64_t* affected) override {
    return runWith(sql, args, rows, affected, nullptr);
  }

  Error stream(std::string_view sql, const Args& args, Rows& head, const RowSink& sink) override {
    head = Rows();
    return runWith(sql, args, &head, nullptr, &sink);
  }

  // With `sink` the rows go to it one by one instead of into `rows`.
  Error runWith(std::string_view sql, const Args& args, Rows* rows, int64_t* affected, const RowSink* sink) {
    sqlite3_stmt* stmt = nullptr;
    bool cached = true;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      stmt = it->second;
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                  &stmt, &tail);
      if (rc != SQLITE_OK) return failure(rc);
      if (!stmt) return Error("sql: empty statement");
      std::string_view rest(tail, sql.data() + sql.size() - tail);
      if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        if (!args.empty()) return Error("sql: several statements cannot take arguments");
        if (sink) return Error("sql: several statements cannot be scanned");
        return script(sql, rows, affected);
      }
      if (cache_.size() >= kMaxCached) {
        cached = false;  // a statement text made at run time; do not keep it
      } else {
        cache_.emplace(std::string(sql), stmt);
      }
    }
    Error err = step(stmt, args, rows, affected, sink);
    if (cached) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
    return err;
  }

  bool reset() override {
    if (sqlite3_get_autocommit(db_)) return true;
    return run("ROLLBACK", {}, nullptr, nullptr).ok() && sqlite3_get_autocommit(db_);
  }

  bool inTransaction() const override { return !sqlite3_get_autocommit(db_); }

  void ownCheckpoints() override {
    // A hook of our own replaces the automatic checkpoint.
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
          static_cast<SQLiteLink*>(self)->walFrames_ = frames;
          return SQLITE_OK;
        },
        this);
  }
  int walFrames() const override { return walFrames_; }

  Error syncDatabase() override {
    sqlite3_file* file = nullptr;
    if (int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file); rc != SQLITE_OK)
      return failure(rc);
    if (int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
      return Error("sql: syncing the database file failed", kindOf(rc));
    return Error();
  }

  int logDescriptor() override {
    // Only a log of the file layer hands each commit on before it is
    // published, which commits that do not sync rely on.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !gatheredLog(log))
      return -1;
    return ::open(sqlite3_filename_wal(sqlite3_db_filename(db_, "main")), O_RDONLY | O_CLOEXEC);
  }

  bool writes(std::string_view sql) override {
    if (auto it = cache_.find(sql); it != cache_.end()) return !sqlite3_stmt_readonly(it->second);
    if (auto it = writes_.find(sql); it != writes_.end()) return it->second;
    bool w = classify(sql);
    if (writes_.size() < kMaxCached) writes_.emplace(std::string(sql), w);
    return w;
  }

 private:
  bool classify(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail) != SQLITE_OK || !stmt)
      return false;  // the run reports the error
    bool w = !sqlite3_stmt_readonly(stmt);
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    sqlite3_finalize(stmt);
    // A script of several statements is taken as writing.
    return w || rest.find_first_not_of(" \t\r\n;") != std::string_view::npos;
  }

  Error failure(int rc) const {
    return Error(sqlite3_errmsg(db_), kindOf(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc));
  }

  Error step(sqlite3_stmt* stmt, const Args& args, Rows* rows, int64_t* affected, const RowSink* sink = nullptr) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size()))
      return Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    std::vector<std::string> times;  // kept alive until the statement ran
    times.reserve(args.size());
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      int rc = SQLITE_OK;
      switch (v.type()) {
        case Value::Type::Null: rc = sqlite3_bind_null(stmt, i + 1); break;
        case Value::Type::Int:
        case Value::Type::Bool: rc = sqlite3_bind_int64(stmt, i + 1, v.toInt()); break;
        case Value::Type::Real: rc = sqlite3_bind_double(stmt, i + 1, v.toReal()); break;
        case Value::Type::Text:
          rc = sqlite3_bind_text64(stmt, i + 1, v.text().data(), v.text().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Value::Type::Blob:
          rc = sqlite3_bind_blob64(stmt, i + 1, v.text().data(), v.text().size(), SQLITE_STATIC);
          break;
        case Value::Type::Time:
          times.push_back(sqliteTimeText(v.toTime()));
          rc = sqlite3_bind_text64(stmt, i + 1, times.back().data(), times.back().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
      }
      if (rc != SQLITE_OK) return failure(rc);
    }
    int ncol = sqlite3_column_count(stmt);
    if (rows) {
      rows->columns.resize(ncol);
      rows->types.resize(ncol);
      for (int c = 0; c < ncol; ++c) {
        rows->columns[c] = sqlite3_column_name(stmt, c);
        const char* decl = sqlite3_column_decltype(stmt, c);
        rows->types[c] = decl ? decl : "";
      }
    }
    int64_t before = sqlite3_total_changes64(db_);
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failure(rc);
      if (!rows) continue;
      Row row;
      row.reserve(ncol);
      for (int c = 0; c < ncol; ++c) {
        // Read through the value interface: each column function calls in
        // and out of the connection's mutex and checks for a failed
        // allocation anew. The value belongs to the statement and is only
        // read here, by the one thread that holds the connection.
        sqlite3_value* v = sqlite3_column_value(stmt, c);
        switch (sqlite3_value_type(v)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_value_int64(v))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_value_double(v)); break;
          case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            row.emplace_back(p ? std::string(p, sqlite3_value_bytes(v)) : std::string());
            break;
          }
          case SQLITE_BLOB: {
            auto p = static_cast<const char*>(sqlite3_value_blob(v));
            row.push_back(Value::blob(std::string(p ? p : "", sqlite3_value_bytes(v))));
            break;
          }
          default: row.emplace_back(); break;
        }
      }
      if (sink) {
        if (Error err = (*sink)(row)) return err;
      } else {
        rows->rows.push_back(std::move(row));
      }
    }
    if (affected) {
      // changes() keeps the count of the last INSERT, UPDATE or DELETE, so a
      // statement that changed nothing (a SELECT, DDL) must not report it.
      *affected = sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0;
    }
    return {};
  }

  // Several statements without arguments, run one after another; the rows
  // and count are those of the last one.
  Error script(std::string_view sql, Rows* rows, int64_t* affected) {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
      if (rc != SQLITE_OK) return failure(rc);
      p = tail;
      if (!stmt) continue;
      if (rows) *rows = Rows();
      Error err = step(stmt, {}, rows, affected);
      sqlite3_finalize(stmt);
      if (err) return err;
    }
    return {};
  }

  sqlite3* db_;
  int walFrames_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache_;
  // Whether statements that never ran here write (they run on the writer).
  std::unordered_map<std::string, bool, StringHash, std::equal_to<>> writes_;
};

}  // namespace

Result<std::unique_ptr<Link>> openSQLite(const std::string& path) {
  // SQLite counts the memory it holds under one mutex of the process, taken
  // on every allocation of every connection; nothing here reads the count,
  // and with sixteen connections at work that mutex is what they wait for.
  static std::once_flag configured;
  static const char* vfs = nullptr;
  std::call_once(configured, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    vfs = registerLogGathering();
  });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           vfs);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), kindOf(rc));
    sqlite3_close_v2(db);
    return err;
  }
  auto link = std::make_unique<SQLiteLink>(db);
  if (Error err = link->setup()) return err;
  return std::unique_ptr<Link>(std::move(link));
}

}  // namespace velko::db::detail
