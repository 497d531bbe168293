// The schema's version history and the numbered migrations built into the
// program. A history is 1 (base schema), 2 (old pins moved) and a prefix of
// the chain; anything else is a database written by a newer or foreign
// program and is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/db.h"

namespace velko::db {

struct Step {
  int64_t id = 0;     // date × 1,000,000 + time of the file name
  int protocol = 0;   // the client protocol the migration came with
  std::string sql;
};

// Builds the chain from (path inside the migrations folder, text) pairs,
// e.g. ("p1/m261216_120000_update_policy.sql", ...). The error is the
// offending path, or "invalid migration order <id>".
Result<std::vector<Step>> buildChain(
    const std::vector<std::pair<std::string_view, std::string_view>>& files, int maxProtocol);
// The program's chain, built on first use from the built-in files and the
// release protocol (release::Load must have run); a bad set ends the program.
const std::vector<Step>& chain();

// Brings the database to the complete history. The hook runs only when
// "users" exists and something is about to change.
Error Upgrade(DB& db, const BeforeHook& hook = {});
// The ascending ids of schema_migrations.
Result<std::vector<int64_t>> History(Queryer& q);
Error Validate(const std::vector<int64_t>& ids);
Error Validate(const std::vector<int64_t>& ids, const std::vector<Step>& steps);
// Tables that migrations add to the backup's table list for a history.
std::vector<std::string> Tables(const std::vector<int64_t>& ids);
// Before a restore: bring an empty or fresh database to the archive's level.
Error PrepareRestore(DB& db, const std::vector<int64_t>& archive);
// After the rows are loaded: the rest of the chain, inside the restore's
// transaction.
Error FinishRestore(Tx& tx, const std::vector<int64_t>& archive);

// One step and its history row inside tx.
Error apply(Tx& tx, const Step& step);
// Whether the table exists in the current schema.
Result<bool> exists(Queryer& q, std::string_view table);

// Creates the base schema or repairs an older database, recording ids 1
// and 2, in one transaction.
Error baseline(DB& db);

// Upgrade and PrepareRestore with another chain (tests of failing steps).
Error upgradeWith(DB& db, const BeforeHook& hook, const std::vector<Step>& steps);

}  // namespace velko::db
