// velko-load: drives a velko-server over its WebSocket protocol and reports
// rates, latencies, CPU and memory. See bench/README.md for the scenarios.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/bot_client.h"
#include "bench/client.h"
#include "bench/system.h"

namespace velko::bench {
namespace {

// ---- options ----

class Options {
 public:
  Options(int argc, char** argv) {
    if (argc < 2) usage();
    scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (!a.starts_with("--") || i + 1 >= argc) usage();
      values_[a.substr(2)] = argv[++i];
    }
  }
  std::string text(const std::string& key, const std::string& def = "") {
    used_[key] = true;
    auto it = values_.find(key);
    return it == values_.end() ? def : it->second;
  }
  int64_t number(const std::string& key, int64_t def) {
    std::string v = text(key);
    return v.empty() ? def : std::atoll(v.c_str());
  }
  double real(const std::string& key, double def) {
    std::string v = text(key);
    return v.empty() ? def : std::atof(v.c_str());
  }
  bool has(const std::string& key) { return values_.count(key) > 0; }
  void checkAllUsed() {
    for (auto& [k, v] : values_)
      if (!used_.count(k)) die("unknown option --" + k + " for scenario " + scenario);
  }
  [[noreturn]] static void usage() {
    std::cerr << "usage: velko-load connections|group|history|console|bots|feed|updates [--option value]...\n"
                 "  common:      --server PATH | --url ws://127.0.0.1:PORT/ws [--pid PID]\n"
                 "               --postgres DSN  --threads T  --server-cpus 0-7  --load-cpus 8-14  --data DIR\n"
                 "  connections: --n 1000 --signup 200 --concurrency 256 --hold 0\n"
                 "  group:       --groups 20 --members 100 --senders 10 --rates 100,300,1000,3000,10000\n"
                 "               --duration 30 --repeat 3 --bisect 1 --drain 10 --p99-ms 50\n"
                 "  history:     --messages 100000 --readers 32 --duration 20 --fill-connections 8 --fill-window 32\n"
                 "  console:     --users 100000 --log 1000000 --readers 16 --pages 40 --duration 10\n"
                 "  bots:        --bots 100 --rates max,10000,20000,30000 --duration 10 --repeat 1 --p99-ms 10\n"
                 "  feed:        --walls 500 --posts 200000 --readers 16 --duration 20\n"
                 "  updates:     --package-mib 1024 --checkers 4 --duration 5\n";
    std::exit(2);
  }
  std::string scenario;

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> used_;
};

std::string selfDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return p.parent_path().string();
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string ms(int64_t ns) { return fmt("%.2f", static_cast<double>(ns) / 1e6); }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The run's own tag, so that accounts of two runs against one server differ.
std::string runTag() {
  std::random_device rd;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06x", rd() & 0xffffff);
  return buf;
}

// ---- the target server ----

struct Target {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<PostgresDatabase> pg;
  std::unique_ptr<ServerProcess> server;
  tcp::endpoint endpoint;
  pid_t pid = 0;
  std::string describe;

  ProcessFigures figures() const { return readProcess(pid); }
};

struct Common {
  std::string serverBinary, url, postgres, data;
  pid_t pid = 0;
  std::vector<int> serverCpus, loadCpus;
  int threads = 1;
  int64_t maxConnections = 20000;
  std::string extraConfig;  // see ServerOptions
};

Common readCommon(Options& o) {
  Common c;
  c.url = o.text("url");
  c.pid = static_cast<pid_t>(o.number("pid", 0));
  c.postgres = o.text("postgres");
  c.data = o.text("data");
  c.serverBinary = o.text("server", selfDir() + "/../velko-server");
  // The server starts in its own folder, so a relative path must not stay one.
  if (char* full = realpath(c.serverBinary.c_str(), nullptr)) {
    c.serverBinary = full;
    free(full);
  }
  int n = onlineCpus();
  std::string defServer = n >= 10 ? "0-7" : "";
  c.serverCpus = parseCpuList(o.text("server-cpus", c.url.empty() ? defServer : ""));
  std::vector<int> rest;
  for (int i = 0; i < n; ++i)
    if (std::find(c.serverCpus.begin(), c.serverCpus.end(), i) == c.serverCpus.end()) rest.push_back(i);
  c.loadCpus = parseCpuList(o.text("load-cpus", c.serverCpus.empty() ? "" : formatCpuList(rest)));
  int defThreads = c.loadCpus.empty() ? std::max(1, n / 2) : static_cast<int>(c.loadCpus.size());
  c.threads = static_cast<int>(o.number("threads", defThreads));
  return c;
}

void startTarget(Target& t, const Common& c, bool fresh = true) {
  if (!c.url.empty()) {
    // ws://HOST:PORT/...
    std::string rest = c.url.substr(c.url.find("//") + 2);
    std::string hostport = rest.substr(0, rest.find('/'));
    auto colon = hostport.rfind(':');
    t.endpoint = tcp::endpoint(asio::ip::make_address(hostport.substr(0, colon)),
                               static_cast<uint16_t>(std::atoi(hostport.substr(colon + 1).c_str())));
    t.pid = c.pid;
    t.describe = "running server at " + c.url;
    return;
  }
  if (!t.dir) t.dir = std::make_unique<TempDir>(c.data);
  if (!c.postgres.empty() && !t.pg) t.pg = std::make_unique<PostgresDatabase>(c.postgres);
  ServerOptions so;
  so.binary = c.serverBinary;
  so.dir = t.dir->path();
  so.maxConnections = c.maxConnections;
  so.postgresDSN = t.pg ? t.pg->dsn() : "";
  so.cpus = c.serverCpus;
  so.extraConfig = c.extraConfig;
  if (t.server) so.port = t.server->port();
  t.server.reset();
  t.server = std::make_unique<ServerProcess>(so);
  t.server->start();
  t.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(t.server->port()));
  t.pid = t.server->pid();
  t.describe = std::string(t.pg ? "PostgreSQL" : "SQLite") + " server pid " + std::to_string(t.pid) + " on port " +
               std::to_string(t.server->port()) + " in " + t.dir->path();
  (void)fresh;
}

void printSetup(const Common& c, const Target& t) {
  std::cout << "# host: " << onlineCpus() << " CPUs; server CPUs "
            << (c.serverCpus.empty() ? "not pinned" : formatCpuList(c.serverCpus)) << "; load tool CPUs "
            << (c.loadCpus.empty() ? "not pinned" : formatCpuList(c.loadCpus)) << ", " << c.threads
            << " event loops; open-file limit " << raiseFileLimit() << "\n# target: " << t.describe << std::endl;
}

// ---- accounts ----

std::string field(const std::string& key, const std::string& value) { return "\"" + key + "\":\"" + value + "\""; }

std::vector<ConnPtr> makeConns(Pool& pool, size_t n) {
  std::vector<ConnPtr> conns;
  conns.reserve(n);
  for (size_t i = 0; i < n; ++i) conns.push_back(std::make_shared<Conn>(pool.worker(i), static_cast<int>(i)));
  return conns;
}

// Connects every connection; returns the failures.
size_t connectAll(std::vector<ConnPtr>& conns, const tcp::endpoint& ep, size_t limit) {
  return forEach(conns.size(), limit, [&](size_t i, Conn::Done done) { conns[i]->connect(ep, std::move(done)); });
}

void closeAll(std::vector<ConnPtr>& conns) {
  for (auto& c : conns) c->close();
}

const std::string kPassword = "bench-password-1";

// Registers one account per connection (already connected).
size_t registerAll(std::vector<ConnPtr>& conns, const std::string& prefix, size_t limit) {
  return forEach(conns.size(), limit, [&](size_t i, Conn::Done done) {
    auto& c = conns[i];
    c->email = prefix + "u" + std::to_string(i) + "@bench.local";
    c->signIn("register",
              field("email", c->email) + "," + field("password", kPassword) + "," + field("name", "u" + std::to_string(i)),
              std::move(done));
  });
}

void requireNone(size_t failures, const std::string& what, Pool& pool) {
  if (failures == 0) return;
  std::string first;
  pool.onEach([&](Worker& w) {
    if (first.empty()) first = w.firstError;
  });
  die(std::to_string(failures) + " failures in " + what + (first.empty() ? "" : "; first refusal: " + first));
}

// Opens and registers `n` accounts, returning the signed-in connections.
std::vector<ConnPtr> signUp(Pool& pool, const Target& t, size_t n, const std::string& prefix, double* rate = nullptr) {
  auto conns = makeConns(pool, n);
  requireNone(connectAll(conns, t.endpoint, 256), "connecting", pool);
  double t0 = monotonicSeconds();
  requireNone(registerAll(conns, prefix, 128), "registering", pool);
  double dt = monotonicSeconds() - t0;
  if (rate) *rate = static_cast<double>(n) / dt;
  std::cout << "registered " << n << " accounts in " << fmt("%.1f", dt) << " s ("
            << fmt("%.0f", static_cast<double>(n) / dt) << "/s)" << std::endl;
  return conns;
}

std::string createGroup(Conn& owner, const std::string& name, Pool& pool) {
  std::string id;
  size_t failures = forEach(1, 1, [&](size_t, Conn::Done done) {
    owner.request("create_conversation", field("kind", "group") + "," + field("name", name),
                  [&, done](std::string_view reply) {
                    if (!replyOK(reply)) {
                      std::cerr << "create_conversation: " << reply << std::endl;
                      return done(false);
                    }
                    id = std::string(jsonString(reply, "id", reply.find("\"data\"")));
                    done(!id.empty());
                  });
  });
  requireNone(failures, "create_conversation", pool);
  return id;
}

// Adds members[i] to the conversation through its owner.
void addMembers(const std::vector<std::pair<Conn*, Conn*>>& ownerMember, const std::vector<std::string>& convOf,
                Pool& pool) {
  size_t failures = forEach(ownerMember.size(), 256, [&](size_t i, Conn::Done done) {
    auto [owner, member] = ownerMember[i];
    owner->request("add_member", field("conversation_id", convOf[i]) + "," + field("email", member->email),
                   [done](std::string_view reply) {
                     if (!replyOK(reply)) std::cerr << "add_member: " << reply << std::endl;
                     done(replyOK(reply));
                   });
  });
  requireNone(failures, "add_member", pool);
}

// Keeps one request in flight on each connection for `duration` seconds:
// `ask` gives the i-th connection's next request (type and fields) from its
// own random source, `answered` counts its reply (empty when the connection
// failed) with the latency. Gives the seconds it ran.
using Ask = std::function<std::pair<std::string, std::string>(size_t, std::mt19937_64&)>;
using Answered = std::function<void(size_t, std::string_view, int64_t)>;
double closedLoop(const std::vector<Conn*>& conns, double duration, uint64_t seed, const Ask& ask,
                  const Answered& answered) {
  std::atomic<bool> stop{false};
  double t0 = monotonicSeconds();
  std::thread stopper([&] {
    sleepSeconds(duration);
    stop = true;
  });
  // Each loop is a function that calls itself from its reply; the list
  // keeps them alive until every connection has stopped.
  std::vector<std::shared_ptr<std::function<void()>>> loops(conns.size());
  forEach(conns.size(), conns.size(), [&](size_t i, Conn::Done done) {
    Conn* r = conns[i];
    auto rng = std::make_shared<std::mt19937_64>(i * seed + 1);
    loops[i] = std::make_shared<std::function<void()>>();
    std::function<void()>* self = loops[i].get();
    *loops[i] = [&, i, r, rng, self, done]() {
      if (stop) return done(true);
      auto [type, fields] = ask(i, *rng);
      int64_t sent = nowNanos();
      r->request(type, fields, [&, i, sent, self, done](std::string_view reply) {
        answered(i, reply, nowNanos() - sent);
        if (reply.empty()) return done(false);
        (*self)();
      });
    };
    asio::post(r->worker().ioc, [self] { (*self)(); });
  });
  double seconds = monotonicSeconds() - t0;
  stopper.join();
  return seconds;
}

// ---- scenario: connections ----

int connections(Options& o) {
  Common c = readCommon(o);
  size_t n = static_cast<size_t>(o.number("n", 1000));
  size_t signupN = static_cast<size_t>(o.number("signup", 200));
  size_t limit = static_cast<size_t>(o.number("concurrency", 256));
  double hold = o.real("hold", 0);
  o.checkAllUsed();
  c.maxConnections = static_cast<int64_t>(n + signupN + 1000);
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);

  // Accounts and their sessions are made once and kept in the data folder,
  // so the measured start signs in with "authenticate" and bcrypt stays out
  // of the figures (its rate is measured separately on a small count).
  std::string tokensPath = t.dir ? t.dir->path() + "/tokens.txt" : "";
  std::vector<std::string> tokens;
  if (!tokensPath.empty()) {
    std::ifstream in(tokensPath);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) tokens.push_back(line);
  }
  std::string tag = runTag();
  double regRate = 0, loginRate = 0;
  if (signupN > 0) {
    auto conns = signUp(pool, t, signupN, "s" + tag, &regRate);
    closeAll(conns);
    auto again = makeConns(pool, signupN);
    requireNone(connectAll(again, t.endpoint, 256), "connecting", pool);
    double t0 = monotonicSeconds();
    requireNone(forEach(signupN, 128,
                        [&](size_t i, Conn::Done done) {
                          again[i]->signIn("login",
                                           field("email", conns[i]->email) + "," + field("password", kPassword),
                                           std::move(done));
                        }),
                "login", pool);
    loginRate = static_cast<double>(signupN) / (monotonicSeconds() - t0);
    std::cout << "logged in " << signupN << " accounts (" << fmt("%.0f", loginRate) << "/s)" << std::endl;
    closeAll(again);
  }
  if (tokens.size() < n) {
    size_t missing = n - tokens.size();
    auto conns = signUp(pool, t, missing, "c" + tag);
    std::ofstream out(tokensPath.empty() ? "/dev/null" : tokensPath, std::ios::app);
    for (auto& conn : conns) {
      tokens.push_back(conn->token);
      out << conn->token << "\n";
    }
    closeAll(conns);
  }
  // A fresh server process, so that what the sign-ups left in its heap does
  // not count; with --url the running server is measured as it is.
  if (t.server) {
    t.server->stop();
    startTarget(t, c);
    std::cout << "# restarted: " << t.describe << std::endl;
  }
  sleepSeconds(1);
  ProcessFigures before = t.figures();
  auto conns = makeConns(pool, n);
  double t0 = monotonicSeconds();
  requireNone(connectAll(conns, t.endpoint, limit), "connecting", pool);
  double connectSeconds = monotonicSeconds() - t0;
  t0 = monotonicSeconds();
  requireNone(forEach(n, limit,
                      [&](size_t i, Conn::Done done) {
                        conns[i]->signIn("authenticate", field("token", tokens[i]), std::move(done));
                      }),
              "authenticate", pool);
  double authSeconds = monotonicSeconds() - t0;
  sleepSeconds(2);
  ProcessFigures after = t.figures();
  double perConn = static_cast<double>(after.rssKiB - before.rssKiB) / static_cast<double>(n);
  std::cout << "\n| connections | connect+upgrade/s | authenticate/s | register/s | login/s | server RSS before (MiB) | "
               "after (MiB) | per connection (KiB) | VmHWM (MiB) |\n|---|---|---|---|---|---|---|---|---|\n"
            << "| " << n << " | " << fmt("%.0f", static_cast<double>(n) / connectSeconds) << " | "
            << fmt("%.0f", static_cast<double>(n) / authSeconds) << " | " << fmt("%.0f", regRate) << " | "
            << fmt("%.0f", loginRate) << " | " << fmt("%.1f", before.rssKiB / 1024.0) << " | "
            << fmt("%.1f", after.rssKiB / 1024.0) << " | " << fmt("%.1f", perConn) << " | "
            << fmt("%.1f", after.hwmKiB / 1024.0) << " |" << std::endl;
  if (hold > 0) sleepSeconds(hold);
  closeAll(conns);
  sleepSeconds(0.2);
  return 0;
}

// ---- scenario: group ----

struct StepResult {
  double rate = 0;
  int repeat = 0;
  StepStats stats;
  uint64_t expected = 0;
  double seconds = 0, serverCores = 0, toolCores = 0, steal = 0;
  int64_t hwmKiB = 0;
  bool pass = false;
};

struct GroupRun {
  Pool* pool;
  Target* target;
  std::vector<ConnPtr> members;
  std::vector<std::string> conversations;  // per group
  int groups, perGroup, senders;
  double duration, drain, p99Limit;
  int step = 0;
};

StepResult runStep(GroupRun& g, double rate, int repeat) {
  StepResult r;
  r.rate = rate;
  r.repeat = repeat;
  int step = ++g.step;
  if (step >= kMaxSteps) die("too many steps");
  g.pool->prepareStep(step);
  int totalSenders = g.groups * g.senders;
  int64_t interval = static_cast<int64_t>(1e9 * totalSenders / rate);
  ProcessFigures cpu0 = g.target->figures();
  double self0 = selfCpuSeconds();
  HostCpu host0 = readHostCpu();
  int64_t start = nowNanos() + 100'000'000;
  int64_t end = start + static_cast<int64_t>(g.duration * 1e9);
  std::mt19937_64 rng(static_cast<uint64_t>(step) * 7919);
  for (int grp = 0; grp < g.groups; ++grp)
    for (int s = 0; s < g.senders; ++s) {
      auto& conn = g.members[static_cast<size_t>(grp * g.perGroup + s)];
      int64_t phase = static_cast<int64_t>(rng() % static_cast<uint64_t>(interval));
      conn->startPacing(step, g.conversations[grp], start + phase, interval, end);
    }
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
  ProcessFigures cpu1 = g.target->figures();
  double self1 = selfCpuSeconds();
  HostCpu host1 = readHostCpu();
  r.seconds = g.duration;
  r.serverCores = (cpu1.cpuSeconds - cpu0.cpuSeconds) / g.duration;
  r.toolCores = (self1 - self0) / g.duration;
  r.steal = stealPercent(host0, host1);
  // Wait for the stragglers: every message acknowledged and delivered, or
  // the drain time is over.
  double drainEnd = monotonicSeconds() + g.drain;
  StepStats s;
  while (true) {
    s = g.pool->collect(step);
    r.expected = s.sent * static_cast<uint64_t>(g.perGroup - 1);
    if ((s.acks + s.errors >= s.sent && s.deliveries >= r.expected) || monotonicSeconds() > drainEnd) break;
    sleepSeconds(0.05);
  }
  r.stats = s;
  r.hwmKiB = g.target->figures().hwmKiB;
  r.pass = s.errors == 0 && s.acks == s.sent && s.deliveries == r.expected &&
           static_cast<double>(s.delivery.quantile(0.99)) <= g.p99Limit * 1e6;
  return r;
}

void printStepHeader() {
  std::cout << "\n| rate | rep | sent/s | acks/s | deliveries/s | delivered/expected | errors | ack p50/p90/p99/p99.9/max ms "
               "| delivery p50/p90/p99/p99.9/max ms | server cores | server VmHWM MiB | tool cores | steal % | pacer "
               "lag max ms | pass |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
            << std::endl;
}

std::string quantiles(const Histogram& h) {
  return ms(h.quantile(0.5)) + " / " + ms(h.quantile(0.9)) + " / " + ms(h.quantile(0.99)) + " / " +
         ms(h.quantile(0.999)) + " / " + ms(h.max());
}

void printStep(const StepResult& r) {
  const auto& s = r.stats;
  std::cout << "| " << fmt("%.0f", r.rate) << " | " << r.repeat << " | " << fmt("%.0f", s.sent / r.seconds) << " | "
            << fmt("%.0f", s.acks / r.seconds) << " | " << fmt("%.0f", s.deliveries / r.seconds) << " | "
            << s.deliveries << "/" << r.expected << " | " << s.errors << " | " << quantiles(s.ack) << " | "
            << quantiles(s.delivery) << " | " << fmt("%.2f", r.serverCores) << " | " << fmt("%.0f", r.hwmKiB / 1024.0)
            << " | " << fmt("%.2f", r.toolCores) << " | " << fmt("%.2f", r.steal) << " | " << ms(s.maxLagNs) << " | "
            << (r.pass ? "yes" : "NO") << " |" << std::endl;
}

int group(Options& o) {
  Common c = readCommon(o);
  // The connections die before the event loops they belong to.
  std::unique_ptr<Pool> poolHolder;
  GroupRun g;
  g.groups = static_cast<int>(o.number("groups", 20));
  g.perGroup = static_cast<int>(o.number("members", 100));
  g.senders = static_cast<int>(o.number("senders", 10));
  g.duration = o.real("duration", 30);
  g.drain = o.real("drain", 10);
  g.p99Limit = o.real("p99-ms", 50);
  int repeats = static_cast<int>(o.number("repeat", 3));
  bool bisect = o.number("bisect", 1) != 0;
  std::vector<double> rates;
  {
    std::stringstream ss(o.text("rates", "100,300,1000,3000,10000"));
    for (std::string r; std::getline(ss, r, ',');) rates.push_back(std::atof(r.c_str()));
  }
  o.checkAllUsed();
  if (g.senders > g.perGroup || g.perGroup < 2) die("need 2 or more members and no more senders than members");
  size_t users = static_cast<size_t>(g.groups * g.perGroup);
  c.maxConnections = static_cast<int64_t>(users + 1000);
  raiseFileLimit();
  pinThread(c.loadCpus);
  poolHolder = std::make_unique<Pool>(c.threads, c.loadCpus);
  Pool& pool = *poolHolder;
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  g.pool = &pool;
  g.target = &t;

  g.members = signUp(pool, t, users, "g" + runTag());
  std::vector<std::pair<Conn*, Conn*>> pairs;
  std::vector<std::string> convOf;
  for (int grp = 0; grp < g.groups; ++grp) {
    auto& owner = *g.members[static_cast<size_t>(grp * g.perGroup)];
    g.conversations.push_back(createGroup(owner, "bench group " + std::to_string(grp), pool));
    for (int m = 1; m < g.perGroup; ++m) {
      pairs.emplace_back(&owner, g.members[static_cast<size_t>(grp * g.perGroup + m)].get());
      convOf.push_back(g.conversations.back());
    }
  }
  addMembers(pairs, convOf, pool);
  sleepSeconds(1);
  std::cout << "# " << g.groups << " groups of " << g.perGroup << " members, " << users << " online; "
            << g.groups * g.senders << " senders; " << g.duration << " s per step; 64-byte bodies; p99 limit "
            << g.p99Limit << " ms" << std::endl;

  printStepHeader();
  std::map<double, std::vector<StepResult>> byRate;
  auto runRate = [&](double rate) {
    bool all = true;
    for (int rep = 1; rep <= repeats; ++rep) {
      StepResult r = runStep(g, rate, rep);
      printStep(r);
      all = all && r.pass;
      byRate[rate].push_back(r);
      // Let a failed step's backlog clear before the next one.
      if (!r.pass) sleepSeconds(std::min(g.drain, 5.0));
    }
    return all;
  };
  double best = 0, worst = 0;
  for (double rate : rates) {
    if (runRate(rate)) {
      best = rate;
    } else {
      worst = rate;
      break;
    }
  }
  if (bisect && best > 0 && worst > 0) {
    while (worst / best > 1.1 && g.step + repeats < kMaxSteps) {
      double mid = std::round(std::sqrt(best * worst) / 50) * 50;
      if (mid <= best || mid >= worst) break;
      if (runRate(mid)) best = mid;
      else worst = mid;
    }
  }
  std::cout << "\n| rate | passes | delivery p99 ms (min-max) | deliveries/s (min-max) | server cores (min-max) |\n"
               "|---|---|---|---|---|\n";
  for (auto& [rate, rs] : byRate) {
    int passes = 0;
    double p99lo = 1e18, p99hi = 0, dlo = 1e18, dhi = 0, clo = 1e18, chi = 0;
    for (auto& r : rs) {
      passes += r.pass;
      double p = static_cast<double>(r.stats.delivery.quantile(0.99)) / 1e6;
      double d = static_cast<double>(r.stats.deliveries) / r.seconds;
      p99lo = std::min(p99lo, p), p99hi = std::max(p99hi, p);
      dlo = std::min(dlo, d), dhi = std::max(dhi, d);
      clo = std::min(clo, r.serverCores), chi = std::max(chi, r.serverCores);
    }
    std::cout << "| " << fmt("%.0f", rate) << " | " << passes << "/" << rs.size() << " | " << fmt("%.2f", p99lo)
              << "-" << fmt("%.2f", p99hi) << " | " << fmt("%.0f", dlo) << "-" << fmt("%.0f", dhi) << " | "
              << fmt("%.2f", clo) << "-" << fmt("%.2f", chi) << " |\n";
  }
  std::cout << "\nhighest passing rate: " << fmt("%.0f", best) << " messages/s ("
            << fmt("%.0f", best * (g.perGroup - 1)) << " deliveries/s)"
            << (worst > 0 ? "; lowest failing: " + fmt("%.0f", worst) : std::string("; no rate failed")) << std::endl;
  uint64_t other = 0;
  std::string firstError;
  pool.onEach([&](Worker& w) {
    other += w.failedReads;
    if (firstError.empty()) firstError = w.firstError;
  });
  if (other) std::cout << "connections lost: " << other << std::endl;
  if (!firstError.empty()) std::cout << "first refusal: " << firstError << std::endl;
  closeAll(g.members);
  sleepSeconds(0.2);
  g.members.clear();
  return best > 0 ? 0 : 1;
}

// ---- scenario: history ----

int history(Options& o) {
  Common c = readCommon(o);
  size_t messages = static_cast<size_t>(o.number("messages", 100000));
  size_t readers = static_cast<size_t>(o.number("readers", 32));
  double duration = o.real("duration", 20);
  size_t fillConns = static_cast<size_t>(o.number("fill-connections", 8));
  int window = static_cast<int>(o.number("fill-window", 32));
  o.checkAllUsed();
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  std::string tag = runTag();

  // One owner writes from several connections of its own; the readers join
  // only after the fill so that they are not sent 100,000 events.
  auto owner = signUp(pool, t, 1, "h" + tag + "o");
  auto fillers = makeConns(pool, fillConns);
  requireNone(connectAll(fillers, t.endpoint, 64), "connecting", pool);
  requireNone(forEach(fillConns, 64,
                      [&](size_t i, Conn::Done done) {
                        fillers[i]->signIn("authenticate", field("token", owner[0]->token), std::move(done));
                      }),
              "authenticate", pool);
  std::string conv = createGroup(*owner[0], "history", pool);

  std::atomic<int64_t> toSend{static_cast<int64_t>(messages)};
  std::atomic<uint64_t> fillErrors{0};
  std::vector<std::vector<std::string>> idsOf(fillConns);
  double t0 = monotonicSeconds();
  size_t failures = forEach(fillConns, fillConns, [&](size_t i, Conn::Done done) {
    Conn* f = fillers[i].get();
    auto inFlight = std::make_shared<int>(0);
    auto sendOne = [f, &conv, &toSend, inFlight] {
      if (toSend.fetch_sub(1) <= 0) return false;
      ++*inFlight;
      f->sendStamped(0, conv);
      return true;
    };
    f->onAck = [&, i, f, inFlight, sendOne, done](std::string_view reply) {
      --*inFlight;
      if (replyOK(reply)) {
        idsOf[i].emplace_back(jsonString(reply, "id", reply.find("\"data\"")));
      } else {
        ++fillErrors;
        ++toSend;
        if (fillErrors == 1) std::cerr << "fill: " << reply << std::endl;
      }
      if (!sendOne() && *inFlight == 0) done(true);
    };
    asio::post(f->worker().ioc, [sendOne, window] {
      for (int k = 0; k < window; ++k)
        if (!sendOne()) break;
    });
  });
  double fillSeconds = monotonicSeconds() - t0;
  requireNone(failures, "fill", pool);
  std::vector<std::string> ids;
  for (auto& v : idsOf) ids.insert(ids.end(), v.begin(), v.end());
  std::cout << "filled " << ids.size() << " messages through the protocol in " << fmt("%.1f", fillSeconds) << " s ("
            << fmt("%.0f", static_cast<double>(ids.size()) / fillSeconds) << " messages/s, " << fillConns << "x"
            << window << " in flight, " << fillErrors.load() << " refusals)" << std::endl;

  auto readerConns = signUp(pool, t, readers, "h" + tag + "r");
  std::vector<std::pair<Conn*, Conn*>> pairs;
  std::vector<std::string> convOf;
  for (auto& r : readerConns) pairs.emplace_back(owner[0].get(), r.get()), convOf.push_back(conv);
  addMembers(pairs, convOf, pool);

  // Readers page from random anchors with one request in flight each. An
  // anchor among the newest 99 % leaves a full page of older messages.
  struct ReaderStats {
    Histogram latency;
    uint64_t pages = 0, items = 0, short_ = 0, errors = 0;
  };
  std::vector<ReaderStats> stats(readers);
  size_t lowest = std::min(ids.size() - 1, ids.size() / 100 + 100);
  ProcessFigures cpu0 = t.figures();
  double self0 = selfCpuSeconds();
  HostCpu host0 = readHostCpu();
  std::vector<Conn*> readerList;
  for (auto& r : readerConns) readerList.push_back(r.get());
  double seconds = closedLoop(
      readerList, duration, 104729,
      [&](size_t, std::mt19937_64& rng) {
        size_t k = lowest + rng() % (ids.size() - lowest);
        return std::make_pair(std::string("history"), field("conversation_id", conv) + "," + field("before_id", ids[k]));
      },
      [&](size_t i, std::string_view reply, int64_t latency) {
        auto& s = stats[i];
        s.latency.add(latency);
        if (reply.empty()) return;
        if (!replyOK(reply)) {
          if (++s.errors == 1) std::cerr << "history: " << reply.substr(0, 300) << std::endl;
        } else {
          ++s.pages;
          size_t n = countOf(reply, "\"sender_id\":");
          s.items += n;
          if (n < 100) ++s.short_;
        }
      });
  ProcessFigures cpu1 = t.figures();
  double self1 = selfCpuSeconds();
  HostCpu host1 = readHostCpu();
  ReaderStats total;
  for (auto& s : stats) {
    total.latency.merge(s.latency);
    total.pages += s.pages, total.items += s.items, total.short_ += s.short_, total.errors += s.errors;
  }
  std::cout << "\n| messages | readers | pages/s | items per page | page p50/p90/p99/p99.9/max ms | short pages | errors "
               "| server cores | server VmHWM MiB | tool cores | steal % |\n|---|---|---|---|---|---|---|---|---|---|---|\n"
            << "| " << ids.size() << " | " << readers << " | " << fmt("%.0f", total.pages / seconds) << " | "
            << fmt("%.1f", total.pages ? static_cast<double>(total.items) / total.pages : 0) << " | "
            << quantiles(total.latency) << " | " << total.short_ << " | " << total.errors << " | "
            << fmt("%.2f", (cpu1.cpuSeconds - cpu0.cpuSeconds) / seconds) << " | "
            << fmt("%.0f", cpu1.hwmKiB / 1024.0) << " | " << fmt("%.2f", (self1 - self0) / seconds) << " | "
            << fmt("%.2f", stealPercent(host0, host1)) << " |" << std::endl;
  closeAll(readerConns);
  closeAll(fillers);
  closeAll(owner);
  sleepSeconds(0.2);
  return total.errors == 0 && total.pages > 0 ? 0 : 1;
}


// ---- scenario: console ----

// Fills the server's database straight from here (a recursive series, the
// same statement on both drivers) so that a large directory needs no
// hundred thousand bcrypt hashes.
void fillConsole(const Target& t, int64_t users, int64_t logRows) {
  std::string series = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<";
  std::vector<std::string> statements = {
      "INSERT INTO users(email,password_hash,display_name,role) " + series + std::to_string(users) +
          ") SELECT 'c'||CAST(i AS TEXT)||'@bench.local','-','Person '||CAST(i AS TEXT),'user' FROM s",
      "INSERT INTO admin_log(actor,action,subject) " + series + std::to_string(logRows) +
          ") SELECT 1,CASE WHEN i%3=0 THEN 'block' ELSE 'logout' END,CAST(i AS TEXT) FROM s",
  };
  if (t.pg) {
    for (auto& sql : statements) pgExec(t.pg->dsn(), sql);
  } else {
    for (auto& sql : statements) sqliteExec(t.dir->path() + "/data/server.db", sql);
  }
}

int console(Options& o) {
  Common c = readCommon(o);
  int64_t users = o.number("users", 100000);
  int64_t logRows = o.number("log", 1000000);
  size_t readers = static_cast<size_t>(o.number("readers", 16));
  int64_t pages = o.number("pages", 40);
  double duration = o.real("duration", 10);
  o.checkAllUsed();
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  double t0 = monotonicSeconds();
  fillConsole(t, users, logRows);
  std::cout << "filled " << users << " users and " << logRows << " log rows in "
            << fmt("%.1f", monotonicSeconds() - t0) << " s" << std::endl;

  auto conns = makeConns(pool, readers);
  requireNone(connectAll(conns, t.endpoint, 64), "connecting", pool);
  requireNone(forEach(1, 1, [&](size_t, Conn::Done done) {
                conns[0]->signIn("login", field("email", "admin@bench.local") + "," +
                                              field("password", "bench-admin-password-1"), std::move(done));
              }),
              "login", pool);
  requireNone(forEach(readers - 1, 64,
                      [&](size_t i, Conn::Done done) {
                        conns[i + 1]->signIn("authenticate", field("token", conns[0]->token), std::move(done));
                      }),
              "authenticate", pool);

  // One request at a time on one connection: the latency of one action.
  auto timed = [&](const std::string& action, int64_t page, int n) {
    Histogram h;
    uint64_t errors = 0;
    for (int k = 0; k < n; ++k) {
      int64_t sent = nowNanos();
      forEach(1, 1, [&](size_t, Conn::Done done) {
        conns[0]->request("admin", "\"admin\":{\"Action\":\"" + action + "\",\"Page\":" + std::to_string(page) + "}",
                          [&, done](std::string_view reply) {
                            if (!replyOK(reply) && ++errors == 1) std::cerr << action << ": " << reply.substr(0, 300) << std::endl;
                            h.add(nowNanos() - sent);
                            done(true);
                          });
      });
    }
    std::cout << "| " << action << " page " << page << " | " << n << " | " << quantiles(h) << " | " << errors << " |"
              << std::endl;
  };
  std::cout << "\n| one at a time | requests | p50/p90/p99/p99.9/max ms | errors |\n|---|---|---|---|\n";
  timed("home", 0, 20);
  timed("users", 0, 50);
  timed("users", users / 25 - 1, 5);
  timed("log", 0, 50);
  timed("log", logRows / 25 - 1, 5);

  std::cout << "\n| action | readers | pages/s | page p50/p90/p99/p99.9/max ms | errors | server cores |\n"
               "|---|---|---|---|---|---|\n";
  int status = 0;
  for (std::string action : {"users", "log"}) {
    std::vector<Histogram> lat(readers);
    std::vector<uint64_t> done_(readers), errors(readers);
    ProcessFigures cpu0 = t.figures();
    std::vector<Conn*> list;
    for (auto& r : conns) list.push_back(r.get());
    double seconds = closedLoop(
        list, duration, 7919,
        [&](size_t, std::mt19937_64& rng) {
          int64_t page = static_cast<int64_t>(rng() % static_cast<uint64_t>(pages));
          return std::make_pair(std::string("admin"),
                                "\"admin\":{\"Action\":\"" + action + "\",\"Page\":" + std::to_string(page) + "}");
        },
        [&](size_t i, std::string_view reply, int64_t latency) {
          lat[i].add(latency);
          if (reply.empty()) return;
          if (!replyOK(reply)) {
            if (++errors[i] == 1) std::cerr << action << ": " << reply.substr(0, 300) << std::endl;
          } else {
            ++done_[i];
          }
        });
    ProcessFigures cpu1 = t.figures();
    Histogram all;
    uint64_t n = 0, e = 0;
    for (size_t i = 0; i < readers; ++i) all.merge(lat[i]), n += done_[i], e += errors[i];
    std::cout << "| " << action << " (pages 0-" << pages - 1 << ") | " << readers << " | " << fmt("%.0f", n / seconds)
              << " | " << quantiles(all) << " | " << e << " | "
              << fmt("%.2f", (cpu1.cpuSeconds - cpu0.cpuSeconds) / seconds) << " |" << std::endl;
    if (e != 0 || n == 0) status = 1;
  }
  closeAll(conns);
  sleepSeconds(0.2);
  return status;
}

// ---- scenario: bots (the bot HTTP gateway) ----

// Registers `n` bots through the master bot's chat of the signed-in
// administrator and issues a token for each; returns the tokens.
std::vector<std::string> makeBots(Conn& admin, size_t n, const std::string& tag, Pool& pool) {
  std::string chat;
  requireNone(forEach(1, 1,
                      [&](size_t, Conn::Done done) {
                        admin.request("open_mentioned_user", field("email", "@botmaster"),
                                      [&, done](std::string_view reply) {
                                        chat = std::string(jsonString(reply, "id", reply.find("\"data\"")));
                                        if (chat.empty()) std::cerr << "open_mentioned_user: " << reply << std::endl;
                                        done(!chat.empty());
                                      });
                      }),
              "opening the master bot's chat", pool);
  std::vector<std::string> tokens(n);
  requireNone(forEach(n, 1,
                      [&](size_t i, Conn::Done done) {
                        std::string handle = "bench" + tag + "_" + std::to_string(i);
                        // The master bot has answered (and the bot exists) by the
                        // time the message is acknowledged.
                        auto issue = [&, i, handle, done] {
                          admin.request("bot_token_issue", field("name", handle), [&, i, done](std::string_view reply) {
                            tokens[i] = std::string(jsonString(reply, "secret"));
                            if (tokens[i].empty()) std::cerr << "bot_token_issue: " << reply << std::endl;
                            done(!tokens[i].empty());
                          });
                        };
                        // A refusal comes back as the request's reply; an
                        // acknowledgement only through onAck, and the reply's
                        // callback then stays pending until the connection closes.
                        auto acked = std::make_shared<bool>(false);
                        asio::post(admin.worker().ioc, [&, handle, issue, done, acked] {
                          admin.onAck = [issue, acked](std::string_view) {
                            *acked = true;
                            issue();
                          };
                          admin.request("send_message",
                                        field("conversation_id", chat) + "," + field("body", "/new " + handle),
                                        [done, acked](std::string_view reply) {
                                          if (*acked) return;
                                          std::cerr << "send_message: " << reply << std::endl;
                                          done(false);
                                        });
                        });
                      }),
              "registering bots", pool);
  asio::post(admin.worker().ioc, [&admin] { admin.onAck = nullptr; });
  return tokens;
}

int bots(Options& o) {
  Common c = readCommon(o);
  size_t n = static_cast<size_t>(o.number("bots", 100));
  std::vector<std::string> rates;
  {
    std::stringstream ss(o.text("rates", "max,10000,20000,30000"));
    for (std::string r; std::getline(ss, r, ',');) rates.push_back(r);
  }
  double duration = o.real("duration", 10);
  int repeats = static_cast<int>(o.number("repeat", 1));
  double p99Limit = o.real("p99-ms", 10);
  o.checkAllUsed();
  // The per-bot request rate would refuse most calls of a paced step.
  c.extraConfig = "  \"bot_requests_per_second\": 1000000000,\n";
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);

  auto admins = makeConns(pool, 1);
  requireNone(connectAll(admins, t.endpoint, 1), "connecting", pool);
  requireNone(forEach(1, 1,
                      [&](size_t, Conn::Done done) {
                        admins[0]->signIn("login", field("email", "admin@bench.local") + "," +
                                                       field("password", "bench-admin-password-1"),
                                          std::move(done));
                      }),
              "login", pool);
  double t0 = monotonicSeconds();
  std::vector<std::string> tokens = makeBots(*admins[0], n, runTag(), pool);
  std::cout << "registered " << n << " bots and their tokens in " << fmt("%.1f", monotonicSeconds() - t0) << " s"
            << std::endl;
  closeAll(admins);

  std::vector<BotPtr> bots;
  for (size_t i = 0; i < n; ++i) bots.push_back(std::make_shared<BotConn>(pool.worker(i), tokens[i]));
  requireNone(forEach(n, 64, [&](size_t i, Conn::Done done) { bots[i]->connect(t.endpoint, std::move(done)); }),
              "connecting bots", pool);

  std::cout << "\n| rate | rep | calls/s | answered 200 | errors | latency p50/p90/p99/p99.9/max ms | server cores | "
               "tool cores | steal % | lag max ms | pass |\n|---|---|---|---|---|---|---|---|---|---|---|"
            << std::endl;
  int status = 0, step = 0;
  for (const std::string& rate : rates)
    for (int rep = 1; rep <= repeats; ++rep) {
      if (++step >= kMaxSteps) die("too many steps");
      pool.prepareStep(step);
      const bool closed = rate == "max";
      const double perSecond = closed ? 0 : std::atof(rate.c_str());
      const int64_t interval = closed ? 0 : static_cast<int64_t>(1e9 * static_cast<double>(n) / perSecond);
      ProcessFigures cpu0 = t.figures();
      double self0 = selfCpuSeconds();
      HostCpu host0 = readHostCpu();
      int64_t start = nowNanos() + 100'000'000;
      int64_t end = start + static_cast<int64_t>(duration * 1e9);
      std::mt19937_64 rng(static_cast<uint64_t>(step) * 7919);
      for (auto& b : bots) {
        int64_t phase = closed ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(interval));
        b->startCalling(step, start + phase, interval, end);
      }
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
      ProcessFigures cpu1 = t.figures();
      double self1 = selfCpuSeconds();
      HostCpu host1 = readHostCpu();
      // The calls still out are answered or counted as failed.
      StepStats s;
      for (double until = monotonicSeconds() + 5;;) {
        s = pool.collect(step);
        if (s.acks + s.errors >= s.sent || monotonicSeconds() > until) break;
        sleepSeconds(0.02);
      }
      bool pass = s.errors == 0 && s.acks == s.sent && static_cast<double>(s.ack.quantile(0.99)) <= p99Limit * 1e6;
      if (!closed && static_cast<double>(s.sent) < 0.99 * perSecond * duration) pass = false;
      if (!pass) status = 1;
      std::cout << "| " << rate << " | " << rep << " | " << fmt("%.0f", static_cast<double>(s.sent) / duration)
                << " | " << s.acks << " | " << s.errors << " | " << quantiles(s.ack) << " | "
                << fmt("%.2f", (cpu1.cpuSeconds - cpu0.cpuSeconds) / duration) << " | "
                << fmt("%.2f", (self1 - self0) / duration) << " | " << fmt("%.2f", stealPercent(host0, host1))
                << " | " << ms(s.maxLagNs) << " | " << (pass ? "yes" : "NO") << " |" << std::endl;
    }
  for (auto& b : bots) b->close();
  std::string first;
  pool.onEach([&](Worker& w) {
    if (first.empty()) first = w.firstError;
  });
  if (!first.empty()) std::cerr << "first refusal: " << first << std::endl;
  sleepSeconds(0.2);
  return status;
}

// ---- scenario: feed ----

// Readers page through one kind of listing with one request in flight
// each, for `duration` seconds; `request` names the page a reader asks for
// next (its type and fields). Prints one table row and returns the number
// of refused pages.
uint64_t measurePages(const std::string& what, std::vector<ConnPtr>& readerConns, double duration, const Target& t,
                      const std::function<std::pair<std::string, std::string>(std::mt19937_64&)>& request) {
  struct ReaderStats {
    Histogram latency;
    uint64_t pages = 0, items = 0, short_ = 0, errors = 0;
  };
  size_t readers = readerConns.size();
  std::vector<ReaderStats> stats(readers);
  std::atomic<bool> stop{false};
  ProcessFigures cpu0 = t.figures();
  double self0 = selfCpuSeconds();
  HostCpu host0 = readHostCpu();
  double t0 = monotonicSeconds();
  std::thread stopper([&] {
    sleepSeconds(duration);
    stop = true;
  });
  std::vector<std::shared_ptr<std::function<void()>>> loops(readers);
  forEach(readers, readers, [&](size_t i, Conn::Done done) {
    Conn* r = readerConns[i].get();
    auto rng = std::make_shared<std::mt19937_64>(i * 104729 + 7);
    loops[i] = std::make_shared<std::function<void()>>();
    std::function<void()>* self = loops[i].get();
    *loops[i] = [&, i, r, rng, self, done]() {
      if (stop) return done(true);
      auto [type, fields] = request(*rng);
      int64_t sent = nowNanos();
      r->request(type, fields, [&, i, sent, self, done](std::string_view reply) {
        auto& s = stats[i];
        s.latency.add(nowNanos() - sent);
        if (reply.empty()) return done(false);
        if (!replyOK(reply)) {
          if (++s.errors == 1) std::cerr << what << ": " << reply.substr(0, 300) << std::endl;
        } else {
          ++s.pages;
          size_t n = countOf(reply, "\"sender_id\":");
          s.items += n;
          if (n < 100) ++s.short_;
        }
        (*self)();
      });
    };
    asio::post(r->worker().ioc, [self] { (*self)(); });
  });
  double seconds = monotonicSeconds() - t0;
  stopper.join();
  ProcessFigures cpu1 = t.figures();
  double self1 = selfCpuSeconds();
  HostCpu host1 = readHostCpu();
  ReaderStats total;
  for (auto& s : stats) {
    total.latency.merge(s.latency);
    total.pages += s.pages, total.items += s.items, total.short_ += s.short_, total.errors += s.errors;
  }
  std::cout << "| " << what << " | " << readers << " | " << fmt("%.0f", total.pages / seconds) << " | "
            << fmt("%.1f", total.pages ? static_cast<double>(total.items) / total.pages : 0) << " | "
            << quantiles(total.latency) << " | " << total.short_ << " | " << total.errors << " | "
            << fmt("%.2f", (cpu1.cpuSeconds - cpu0.cpuSeconds) / seconds) << " | "
            << fmt("%.2f", (self1 - self0) / seconds) << " | " << fmt("%.2f", stealPercent(host0, host1)) << " |"
            << std::endl;
  return total.pages > 0 ? total.errors : 1;
}

// `--walls` authors post `--posts` posts in all on their walls, each post
// tagged "#bench" and one of 50 smaller tags; then `--readers` users who
// hold every author as a contact read "feed" pages and "tag_posts" pages of
// "bench" from random anchors among the newest 99 %.
int feed(Options& o) {
  Common c = readCommon(o);
  size_t walls = static_cast<size_t>(o.number("walls", 500));
  size_t posts = static_cast<size_t>(o.number("posts", 200000));
  size_t readers = static_cast<size_t>(o.number("readers", 16));
  double duration = o.real("duration", 20);
  o.checkAllUsed();
  c.maxConnections = static_cast<int64_t>(walls + readers + 100);
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  std::string tag = runTag();

  auto authors = signUp(pool, t, walls, "f" + tag + "a");
  std::vector<std::string> wallOf(walls);
  requireNone(forEach(walls, 256,
                      [&](size_t i, Conn::Done done) {
                        authors[i]->request("open_personal", field("kind", "wall"), [&, i, done](std::string_view reply) {
                          wallOf[i] = std::string(jsonString(reply, "id", reply.find("\"data\"")));
                          done(replyOK(reply) && !wallOf[i].empty());
                        });
                      }),
              "open_personal", pool);

  // Every author posts its share one after another, all authors at once.
  // An accepted post comes back as an acknowledgement (`onAck`), a refused
  // one as the request's reply; either starts the author's next post.
  std::vector<std::vector<std::string>> idsOf(walls);
  std::atomic<uint64_t> fillErrors{0};
  double t0 = monotonicSeconds();
  std::vector<std::shared_ptr<std::function<void()>>> posters(walls);
  size_t failures = forEach(walls, walls, [&](size_t i, Conn::Done done) {
    size_t share = posts / walls + (i < posts % walls ? 1 : 0);
    auto sent = std::make_shared<size_t>(0);
    posters[i] = std::make_shared<std::function<void()>>();
    std::function<void()>* next = posters[i].get();
    *next = [&, i, share, sent, next, done]() {
      if (*sent >= share) {
        *sent = share + 1;
        return done(true);
      }
      size_t k = (*sent)++;
      std::string body = "post " + std::to_string(k) + " #bench #t" + std::to_string((i + k) % 50);
      authors[i]->request("send_message", field("conversation_id", wallOf[i]) + "," + field("body", body),
                          [&, share, sent, next, done](std::string_view reply) {
                            // Accepted posts keep their request open until
                            // the connection closes, which ends them empty.
                            if (*sent > share) return;
                            if (reply.empty()) {
                              *sent = share + 1;
                              return done(false);
                            }
                            if (++fillErrors == 1) std::cerr << "fill: " << reply.substr(0, 300) << std::endl;
                            (*next)();
                          });
    };
    authors[i]->onAck = [&, i, next](std::string_view reply) {
      idsOf[i].emplace_back(jsonString(reply, "id", reply.find("\"data\"")));
      (*next)();
    };
    asio::post(authors[i]->worker().ioc, [next] { (*next)(); });
  });
  double fillSeconds = monotonicSeconds() - t0;
  requireNone(failures, "fill", pool);
  std::vector<std::string> ids;
  for (auto& v : idsOf) ids.insert(ids.end(), v.begin(), v.end());
  std::cout << "posted " << ids.size() << " wall posts on " << walls << " walls in " << fmt("%.1f", fillSeconds)
            << " s (" << fmt("%.0f", static_cast<double>(ids.size()) / fillSeconds) << " posts/s, "
            << fillErrors.load() << " refusals)" << std::endl;
  closeAll(authors);

  auto readerConns = signUp(pool, t, readers, "f" + tag + "r");
  requireNone(forEach(readers * walls, 256,
                      [&](size_t n, Conn::Done done) {
                        readerConns[n / walls]->request("add_contact", field("email", authors[n % walls]->email),
                                                        [done](std::string_view reply) { done(replyOK(reply)); });
                      }),
              "add_contact", pool);

  // Posts went out in parallel, so an anchor is drawn from all of them;
  // one among the oldest 1 % may give a short page.
  auto anchor = [&](std::mt19937_64& rng) { return ids[rng() % ids.size()]; };
  std::cout << "\n| pages | readers | pages/s | items per page | page p50/p90/p99/p99.9/max ms | short pages | errors "
               "| server cores | tool cores | steal % |\n|---|---|---|---|---|---|---|---|---|---|"
            << std::endl;
  uint64_t errors = measurePages("feed", readerConns, duration, t, [&](std::mt19937_64& rng) {
    return std::make_pair(std::string("feed"), field("before_id", anchor(rng)));
  });
  errors += measurePages("tag_posts bench", readerConns, duration, t, [&](std::mt19937_64& rng) {
    return std::make_pair(std::string("tag_posts"), field("tag", "bench") + "," + field("before_id", anchor(rng)));
  });
  closeAll(readerConns);
  sleepSeconds(0.2);
  return errors == 0 ? 0 : 1;
}

// ---- scenario: updates ----

// One plain HTTP GET on a fresh connection; the status, 0 on failure.
int httpStatus(const tcp::endpoint& ep, const std::string& target) {
  namespace http = boost::beast::http;
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(ep);
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> resp;
    http::read(sock, buf, resp);
    return resp.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

// Update checks and "/ws" gate checks from `--checkers` threads, first with
// the package folder's verdicts cached, then right after a large package
// changed and is being verified again.
int updates(Options& o) {
  Common c = readCommon(o);
  int64_t mib = o.number("package-mib", 1024);
  int checkers = static_cast<int>(o.number("checkers", 4));
  double duration = o.real("duration", 5);
  o.checkAllUsed();
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  const std::string folder = t.dir->path() + "/updates/client";
  const std::string package = folder + "/talvoro-1.0.9-p1-linux-amd64.deb";
  std::filesystem::create_directories(folder);
  // A sparse file of the size asked for and a signature file, so that the
  // whole file is hashed (the signature itself does not verify).
  auto writePackage = [&] {
    std::ofstream(package, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(package, static_cast<uintmax_t>(mib) << 20);
    std::ofstream(package + ".sig") << std::string(86, 'A') << "==\n";
  };
  writePackage();

  auto phase = [&](const std::string& name) {
    std::vector<Histogram> check(checkers), gate(checkers);
    std::atomic<uint64_t> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < checkers; ++i)
      threads.emplace_back([&, i] {
        while (!stop) {
          int64_t t0 = nowNanos();
          if (httpStatus(t.endpoint, "/media/updates?platform=linux-amd64&protocol=1&version=1.0.0") != 200)
            ++failures;
          int64_t t1 = nowNanos();
          if (httpStatus(t.endpoint, "/ws?platform=linux-amd64&protocol=1&version=1.0.0") == 0) ++failures;
          int64_t t2 = nowNanos();
          check[static_cast<size_t>(i)].add(t1 - t0);
          gate[static_cast<size_t>(i)].add(t2 - t1);
        }
      });
    sleepSeconds(duration);
    stop = true;
    for (auto& th : threads) th.join();
    Histogram a, b;
    for (int i = 0; i < checkers; ++i) a.merge(check[static_cast<size_t>(i)]), b.merge(gate[static_cast<size_t>(i)]);
    std::cout << "| " << name << " | update check | " << a.count() << " | " << quantiles(a) << " | " << failures
              << " |\n| " << name << " | /ws gate | " << b.count() << " | " << quantiles(b) << " | |" << std::endl;
  };
  std::cout << "\n| phase | request | requests | p50/p90/p99/p99.9/max ms | failures |\n|---|---|---|---|---|\n";
  httpStatus(t.endpoint, "/media/updates?platform=linux-amd64&protocol=1");  // first verification
  sleepSeconds(static_cast<double>(mib) / 200.0);                            // let it finish
  phase("cached");
  writePackage();  // same name, a new modification time: verified again
  phase(std::to_string(mib) + " MiB being verified");
  return 0;
}

}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) {
  using namespace velko::bench;
  Options o(argc, argv);
  std::cout.setf(std::ios::unitbuf);
  if (o.scenario == "connections") return connections(o);
  if (o.scenario == "group") return group(o);
  if (o.scenario == "history") return history(o);
  if (o.scenario == "console") return console(o);
  if (o.scenario == "bots") return bots(o);
  if (o.scenario == "feed") return feed(o);
  if (o.scenario == "updates") return updates(o);
  Options::usage();
}
