#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velko-server/first_start.h"
#include "internal/app/run.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"
#include "internal/release/release.h"

namespace {

// Ends the program through the log: the error is its last line.
int fail(const velko::Error& err) {
  velko::logLine(err.message());
  return 1;
}

velko::Error notAvailable(const char* mode) {
  return velko::Error(std::string(mode) + ": not available in this build");
}

}  // namespace

int main(int argc, char** argv) {
  // A few heaps serve the server's threads well enough; one heap per thread
  // (glibc's default allows eight per core) keeps freed memory of every
  // short burst of work resident, which thousands of idle connections pay for.
  mallopt(M_ARENA_MAX, 4);
  if (velko::Error err = velko::release::Load()) return fail(err);

  velko::FlagSet flags(argc > 0 ? argv[0] : "velko-server");
  std::string* configPath = flags.text("config", "config.json", "server config path");
  std::string* migrate =
      flags.text("migrate", "", "migrate database data to sqlite or postgres; set target driver");
  flags.text("target-sqlite-path", "", "destination SQLite path when migrating");
  flags.text("target-postgres-dsn", "", "destination PostgreSQL DSN when migrating");
  bool* backup = flags.boolean("backup", false, "create backup");
  bool* backupList = flags.boolean("backup-list", false, "list backups");
  std::string* restore = flags.text("restore", "", "restore ZIP into empty database and media directory");
  switch (flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case velko::FlagSet::Outcome::Ok: break;
    case velko::FlagSet::Outcome::Help: return 0;
    case velko::FlagSet::Outcome::Bad: return 2;
  }

  // Listing archives needs no configuration, so a broken file cannot stand
  // in its way.
  if (*backupList) return fail(notAvailable("backup-list"));

  bool interactive = flags.flagsSet() == 0 && flags.args().empty();
  auto cfg = velko::cli::loadServerConfig(*configPath, interactive);
  if (!cfg.ok()) return fail(cfg.error());

  if (*backup) return fail(notAvailable("backup"));
  if (!restore->empty()) return fail(notAvailable("restore"));
  if (!migrate->empty()) return fail(notAvailable("migrate"));

  if (velko::Error err = velko::app::Run(velko::cli::promptAdmin, std::move(*cfg))) return fail(err);
  return 0;
}
