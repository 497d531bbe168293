// Backups: zip archives of the whole database and the media folder in the
// folder "backups" of the working folder, their listing, download, removal
// and pruning, at most one background backup at a time, the restore into an
// empty database and media folder, the opener that archives a database
// before migrations change it, and the schedule of automatic archives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/platform/json.h"
#include "internal/platform/result.h"

namespace velko::backup {

// The folder of archives, the plan file and their temporary files.
inline constexpr const char* kFolder = "backups";

// Makes the folder "backups" (mode 0700) when it is missing.
Error makeFolder();

// The fixed dump order of the tables (before those that migrations add).
const std::vector<std::string>& dumpTables();

// Whether a name is an archive name (`pattern`): only such names are listed,
// opened, downloaded, deleted or pruned.
bool validName(std::string_view name);

// The archive name for a moment, without counter and suffix:
// "talvoro-" + label + "-" + local "YYYY-MM-DD_HHMM".
std::string archiveStem(std::string_view label, std::chrono::system_clock::time_point at);

// The database of the configuration, upgraded; an archive with the suffix
// "-before" is written first when migrations are pending on a database that
// holds data.
Result<std::unique_ptr<db::DB>> Open(const config::Config& cfg);

// Writes one archive (no suffix) and gives its path, "backups/<name>".
Result<std::string> Create(db::DB& db, const config::Config& cfg);
// The same with a suffix ("", "-auto" or "-before").
Result<std::string> create(db::DB& db, const config::Config& cfg, std::string_view suffix);

// Starts a manual background backup; false when one already runs. `db`
// must outlive the task.
bool Start(db::DB& db, const config::Config& cfg);
// Starts the background task (the caller has set the running flag); with
// keep above 0 the archive is scheduled ("-auto") and older scheduled ones
// beyond the newest `keep` are deleted after it.
void launch(db::DB& db, int keep, const config::Config& cfg);
// Sets the running flag from false to true; false when it was set.
bool claimRunning();
void releaseRunning();

struct Item {
  std::string Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point Date;
};
struct Listing {
  std::vector<Item> items;  // newest first
  bool running = false;
  int64_t written = 0;
  bool failed = false;
};
Result<Listing> List();
// {"items": [{"Name","Size","Date"}...], "running", "written", "failed"}.
json::object toJSON(const Listing& listing);

// Opens an archive of the folder read-only; the caller closes the
// descriptor. A name that is not an archive name, or no regular file of
// the folder, is refused with "invalid argument".
Result<int> Archive(std::string_view name);
Error Delete(std::string_view name);
// Deletes the scheduled archives after the newest `keep` of them.
Error prune(int keep);

// Restores an archive into the configuration's empty database and empty
// media folder.
Error Restore(const std::string& path, const config::Config& cfg);

// A value as the dump and the database copy see it: SQLite hands times of
// TIMESTAMP columns back as text, which is read into a time here, so both
// drivers give times as times.
db::Value cellValue(const db::Value& v, std::string_view declaredType);

// Times written with the local zone's offset: "2026-12-20T03:00:00+01:00"
// (a bare "Z" where the offset is zero), fraction digits only as needed.
std::string localRFC3339(std::chrono::system_clock::time_point t);

// --- the schedule -------------------------------------------------------

using Seconds = std::chrono::sys_seconds;
// The zero time: the first instant of year 1, UTC.
Seconds zeroTime();

struct Plan {
  bool Enabled = false;
  std::string Frequency = "daily";
  std::string Clock = "03:00";
  std::vector<int64_t> Days = {1};
  int64_t Day = 1;
  int64_t Keep = 7;
  Seconds Next = zeroTime();
};
bool valid(const Plan& p);
// The next run strictly after `t` in the local zone; the zero time when
// the plan is disabled or no day of the next 64 fits.
Seconds after(const Plan& p, Seconds t);
json::object toJSON(const Plan& p);
// Reads a plan from JSON, missing keys left zero (not the defaults).
Result<Plan> decodePlan(std::string_view text);

Result<Plan> loadPlan();
Error storePlan(const Plan& p);
// The console's view of the plan: an empty text reads it, another replaces
// it. Gives {"plan", "next"}.
Result<json::object> Settings(std::string_view text);
Error tick(db::DB& db, Seconds now, const config::Config& cfg);

// Ends the scheduler.
class StopSignal {
 public:
  void stop();
  // Waits up to `d`; true when stopped.
  bool wait(std::chrono::milliseconds d);

 private:
  struct State;
  std::shared_ptr<State> st_ = makeState();
  static std::shared_ptr<State> makeState();
};
// Looks at the plan every 15 seconds until `stop` fires.
void Schedule(db::DB& db, StopSignal& stop, const config::Config& cfg);

}  // namespace velko::backup
