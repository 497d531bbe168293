// Copying every row of the configured database into a fresh SQLite or
// PostgreSQL database (the "-migrate" mode of the command line).
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/platform/result.h"

namespace velko::cli {

// Checks the target, opens the source (upgraded, archived first when it
// needs it) and the destination (given the whole schema), and copies.
Error migrateDB(const std::string& target, const std::string& targetSQLitePath, const std::string& targetPostgresDSN,
                const config::Config& cfg);

// Copies every table into the empty destination in one transaction: all
// rows or none. The source is read from one snapshot.
Error copyRows(db::DB& source, db::DB& destination, const std::string& sourceDriver,
               const std::string& targetDriver);

}  // namespace velko::cli
