// The database copy between drivers.
#include "cmd/velko-server/migrate.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/backup/backup.h"

namespace velko::cli {
namespace {

// The boolean columns, which SQLite keeps as 0 and 1.
constexpr std::array<std::string_view, 6> kBooleanColumns = {"preview",      "can_send",       "can_delete",
                                                              "can_remove",   "allow_groups",   "allow_channels"};

bool booleanColumn(std::string_view name) {
  return std::find(kBooleanColumns.begin(), kBooleanColumns.end(), name) != kBooleanColumns.end();
}

// Streams one table row by row into the destination's open transaction. A failed probe and a table
// that already has rows give the same error.
Error copyTable(db::Tx& from, db::Tx& to, const std::string& table, bool toPostgres, bool fromSQLite) {
  auto probe = to.fetchRow("SELECT EXISTS(SELECT 1 FROM " + table + ")");
  if (!probe.ok() || (*probe)[0].toBool()) return Error("destination table " + table + " unavailable or not empty");
  db::Rows head;
  std::string insert;
  std::vector<bool> booleans;
  db::Args args;
  Error err = from.scan("SELECT * FROM " + table, {}, head, [&](const db::Row& r) -> Error {
    // The statement is built at the first row, when head holds the column names; an empty table
    // never needs one. Columns are named, so their order may differ between the databases. Two
    // columns a and b give "(a,b) VALUES ($1,$2)" for PostgreSQL and "(?1,?2)" for SQLite.
    if (insert.empty()) {
      std::string cols, marks;
      for (size_t i = 0; i < head.columns.size(); ++i) {
        if (i > 0) {
          cols += ",";
          marks += ",";
        }
        cols += head.columns[i];
        marks += (toPostgres ? "$" : "?") + std::to_string(i + 1);
        // One entry for each column, in step with the row's cells. It is true only from SQLite to
        // PostgreSQL, the one direction where an integer has to become a boolean.
        booleans.push_back(toPostgres && fromSQLite && booleanColumn(head.columns[i]));
      }
      insert = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
    }
    args.clear();
    for (size_t i = 0; i < r.size(); ++i) {
      const db::Value& v = r[i];
      // A 1 in can_send is sent as true. A NULL is not of type Int and takes the other branch, so
      // it does not turn into false.
      if (booleans[i] && v.type() == db::Value::Type::Int) {
        args.emplace_back(v.toInt() != 0);
      } else {
        args.push_back(backup::cellValue(v, i < head.types.size() ? head.types[i] : std::string()));
      }
    }
    return to.exec(insert, args).error();
  });
  if (err) return wrap(err, "copy " + table);
  return {};
}

}  // namespace

Error copyRows(db::DB& source, db::DB& destination, const std::string& sourceDriver,
               const std::string& targetDriver) {
  const bool toPostgres = targetDriver == "postgres";
  const bool fromSQLite = sourceDriver == "sqlite";
  auto to = destination.begin();
  if (!to.ok()) return to.error();
  // One snapshot of the source, so that a copy of a running server never
  // holds a message without its attachments.
  auto from = source.beginSnapshot();
  if (!from.ok()) return from.error();
  std::vector<std::string> tables = backup::dumpTables();
  // Copied in addition to the tables that backup::dumpTables() lists.
  tables.push_back("update_policy");
  for (const auto& table : tables)
    if (Error err = copyTable(**from, **to, table, toPostgres, fromSQLite)) return err;
  (*from)->rollback();
  if (toPostgres) {
    for (std::string table : {"users", "bot_updates", "admin_log"}) {
      // Rows inserted with their own ids do not advance the sequence, so the next new row would
      // collide with a copied one. With a highest id of 41 the next is 42. An empty table uses 1,
      // as setval refuses 0.
      auto done = (*to)->exec("SELECT setval(pg_get_serial_sequence('" + table + "','id'), GREATEST(COALESCE((SELECT "
                              "MAX(id) FROM " + table + "),1),1))");
      if (!done.ok()) return wrap(done.error(), "reset " + table + " sequence");
    }
  }
  // The copied rows become permanent only here; each error above returns without reaching it.
  return (*to)->commit();
}

Error migrateDB(const std::string& target, const std::string& targetSQLitePath, const std::string& targetPostgresDSN,
                const config::Config& cfg) {
  // Checked before the source is opened, so a mistyped target does not touch the database.
  if (target != "sqlite" && target != "postgres") return Error("target must be sqlite or postgres");
  auto source = backup::Open(cfg);
  if (!source.ok()) return source.error();
  // Closes the source on each return below. The guard is declared after source and so is destroyed
  // before it, while the reference is still valid; the destination's guard works the same way and
  // runs first.
  struct Close {
    db::DB& d;
    ~Close() { d.close(); }
  } closeSource{**source};
  // Starts from the configured database settings and replaces only the driver and that driver's
  // path or DSN.
  db::Config dest = cfg.database;
  dest.Driver = target;
  if (target == "sqlite") {
    if (targetSQLitePath.empty()) return Error("-target-sqlite-path is required");
    if (cfg.database.Driver == "sqlite" && targetSQLitePath == cfg.database.SQLitePath)
      return Error("source and destination SQLite paths must differ");
    dest.SQLitePath = targetSQLitePath;
  } else {
    if (targetPostgresDSN.empty()) return Error("-target-postgres-dsn is required");
    if (cfg.database.Driver == "postgres" && targetPostgresDSN == cfg.database.PostgresDSN)
      return Error("source and destination PostgreSQL DSNs must differ");
    dest.PostgresDSN = targetPostgresDSN;
  }
  auto destination = db::Open(dest);
  if (!destination.ok()) return destination.error();
  struct CloseDest {
    db::DB& d;
    ~CloseDest() { d.close(); }
  } closeDestination{**destination};
  return copyRows(**source, **destination, cfg.database.Driver, target);
}

}  // namespace velko::cli
