/*
 * Turns the command line into one job: list backups, make a backup, restore one, copy the database
 * to another driver, or run the server when no such flag is given. The jobs are tried in that
 * order and the first match ends the program, so with both -backup and -restore only the backup is
 * made. All but the listing need the configuration loaded first. The exit code is 0 on success, 1
 * for an error logged by fail() and 2 for bad flags.
 */
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cmd/velko-server/first_start.h"
#include "cmd/velko-server/migrate.h"
#include "internal/app/run.h"
#include "internal/backup/backup.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"
#include "internal/release/release.h"

namespace {

// Ends the program through the log: the error is its last line.
int fail(const velko::Error& err) {
  velko::logLine(err.message());
  return 1;
}

// "2026-12-20 03:00:00.5 +0100 CET": the local time, its offset and zone.
std::string listingDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char head[64];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = head;
  // Keeps the part below one second: half a second is 500000000, printed as ".500000000" and
  // trimmed to ".5". A whole second prints no fraction, so the trimming loop meets a nonzero digit
  // before the point.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  // Formatted apart from the date because the fraction has to stand between the seconds and the
  // offset.
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

int listBackups() {
  auto listing = velko::backup::List();
  if (!listing.ok()) return fail(listing.error());
  for (const auto& item : listing->items)
    std::printf("%s %lld %s\n", item.Name.c_str(), static_cast<long long>(item.Size), listingDate(item.Date).c_str());
  return 0;
}

int backupOnce(const velko::config::Config& cfg) {
  auto database = velko::backup::Open(cfg);
  if (!database.ok()) return fail(database.error());
  auto path = velko::backup::Create(**database, cfg);
  (*database)->close();
  // Checked after the close, so the database is closed whether or not the archive was made.
  if (!path.ok()) return fail(path.error());
  std::printf("%s\n", path->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A few heaps serve the server's threads well enough; one heap per thread
  // (glibc's default allows eight per core) keeps freed memory of every
  // short burst of work resident, which thousands of idle connections pay for.
  mallopt(M_ARENA_MAX, 4);
  // Comes before the flags are parsed, so a failure here ends even a call for help with 1.
  if (velko::Error err = velko::release::Load()) return fail(err);

  velko::FlagSet flags(argc > 0 ? argv[0] : "velko-server");
  std::string* configPath = flags.text("config", "config.json", "server config path");
  std::string* migrate =
      flags.text("migrate", "", "migrate database data to sqlite or postgres; set target driver");
  std::string* targetSQLite = flags.text("target-sqlite-path", "", "destination SQLite path when migrating");
  std::string* targetPostgres = flags.text("target-postgres-dsn", "", "destination PostgreSQL DSN when migrating");
  bool* backup = flags.boolean("backup", false, "create backup");
  bool* backupList = flags.boolean("backup-list", false, "list backups");
  std::string* restore = flags.text("restore", "", "restore ZIP into empty database and media directory");
  // The flag pointers above are read only after this call has filled in their values. The offset
  // skips the program name and copes with an empty argv.
  switch (flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case velko::FlagSet::Outcome::Ok: break;
    case velko::FlagSet::Outcome::Help: return 0;
    case velko::FlagSet::Outcome::Bad: return 2;
  }

  // Listing archives needs no configuration, so a broken file cannot stand
  // in its way.
  if (*backupList) return listBackups();

  // Any flag or argument, even -config alone, makes the start non-interactive, and then no
  // configuration file is written for a missing one.
  bool interactive = flags.flagsSet() == 0 && flags.args().empty();
  auto cfg = velko::cli::loadServerConfig(*configPath, interactive);
  if (!cfg.ok()) return fail(cfg.error());

  if (*backup) return backupOnce(*cfg);
  if (!restore->empty()) {
    if (velko::Error err = velko::backup::Restore(*restore, *cfg)) return fail(err);
    std::printf("Restore completed\n");
    return 0;
  }
  if (!migrate->empty()) {
    if (velko::Error err = velko::cli::migrateDB(*migrate, *targetSQLite, *targetPostgres, *cfg)) return fail(err);
    std::printf("Database migration completed. Media files were not touched.\n");
    return 0;
  }

  // promptAdmin is handed over as a function, so asking for the first administrator is left to
  // Run. The configuration can be moved because nothing here uses it afterwards.
  if (velko::Error err = velko::app::Run(velko::cli::promptAdmin, std::move(*cfg))) return fail(err);
  return 0;
}
