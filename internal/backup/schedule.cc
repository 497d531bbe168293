// The backup schedule: the plan in "backups/plan.json", the next run in the
// local time zone, and the scheduler that looks at the plan every 15
// seconds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/backup/backup.h"
#include "internal/database/db.h"
#include "internal/platform/file.h"
#include "internal/platform/log.h"

namespace velko::backup {
namespace {

// Serialises the console's reads and changes of the plan with the ticks.
std::mutex planMu;

const std::string kPlanPath = std::string(kFolder) + "/plan.json";

// "HH:MM" of a 24-hour clock, exactly.
bool readClock(const std::string& clock, int& h, int& m) {
  // The length test comes first, so the fixed indexes below stay inside the text: "7:30" fails
  // here, while "24:00" passes the digit test and fails on the range at the end.
  if (clock.size() != 5 || clock[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (clock[i] < '0' || clock[i] > '9') return false;
  h = (clock[0] - '0') * 10 + (clock[1] - '0');
  m = (clock[3] - '0') * 10 + (clock[4] - '0');
  return h < 24 && m < 60;
}

std::tm localOf(Seconds t) {
  std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// `month0` counts from 0, as `tm_mon` does, so 1 is February. By the leap rule 2000 has 29 days
// there and 1900 has 28.
int daysInMonth(int year, int month0) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 == 1) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return days[month0];
}

// The RFC 3339 text of a plan's time: the zero time as
// 0001-01-01T00:00:00Z, other times with the local offset.
std::string planTime(Seconds t) {
  if (t == zeroTime()) return "0001-01-01T00:00:00Z";
  return localRFC3339(std::chrono::system_clock::time_point(t.time_since_epoch()));
}

// RFC 3339 without fractions beyond the second (a plan's times are whole
// minutes), any offset.
Result<Seconds> parsePlanTime(const std::string& s) {
  int y, mo, d, h, mi, se;
  char rest[16] = {0};
  // Six matches are enough, since the seventh is the zone text; when that is missing `rest` stays
  // empty and the zone test below refuses the time. The width of 15 leaves room for the terminator
  // in `rest`.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &y, &mo, &d, &h, &mi, &se, rest) < 6)
    return Error("invalid time");
  using namespace std::chrono;
  year_month_day ymd{year(y), month(mo), day(d)};
  // `ymd.ok()` refuses days the month lacks, such as 30 February. Second 60 is let through and
  // counts as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return Error("invalid time");
  std::string z = rest;
  if (!z.empty() && z[0] == '.') {
    // Fraction digits are dropped, not rounded: ".5+02:00" leaves "+02:00" for the zone test.
    size_t i = 1;
    while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i;
    z = z.substr(i);
  }
  long offset = 0;
  if (z == "Z") {
  } else if (z.size() == 6 && (z[0] == '+' || z[0] == '-') && z[3] == ':') {
    int oh = std::atoi(z.substr(1, 2).c_str()), om = std::atoi(z.substr(4, 2).c_str());
    offset = (z[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  } else {
    return Error("invalid time");
  }
  // The offset is subtracted to reach UTC: 03:00 at +02:00 becomes 01:00.
  return Seconds(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(se) - seconds(offset));
}

std::string nextText(const Plan& p) {
  if (!p.Enabled) return "";
  std::tm tm = localOf(p.Next);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d %s", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_zone ? tm.tm_zone : "");
  return buf;
}

}  // namespace

// Stands for "no run": `after` returns it for a disabled plan, and `planTime` gives it a fixed
// text that `parsePlanTime` reads back as the same value.
Seconds zeroTime() { return Seconds(std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch()); }

// `Day` is checked for every frequency, so a daily plan also needs one from 1 to 31. `Days` may be
// empty except in a weekly plan.
bool valid(const Plan& p) {
  int h, m;
  if (!readClock(p.Clock, h, m)) return false;
  if (p.Keep < 1 || p.Keep > 999 || p.Day < 1 || p.Day > 31) return false;
  for (int64_t d : p.Days)
    if (d < 1 || d > 7) return false;
  return p.Frequency == "daily" || p.Frequency == "monthly" || (p.Frequency == "weekly" && !p.Days.empty());
}

// Tries the local calendar days from that of `t` onwards and returns the first run strictly later
// than `t`. Monthly runs two apart are at most 62 days apart, so 64 days still reach the next one
// when a single run falls into a clock change.
Seconds after(const Plan& p, Seconds t) {
  if (!p.Enabled) return zeroTime();
  int h = 0, m = 0;
  if (!readClock(p.Clock, h, m)) return zeroTime();
  std::tm start = localOf(t);
  for (int i = 0; i < 64; ++i) {
    // The calendar day first (at noon, which every day has), then the
    // clock time on it.
    std::tm day{};
    day.tm_year = start.tm_year;
    day.tm_mon = start.tm_mon;
    // The sum may pass the end of the month; `mktime` normalises it, turning 32 January into 1
    // February, and fills in the weekday used below.
    day.tm_mday = start.tm_mday + i;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    if (std::mktime(&day) == -1) continue;
    if (p.Frequency == "weekly") {
      // `tm_wday` has Sunday as 0, the plan has it as 7, with Monday as 1.
      int weekday = day.tm_wday == 0 ? 7 : day.tm_wday;
      bool chosen = false;
      for (int64_t d : p.Days) chosen = chosen || d == weekday;
      if (!chosen) continue;
    } else if (p.Frequency == "monthly") {
      int last = daysInMonth(day.tm_year + 1900, day.tm_mon);
      // A day the month lacks moves to its last day: `Day` 31 runs on 30 April, while `Day` 15
      // matches only the 15th.
      if (day.tm_mday != p.Day && !(day.tm_mday == last && last < p.Day)) continue;
    }
    std::tm at{};
    at.tm_year = day.tm_year;
    at.tm_mon = day.tm_mon;
    at.tm_mday = day.tm_mday;
    at.tm_hour = h;
    at.tm_min = m;
    at.tm_isdst = -1;
    std::time_t when = std::mktime(&at);
    if (when == -1) continue;
    Seconds candidate{std::chrono::seconds(when)};
    // Equality is passed over too, so a tick at exactly the due second moves the plan on instead
    // of finding the same run again.
    if (candidate <= t) continue;
    // A clock time that the day skips (the clocks jump forward) reads
    // differently once built: that day has no run.
    std::tm check = localOf(candidate);
    if (check.tm_hour != h || check.tm_min != m) continue;
    return candidate;
  }
  return zeroTime();
}

json::object toJSON(const Plan& p) {
  json::object o;
  o["Enabled"] = p.Enabled;
  o["Frequency"] = p.Frequency;
  o["Clock"] = p.Clock;
  json::array days;
  for (int64_t d : p.Days) days.emplace_back(d);
  o["Days"] = std::move(days);
  o["Day"] = p.Day;
  o["Keep"] = p.Keep;
  o["Next"] = planTime(p.Next);
  return o;
}

Result<Plan> decodePlan(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::Fields::typeError("plan", *v, "object");
  json::Fields f(v->get_object());
  Plan p;
  // The defaults of `Plan` are cleared so that a field left unfilled cannot pass as a chosen
  // value: an empty clock or a `Keep` of 0 is refused by `valid`.
  p.Frequency.clear();
  p.Clock.clear();
  p.Days.clear();
  p.Day = 0;
  p.Keep = 0;
  std::string next;
  for (Error err : {f.get("Enabled", p.Enabled), f.get("Frequency", p.Frequency), f.get("Clock", p.Clock),
                    f.get("Days", p.Days), f.get("Day", p.Day), f.get("Keep", p.Keep), f.get("Next", next)})
    if (err) return err;
  if (!next.empty()) {
    auto t = parsePlanTime(next);
    if (!t.ok()) return t.error();
    p.Next = *t;
  }
  return p;
}

// Without a plan file the default plan is returned, unchecked; other read errors are passed on. It
// takes no lock itself: `Settings` and `tick` hold `planMu` around it.
Result<Plan> loadPlan() {
  auto text = readFile(kPlanPath);
  if (!text.ok()) {
    if (text.error().is(ErrorKind::FileNotFound)) return Plan{};
    return text.error();
  }
  auto p = decodePlan(*text);
  if (!p.ok() || !valid(*p)) return Error("invalid backup plan");
  return p;
}

// The text goes to a temporary file in the same folder, which is then renamed over the plan, so a
// failed write leaves the old plan in place.
Error storePlan(const Plan& p) {
  if (Error err = makeFolder()) return err;
  std::string temp = std::string(kFolder) + "/.plan-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return osError("open", temp, errno);
  std::string text = json::encodeLine(toJSON(p));
  Error err;
  std::string_view rest = text;
  while (!rest.empty() && !err) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = osError("write", temp, n < 0 ? errno : EIO);
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  // The descriptor is closed even after a failed write, and the first error is the one kept.
  if (::close(fd) != 0 && !err) err = osError("close", temp, errno);
  if (!err && ::rename(temp.c_str(), kPlanPath.c_str()) != 0) err = osError("rename", temp, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

namespace {

Seconds nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

// Empty text reads the stored plan; other text replaces it.
Result<json::object> Settings(std::string_view text) {
  std::lock_guard lock(planMu);
  Plan p;
  if (!text.empty()) {
    auto decoded = decodePlan(text);
    if (!decoded.ok() || !valid(*decoded)) return Error("invalid plan");
    p = std::move(*decoded);
    // The `Next` sent by the caller is overwritten, so the run time always follows from the plan
    // and the current time.
    p.Next = after(p, nowSeconds());
    if (Error err = storePlan(p)) return err;
  } else {
    auto loaded = loadPlan();
    if (!loaded.ok()) return loaded.error();
    p = std::move(*loaded);
  }
  json::object out;
  out["plan"] = toJSON(p);
  out["next"] = nextText(p);
  return out;
}

Error tick(db::DB& database, Seconds now, const config::Config& cfg) {
  std::lock_guard lock(planMu);
  auto p = loadPlan();
  if (!p.ok()) return p.error();
  if (!p->Enabled || now < p->Next) return {};
  // A backup that still runs (a manual one) delays the due run to the
  // first tick after it.
  if (!claimRunning()) return {};
  // The next run is stored before the backup starts, so a restart during it does not repeat it.
  // Counting from `now` merges missed runs: a daily plan three days overdue runs once.
  p->Next = after(*p, now);
  if (Error err = storePlan(*p)) {
    // `launch` is not reached here, so the claim is given back; otherwise later ticks would stop
    // at `claimRunning`.
    releaseRunning();
    return err;
  }
  launch(database, static_cast<int>(p->Keep), cfg);
  return {};
}

struct StopSignal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

std::shared_ptr<StopSignal::State> StopSignal::makeState() { return std::make_shared<State>(); }

void StopSignal::stop() {
  std::lock_guard lock(st_->mu);
  st_->stopped = true;
  st_->cv.notify_all();
}

// Returns true once stopped, at once if `stop` came before the call, and false when the time runs
// out. The flag is never reset.
bool StopSignal::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, d, [&] { return st_->stopped; });
}

// Blocks its caller until `stop`. The first tick comes before any wait, so an overdue run starts
// right away, and a failed tick is logged and tried again at the next one.
void Schedule(db::DB& database, StopSignal& stop, const config::Config& cfg) {
  do {
    if (Error err = tick(database, nowSeconds(), cfg)) logLine("backup plan: " + err.message());
  } while (!stop.wait(std::chrono::seconds(15)));
}

}  // namespace velko::backup
