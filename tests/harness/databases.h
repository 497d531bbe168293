// A fresh database per test on either driver, and a fixture that runs the
// same test body on SQLite and on PostgreSQL.
//
// SQLite lives in a temporary folder; PostgreSQL is a database created with
// a unique name on the server of VELKO_TEST_POSTGRES_DSN and dropped
// afterwards. Without a reachable server a PostgreSQL test is skipped, or
// fails when VELKO_TEST_REQUIRE_POSTGRES=1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "internal/config/config.h"
#include "internal/database/db.h"

namespace velko::db {
// Names the driver in test output.
inline void PrintTo(Driver d, std::ostream* os) { *os << (d == Driver::SQLite ? "SQLite" : "Postgres"); }
}  // namespace velko::db

namespace velko::testing {

class FreshDatabase {
 public:
  // The error tells why it could not be made; `unavailable` is set when
  // the cause is a missing or unreachable PostgreSQL server.
  static Result<std::unique_ptr<FreshDatabase>> create(db::Driver driver, bool* unavailable = nullptr);
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  db::Driver driver() const { return driver_; }
  // A configuration whose "database" section points at this database; the
  // other fields are empty.
  const config::Config& config() const { return cfg_; }
  // The temporary folder of the test (the SQLite file lives in it).
  const std::string& folder() const { return folder_; }

 private:
  FreshDatabase() = default;
  db::Driver driver_ = db::Driver::SQLite;
  config::Config cfg_;
  std::string folder_;
  std::string pgName_;   // the created PostgreSQL database
  std::string adminDSN_; // the server's DSN, to drop it
};

// Whether a PostgreSQL test that cannot reach its server must fail.
bool postgresRequired();

// Parameterised over the drivers; instantiate with VELKO_ON_BOTH_DRIVERS.
class DatabaseTest : public ::testing::TestWithParam<db::Driver> {
 protected:
  void SetUp() override;
  void TearDown() override;

  db::Driver driver() const { return GetParam(); }
  const config::Config& cfg() const { return fresh_->config(); }
  const std::string& folder() const { return fresh_->folder(); }
  // Opens (and upgrades) the test's database; fails the test on an error.
  std::unique_ptr<db::DB> open();
  // Opens it without touching the schema.
  std::unique_ptr<db::DB> raw();

  std::unique_ptr<FreshDatabase> fresh_;
};

std::string driverName(const ::testing::TestParamInfo<db::Driver>& info);

}  // namespace velko::testing

#define VELKO_ON_BOTH_DRIVERS(Fixture)                                                                 \
  INSTANTIATE_TEST_SUITE_P(Drivers, Fixture,                                                           \
                           ::testing::Values(::velko::db::Driver::SQLite, ::velko::db::Driver::Postgres), \
                           ::velko::testing::driverName)
