/*
 * Gives a test a database of its own: an SQLite path in a new temporary folder, or a newly created
 * PostgreSQL database on the server named by an environment variable. FreshDatabase::create()
 * builds the matching config and the destructor removes what was created, so the object must
 * outlive whatever uses that config. DatabaseTest wraps this in a fixture parameterized by driver,
 * creating in SetUp() and removing in TearDown().
 */
#include "tests/harness/databases.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/release/release.h"

namespace velko::testing {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Yields names such as velko_test_4711_0_83012. Only lower-case letters, digits and underscores
// occur, so the name can stand unquoted in the SQL of create() and the destructor.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "velko_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 1000000);
}

// Runs one statement on a short-lived connection of its own.
Error adminExec(const std::string& dsn, const std::string& sql) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // create() recognizes an unreachable server by the start of this text, so the two must change
    // together. The message is copied before PQfinish frees it.
    Error err(std::string("cannot reach the PostgreSQL test server: ") + PQerrorMessage(conn));
    PQfinish(conn);
    return err;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  Error err;
  // Only statements that return no rows count as success; a SELECT would end up as an error.
  if (PQresultStatus(res) != PGRES_COMMAND_OK) err = Error(sql + ": " + PQresultErrorMessage(res));
  PQclear(res);
  PQfinish(conn);
  return err;
}

// The same connection settings with another database name, as key=value
// pairs (libpq reads both forms; this one is simple to change).
Result<std::string> withDatabase(const std::string& dsn, const std::string& name) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &errmsg);
  if (!opts) {
    std::string msg = errmsg ? errmsg : "bad DSN";
    PQfreemem(errmsg);
    return Error(msg);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string_view(o->keyword) == "dbname") continue;
    std::string v;
    for (const char* p = o->val; *p; ++p) {
      // Quotes and backslashes need a backslash inside a quoted value: o'k becomes 'o\'k'.
      if (*p == '\'' || *p == '\\') v += '\\';
      v += *p;
    }
    out += std::string(o->keyword) + "='" + v + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + name + "'";
}

}  // namespace

bool postgresRequired() { return env("VELKO_TEST_REQUIRE_POSTGRES") == "1"; }

Result<std::unique_ptr<FreshDatabase>> FreshDatabase::create(db::Driver driver, bool* unavailable) {
  if (unavailable) *unavailable = false;
  std::unique_ptr<FreshDatabase> f(new FreshDatabase);
  f->driver_ = driver;
  std::string tmpl = (std::filesystem::temp_directory_path() / "velko-test.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Error("mkdtemp failed");
  f->folder_ = tmpl;
  if (driver == db::Driver::SQLite) {
    f->cfg_.database.Driver = "sqlite";
    f->cfg_.database.SQLitePath = f->folder_ + "/data/server.db";
    return f;
  }
  std::string dsn = env("VELKO_TEST_POSTGRES_DSN");
  if (dsn.empty()) {
    if (unavailable) *unavailable = true;
    return Error("VELKO_TEST_POSTGRES_DSN is not set");
  }
  std::string name = uniqueName();
  if (Error err = adminExec(dsn, "CREATE DATABASE " + name)) {
    // Only a failed connection counts as unavailable and may lead to a skip. A server that answers
    // but refuses the statement makes the test fail.
    if (unavailable) *unavailable = err.message().rfind("cannot reach", 0) == 0;
    return err;
  }
  // Set only once the database exists, so the destructor never drops one that was not created, and
  // set before withDatabase(), so an error there still cleans up.
  f->pgName_ = name;
  f->adminDSN_ = dsn;
  auto target = withDatabase(dsn, name);
  if (!target.ok()) return target.error();
  f->cfg_.database.Driver = "postgres";
  f->cfg_.database.PostgresDSN = *target;
  return f;
}

FreshDatabase::~FreshDatabase() {
  // Connects with the original DSN, since PostgreSQL cannot drop the database a session is
  // connected to. FORCE ends sessions that are still open on it.
  if (!pgName_.empty()) adminExec(adminDSN_, "DROP DATABASE IF EXISTS " + pgName_ + " WITH (FORCE)");
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

void DatabaseTest::SetUp() {
  ASSERT_FALSE(release::Load()) << "release identity";
  bool unavailable = false;
  auto f = FreshDatabase::create(GetParam(), &unavailable);
  if (!f.ok()) {
    if (unavailable && !postgresRequired()) GTEST_SKIP() << f.error().message();
    FAIL() << f.error().message();
  }
  fresh_ = std::move(*f);
}

// Also runs after a skipped or failed SetUp(), when `fresh_` is null and the reset does nothing.
void DatabaseTest::TearDown() { fresh_.reset(); }

// A failure is recorded but does not stop the test, so the caller must check for null.
std::unique_ptr<db::DB> DatabaseTest::open() {
  auto db = db::Open(cfg());
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

std::unique_ptr<db::DB> DatabaseTest::raw() {
  auto db = db::Raw(cfg());
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

// GoogleTest puts this into the test name, which allows only letters, digits and underscores.
std::string driverName(const ::testing::TestParamInfo<db::Driver>& info) {
  return info.param == db::Driver::SQLite ? "SQLite" : "Postgres";
}

}  // namespace velko::testing
