// Opening, the version history and the migration chain.
#include "internal/database/migrate.h"

#include <algorithm>
#include <cstdlib>

#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/release/release.h"

namespace velko::embedded {
// Turns the built-in migration files into an ordered chain of steps and moves a database along it.
// The schema_migrations table holds the state: ids 1 and 2 from the base schema, then the ids of
// the applied steps in chain order. Upgrading validates that history, lets a hook run before data
// changes, creates the baseline if there is no history, then applies the remaining steps. A
// restore splits the same walk in two, with PrepareRestore going up to the archive's level before
// its rows are loaded and FinishRestore doing the rest afterwards.
extern const std::vector<std::pair<std::string_view, std::string_view>> migration_files;
}

namespace velko::db {
namespace {

// The step id that a file named m261216_120000_... gets in buildChain: 261216 × 1,000,000 +
// 120000.
constexpr int64_t kUpdatePolicyStep = 261216120000;

// Reads an optionally signed decimal number, as a scanf "%d" would.
bool scanInt(std::string_view& s, int64_t& out) {
  // Works on a local index, so a failed scan leaves both `s` and `out` untouched.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Checked before multiplying: at or below this bound, v * 10 plus any digit still fits in
    // int64_t.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i++] - '0');
  }
  if (i == start) return false;
  out = neg ? -v : v;
  s.remove_prefix(i);
  return true;
}

bool scanLit(std::string_view& s, std::string_view lit) {
  // substr clamps its length, so a text shorter than `lit` compares unequal and is left
  // unconsumed.
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// "migrations/p*/*.sql": a protocol folder and one file in it.
bool isMigrationPath(std::string_view path) {
  // `path` is a by-value view, so consuming the prefix here does not shorten the caller's text.
  if (!scanLit(path, "migrations/p")) return false;
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view file = path.substr(slash + 1);
  return file.find('/') == std::string_view::npos && file.size() >= 4 && file.substr(file.size() - 4) == ".sql";
}

Error runInTx(DB& db, const std::function<Error(Tx&)>& body) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  // The body's error is the one reported; the result of the rollback is dropped.
  if (Error err = body(**tx)) {
    (*tx)->rollback();
    return err;
  }
  return (*tx)->commit();
}

// Applies steps [from, to) of the chain, each in a transaction of its own.
Error applyRange(DB& db, const std::vector<Step>& steps, size_t from, size_t to) {
  for (size_t i = from; i < to && i < steps.size(); ++i) {
    // Steps before a failing one stay committed with their history rows, so a later run resumes at
    // the step that failed.
    if (Error err = runInTx(db, [&](Tx& tx) { return apply(tx, steps[i]); })) return err;
  }
  return {};
}

}  // namespace

Result<std::vector<Step>> buildChain(
    const std::vector<std::pair<std::string_view, std::string_view>>& files, int maxProtocol) {
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (const auto& [name, text] : files) {
    std::string path = "migrations/" + std::string(name);
    // Names outside the pattern are skipped silently, while those that match it but fail the
    // stricter parse below make the whole build fail.
    if (isMigrationPath(path)) entries.emplace_back(std::move(path), text);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Step> steps;
  for (const auto& [path, text] : entries) {
    std::string_view s = path;
    int64_t protocol = 0, date = 0, time = 0;
    // Whatever follows the second underscore is not examined; it is only descriptive.
    if (!scanLit(s, "migrations/p") || !scanInt(s, protocol) || !scanLit(s, "/m") || !scanInt(s, date) ||
        !scanLit(s, "_") || !scanInt(s, time) || !scanLit(s, "_") || protocol < 1 || protocol > maxProtocol)
      return Error(path);
    steps.push_back(Step{date * 1000000 + time, static_cast<int>(protocol), std::string(text)});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.id < b.id; });
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Ids 1 and 2 belong to the baseline. After sorting, duplicates are neighbours, and a later id
    // may not come with a lower protocol than the one before it.
    if (s.id < 3 || (i > 0 && (s.id == steps[i - 1].id || s.protocol < steps[i - 1].protocol)))
      return Error("invalid migration order " + std::to_string(s.id));
  }
  return steps;
}

const std::vector<Step>& chain() {
  static const std::vector<Step> steps = [] {
    // Runs once, even when several threads make the first call together.
    auto built = buildChain(embedded::migration_files, release::Current().Protocol);
    if (!built.ok()) {
      logLine(built.error().message());
      std::exit(1);
    }
    return std::move(built.value());
  }();
  return steps;
}

Result<std::vector<int64_t>> History(Queryer& q) {
  auto rows = q.fetch("SELECT version FROM schema_migrations ORDER BY version");
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const Row& r : *rows) ids.push_back(r[0].toInt());
  return ids;
}

Error Validate(const std::vector<int64_t>& ids) { return Validate(ids, chain()); }

Error Validate(const std::vector<int64_t>& ids, const std::vector<Step>& steps) {
  // A history shorter than the chain is valid, just not complete. With three steps, between two
  // and five ids are accepted.
  if (ids.size() < 2 || ids[0] != 1 || ids[1] != 2 || ids.size() > steps.size() + 2)
    return Error("unknown migration history");
  for (size_t i = 2; i < ids.size(); ++i) {
    // The baseline's two ids shift the index: ids[2] must equal steps[0].id, with no gaps allowed.
    if (ids[i] != steps[i - 2].id) return Error("unknown migration " + std::to_string(ids[i]));
  }
  return {};
}

std::vector<std::string> Tables(const std::vector<int64_t>& ids) {
  if (std::find(ids.begin(), ids.end(), kUpdatePolicyStep) != ids.end()) return {"update_policy"};
  return {};
}

Result<bool> exists(Queryer& q, std::string_view table) {
  const char* sql =
      q.driver() == Driver::SQLite
          ? "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1)"
          : "SELECT EXISTS(SELECT 1 FROM information_schema.tables WHERE table_schema=current_schema() AND "
            "table_name=$1)";
  // SELECT EXISTS yields one row whether or not the table is there, so absence shows as a false
  // value rather than a NoRows error.
  auto row = q.fetchRow(sql, {Value(table)});
  if (!row.ok()) return row.error();
  return (*row)[0].toBool();
}

Error apply(Tx& tx, const Step& step) {
  // Passed without arguments, so the migration text runs as written, with no placeholder
  // rewriting.
  auto done = tx.exec(trimSpace(step.sql));
  if (!done.ok())
    return wrap(done.error(), "migration p" + std::to_string(step.protocol) + "/" + std::to_string(step.id));
  // Shares the step's transaction, so the schema change and its record take effect together or not
  // at all. Ending that transaction is left to the caller.
  auto recorded = tx.exec("INSERT INTO schema_migrations(version) VALUES($1)", {Value(step.id)});
  return recorded.error();
}

Error Upgrade(DB& db, const BeforeHook& hook) { return upgradeWith(db, hook, chain()); }

Error upgradeWith(DB& db, const BeforeHook& hook, const std::vector<Step>& steps) {
  auto hasHistory = exists(db, "schema_migrations");
  if (!hasHistory.ok()) return hasHistory.error();
  std::vector<int64_t> ids;
  if (*hasHistory) {
    auto h = History(db);
    if (!h.ok()) return h.error();
    if (Error err = Validate(*h, steps)) return err;
    // Leaves before the hook, so opening an up-to-date database does not trigger it.
    if (h->size() == steps.size() + 2) return {};
    ids = std::move(*h);
  }
  auto hasUsers = exists(db, "users");
  if (!hasUsers.ok()) return hasUsers.error();
  // The hook runs outside any transaction and before the first change; if it fails, the upgrade
  // stops with the schema untouched by this function.
  if (*hasUsers && hook) {
    if (Error err = hook(db)) return wrap(err, "before migration");
  }
  if (!*hasHistory) {
    if (Error err = baseline(db)) return err;
    auto h = History(db);
    if (!h.ok()) return h.error();
    if (Error err = Validate(*h, steps)) return err;
    ids = std::move(*h);
  }
  // Validate guarantees at least two ids, so the subtraction cannot wrap. With ids {1, 2, A} and
  // chain A, B, C it starts at index 1 and applies B and C.
  return applyRange(db, steps, ids.size() - 2, steps.size());
}

Error PrepareRestore(DB& db, const std::vector<int64_t>& archive) {
  const auto& steps = chain();
  if (Error err = Validate(archive, steps)) return err;
  auto hasHistory = exists(db, "schema_migrations");
  if (!hasHistory.ok()) return hasHistory.error();
  if (!*hasHistory) {
    if (Error err = baseline(db)) return err;
  }
  auto own = History(db);
  if (!own.ok()) return own.error();
  if (Error err = Validate(*own, steps)) return err;
  // Both histories are prefixes of one chain, so comparing lengths is enough. Steps only go
  // forward, so a database past the archive's level cannot be brought back to it.
  if (own->size() > archive.size()) return Error("restore requires a fresh database");
  return applyRange(db, steps, own->size() - 2, archive.size() - 2);
}

Error FinishRestore(Tx& tx, const std::vector<int64_t>& archive) {
  const auto& steps = chain();
  if (Error err = Validate(archive, steps)) return err;
  // Starts where PrepareRestore stopped: an archive with three ids had steps[0] applied there, so
  // this begins at steps[1]. An error returns without a rollback, which the owner of `tx` must do.
  for (size_t i = archive.size() - 2; i < steps.size(); ++i) {
    if (Error err = apply(tx, steps[i])) return err;
  }
  return {};
}

Result<std::unique_ptr<DB>> OpenWith(const Config& cfg, const BeforeHook& hook) {
  auto db = Raw(cfg);
  if (!db.ok()) return db.error();
  // Steps committed before the failure remain in the database; only the handle is closed.
  if (Error err = Upgrade(**db, hook)) {
    (*db)->close();
    return err;
  }
  return db;
}

Result<std::unique_ptr<DB>> Open(const Config& cfg) { return OpenWith(cfg, nullptr); }

}  // namespace velko::db
