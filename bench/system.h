// What the load tool needs from the host: CPU sets, process figures from
// /proc, and a server process of its own on loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velko::bench {

// Ends the tool with a message; the load tool has no caller to hand errors to.
[[noreturn]] void die(const std::string& message);

// "0-7,10" -> {0..7,10}; empty text gives an empty list.
std::vector<int> parseCpuList(const std::string& text);
std::string formatCpuList(const std::vector<int>& cpus);
int onlineCpus();
// Pins the calling thread (0: the whole process for threads made later).
bool pinThread(const std::vector<int>& cpus);
bool pinCurrentThreadTo(int cpu);
// Raises the soft limit of open files to the hard one; returns the limit.
long raiseFileLimit();

double monotonicSeconds();
int64_t monotonicNanos();

// Figures of another process, read from /proc/<pid>.
struct ProcessFigures {
  double cpuSeconds = 0;  // utime + stime
  int64_t rssKiB = 0;     // VmRSS
  int64_t hwmKiB = 0;     // VmHWM
  bool ok = false;
};
ProcessFigures readProcess(pid_t pid);
// The tool's own CPU time (all threads).
double selfCpuSeconds();

// Host-wide CPU counters from /proc/stat, for the share stolen by the
// hypervisor over an interval.
struct HostCpu {
  uint64_t total = 0, steal = 0;
};
HostCpu readHostCpu();
double stealPercent(const HostCpu& a, const HostCpu& b);

int freePort();

struct ServerOptions {
  std::string binary;           // path of velko-server
  std::string dir;              // working folder (config.json, data/)
  int port = 0;
  int64_t maxConnections = 20000;
  std::string postgresDSN;      // empty: SQLite in dir/data/server.db
  std::vector<int> cpus;        // empty: not pinned
  std::string extraConfig;      // more "key": value lines of config.json, each ending in ",\n"
};

// A velko-server started by the tool; stopped (SIGTERM, then SIGKILL) at
// destruction. Its log goes to dir/server.log.
class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts it and waits until its port takes connections.
  void start();
  void stop();
  pid_t pid() const { return pid_; }
  int port() const { return options_.port; }
  std::string logTail(size_t bytes = 4000) const;

 private:
  void writeConfig() const;
  ServerOptions options_;
  pid_t pid_ = -1;
};

// A temporary folder removed with its content at destruction unless kept.
class TempDir {
 public:
  explicit TempDir(const std::string& keepAt = "");
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A fresh PostgreSQL database made next to the one `dsn` names and dropped
// at destruction; `dsn()` is the connection string of the new database.
class PostgresDatabase {
 public:
  explicit PostgresDatabase(const std::string& adminDSN);
  ~PostgresDatabase();
  const std::string& dsn() const { return dsn_; }

 private:
  std::string adminDSN_, name_, dsn_;
};

// Runs one statement on a database beside the server (for fills); ends the
// tool on failure.
void pgExec(const std::string& dsn, const std::string& sql);
void sqliteExec(const std::string& path, const std::string& sql);

}  // namespace velko::bench
