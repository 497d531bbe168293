/*
 * Pins threads, reads CPU and memory figures from /proc, and runs the server under test along with
 * the databases it needs. ServerProcess picks its port at construction, writes config.json in
 * start(), forks the server and polls the port until it answers; stop() or the destructor ends it.
 * TempDir and PostgresDatabase likewise tie a folder and a database to an object's lifetime. Setup
 * errors go to die(), which ends the whole tool, while readProcess() reports a vanished process
 * through its ok flag.
 */
#include "bench/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace velko::bench {

// std::exit does not unwind the stack, so destructors of local objects do not run. A server still
// running then is ended by the parent-death signal that start() sets in the child.
void die(const std::string& message) {
  std::cerr << "velko-load: " << message << std::endl;
  std::exit(1);
}

std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    int a = std::atoi(part.substr(0, dash).c_str());
    // Without a dash, part.substr(0, npos) is the whole part and b equals a, so "10" adds one CPU.
    // A reversed range such as "7-3" adds none.
    int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
    for (int c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

// Joins neighbours that rise by one: for {0,1,2,5} j runs from 0 to 2 and gives "0-2", then i = 3
// gives "5", so the text is "0-2,5". The list is not sorted first, so {3,1,2} gives "3,1-2".
std::string formatCpuList(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

int onlineCpus() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

static bool setAffinity(pid_t who, const std::vector<int>& cpus) {
  // An empty list means "not pinned" and counts as success; passing an empty mask to the kernel
  // would be an error.
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(who, sizeof(set), &set) == 0;
}

bool pinThread(const std::vector<int>& cpus) { return setAffinity(0, cpus); }
bool pinCurrentThreadTo(int cpu) { return setAffinity(0, {cpu}); }

long raiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Read again so that the result is the limit in force, even when setrlimit was refused.
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

double monotonicSeconds() { return static_cast<double>(monotonicNanos()) / 1e9; }

int64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// atoll skips the blanks after the key and stops at the unit, so "VmRSS:   1234 kB" gives 1234. A
// missing key gives 0.
static int64_t statusField(const std::string& status, const char* key) {
  auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + std::strlen(key));
}

ProcessFigures readProcess(pid_t pid) {
  ProcessFigures f;
  if (pid <= 0) return f;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', as in "42 (a) b) S
  // 1". Only the last ')' surely ends it, so counting fields starts after that one. A process that
  // is gone gives empty text and leaves ok false.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return f;
  // Fields after the command: state is field 3, utime 14, stime 15.
  std::stringstream ss(stat.substr(close + 2));
  std::string field;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks: 250 user and 50 system ticks at 100 per second make 3.0
  // seconds.
  f.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  f.rssKiB = statusField(status, "VmRSS:");
  f.hwmKiB = statusField(status, "VmHWM:");
  f.ok = true;
  return f;
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

HostCpu readHostCpu() {
  HostCpu h;
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  // user nice system idle iowait irq softirq steal (guest time is already
  // counted in user and nice)
  uint64_t v[8] = {};
  // The label "cpu" of the first line, the sum over all CPUs, has been read off already, so these
  // are its first eight counters.
  for (auto& x : v) in >> x;
  for (auto x : v) h.total += x;
  h.steal = v[7];
  return h;
}

// Takes a as the earlier reading and b as the later one, since the differences are unsigned. With
// total going from 1000 to 1400 and steal from 10 to 30, the share is 100 * 20 / 400 = 5 percent.
// Equal totals give 0 rather than a division by zero.
double stealPercent(const HostCpu& a, const HostCpu& b) {
  uint64_t total = b.total - a.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(b.steal - a.steal) / static_cast<double>(total);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which lets the kernel choose a free port; getsockname then tells
  // which one. The socket is closed before returning so that the server can bind the same port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("no free port");
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

static bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// JSON text of a string made of characters that need no escapes but these.
static std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The port is settled here, not in start(), so port() is valid before the server runs and stays
// the same over a restart.
ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  if (options_.port == 0) options_.port = freePort();
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::writeConfig() const {
  // The SQLite and media paths are relative and resolve inside options_.dir, because start()
  // changes to that folder before running the server.
  std::string database = options_.postgresDSN.empty()
                             ? R"({"driver": "sqlite", "sqlite_path": "./data/server.db"})"
                             : R"({"driver": "postgres", "postgres_dsn": )" + quoted(options_.postgresDSN) + "}";
  std::ofstream out(options_.dir + "/config.json");
  out << "{\n"
      << "  \"listen\": \"127.0.0.1:" << options_.port << "\",\n"
      << "  \"registration_enabled\": true,\n"
      << "  \"max_connections\": " << options_.maxConnections << ",\n"
      << "  \"admin_email\": \"admin@bench.local\",\n"
      << "  \"admin_password\": \"bench-admin-password-1\",\n"
      << options_.extraConfig
      << "  \"database\": " << database << ",\n"
      << "  \"media\": {\"driver\": \"local\", \"local_path\": \"./data/media\"}\n"
      << "}\n";
}

// The child uses the log and config paths after chdir, so options_.dir has to be absolute, as
// TempDir::path() is. A relative binary path would likewise be looked up from that folder.
void ServerProcess::start() {
  std::filesystem::create_directories(options_.dir + "/data");
  writeConfig();
  std::string logPath = options_.dir + "/server.log";
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) die("fork failed");
  if (pid_ == 0) {
    // The server gets as many open files as the host allows, its own CPU
    // set, and dies with the tool.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the tool ended between fork and prctl, the death signal would never come. A changed
    // parent pid shows that case.
    if (getppid() != parent) _exit(127);
    raiseFileLimit();
    setAffinity(0, options_.cpus);
    if (chdir(options_.dir.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::string config = options_.dir + "/config.json";
    // execl returns only on failure. _exit then skips the exit handlers and stream buffers copied
    // from the tool, and the parent's waitpid sees the child end.
    execl(options_.binary.c_str(), options_.binary.c_str(), "-config", config.c_str(), nullptr);
    _exit(127);
  }
  double deadline = monotonicSeconds() + 120;
  while (monotonicSeconds() < deadline) {
    int status = 0;
    // Looked at before the port in each round, so a server that fails at once is reported with its
    // log instead of after the 120 seconds. The pid is cleared because a reaped pid may be given
    // to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      die("the server ended at start; its log:\n" + logTail());
    }
    if (portOpen(options_.port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die("the server did not open its port; its log:\n" + logTail());
}

// Does nothing when no server runs, so an explicit stop() followed by the destructor is fine. The
// server has about 3 seconds (100 waits of 30 ms) to end by itself before SIGKILL; the last
// waitpid blocks so that no zombie remains.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServerProcess::logTail(size_t bytes) const {
  std::string log = readFile(options_.dir + "/server.log");
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

TempDir::TempDir(const std::string& keepAt) {
  if (!keepAt.empty()) {
    std::filesystem::create_directories(keepAt);
    // Made absolute so that the path still holds after a change of working directory, such as the
    // one in the server's child process.
    path_ = std::filesystem::absolute(keepAt).string();
    keep_ = true;
    return;
  }
  char tmpl[] = "/tmp/velko-load.XXXXXX";
  if (!mkdtemp(tmpl)) die("cannot make a temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  // The overload with an error code does not throw on file errors; an exception leaving a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

// Rebuilds a connection string in key=value form with another database.
static std::string withDatabase(const std::string& dsn, const std::string& name) {
  char* err = nullptr;
  // libpq reads both URIs and key=value text into one array, ended by a null keyword. Unset
  // options are skipped, and quotes and backslashes are escaped: the value it's becomes 'it\'s'.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) die(std::string("bad PostgreSQL DSN: ") + (err ? err : ""));
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    std::string key = o->keyword;
    if (key == "dbname") continue;
    if (!o->val || !*o->val) continue;
    std::string v = o->val;
    std::string esc;
    for (char c : v) {
      if (c == '\'' || c == '\\') esc += '\\';
      esc += c;
    }
    out += key + "='" + esc + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + name + "'";
}

static void adminExec(const std::string& dsn, const std::string& sql, bool mustSucceed) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is needed even
    // after a failed connect.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    if (mustSucceed) die("PostgreSQL: " + msg);
    return;
  }
  PGresult* r = PQexec(c, sql.c_str());
  // A statement that returns rows has another status and counts as failed, so this suits commands
  // such as CREATE, DROP or INSERT without RETURNING.
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok && mustSucceed) die("PostgreSQL: " + sql + ": " + msg);
}

void pgExec(const std::string& dsn, const std::string& sql) { adminExec(dsn, sql, true); }

void sqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without the CREATE flag a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    die("SQLite: " + path + ": " + msg);
  }
  // Waits up to 30 seconds for a lock held by another connection, such as the running server's.
  sqlite3_busy_timeout(db, 30000);
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    sqlite3_close(db);
    die("SQLite: " + sql + ": " + msg);
  }
  sqlite3_close(db);
}

PostgresDatabase::PostgresDatabase(const std::string& adminDSN) : adminDSN_(adminDSN) {
  static int counter = 0;
  // The pid keeps tools running side by side apart, the counter keeps objects within one tool
  // apart: the second in process 4321 is velko_load_4321_2.
  name_ = "velko_load_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  adminExec(adminDSN_, "CREATE DATABASE " + name_, true);
  dsn_ = withDatabase(adminDSN_, name_);
}

// Runs over the admin connection, since a database cannot be dropped from within itself. FORCE
// ends sessions still open on it, and a failure is ignored so that cleanup does not exit the tool.
PostgresDatabase::~PostgresDatabase() { adminExec(adminDSN_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", false); }

}  // namespace velko::bench
