// One PostgreSQL connection: text-format results typed by their column
// OIDs, and statements with arguments prepared once per connection.
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "internal/database/driver.h"

namespace velko::db::detail {
namespace {

// Entries are not evicted: once 512 texts are prepared on a connection, run() sends further new
// texts unprepared.
constexpr size_t kMaxCached = 512;

// Column type OIDs of the built-in types that results are read into.
enum Oid : unsigned {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOidType = 26, kFloat4 = 700,
  kFloat8 = 701, kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700,
};

std::string typeName(unsigned oid) {
  switch (oid) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOidType: return "OID";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case kVarchar: return "VARCHAR";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kNumeric: return "NUMERIC";
    default: return std::to_string(oid);
  }
}

// Takes a five-character SQLSTATE. 40P01 is a detected deadlock and 55P03 a lock that was not
// available, so both count as Busy; an empty or unlisted state is Generic.
ErrorKind kindOf(std::string_view state) {
  if (state == "23505") return ErrorKind::UniqueViolation;
  if (state == "23503") return ErrorKind::ForeignKey;
  if (state == "40P01" || state == "55P03") return ErrorKind::Busy;
  return ErrorKind::Generic;
}

// Must run before PQclear(res), because the field pointers belong to the result; the text is
// copied into the Error. A null res is accepted.
Error resultError(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // Without a primary message, for example when there is no result at all, the connection's own
  // message is used, trimmed of its trailing newline.
  if (!primary) {
    std::string msg = PQerrorMessage(conn);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Error(msg.empty() ? "postgres: unknown error" : msg);
  }
  std::string msg = primary;
  if (state) msg += std::string(" (SQLSTATE ") + state + ")";
  return Error(std::move(msg), kindOf(state ? state : ""));
}

// Expects text-format values, which run() gets by asking for result format 0 or by using PQexec.
Value columnValue(const PGresult* res, int r, int c, unsigned type) {
  // This test comes first because PQgetvalue returns an empty string for NULL, which would look
  // like an empty text.
  if (PQgetisnull(res, r, c)) return Value();
  const char* p = PQgetvalue(res, r, c);
  std::string_view s(p, PQgetlength(res, r, c));
  switch (type) {
    case kBool: return Value(s == "t");
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t v = 0;
      // If the text does not parse, v keeps its 0.
      std::from_chars(s.data(), s.data() + s.size(), v);
      return Value(v);
    }
    case kFloat4:
    case kFloat8: return Value(std::strtod(p, nullptr));
    case kBytea: {
      size_t n = 0;
      // libpq allocates the decoded bytes, so they are copied out by length, as they may contain
      // zeros, and released with PQfreemem.
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
      if (!bytes) return Value::blob(std::string());
      Value v = Value::blob(std::string(reinterpret_cast<char*>(bytes), n));
      PQfreemem(bytes);
      return v;
    }
    case kTimestamp:
    case kTimestamptz: {
      auto t = parseTime(s);
      if (t.ok()) return Value(*t);
      return Value(s);  // "infinity" and the like
    }
    // NUMERIC lands here and stays text, so no digits are lost to a double.
    default: return Value(s);
  }
}

// The is_transparent tag, together with std::equal_to<>, lets cache_.find take a string_view
// without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Statement arguments in the text (or, for raw bytes, binary) form that
// libpq sends; the texts live as long as this record.
struct Params {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<std::string> texts;
  explicit Params(const Args& args) : values(args.size()), lengths(args.size()), formats(args.size()), texts(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (v.type()) {
        case Value::Type::Null: values[i] = nullptr; continue;
        case Value::Type::Text:
          values[i] = v.text().c_str();
          lengths[i] = static_cast<int>(v.text().size());
          continue;
        case Value::Type::Blob:
          values[i] = v.text().data();
          lengths[i] = static_cast<int>(v.text().size());
          formats[i] = 1;
          continue;
        case Value::Type::Int: texts[i] = std::to_string(v.toInt()); break;
        case Value::Type::Bool: texts[i] = v.toBool() ? "true" : "false"; break;
        case Value::Type::Real: texts[i] = v.toText(); break;
        case Value::Type::Time: texts[i] = rfc3339(v.toTime()); break;
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
  }
};

// The column names and types of a result.
void readHead(const PGresult* res, Rows& rows, std::vector<unsigned>& oids) {
  int ncol = PQnfields(res);
  rows.columns.resize(ncol);
  rows.types.resize(ncol);
  oids.resize(ncol);
  for (int c = 0; c < ncol; ++c) {
    rows.columns[c] = PQfname(res, c);
    oids[c] = PQftype(res, c);
    rows.types[c] = typeName(oids[c]);
  }
}

class PostgresLink : public Link {
 public:
  explicit PostgresLink(PGconn* conn) : conn_(conn) {}
  ~PostgresLink() override { PQfinish(conn_); }
  Driver driver() const override { return Driver::Postgres; }

  Error run(std::string_view sql, const Args& args, Rows* rows, int64_t* affected) override {
    PGresult* res = nullptr;
    if (args.empty()) {
      // No arguments: the simple protocol, which also takes several
      // statements in one text (migration files). The text runs as written:
      // without arguments it has no placeholders, and a "?" in it is data.
      res = PQexec(conn_, std::string(sql).c_str());
    } else {
      Params p(args);
      int n = static_cast<int>(args.size());
      auto it = cache_.find(sql);
      if (it == cache_.end() && cache_.size() < kMaxCached) {
        std::string name = "velko_" + std::to_string(++counter_);
        PGresult* prep = PQprepare(conn_, name.c_str(), query(Driver::Postgres, sql).c_str(), 0, nullptr);
        if (PQresultStatus(prep) != PGRES_COMMAND_OK) {
          Error err = resultError(conn_, prep);
          PQclear(prep);
          return err;
        }
        PQclear(prep);
        it = cache_.emplace(std::string(sql), std::move(name)).first;
      }
      if (it != cache_.end()) {
        res = PQexecPrepared(conn_, it->second.c_str(), n, p.values.data(), p.lengths.data(), p.formats.data(), 0);
      } else {
        res = PQexecParams(conn_, query(Driver::Postgres, sql).c_str(), n, nullptr, p.values.data(), p.lengths.data(),
                           p.formats.data(), 0);
      }
    }
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Error err = resultError(conn_, res);
      PQclear(res);
      return err;
    }
    if (rows) {
      int ncol = PQnfields(res), nrow = PQntuples(res);
      std::vector<unsigned> oids;
      readHead(res, *rows, oids);
      rows->rows.reserve(nrow);
      for (int r = 0; r < nrow; ++r) {
        Row row;
        row.reserve(ncol);
        for (int c = 0; c < ncol; ++c) row.push_back(columnValue(res, r, c, oids[c]));
        rows->rows.push_back(std::move(row));
      }
    }
    // COMMIT of a transaction that a failed statement aborted answers
    // "ROLLBACK" without an error; the caller must not take it for a commit.
    if (sql == "COMMIT" && std::string_view(PQcmdStatus(res)) == "ROLLBACK") {
      PQclear(res);
      return Error("commit unexpectedly resulted in rollback");
    }
    if (affected) {
      const char* n = PQcmdTuples(res);
      *affected = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
    }
    PQclear(res);
    return {};
  }

  // Single-row mode: libpq hands over each row as it arrives, so the result
  // is never held whole.
  Error stream(std::string_view sql, const Args& args, Rows& head, const RowSink& sink) override {
    head = Rows();
    Params p(args);
    std::string text = args.empty() ? std::string(sql) : query(Driver::Postgres, sql);
    int sent = args.empty() ? PQsendQuery(conn_, text.c_str())
                            : PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), nullptr,
                                                p.values.data(), p.lengths.data(), p.formats.data(), 0);
    if (!sent) return resultError(conn_, nullptr);
    PQsetSingleRowMode(conn_);
    Error err;
    bool headRead = false;
    std::vector<unsigned> oids;
    Row row;
    // Every result is taken, also after a failure, so the connection is
    // idle again when this returns.
    while (PGresult* res = PQgetResult(conn_)) {
      ExecStatusType status = PQresultStatus(res);
      if (!err) {
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
          if (!headRead) {
            readHead(res, head, oids);
            headRead = true;
          }
          if (status == PGRES_SINGLE_TUPLE) {
            row.clear();
            for (int c = 0; c < PQnfields(res); ++c) row.push_back(columnValue(res, 0, c, oids[c]));
            err = sink(row);
          }
        } else if (status != PGRES_COMMAND_OK) {
          err = resultError(conn_, res);
        }
      }
      PQclear(res);
    }
    return err;
  }

  // Returns true only if the connection is idle, if need be after rolling back an open or failed
  // transaction. A command still in progress or an unknown state gives false.
  bool reset() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE: return true;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR:
        return run("ROLLBACK", {}, nullptr, nullptr).ok() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
      default: return false;
    }
  }

  // A failed transaction counts as open until it is rolled back.
  bool inTransaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
  bool writes(std::string_view) override { return false; }

 private:
  PGconn* conn_;
  uint64_t counter_ = 0;
  // Maps SQL text to the name of its prepared statement. The names live as long as the server
  // session and survive the ROLLBACK in reset(), so the cache is kept there.
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> cache_;
};

void ignoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Link>> openPostgres(const std::string& dsn) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (!conn) return Error("postgres: out of memory");
  // PQconnectdb returns an object even when connecting fails; its message must be copied before
  // PQfinish frees it.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    PQfinish(conn);
    return Error(msg);
  }
  // "relation already exists, skipping" and the like are not worth a line
  // on the console.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  // From here the link owns conn, so the early returns below close it through the destructor.
  auto link = std::make_unique<PostgresLink>(conn);
  // Times are kept in UTC: the CURRENT_TIMESTAMP defaults of the
  // timestamp columns follow the session's zone, whatever the server's is.
  if (Error err = link->run("SET TIME ZONE 'UTC'", {}, nullptr, nullptr)) return err;
  if (PQsetClientEncoding(conn, "UTF8") != 0) return Error("postgres: cannot use UTF8 client encoding");
  return std::unique_ptr<Link>(std::move(link));
}

}  // namespace velko::db::detail
