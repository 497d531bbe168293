// velko-load: drives a velko-server over its WebSocket protocol and reports
// rates, latencies, CPU and memory. See bench/README.md for the scenarios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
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
  // Options come in pairs, "--key value", after the scenario's name. A key without a value prints
  // the usage, and a key given twice keeps the later value.
  Options(int argc, char** argv) {
    if (argc < 2) usage();
    scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (!a.starts_with("--") || i + 1 >= argc) usage();
      values_[a.substr(2)] = argv[++i];
    }
  }
  // Looking a key up marks it as known even when it was not given. checkAllUsed depends on this,
  // so a scenario has to read all of its options before it makes that check; one read later would
  // be reported as unknown.
  std::string text(const std::string& key, const std::string& def = "") {
    used_[key] = true;
    auto it = values_.find(key);
    return it == values_.end() ? def : it->second;
  }
  // An option that is missing or empty gives the default. Text that does not start with a number
  // reads as 0, not as the default.
  int64_t number(const std::string& key, int64_t def) {
    std::string v = text(key);
    return v.empty() ? def : std::atoll(v.c_str());
  }
  double real(const std::string& key, double def) {
    std::string v = text(key);
    return v.empty() ? def : std::atof(v.c_str());
  }
  bool has(const std::string& key) { return values_.count(key) > 0; }
  // Runs before a server is started or an account made, so a misspelt option ends the run at once
  // instead of silently measuring with a default.
  void checkAllUsed() {
    for (auto& [k, v] : values_)
      if (!used_.count(k)) die("unknown option --" + k + " for scenario " + scenario);
  }
  [[noreturn]] static void usage() {
    std::cerr << "usage: velko-load connections|group|history|console|media|bots|botwait|botfan|feed|updates|backup [--option value]...\n"
                 "  common:      --server PATH | --url ws://127.0.0.1:PORT/ws [--pid PID]\n"
                 "               --postgres DSN  --threads T  --server-cpus 0-7  --load-cpus 8-14  --data DIR\n"
                 "  connections: --n 1000 --signup 200 --concurrency 256 --hold 0\n"
                 "  group:       --groups 20 --members 100 --senders 10 --rates 100,300,1000,3000,10000\n"
                 "               --duration 30 --repeat 3 --bisect 1 --drain 10 --p99-ms 50\n"
                 "  history:     --messages 100000 --readers 32 --duration 20 --fill-connections 8 --fill-window 32\n"
                 "  console:     --users 100000 --log 1000000 --readers 16 --pages 40 --duration 10\n"
                 "  media:       --upload-mib 512 --uploads 4 --download-mib 100 --download-rounds 5\n"
                 "               --downloads 200 --small-kib 1024 --groups 10 --members 50 --senders 10\n"
                 "               --rate 1000 --duration 15 --repeat 2 --drain 10 --p99-ms 50 --download-cpus 12-14\n"
                 "  bots:        --bots 100 --rates max,10000,20000,30000 --duration 10 --repeat 1 --p99-ms 10\n"
                 "               --method getMe|sendMessage\n"
                 "  botwait:     --bots 100 --polls 10000 --hold 5\n"
                 "  botfan:      --members 100 --senders 10 --bots 10 --rates 1000 --duration 10 --drain 5 --p99-ms 600\n"
                 "  feed:        --walls 500 --posts 200000 --readers 16 --duration 20\n"
                 "  updates:     --package-mib 1024 --checkers 4 --duration 5\n"
                 "  backup:      --messages 1000000 --media-gib 10 --file-mib 64 --send-every-ms 20\n";
    std::exit(2);
  }
  std::string scenario;

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> used_;
};

// The link leads to the running binary itself, so the result does not depend on the folder the
// tool was called from. readCommon uses it to find the server's default place.
std::string selfDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return p.parent_path().string();
}

// `f` has to take exactly one double. Output longer than 63 characters is cut off, not written
// past the buffer.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Nanoseconds as milliseconds with two decimals: 1234567 becomes "1.23".
std::string ms(int64_t ns) { return fmt("%.2f", static_cast<double>(ns) / 1e6); }

// Zero or a negative time returns at once. The paced read in HttpConn counts on this when it is
// already behind.
void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The run's own tag, so that accounts of two runs against one server differ.
std::string runTag() {
  // Six hex digits, zeros in front included, which go into email addresses and bot handles.
  std::random_device rd;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06x", rd() & 0xffffff);
  return buf;
}

// ---- the target server ----

struct Target {
  // Members are destroyed from the last to the first, so the server process goes before the
  // database it uses, and the folder that holds its files goes last. Keep this order when adding
  // members.
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<PostgresDatabase> pg;
  std::unique_ptr<ServerProcess> server;
  tcp::endpoint endpoint;
  pid_t pid = 0;
  std::string describe;

  // The figures are those of `pid`, which for a server given by --url is whatever --pid said, or
  // 0.
  ProcessFigures figures() const { return readProcess(pid); }
};

// What the scenarios share. Some of them change maxConnections or extraConfig after readCommon,
// which works only before startTarget, since that copies both into the server's options.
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
  // From ten CPUs up the server gets 0-7 by default and the tool the rest, so that they do not
  // compete. With 16 CPUs that leaves 8-15 for the tool and gives it eight event loops. On smaller
  // hosts nothing is pinned by default.
  std::string defServer = n >= 10 ? "0-7" : "";
  c.serverCpus = parseCpuList(o.text("server-cpus", c.url.empty() ? defServer : ""));
  std::vector<int> rest;
  for (int i = 0; i < n; ++i)
    if (std::find(c.serverCpus.begin(), c.serverCpus.end(), i) == c.serverCpus.end()) rest.push_back(i);
  c.loadCpus = parseCpuList(o.text("load-cpus", c.serverCpus.empty() ? "" : formatCpuList(rest)));
  // One loop for each CPU of the list; without a list, half of the host's CPUs, so that the server
  // has room beside the tool.
  int defThreads = c.loadCpus.empty() ? std::max(1, n / 2) : static_cast<int>(c.loadCpus.size());
  c.threads = static_cast<int>(o.number("threads", defThreads));
  return c;
}

// Either points the target at a running server or starts one. A second call on the same target
// restarts the server: the folder and the database are kept when they exist, so accounts and
// sessions made before are still there.
void startTarget(Target& t, const Common& c, bool fresh = true) {
  if (!c.url.empty()) {
    // ws://HOST:PORT/...
    std::string rest = c.url.substr(c.url.find("//") + 2);
    std::string hostport = rest.substr(0, rest.find('/'));
    auto colon = hostport.rfind(':');
    // The host has to be a numeric address, since no name is resolved, and the port has to be
    // written out.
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
  // The port is read before the old process object is dropped, and the object is dropped before
  // the new one is made. A restarted server can so take over the same port, which the old one has
  // to have given up.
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

// raiseFileLimit is called again here for the limit it returns, which goes into the printed line.
void printSetup(const Common& c, const Target& t) {
  std::cout << "# host: " << onlineCpus() << " CPUs; server CPUs "
            << (c.serverCpus.empty() ? "not pinned" : formatCpuList(c.serverCpus)) << "; load tool CPUs "
            << (c.loadCpus.empty() ? "not pinned" : formatCpuList(c.loadCpus)) << ", " << c.threads
            << " event loops; open-file limit " << raiseFileLimit() << "\n# target: " << t.describe << std::endl;
}

// ---- accounts ----

std::string field(const std::string& key, const std::string& value) { return "\"" + key + "\":\"" + value + "\""; }

// Connection i goes to worker i modulo the number of workers, which spreads them evenly. Nothing
// is opened yet; that is connectAll's part.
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

// This only posts the closing to each loop and returns. Scenarios sleep for a moment afterwards so
// that the loops can do it before the pool is taken down.
void closeAll(std::vector<ConnPtr>& conns) {
  for (auto& c : conns) c->close();
}

// One password for all the accounts, so that a later login needs no more than the email kept in
// the connection.
const std::string kPassword = "bench-password-1";

// Registers one account per connection (already connected).
size_t registerAll(std::vector<ConnPtr>& conns, const std::string& prefix, size_t limit) {
  // The prefix and the index make the email unique within a run, provided that each call gets a
  // prefix of its own. The email stays in the connection, where the login and add_member steps
  // read it. At most `limit` registrations are out at a time.
  return forEach(conns.size(), limit, [&](size_t i, Conn::Done done) {
    auto& c = conns[i];
    c->email = prefix + "u" + std::to_string(i) + "@bench.local";
    c->signIn("register",
              field("email", c->email) + "," + field("password", kPassword) + "," + field("name", "u" + std::to_string(i)),
              std::move(done));
  });
}

// The first refusal any worker of the pool met; empty when none did.
std::string firstRefusal(Pool& pool) {
  std::string first;
  pool.onEach([&](Worker& w) {
    if (first.empty()) first = w.firstError;
  });
  return first;
}

// The setup steps pass their failure counts through here. One failure ends the run, because a
// table measured with fewer connections or members than asked for would mislead.
void requireNone(size_t failures, const std::string& what, Pool& pool) {
  if (failures == 0) return;
  std::string first = firstRefusal(pool);
  die(std::to_string(failures) + " failures in " + what + (first.empty() ? "" : "; first refusal: " + first));
}

// Opens and registers `n` accounts, returning the signed-in connections.
std::vector<ConnPtr> signUp(Pool& pool, const Target& t, size_t n, const std::string& prefix, double* rate = nullptr) {
  // Connecting comes first and is not timed; the rate covers the registrations alone. 1000
  // accounts in 4 s give 250/s. `rate` may be left null by callers that do not print it.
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

// forEach with a single item turns the asynchronous request into a blocking call, so `id` can be
// an ordinary local that the callback fills by reference.
std::string createGroup(Conn& owner, const std::string& name, Pool& pool) {
  std::string id;
  size_t failures = forEach(1, 1, [&](size_t, Conn::Done done) {
    owner.request("create_conversation", field("kind", "group") + "," + field("name", name),
                  [&, done](std::string_view reply) {
                    if (!replyOK(reply)) {
                      std::cerr << "create_conversation: " << reply << std::endl;
                      return done(false);
                    }
                    // The reply has an id of its own outside "data", the one of the request, so
                    // the search starts at "data". When that part is missing the search finds
                    // nothing, the id stays empty and the call counts as failed.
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
  // The two lists run side by side: ownerMember[i] belongs to convOf[i], and they must have the
  // same length. The member is named by email, which registerAll has set.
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
  // The time limit runs on a thread of its own, because this thread is blocked in forEach until
  // all the loops have ended.
  std::thread stopper([&] {
    sleepSeconds(duration);
    stop = true;
  });
  // Each loop is a function that calls itself from its reply; the list
  // keeps them alive until every connection has stopped.
  std::vector<std::shared_ptr<std::function<void()>>> loops(conns.size());
  forEach(conns.size(), conns.size(), [&](size_t i, Conn::Done done) {
    Conn* r = conns[i];
    // Each connection draws from its own generator with a fixed seed, so the same arguments give
    // the same sequence of requests in another run, and no generator is shared between loops.
    auto rng = std::make_shared<std::mt19937_64>(i * seed + 1);
    loops[i] = std::make_shared<std::function<void()>>();
    // The function refers to itself by a plain pointer. If it held a shared pointer to itself, the
    // two would keep each other alive and the memory would never be given back.
    std::function<void()>* self = loops[i].get();
    *loops[i] = [&, i, r, rng, self, done]() {
      // Checked before a request is sent, not after, so a request already out is waited for and
      // counted. The returned time therefore runs a little past `duration`, by about the slowest
      // last reply.
      if (stop) return done(true);
      auto [type, fields] = ask(i, *rng);
      int64_t sent = nowNanos();
      r->request(type, fields, [&, i, sent, self, done](std::string_view reply) {
        answered(i, reply, nowNanos() - sent);
        // An empty reply means that the connection is gone, and this loop ends while the others go
        // on.
        if (reply.empty()) return done(false);
        (*self)();
      });
    };
    // The first request starts on the connection's own loop like the later ones, so that a
    // generator is used from one thread.
    asio::post(r->worker().ioc, [self] { (*self)(); });
  });
  // Taken before the join: when every connection fails early, the time is that of the failures and
  // not the full duration.
  double seconds = monotonicSeconds() - t0;
  stopper.join();
  return seconds;
}

// Signs `conn` in as the administrator that the tool's servers start with.
void signInAdmin(Conn& conn, Pool& pool) {
  // Works against a server that has this administrator account; a refused login ends the run
  // through requireNone.
  requireNone(forEach(1, 1,
                      [&](size_t, Conn::Done done) {
                        conn.signIn("login", field("email", "admin@bench.local") + "," +
                                                 field("password", "bench-admin-password-1"),
                                    std::move(done));
                      }),
              "login", pool);
}

// ---- scenario: connections ----

int connections(Options& o) {
  Common c = readCommon(o);
  size_t n = static_cast<size_t>(o.number("n", 1000));
  size_t signupN = static_cast<size_t>(o.number("signup", 200));
  size_t limit = static_cast<size_t>(o.number("concurrency", 256));
  double hold = o.real("hold", 0);
  o.checkAllUsed();
  // Room for the measured connections, those of the sign-up part and a reserve, so that the
  // server's own limit is not what the figures show.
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
  // An empty path means a running server without a folder of the tool's own. No tokens are read
  // then and all accounts are made anew.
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
    // The registered connections are closed, but their objects are kept for the emails. Logging in
    // over new connections makes the figure that of a returning user; opening them is left out of
    // the time.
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
  // Only the tokens that are missing are made, and they are appended to the file. With 800 stored
  // and n at 1000, 200 accounts are registered now and none the next time in the same folder.
  if (tokens.size() < n) {
    size_t missing = n - tokens.size();
    auto conns = signUp(pool, t, missing, "c" + tag);
    // Without a folder the lines go to /dev/null, so the loop below needs no second case.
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
    // The sessions survive the restart because they lie in the database, which startTarget keeps.
    // The process id changes, which is why the figures are read through the target each time.
    startTarget(t, c);
    std::cout << "# restarted: " << t.describe << std::endl;
  }
  // A pause for the new server to finish starting, so that its own start does not count as memory
  // of the connections.
  sleepSeconds(1);
  ProcessFigures before = t.figures();
  auto conns = makeConns(pool, n);
  double t0 = monotonicSeconds();
  // Connecting and signing in are two passes over all the connections and not one chain for each,
  // so that each gets a rate of its own.
  requireNone(connectAll(conns, t.endpoint, limit), "connecting", pool);
  double connectSeconds = monotonicSeconds() - t0;
  t0 = monotonicSeconds();
  requireNone(forEach(n, limit,
                      [&](size_t i, Conn::Done done) {
                        conns[i]->signIn("authenticate", field("token", tokens[i]), std::move(done));
                      }),
              "authenticate", pool);
  double authSeconds = monotonicSeconds() - t0;
  // Lets work left over from the sign-ins settle before the second reading.
  sleepSeconds(2);
  ProcessFigures after = t.figures();
  // The growth of the resident size shared out over the connections: 100 MiB more for 10000
  // connections is 10.24 KiB each. With few connections the server's other memory weighs heavily
  // in this figure.
  double perConn = static_cast<double>(after.rssKiB - before.rssKiB) / static_cast<double>(n);
  std::cout << "\n| connections | connect+upgrade/s | authenticate/s | register/s | login/s | server RSS before (MiB) | "
               "after (MiB) | per connection (KiB) | VmHWM (MiB) |\n|---|---|---|---|---|---|---|---|---|\n"
            << "| " << n << " | " << fmt("%.0f", static_cast<double>(n) / connectSeconds) << " | "
            << fmt("%.0f", static_cast<double>(n) / authSeconds) << " | " << fmt("%.0f", regRate) << " | "
            << fmt("%.0f", loginRate) << " | " << fmt("%.1f", before.rssKiB / 1024.0) << " | "
            << fmt("%.1f", after.rssKiB / 1024.0) << " | " << fmt("%.1f", perConn) << " | "
            << fmt("%.1f", after.hwmKiB / 1024.0) << " |" << std::endl;
  // Keeps the signed-in connections open after the table is printed, for as long as --hold says.
  if (hold > 0) sleepSeconds(hold);
  closeAll(conns);
  sleepSeconds(0.2);
  return 0;
}

// ---- scenario: group ----

struct StepResult {
  // One printed row. `expected` is the number of deliveries that the sent messages should cause,
  // and `seconds` the planned length of the step, by which the rates are divided.
  double rate = 0;
  int repeat = 0;
  StepStats stats;
  uint64_t expected = 0;
  double seconds = 0, serverCores = 0, toolCores = 0, steal = 0;
  int64_t hwmKiB = 0;
  bool pass = false;
};

// The members lie group after group: those of group k start at k * perGroup. The first of them
// owns the group, and the first `senders` of them send. `step` grows with every runStep and must
// not be reset, since the records are found by it.
struct GroupRun {
  Pool* pool;
  Target* target;
  std::vector<ConnPtr> members;
  std::vector<std::string> conversations;  // per group
  int groups, perGroup, senders;
  double duration, drain, p99Limit;
  int step = 0;
};

// Signs up every member, makes the groups and fills them.
void setUpGroups(GroupRun& g) {
  // With 20 groups of 100, group 3 has its owner at index 300 and its other members at 301 to 399.
  size_t users = static_cast<size_t>(g.groups * g.perGroup);
  g.members = signUp(*g.pool, *g.target, users, "g" + runTag());
  std::vector<std::pair<Conn*, Conn*>> pairs;
  std::vector<std::string> convOf;
  for (int grp = 0; grp < g.groups; ++grp) {
    auto& owner = *g.members[static_cast<size_t>(grp * g.perGroup)];
    g.conversations.push_back(createGroup(owner, "bench group " + std::to_string(grp), *g.pool));
    // Starts at 1 because the owner is in the group from its creation.
    for (int m = 1; m < g.perGroup; ++m) {
      pairs.emplace_back(&owner, g.members[static_cast<size_t>(grp * g.perGroup + m)].get());
      convOf.push_back(g.conversations.back());
    }
  }
  // The groups are made one by one, but the members are added in one batch over all groups, which
  // keeps many add_member requests in flight and shortens the setup.
  addMembers(pairs, convOf, *g.pool);
  // Gives the events that joining causes time to arrive before anything is measured.
  sleepSeconds(1);
  std::cout << "# " << g.groups << " groups of " << g.perGroup << " members, " << users << " online; "
            << g.groups * g.senders << " senders; " << g.duration << " s per step; 64-byte bodies; p99 limit "
            << g.p99Limit << " ms" << std::endl;
}

StepResult runStep(GroupRun& g, double rate, int repeat) {
  StepResult r;
  r.rate = rate;
  r.repeat = repeat;
  // Steps count from 1. The number goes into every message body, so a straggler of an earlier step
  // is counted in that step and not in this one.
  int step = ++g.step;
  if (step >= kMaxSteps) die("too many steps");
  // Has to come before startPacing: a message whose step has no record is sent but leaves no
  // figures.
  g.pool->prepareStep(step);
  int totalSenders = g.groups * g.senders;
  // The time between two messages of one sender. 200 senders at 1000 messages a second each send
  // every 200 ms.
  int64_t interval = static_cast<int64_t>(1e9 * totalSenders / rate);
  ProcessFigures cpu0 = g.target->figures();
  double self0 = selfCpuSeconds();
  HostCpu host0 = readHostCpu();
  // The start lies 100 ms ahead, so that the senders have their timers set before the first
  // message is due.
  int64_t start = nowNanos() + 100'000'000;
  int64_t end = start + static_cast<int64_t>(g.duration * 1e9);
  // Seeded by the step's number, so the same sequence of steps has the same phases in another run.
  std::mt19937_64 rng(static_cast<uint64_t>(step) * 7919);
  for (int grp = 0; grp < g.groups; ++grp)
    for (int s = 0; s < g.senders; ++s) {
      auto& conn = g.members[static_cast<size_t>(grp * g.perGroup + s)];
      // Each sender starts at a random point of its first interval. Without this all of them would
      // send at the same instant and the server would see bursts instead of a steady rate.
      int64_t phase = static_cast<int64_t>(rng() % static_cast<uint64_t>(interval));
      conn->startPacing(step, g.conversations[grp], start + phase, interval, end);
    }
  // Sleeps to the end on the clock the senders use, so the time for the setup above does not
  // lengthen the step.
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
  // The CPU figures are read before the drain below. Waiting for stragglers is mostly idle time
  // and would not belong to the step's load.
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
    // A message goes to everyone in the group but its sender. 1000 messages in groups of 100
    // should give 99000 deliveries.
    r.expected = s.sent * static_cast<uint64_t>(g.perGroup - 1);
    // Refusals count as answered here, so that a step with errors does not always wait out the
    // whole drain time. Missing deliveries do make it wait.
    if ((s.acks + s.errors >= s.sent && s.deliveries >= r.expected) || monotonicSeconds() > drainEnd) break;
    sleepSeconds(0.05);
  }
  r.stats = s;
  // Read after the drain, so the peak includes the memory the backlog needed.
  r.hwmKiB = g.target->figures().hwmKiB;
  // Deliveries have to match exactly: a lost message fails the step, and so does one delivered
  // twice. p99Limit is in milliseconds and the histogram in nanoseconds, hence the factor.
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

// The order is the one the table headers name: p50, p90, p99, p99.9 and the maximum. The maximum
// is exact, the others are bucket values.
std::string quantiles(const Histogram& h) {
  return ms(h.quantile(0.5)) + " / " + ms(h.quantile(0.9)) + " / " + ms(h.quantile(0.99)) + " / " +
         ms(h.quantile(0.999)) + " / " + ms(h.max());
}

// The columns follow printStepHeader one for one, so a new column has to be added in both places.
// A late delivery that came in during the drain is part of the counts.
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
  // The senders are the first members of each group, and a group of one would have nobody to
  // deliver to.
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

  setUpGroups(g);

  printStepHeader();
  std::map<double, std::vector<StepResult>> byRate;
  // Runs all repeats even after one has failed, so that the summary shows the spread. The rate
  // passes only when every repeat did.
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
  // The highest rate that passed and the lowest that failed; 0 stands for none. The list stops at
  // its first failure, so the rates should be given in rising order for the two to enclose the
  // limit.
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
    // Narrows the range until the failing rate is at most 10 % above the passing one. The second
    // condition leaves enough steps for one more round, because runStep ends the program when they
    // run out.
    while (worst / best > 1.1 && g.step + repeats < kMaxSteps) {
      // The geometric mean rounded to a multiple of 50: between 1000 and 3000 it is 1732, which
      // gives 1750. When the rounding lands on one of the two ends there is no new rate to try,
      // and the search stops.
      double mid = std::round(std::sqrt(best * worst) / 50) * 50;
      if (mid <= best || mid >= worst) break;
      if (runRate(mid)) best = mid;
      else worst = mid;
    }
  }
  std::cout << "\n| rate | passes | delivery p99 ms (min-max) | deliveries/s (min-max) | server cores (min-max) |\n"
               "|---|---|---|---|---|\n";
  // The map is sorted by rate, so the rates tried while narrowing stand in their place between
  // those of the list.
  for (auto& [rate, rs] : byRate) {
    int passes = 0;
    // The low ends start above any real figure and the high ends at 0, so the first repeat sets
    // both.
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
  // One message makes perGroup - 1 deliveries: 1000 messages a second in groups of 100 are 99000
  // deliveries.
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
  // Closing is posted to the loops; the pause lets them run it, and clear() then drops the
  // connections while the pool still exists.
  closeAll(g.members);
  sleepSeconds(0.2);
  g.members.clear();
  // The run succeeds when at least one rate passed, even if higher ones failed.
  return best > 0 ? 0 : 1;
}

// ---- scenario: media ----

// One HTTP/1.1 connection over a plain blocking socket: the load tool sends
// and reads bodies in big pieces and never holds a whole file.
class HttpConn {
 public:
  // Takes IPv4 addresses only, since the socket is of that family. A failed connection ends the
  // whole run.
  explicit HttpConn(const tcp::endpoint& ep) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port());
    sa.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("http connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A read that gets nothing for 30 s fails instead of holding its thread for good.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~HttpConn() { ::close(fd_); }
  // The object owns the descriptor and closes it in its destructor; a copy would close it a second
  // time.
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  int fd() const { return fd_; }

  // One call may take only part of the bytes, so it goes on until nothing is left. A signal in
  // between is no failure. MSG_NOSIGNAL makes writing to a closed connection return an error where
  // the process would otherwise get SIGPIPE.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  struct Reply {
    // Stays 0 when no complete reply was read, which callers take as a failure because it is not
    // 200.
    int status = 0;
    int64_t length = 0;
    std::string body;  // kept only up to `keep` bytes
  };
  // Reads one response; its body is counted, and kept up to `keep` bytes.
  // With `perSecond` the body is read no faster than that many bytes a
  // second, as a client at the end of a slower link would.
  Reply read(size_t keep = 4096, bool head = false, double perSecond = 0) {
    Reply r;
    size_t end;
    // Reads until the blank line that ends the headers. The last piece can hold the start of the
    // body as well, which stays in rest_ for the code below.
    while ((end = rest_.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return r;
      rest_.append(buf, static_cast<size_t>(n));
    }
    std::string headText = rest_.substr(0, end);
    rest_.erase(0, end + 4);
    // Skips the nine characters of "HTTP/1.1 " to reach the status number.
    r.status = std::atoi(headText.c_str() + 9);
    // Two spellings of the header are looked for. A reply without a length counts as having no
    // body, so a chunked reply is not read by this function.
    for (std::string_view name : {"Content-Length: ", "content-length: "})
      if (auto at = headText.find(name); at != std::string::npos) r.length = std::atoll(headText.c_str() + at + name.size());
    if (head) return r;
    int64_t left = r.length;
    auto take = [&](const char* p, size_t n) {
      if (r.body.size() < keep) r.body.append(p, std::min(n, keep - r.body.size()));
      left -= static_cast<int64_t>(n);
    };
    // The part of the body that arrived with the headers is used first. Anything beyond this body
    // stays in rest_ for the next reply on the connection.
    size_t first = std::min(rest_.size(), static_cast<size_t>(left));
    take(rest_.data(), first);
    rest_.erase(0, first);
    // One buffer for each thread, shared by the connections that thread reads, so that many
    // downloads do not allocate 4 MiB each time.
    static thread_local std::vector<char> buf(4 << 20);
    // A paced read takes small pieces, so that its pauses are short and even instead of one long
    // wait after 4 MiB.
    const size_t piece = perSecond > 0 ? size_t(64) << 10 : buf.size();
    const double start = monotonicSeconds();
    int64_t got = 0;
    while (left > 0) {
      ssize_t n = ::recv(fd_, buf.data(), std::min(piece, static_cast<size_t>(left)), 0);
      if (n <= 0) {
        // A body that ends early turns the status back to 0, so that a cut download does not pass
        // as a good one.
        r.status = 0;
        return r;
      }
      take(buf.data(), static_cast<size_t>(n));
      got += n;
      // Sleeps until the moment these bytes were due. At 1000000 bytes a second the first 65536
      // are due after 65.5 ms; if they came in 20 ms it waits 45.5. Counting from the start evens
      // out earlier delays.
      if (perSecond > 0) sleepSeconds(start + static_cast<double>(got) / perSecond - monotonicSeconds());
    }
    return r;
  }

 private:
  int fd_ = -1;
  std::string rest_;
};

// The bytes every upload sends, piece after piece.
const std::string& uploadPiece() {
  // Made once, on first use, and then only read, so the upload threads can share it.
  static const std::string piece(1 << 20, 'v');
  return piece;
}

// `framing` is one or more complete header lines, each with its line end: a Content-Length or the
// chunked encoding. The line end after it closes the headers.
std::string uploadHead(const std::string& token, const std::string& name, const std::string& framing) {
  return "POST /media/upload HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\nX-File-Name: " + name +
         "\r\nContent-Type: application/octet-stream\r\n" + framing + "\r\n";
}

// Uploads `bytes` bytes with a declared length; the upload id (empty on a
// refusal, whose status is then printed).
std::string uploadFile(const tcp::endpoint& ep, const std::string& token, int64_t bytes, const std::string& name) {
  HttpConn c(ep);
  if (!c.send(uploadHead(token, name, "Content-Length: " + std::to_string(bytes) + "\r\n"))) return "";
  // The same piece is sent again and again and shortened at the end, so a file of any size takes 1
  // MiB of the tool's memory.
  for (int64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(uploadPiece().size())));
    if (!c.send(std::string_view(uploadPiece()).substr(0, n))) return "";
    left -= static_cast<int64_t>(n);
  }
  // A broken send returns an empty id above without a message; here the status tells whether the
  // file was taken.
  HttpConn::Reply r = c.read();
  if (r.status != 200) std::cerr << "upload of " << name << ": " << r.status << " " << r.body << std::endl;
  return r.status == 200 ? std::string(jsonString(r.body, "id")) : "";
}

// Samples the server's VmRSS until stopped; the highest value seen.
class RssWatch {
 public:
  // The thread uses stop_ and max_ from its first moment, so both have to be declared before
  // thread_ and so be set when it starts.
  explicit RssWatch(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        max_ = std::max(max_.load(), readProcess(pid).rssKiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  // Has to be called once before the object goes, because a thread that is still joinable when it
  // is destroyed ends the program. Samples are 5 ms apart, so a shorter peak can be missed.
  int64_t stop() {
    stop_ = true;
    thread_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_{0};
  std::thread thread_;
};

// A message with one attachment made from an upload, written into the
// database beside the server; the attachment keeps the upload's id.
void attachUpload(const Target& t, const std::string& conversation, int64_t sender, const std::string& uploadID) {
  // The message gets an id from the first 16 characters of the upload's id, so each upload makes a
  // message of its own.
  std::string message = "'bench-" + uploadID.substr(0, 16) + "'";
  // The order matters: the message has to exist before the attachment names it, and the attachment
  // copies its columns from the upload's row before that row is deleted.
  std::vector<std::string> statements = {
      "INSERT INTO messages(id,conversation_id,sender_id,body) VALUES(" + message + ",'" + conversation + "'," +
          std::to_string(sender) + ",'file')",
      "INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key) SELECT id," + message +
          ",file_name,mime_type,size_bytes,storage_key FROM media_uploads WHERE id='" + uploadID + "'",
      "DELETE FROM media_uploads WHERE id='" + uploadID + "'",
  };
  for (auto& sql : statements) {
    if (t.pg) pgExec(t.pg->dsn(), sql);
    else sqliteExec(t.dir->path() + "/data/server.db", sql);
  }
}

int media(Options& o) {
  Common c = readCommon(o);
  std::unique_ptr<Pool> poolHolder;
  GroupRun g;
  g.groups = static_cast<int>(o.number("groups", 10));
  g.perGroup = static_cast<int>(o.number("members", 50));
  g.senders = static_cast<int>(o.number("senders", 10));
  g.duration = o.real("duration", 15);
  g.drain = o.real("drain", 10);
  g.p99Limit = o.real("p99-ms", 50);
  double rate = o.real("rate", 1000);
  int repeats = static_cast<int>(o.number("repeat", 2));
  int64_t uploadMiB = o.number("upload-mib", 512);
  int uploads = static_cast<int>(o.number("uploads", 4));
  int64_t bigMiB = o.number("download-mib", 100);
  int bigRounds = static_cast<int>(o.number("download-rounds", 5));
  int downloaders = static_cast<int>(o.number("downloads", 200));
  // Each downloader's link in Mbit/s; 0: as fast as loopback goes.
  double downloadMbps = o.real("download-mbps", 0);
  int64_t smallKiB = o.number("small-kib", 1024);
  // The downloading threads may get CPUs of their own, so that their reads
  // do not delay the event loops that time the chat.
  std::vector<int> downloadCpus = parseCpuList(o.text("download-cpus", ""));
  o.checkAllUsed();
  c.maxConnections = g.groups * g.perGroup + 1000;
  // Sets the server's upload limit to the size the test uploads. A full upload then just fits, and
  // one byte more is refused in the part after it.
  c.extraConfig = "  \"upload_mib\": " + std::to_string(uploadMiB) + ",\n";
  raiseFileLimit();
  pinThread(c.loadCpus);
  // Made after the options are read and held by a pointer declared before `g`, so the connections
  // in `g` are destroyed while the loops still exist.
  poolHolder = std::make_unique<Pool>(c.threads, c.loadCpus);
  Pool& pool = *poolHolder;
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  g.pool = &pool;
  g.target = &t;
  setUpGroups(g);
  // The first member owns the first group, and the files are attached to messages in that group,
  // so this one token serves for the uploads and for the downloads.
  const std::string token = g.members[0]->token;
  const int64_t limit = uploadMiB << 20;

  // Uploads at the limit, side by side: the server's memory must not grow
  // with them.
  sleepSeconds(0.5);
  // The baseline before the uploads; the growth in the table is the highest sample minus this.
  int64_t rss0 = t.figures().rssKiB;
  double t0 = monotonicSeconds();
  {
    RssWatch watch(t.pid);
    // Each upload blocks a thread of its own, which is how they run side by side without the event
    // loops.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < uploads; ++i)
      threads.emplace_back([&, i] { ok += !uploadFile(t.endpoint, token, limit, "big" + std::to_string(i)).empty(); });
    for (auto& th : threads) th.join();
    double dt = monotonicSeconds() - t0;
    // Stopped after the upload threads have been joined, so the samples cover them from start to
    // end.
    int64_t peak = watch.stop();
    std::cout << "\n| uploads at once | MiB each | stored | seconds | MiB/s | server VmRSS before / peak MiB | growth MiB |\n"
                 "|---|---|---|---|---|---|---|\n| "
              << uploads << " | " << uploadMiB << " | " << ok << " | " << fmt("%.2f", dt) << " | "
              << fmt("%.0f", static_cast<double>(uploads * uploadMiB) / dt) << " | " << fmt("%.1f", rss0 / 1024.0)
              << " / " << fmt("%.1f", peak / 1024.0) << " | " << fmt("%.1f", (peak - rss0) / 1024.0) << " |"
              << std::endl;
  }

  // Bodies past the limit: a declared length is refused before any of the
  // body is sent; a chunked one once the limit has passed.
  {
    HttpConn declared(t.endpoint);
    double d0 = monotonicSeconds();
    // One byte over the limit. The headers alone are sent, so a quick answer shows that the length
    // was judged before any body came.
    declared.send(uploadHead(token, "over", "Content-Length: " + std::to_string(limit + 1) + "\r\n"));
    HttpConn::Reply r = declared.read();
    std::cout << "\ndeclared " << (limit + 1) << " bytes: " << r.status << " after "
              << fmt("%.2f", (monotonicSeconds() - d0) * 1e3) << " ms, no body sent" << std::endl;

    HttpConn chunked(t.endpoint);
    chunked.send(uploadHead(token, "over", "Transfer-Encoding: chunked\r\n"));
    // The chunk's size is in hex: 100000 is 1048576, the length of uploadPiece. The two have to
    // change together, or the chunk would be malformed.
    std::string chunk = "100000\r\n" + uploadPiece() + "\r\n";
    int64_t sent = 0;
    int status = 0;
    for (;;) {
      // Waits for room to send or for an answer. The server may refuse while the tool is still
      // sending, so the answer is looked for before every chunk. 30 s without either ends the loop
      // with status 0.
      pollfd p{chunked.fd(), POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        status = chunked.read().status;
        break;
      }
      if (!chunked.send(chunk)) break;
      // Counts the payload alone, without the chunk framing, so that the figure compares with the
      // limit.
      sent += static_cast<int64_t>(uploadPiece().size());
    }
    std::cout << "chunked without length: " << status << " after " << (sent >> 20) << " MiB sent (limit "
              << uploadMiB << " MiB)" << std::endl;
  }

  // One large download, several times over one connection.
  std::string big = uploadFile(t.endpoint, token, bigMiB << 20, "large.bin");
  if (big.empty()) die("the large upload failed");
  // Attached to a message before it is fetched, so that the download goes the way of a file in a
  // chat and not of a fresh upload.
  attachUpload(t, g.conversations[0], g.members[0]->userID, big);
  {
    HttpConn conn(t.endpoint);
    std::vector<double> rates;
    std::string request = "GET /media/" + big + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    for (int i = 0; i < bigRounds; ++i) {
      double d0 = monotonicSeconds();
      conn.send(request);
      // Keeps nothing of the body and just counts it, so the figure is not slowed by storing it.
      HttpConn::Reply r = conn.read(0);
      double dt = monotonicSeconds() - d0;
      // The length is checked as well as the status, so that a short reply cannot show up as a
      // very fast download.
      if (r.status != 200 || r.length != (bigMiB << 20)) die("large download: status " + std::to_string(r.status));
      // Bytes by seconds by 2^30: 100 MiB in 0.05 s are 1.95 GiB/s.
      rates.push_back(static_cast<double>(r.length) / dt / (1 << 30));
    }
    std::sort(rates.begin(), rates.end());
    std::cout << "\n" << bigMiB << " MiB download, " << bigRounds << " rounds: GiB/s min / median / max "
              << fmt("%.2f", rates.front()) << " / " << fmt("%.2f", rates[rates.size() / 2]) << " / "
              << fmt("%.2f", rates.back()) << std::endl;
  }

  // The chat's delivery while many small downloads run, against the same
  // chat without them, in alternating steps.
  std::string small = uploadFile(t.endpoint, token, smallKiB << 10, "small.bin");
  if (small.empty()) die("the small upload failed");
  attachUpload(t, g.conversations[0], g.members[0]->userID, small);
  printStepHeader();
  std::map<bool, std::vector<double>> p99s;
  std::map<bool, double> downloadRate;
  // The steps without and with downloads alternate within each repeat, so a slow change of the
  // host over the run falls on both.
  for (int rep = 1; rep <= repeats; ++rep)
    for (bool withDownloads : {false, true}) {
      std::atomic<bool> stop{false};
      std::atomic<int64_t> fetched{0}, failed{0};
      std::vector<std::thread> threads;
      if (withDownloads)
        for (int i = 0; i < downloaders; ++i)
          threads.emplace_back([&] {
            if (!downloadCpus.empty()) pinThread(downloadCpus);
            // One connection for each thread, used for all its downloads, so connecting happens
            // once and is not part of the repeated work.
            HttpConn conn(t.endpoint);
            std::string request =
                "GET /media/" + small + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n";
            while (!stop) {
              // Megabits to bytes: 8 Mbit/s are 1000000 bytes a second. A rate of 0 means no
              // pacing in read. One failed download ends this thread.
              if (!conn.send(request) || conn.read(0, false, downloadMbps * 1e6 / 8).status != 200) {
                ++failed;
                return;
              }
              ++fetched;
            }
          });
      // Gives the downloads a second to get going, so that the step does not begin on an idle
      // server.
      sleepSeconds(withDownloads ? 1 : 0);
      int64_t before = fetched;
      StepResult r = runStep(g, rate, rep);
      int64_t during = fetched - before;
      // Each thread finishes the download it is in before it sees the flag, so the joins can take
      // as long as one download.
      stop = true;
      for (auto& th : threads) th.join();
      printStep(r);
      if (withDownloads)
        std::cout << "  (with " << downloaders << " downloaders: " << fmt("%.0f", during / r.seconds)
                  << " downloads/s of " << smallKiB << " KiB"
                  << (downloadMbps > 0 ? ", each read at " + fmt("%.0f", downloadMbps) + " Mbit/s" : std::string())
                  << ", " << failed << " failed)" << std::endl;
      p99s[withDownloads].push_back(static_cast<double>(r.stats.delivery.quantile(0.99)) / 1e6);
      downloadRate[withDownloads] = during / r.seconds;
    }
  std::cout << "\n| downloads | delivery p99 ms per step |\n|---|---|\n";
  for (auto& [with, list] : p99s) {
    std::cout << "| " << (with ? std::to_string(downloaders) : "none") << " |";
    for (double p : list) std::cout << " " << fmt("%.2f", p);
    std::cout << " |\n";
  }
  closeAll(g.members);
  sleepSeconds(0.2);
  g.members.clear();
  return 0;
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
  // These connections sign in with the owner's token, so all the messages come from one account
  // while several connections share the work.
  auto fillers = makeConns(pool, fillConns);
  requireNone(connectAll(fillers, t.endpoint, 64), "connecting", pool);
  requireNone(forEach(fillConns, 64,
                      [&](size_t i, Conn::Done done) {
                        fillers[i]->signIn("authenticate", field("token", owner[0]->token), std::move(done));
                      }),
              "authenticate", pool);
  std::string conv = createGroup(*owner[0], "history", pool);

  // One counter for all the fillers: each send takes one from it, so a faster connection sends
  // more. It goes below zero at the end, when every filler tries once more.
  std::atomic<int64_t> toSend{static_cast<int64_t>(messages)};
  std::atomic<uint64_t> fillErrors{0};
  // One list for each connection, written on that connection's loop alone, so no lock is needed.
  std::vector<std::vector<std::string>> idsOf(fillConns);
  double t0 = monotonicSeconds();
  size_t failures = forEach(fillConns, fillConns, [&](size_t i, Conn::Done done) {
    Conn* f = fillers[i].get();
    auto inFlight = std::make_shared<int>(0);
    // Sends one message if there is one left and says whether it did. sendStamped needs the loop's
    // thread, so this runs from onAck or from the posted start below. Step 0 has no record, so
    // these messages stay out of the step figures.
    auto sendOne = [f, &conv, &toSend, inFlight] {
      if (toSend.fetch_sub(1) <= 0) return false;
      ++*inFlight;
      f->sendStamped(0, conv);
      return true;
    };
    // Each answer starts the next message, which holds the number in flight at the window. A
    // refused measured message comes through here as well, so both outcomes free a place. The
    // filler is done when nothing is left to send and nothing is out.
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
    // Fills the window once. With 8 connections and a window of 32, up to 256 messages are out at
    // a time.
    asio::post(f->worker().ioc, [sendOne, window] {
      for (int k = 0; k < window; ++k)
        if (!sendOne()) break;
    });
  });
  double fillSeconds = monotonicSeconds() - t0;
  requireNone(failures, "fill", pool);
  std::vector<std::string> ids;
  // Done after the fill is over, so no loop is still adding to the lists.
  for (auto& v : idsOf) ids.insert(ids.end(), v.begin(), v.end());
  std::cout << "filled " << ids.size() << " messages through the protocol in " << fmt("%.1f", fillSeconds) << " s ("
            << fmt("%.0f", static_cast<double>(ids.size()) / fillSeconds) << " messages/s, " << fillConns << "x"
            << window << " in flight, " << fillErrors.load() << " refusals)" << std::endl;

  auto readerConns = signUp(pool, t, readers, "h" + tag + "r");
  std::vector<std::pair<Conn*, Conn*>> pairs;
  std::vector<std::string> convOf;
  // All pairs have the same owner and the same conversation, which makes the two parallel lists
  // that addMembers expects.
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
          // Each message in the reply has one sender_id, so counting the key gives the number of
          // messages without parsing the page.
          size_t n = countOf(reply, "\"sender_id\":");
          s.items += n;
          if (n < 100) ++s.short_;
        }
      });
  ProcessFigures cpu1 = t.figures();
  double self1 = selfCpuSeconds();
  HostCpu host1 = readHostCpu();
  ReaderStats total;
  // closedLoop has returned, so the loops no longer write to the readers' figures and they can be
  // added up here.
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
  // Fails on any refused page, and also when no page came at all, which would otherwise look like
  // a run without errors.
  return total.errors == 0 && total.pages > 0 ? 0 : 1;
}


// ---- scenario: console ----

// Fills the server's database straight from here (a recursive series, the
// same statement on both drivers) so that a large directory needs no
// hundred thousand bcrypt hashes.
void fillConsole(const Target& t, int64_t users, int64_t logRows) {
  // The recursive part counts from 1 up to the number put in after "i<", so one statement makes
  // all the rows and nothing is sent row by row. With 1000 put in, it yields 1 to 1000.
  std::string series = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<";
  std::vector<std::string> statements = {
      "INSERT INTO users(email,password_hash,display_name,role) " + series + std::to_string(users) +
          ") SELECT 'c'||CAST(i AS TEXT)||'@bench.local','-','Person '||CAST(i AS TEXT),'user' FROM s",
      "INSERT INTO admin_log(actor,action,subject) " + series + std::to_string(logRows) +
          ") SELECT 1,CASE WHEN i%3=0 THEN 'block' ELSE 'logout' END,CAST(i AS TEXT) FROM s",
  };
  // The same SQL text goes to either database, so a change to it has to be valid in both.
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
  // One login with the password, then the other readers take over its token. That spares a
  // password check for each reader and gives all of them the administrator's rights.
  signInAdmin(*conns[0], pool);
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
  // The last page, counted from 0 with 25 rows to a page: 100000 users give page 3999. Pages far
  // back are compared with page 0 this way.
  timed("users", users / 25 - 1, 5);
  timed("log", 0, 50);
  timed("log", logRows / 25 - 1, 5);

  std::cout << "\n| action | readers | pages/s | page p50/p90/p99/p99.9/max ms | errors | server cores |\n"
               "|---|---|---|---|---|---|\n";
  int status = 0;
  for (std::string action : {"users", "log"}) {
    std::vector<Histogram> lat(readers);
    // One slot for each reader. A reader stays on one loop, so the slots need no lock, and they
    // are added up after closedLoop has returned.
    std::vector<uint64_t> done_(readers), errors(readers);
    ProcessFigures cpu0 = t.figures();
    std::vector<Conn*> list;
    for (auto& r : conns) list.push_back(r.get());
    double seconds = closedLoop(
        list, duration, 7919,
        [&](size_t, std::mt19937_64& rng) {
          // Pages are drawn from the first `pages` ones, 0 to 39 by default, the part of a listing
          // that the last-page timings above do not cover.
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
    // An action without a single good page fails the run, even when no error was counted.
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
  // The chat with the master bot is opened once and used for all the bots below.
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
  // One bot at a time. The acknowledgement comes through onAck, which is a single slot on the
  // connection, so two registrations at once would overwrite each other's callback.
  requireNone(forEach(n, 1,
                      [&](size_t i, Conn::Done done) {
                        std::string handle = "bench" + tag + "_" + std::to_string(i);
                        // The master bot has answered (and the bot exists) by the
                        // time the message is acknowledged.
                        auto issue = [&, i, handle, done] {
                          // Runs only after the message was acknowledged, and asks for the token
                          // by the bot's handle. Its reply settles this item for forEach, with
                          // success or failure.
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
                        // onAck is read on the loop's thread, so it is set there too, and before
                        // the request that will need it.
                        asio::post(admin.worker().ioc, [&, handle, issue, done, acked] {
                          admin.onAck = [issue, acked](std::string_view) {
                            *acked = true;
                            issue();
                          };
                          admin.request("send_message",
                                        field("conversation_id", chat) + "," + field("body", "/new " + handle),
                                        [done, acked](std::string_view reply) {
                                          // A request whose answer went to onAck is still pending,
                                          // and closing the connection ends it with empty text.
                                          // The flag keeps that late call from reporting this item
                                          // a second time.
                                          if (*acked) return;
                                          std::cerr << "send_message: " << reply << std::endl;
                                          done(false);
                                        });
                        });
                      }),
              "registering bots", pool);
  // Takes the last callback off, on the loop's thread, because it refers to locals of this
  // function.
  asio::post(admin.worker().ioc, [&admin] { admin.onAck = nullptr; });
  return tokens;
}

// Opens the administrator's direct chat with each bot of `makeBots` and
// writes in it, which turns the bot's dialog on; returns the chat ids.
std::vector<std::string> openBotChats(Conn& admin, size_t n, const std::string& tag, Pool& pool) {
  std::vector<std::string> chats(n);
  // One chat at a time for the same reason as in makeBots: the connection has one onAck.
  requireNone(forEach(n, 1,
                      [&](size_t i, Conn::Done done) {
                        std::string handle = "@bench" + tag + "_" + std::to_string(i);
                        admin.request("open_mentioned_user", field("email", handle), [&, i, done](std::string_view reply) {
                          // The chat's id is looked for behind "data", past the id of the reply
                          // itself. An empty one stops this bot before any message is sent.
                          chats[i] = std::string(jsonString(reply, "id", reply.find("\"data\"")));
                          if (chats[i].empty()) {
                            std::cerr << "open_mentioned_user: " << reply << std::endl;
                            return done(false);
                          }
                          // As in makeBots: the acknowledgement comes through onAck.
                          auto acked = std::make_shared<bool>(false);
                          asio::post(admin.worker().ioc, [&, i, done, acked] {
                            admin.onAck = [done, acked](std::string_view) {
                              *acked = true;
                              done(true);
                            };
                            admin.request("send_message", field("conversation_id", chats[i]) + "," + field("body", "hi"),
                                          [done, acked](std::string_view reply) {
                                            if (*acked) return;
                                            std::cerr << "send_message: " << reply << std::endl;
                                            done(false);
                                          });
                          });
                        });
                      }),
              "opening the bots' chats", pool);
  asio::post(admin.worker().ioc, [&admin] { admin.onAck = nullptr; });
  return chats;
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
  // "getMe", or "sendMessage": each bot writes into its direct chat with
  // the administrator, who stays connected and receives the messages.
  std::string method = o.text("method", "getMe");
  // Checked before anything is started, since the choice decides below which request the bots send
  // and whether the administrator stays connected.
  if (method != "getMe" && method != "sendMessage") die("--method is getMe or sendMessage");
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
  signInAdmin(*admins[0], pool);
  double t0 = monotonicSeconds();
  const std::string tag = runTag();
  std::vector<std::string> tokens = makeBots(*admins[0], n, tag, pool);
  std::cout << "registered " << n << " bots and their tokens in " << fmt("%.1f", monotonicSeconds() - t0) << " s"
            << std::endl;
  std::vector<std::string> chats;
  // For getMe the administrator has no further part and is disconnected, so that this connection
  // does not add to the load.
  if (method == "sendMessage") chats = openBotChats(*admins[0], n, tag, pool);
  else closeAll(admins);

  std::vector<BotPtr> bots;
  // The request is fixed when the connection is made, so each bot repeats the same call with its
  // own token for the whole run.
  for (size_t i = 0; i < n; ++i)
    bots.push_back(method == "getMe" ? std::make_shared<BotConn>(pool.worker(i), tokens[i])
                                     : std::make_shared<BotConn>(pool.worker(i), tokens[i], "/bot/sendMessage",
                                                                 "{" + field("chat_id", chats[i]) + "," +
                                                                     field("text", "bench message") + "}"));
  requireNone(forEach(n, 64, [&](size_t i, Conn::Done done) { bots[i]->connect(t.endpoint, std::move(done)); }),
              "connecting bots", pool);

  std::cout << "\n| rate | rep | calls/s | answered 200 | errors | latency p50/p90/p99/p99.9/max ms | server cores | "
               "tool cores | steal % | lag max ms | pass |\n|---|---|---|---|---|---|---|---|---|---|---|"
            << std::endl;
  int status = 0, step = 0;
  for (const std::string& rate : rates)
    for (int rep = 1; rep <= repeats; ++rep) {
      // Records are found by the step modulo kMaxSteps. Stopping here keeps a step from taking the
      // place of an earlier one.
      if (++step >= kMaxSteps) die("too many steps");
      pool.prepareStep(step);
      // "max" runs closed loops: the interval is 0 and each bot calls again as soon as it is
      // answered.
      const bool closed = rate == "max";
      const double perSecond = closed ? 0 : std::atof(rate.c_str());
      // The time between two calls of one bot: 100 bots at 10000 calls a second call every 10 ms
      // each.
      const int64_t interval = closed ? 0 : static_cast<int64_t>(1e9 * static_cast<double>(n) / perSecond);
      ProcessFigures cpu0 = t.figures();
      double self0 = selfCpuSeconds();
      HostCpu host0 = readHostCpu();
      int64_t start = nowNanos() + 100'000'000;
      int64_t end = start + static_cast<int64_t>(duration * 1e9);
      std::mt19937_64 rng(static_cast<uint64_t>(step) * 7919);
      for (auto& b : bots) {
        // Random phases keep the bots from calling at the same instant. A closed loop has interval
        // 0, which must not reach the modulo.
        int64_t phase = closed ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(interval));
        b->startCalling(step, start + phase, interval, end);
      }
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
      ProcessFigures cpu1 = t.figures();
      double self1 = selfCpuSeconds();
      HostCpu host1 = readHostCpu();
      // The calls still out are answered or counted as failed.
      StepStats s;
      // A bot behind its schedule still sends the calls that were due before the end, so `sent`
      // can grow here. Up to five seconds are given before the step is judged as it stands.
      for (double until = monotonicSeconds() + 5;;) {
        s = pool.collect(step);
        if (s.acks + s.errors >= s.sent || monotonicSeconds() > until) break;
        sleepSeconds(0.02);
      }
      bool pass = s.errors == 0 && s.acks == s.sent && static_cast<double>(s.ack.quantile(0.99)) <= p99Limit * 1e6;
      // A bot that lost its connection stops calling and leaves no errors for what it did not
      // send. At 10000 a second for 10 s, fewer than 99000 calls sent fail the step.
      if (!closed && static_cast<double>(s.sent) < 0.99 * perSecond * duration) pass = false;
      if (!pass) status = 1;
      std::cout << "| " << rate << " | " << rep << " | " << fmt("%.0f", static_cast<double>(s.sent) / duration)
                << " | " << s.acks << " | " << s.errors << " | " << quantiles(s.ack) << " | "
                << fmt("%.2f", (cpu1.cpuSeconds - cpu0.cpuSeconds) / duration) << " | "
                << fmt("%.2f", (self1 - self0) / duration) << " | " << fmt("%.2f", stealPercent(host0, host1))
                << " | " << ms(s.maxLagNs) << " | " << (pass ? "yes" : "NO") << " |" << std::endl;
    }
  for (auto& b : bots) b->close();
  if (method == "sendMessage") closeAll(admins);
  if (std::string first = firstRefusal(pool); !first.empty()) std::cerr << "first refusal: " << first << std::endl;
  sleepSeconds(0.2);
  return status;
}

// ---- scenario: botfan (group messages reaching bots through getUpdates) ----

// A group of `--members` online members, `--senders` of them sending at the
// step's rate, and `--bots` bots that read every message ("all") and
// long-poll getUpdates, each moving its offset past every answer. A step
// passes when every message reached every bot and the p99 from the send to
// the bot's answer is within `--p99-ms`.
int botfan(Options& o) {
  Common c = readCommon(o);
  std::unique_ptr<Pool> poolHolder;
  GroupRun g;
  // One group is enough, since it is the bots' share that is measured; setUpGroups and runStep
  // work on it as in the group scenario.
  g.groups = 1;
  g.perGroup = static_cast<int>(o.number("members", 100));
  g.senders = static_cast<int>(o.number("senders", 10));
  g.duration = o.real("duration", 10);
  g.drain = o.real("drain", 5);
  g.p99Limit = o.real("p99-ms", 600);
  size_t nBots = static_cast<size_t>(o.number("bots", 10));
  std::vector<double> rates;
  {
    std::stringstream ss(o.text("rates", "1000"));
    for (std::string r; std::getline(ss, r, ',');) rates.push_back(std::atof(r.c_str()));
  }
  o.checkAllUsed();
  c.extraConfig = "  \"bot_requests_per_second\": 1000000000,\n";
  raiseFileLimit();
  pinThread(c.loadCpus);
  poolHolder = std::make_unique<Pool>(c.threads, c.loadCpus);
  Pool& pool = *poolHolder;
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  g.pool = &pool;
  g.target = &t;
  setUpGroups(g);
  const std::string conv = g.conversations[0];

  // The bots: made by the administrator, allowed into groups, added by the
  // group's owner and given the right to read everything.
  auto admins = makeConns(pool, 1);
  requireNone(connectAll(admins, t.endpoint, 1), "connecting", pool);
  signInAdmin(*admins[0], pool);
  Conn& admin = *admins[0];
  const std::string tag = runTag();
  std::vector<std::string> tokens = makeBots(admin, nBots, tag, pool);
  // Kept as text, because the ids go straight into the JSON of the requests below.
  std::vector<std::string> ids(nBots);
  Conn& owner = *g.members[0];
  requireNone(
      forEach(nBots, 1,
              [&](size_t i, Conn::Done done) {
                std::string handle = "bench" + tag + "_" + std::to_string(i);
                admin.request("bot_settings_read", field("name", handle), [&, i, handle, done](std::string_view reply) {
                  // The bot's number is read from behind "data", as the reply's own id comes from
                  // the request.
                  size_t data = reply.find("\"data\"");
                  ids[i] = std::to_string(data == std::string_view::npos ? 0 : jsonInt(reply.substr(data), "id"));
                  std::string settings = "\"settings\":{\"id\":" + ids[i] + "," + field("display", handle) +
                                         ",\"groups\":true}";
                  admin.request("bot_settings_save", field("name", handle) + "," + settings,
                                [&, i, handle, done](std::string_view saved) {
                                  if (!replyOK(saved)) {
                                    std::cerr << "bot_settings_save: " << saved << std::endl;
                                    return done(false);
                                  }
                                  // Adding to the group and setting rights go over the owner's
                                  // connection, while the settings before went over the
                                  // administrator's, who is not a member.
                                  owner.request(
                                      "add_member", field("conversation_id", conv) + "," + field("email", "@" + handle),
                                      [&, i, done](std::string_view added) {
                                        if (!replyOK(added)) {
                                          std::cerr << "add_member: " << added << std::endl;
                                          return done(false);
                                        }
                                        owner.request("set_bot_rights",
                                                      field("conversation_id", conv) + ",\"user_id\":" + ids[i] +
                                                          ",\"rights\":{\"read\":\"all\",\"send\":false,"
                                                          "\"delete\":false,\"remove\":false}",
                                                      [done](std::string_view set) {
                                                        if (!replyOK(set))
                                                          std::cerr << "set_bot_rights: " << set << std::endl;
                                                        done(replyOK(set));
                                                      });
                                      });
                                });
                });
              }),
      "adding the bots", pool);
  closeAll(admins);

  // The bots' deliveries are counted in a step of their own.
  constexpr int kBotSteps = kMaxSteps / 2;
  std::vector<BotPtr> pollers;
  for (size_t i = 0; i < nBots; ++i) pollers.push_back(std::make_shared<BotConn>(pool.worker(i), tokens[i]));
  requireNone(forEach(nBots, 64, [&](size_t i, Conn::Done done) { pollers[i]->connect(t.endpoint, std::move(done)); }),
              "connecting bots", pool);
  std::cout << "# " << nBots << " bots reading all of the group, each with one getUpdates waiting" << std::endl;

  std::cout << "\n| rate | sent/s | acks | bot deliveries/expected | bot delivery p50/p90/p99/p99.9/max ms | "
               "member delivery p99 ms | server cores | steal % | pass |\n|---|---|---|---|---|---|---|---|---|"
            << std::endl;
  int status = 0;
  bool polling = false;
  for (double rate : rates) {
    // The number runStep will take next. The bots' record has to be ready under the matching
    // number before that call sends anything.
    int step = g.step + 1;
    if (step + kBotSteps >= kMaxSteps) die("too many steps");
    pool.prepareStep(step + kBotSteps);
    // Polling starts once, after the first record exists, and goes on through all the rates. The
    // second of sleep lets the first polls reach the server and wait there.
    if (!polling) {
      for (auto& p : pollers) p->startPolling(kBotSteps);
      polling = true;
      sleepSeconds(1);
    }
    HostCpu host0 = readHostCpu();
    StepResult r = runStep(g, rate, 1);
    // Every bot should get every message: 10000 sent with 10 bots makes 100000 deliveries.
    const uint64_t expected = r.stats.sent * nBots;
    StepStats b;
    // The bots get a drain time of their own, because runStep waits for the members' deliveries
    // and not for these.
    for (double until = monotonicSeconds() + g.drain;;) {
      b = pool.collect(step + kBotSteps);
      if (b.deliveries >= expected || monotonicSeconds() > until) break;
      sleepSeconds(0.05);
    }
    HostCpu host1 = readHostCpu();
    // The limit applies to the bots' p99; the members' p99 is printed but does not decide.
    bool pass = r.stats.errors == 0 && r.stats.acks == r.stats.sent && b.deliveries == expected &&
                static_cast<double>(b.delivery.quantile(0.99)) <= g.p99Limit * 1e6;
    if (!pass) status = 1;
    std::cout << "| " << fmt("%.0f", rate) << " | " << fmt("%.0f", r.stats.sent / r.seconds) << " | " << r.stats.acks
              << " | " << b.deliveries << "/" << expected << " | " << quantiles(b.delivery) << " | "
              << ms(r.stats.delivery.quantile(0.99)) << " | " << fmt("%.2f", r.serverCores) << " | "
              << fmt("%.2f", stealPercent(host0, host1)) << " | " << (pass ? "yes" : "NO") << " |" << std::endl;
  }
  // Ends the long polls, which would otherwise go on asking as long as the connections live.
  for (auto& p : pollers) p->close();
  closeAll(g.members);
  if (std::string first = firstRefusal(pool); !first.empty()) std::cerr << "first refusal: " << first << std::endl;
  sleepSeconds(0.2);
  return status;
}

// ---- scenario: botwait (idle long polls) ----

// `--polls` getUpdates calls with the longest timeout wait at once, spread
// over the `--bots` bots, with nothing to deliver; the server's memory
// before and while they wait.
int botwait(Options& o) {
  Common c = readCommon(o);
  size_t n = static_cast<size_t>(o.number("bots", 100));
  size_t polls = static_cast<size_t>(o.number("polls", 10000));
  double hold = o.real("hold", 5);
  o.checkAllUsed();
  c.extraConfig = "  \"bot_requests_per_second\": 1000000000,\n";
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);

  auto admins = makeConns(pool, 1);
  requireNone(connectAll(admins, t.endpoint, 1), "connecting", pool);
  signInAdmin(*admins[0], pool);
  std::vector<std::string> tokens = makeBots(*admins[0], n, runTag(), pool);
  closeAll(admins);
  sleepSeconds(1);
  // Read after the administrator has left and before the waiting connections open, so the growth
  // holds both the connections and their polls.
  ProcessFigures before = t.figures();

  std::vector<BotPtr> waiting;
  // The polls are dealt round the bots: 10000 over 100 bots are 100 waiting calls for each token.
  for (size_t i = 0; i < polls; ++i)
    waiting.push_back(std::make_shared<BotConn>(pool.worker(i), tokens[i % n], "/bot/getUpdates?timeout=30"));
  requireNone(forEach(polls, 256, [&](size_t i, Conn::Done done) { waiting[i]->connect(t.endpoint, std::move(done)); }),
              "connecting", pool);
  const int step = 1;
  pool.prepareStep(step);
  int64_t start = nowNanos();
  // Interval 0 sends the first poll at once and another after any answer. The end lies a minute
  // past the hold, so that no connection stops polling while the figures are taken.
  for (auto& w : waiting) w->startCalling(step, start, 0, start + static_cast<int64_t>((hold + 60) * 1e9));
  // The CPU time is counted from here, after the polls were started, so it is mostly that of
  // waiting.
  ProcessFigures cpu0 = t.figures();
  sleepSeconds(hold);
  ProcessFigures after = t.figures();
  StepStats s = pool.collect(step);
  const double mib = 1.0 / 1024;
  std::cout << "\n| polls | bots | waiting | answered | errors | server VmRSS before / while waiting MiB | growth MiB | "
               "per poll KiB | server cores while waiting |\n|---|---|---|---|---|---|---|---|---|\n| "
            << polls << " | " << n << " | " << s.sent - s.acks - s.errors << " | " << s.acks << " | " << s.errors
            << " | " << fmt("%.1f", before.rssKiB * mib) << " / " << fmt("%.1f", after.rssKiB * mib) << " | "
            << fmt("%.1f", (after.rssKiB - before.rssKiB) * mib) << " | "
            << fmt("%.2f", static_cast<double>(after.rssKiB - before.rssKiB) / static_cast<double>(polls)) << " | "
            << fmt("%.2f", (after.cpuSeconds - cpu0.cpuSeconds) / hold) << " |" << std::endl;
  for (auto& w : waiting) w->close();
  sleepSeconds(0.5);
  // Passes when exactly one poll went out on each connection. A poll that is answered within the
  // hold is followed by another, so the hold has to stay shorter than the 30 s the polls wait.
  return s.errors == 0 && s.sent == polls ? 0 : 1;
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
    // A generator with a fixed seed for each reader: the pages asked for are the same in each run
    // of the same data, and differ between readers.
    auto rng = std::make_shared<std::mt19937_64>(i * 104729 + 7);
    loops[i] = std::make_shared<std::function<void()>>();
    // A plain pointer, so that the function does not own itself; `loops` keeps it alive until
    // forEach has seen all the readers end.
    std::function<void()>* self = loops[i].get();
    *loops[i] = [&, i, r, rng, self, done]() {
      // Looked at between pages, so the last page of each reader is still waited for and counted.
      if (stop) return done(true);
      auto [type, fields] = request(*rng);
      int64_t sent = nowNanos();
      r->request(type, fields, [&, i, sent, self, done](std::string_view reply) {
        auto& s = stats[i];
        s.latency.add(nowNanos() - sent);
        // The connection is gone, so this reader ends and the rest go on.
        if (reply.empty()) return done(false);
        if (!replyOK(reply)) {
          if (++s.errors == 1) std::cerr << what << ": " << reply.substr(0, 300) << std::endl;
        } else {
          ++s.pages;
          size_t n = countOf(reply, "\"sender_id\":");
          s.items += n;
          // A full page has 100 messages; fewer means that the anchor had too little before it.
          if (n < 100) ++s.short_;
        }
        (*self)();
      });
    };
    asio::post(r->worker().ioc, [self] { (*self)(); });
  });
  double seconds = monotonicSeconds() - t0;
  // The thread sleeps out its full time, so this waits when all the readers stopped early.
  // `seconds` is already taken.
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
  // Without a single page the result is 1, so that the caller does not take an empty measurement
  // for a clean one.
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
  // Authors and readers both count, with some room, since both sign up on the same server.
  c.maxConnections = static_cast<int64_t>(walls + readers + 100);
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  std::string tag = runTag();

  auto authors = signUp(pool, t, walls, "f" + tag + "a");
  // Filled by index from several loops at once; each callback writes to its own element, and the
  // vector is not resized.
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
    // The remainder goes to the first walls, one post each: 10 posts on 3 walls are 4, 3 and 3.
    size_t share = posts / walls + (i < posts % walls ? 1 : 0);
    // Counts the posts started. The value share + 1 marks an author that has finished, which the
    // late callbacks of its requests look for.
    auto sent = std::make_shared<size_t>(0);
    posters[i] = std::make_shared<std::function<void()>>();
    std::function<void()>* next = posters[i].get();
    *next = [&, i, share, sent, next, done]() {
      if (*sent >= share) {
        *sent = share + 1;
        return done(true);
      }
      size_t k = (*sent)++;
      // The second tag moves on by one with each post and is shifted by the author, so the 50 tags
      // are used about equally.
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
    // An accepted post gives its id here and starts the next one, so an author has one post out at
    // a time.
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
  // Closing ends the requests of accepted posts with empty text; by then each author is marked as
  // finished, so they return without effect.
  closeAll(authors);

  auto readerConns = signUp(pool, t, readers, "f" + tag + "r");
  // Goes over all pairs of reader and author with one index. With 500 walls, number 1203 is reader
  // 2 adding author 203.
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
  // The two listings are measured one after the other with the same readers, so they do not slow
  // each other.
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
    // A loop object of its own for each call, used for blocking operations only, so that several
    // threads can call this at the same time.
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(ep);
    // 11 stands for HTTP/1.1. The connection is dropped after the reply, so a measured time
    // includes connecting.
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> resp;
    http::read(sock, buf, resp);
    return resp.result_int();
  } catch (const std::exception&) {
    // A refused connection or a broken reply comes out as 0, which no real answer has.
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
  // Made by the tool after the server has started, so the server has to notice the folder and the
  // package while it runs.
  std::filesystem::create_directories(folder);
  // A sparse file of the size asked for and a signature file, so that the
  // whole file is hashed (the signature itself does not verify).
  auto writePackage = [&] {
    // Emptying the file and setting its size leaves a file without data blocks: reading it gives
    // the full length in zeros, but it takes almost no disk space or time to write.
    std::ofstream(package, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(package, static_cast<uintmax_t>(mib) << 20);
    std::ofstream(package + ".sig") << std::string(86, 'A') << "==\n";
  };
  writePackage();

  auto phase = [&](const std::string& name) {
    // Each thread adds to its own pair of histograms, and they are merged after the join, so the
    // timing loop takes no lock.
    std::vector<Histogram> check(checkers), gate(checkers);
    std::atomic<uint64_t> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < checkers; ++i)
      threads.emplace_back([&, i] {
        while (!stop) {
          int64_t t0 = nowNanos();
          // The update check has to answer 200. The gate below is a plain GET without an upgrade,
          // so any status counts as an answer there and only 0 is a failure.
          if (httpStatus(t.endpoint, "/media/updates?platform=linux-amd64&protocol=1&version=1.0.0") != 200)
            ++failures;
          // The end of the first request is the start of the second, so the two times add up to
          // the whole round.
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
  // Allows one second for each 200 MiB: 1024 MiB get 5.12 s. If the check took longer, the first
  // phase would not measure cached verdicts.
  sleepSeconds(static_cast<double>(mib) / 200.0);                            // let it finish
  phase("cached");
  writePackage();  // same name, a new modification time: verified again
  phase(std::to_string(mib) + " MiB being verified");
  return 0;
}

// ---- scenario: backup ----

// A maintenance run of the server binary ("-backup", "-restore ...") in a
// folder: its wall time and peak resident size (ru_maxrss of the child).
struct RunFigures {
  // `seconds` runs from before the fork to the end of the child, so it includes starting the
  // process.
  double seconds = 0;
  int64_t peakKiB = 0;
  std::string output;
};

RunFigures runMaintenance(const std::string& binary, const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<int>& cpus) {
  std::string outPath = dir + "/maintenance.out";
  double t0 = monotonicSeconds();
  // Forked here and not run through a shell, so that the process id is that of the server binary
  // itself and wait4 reports its memory alone.
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : cpus) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    // _exit leaves at once, without running the tool's own cleanup or writing out its buffered
    // output a second time from the child.
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output and error go to one file, so a failure can be shown with all that the run
    // said.
    dup2(out, 1);
    dup2(out, 2);
    // The tool's sockets stay with the tool.
    for (int fd = 3; fd < 65536; ++fd) close(fd);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Returns only when the binary could not be started; the exit code 127 then makes the parent
    // report a failure.
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // Waits for this child and gets its resource use in the same call. The totals of all children
  // together would mix the runs.
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  RunFigures f;
  f.seconds = monotonicSeconds() - t0;
  // On Linux the value is in KiB, like the other sizes in the table.
  f.peakKiB = ru.ru_maxrss;
  std::ifstream in(outPath);
  std::stringstream text;
  text << in.rdbuf();
  f.output = text.str();
  // A child ended by a signal counts as failed too, not just one with a non-zero code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("velko-server " + (args.empty() ? std::string() : args[0]) + " failed: " + f.output);
  return f;
}

// The archive named on the first line of a "-backup" run's output.
std::string archivePath(const std::string& dir, const RunFigures& f) {
  // Takes the text from the last "backups/" to the end of the line. The path is relative to the
  // folder the run was started in, so that folder goes in front.
  std::string line = f.output.substr(0, f.output.find('\n'));
  size_t at = line.rfind("backups/");
  if (at == std::string::npos) die("no archive in: " + f.output);
  return dir + "/" + line.substr(at);
}

// A fresh folder for a restore: the configuration of the same kind of
// database (a new SQLite file, or a new PostgreSQL database), an empty media
// folder.
void writeRestoreConfig(const std::string& dir, const std::string& postgresDSN) {
  // The paths in it are relative, because runMaintenance starts the restore inside this folder. A
  // non-empty DSN decides for PostgreSQL.
  std::string database = postgresDSN.empty()
                             ? R"({"driver": "sqlite", "sqlite_path": "./data/server.db"})"
                             : R"({"driver": "postgres", "postgres_dsn": ")" + postgresDSN + "\"}";
  std::ofstream out(dir + "/config.json");
  out << "{\"listen\": \"127.0.0.1:" << freePort() << "\", \"database\": " << database
      << ", \"media\": {\"driver\": \"local\", \"local_path\": \"./data/media\"}}\n";
}

// Messages and attachment rows straight into the database, and the files
// of the attachments (incompressible bytes) into the media folder.
void fillBackup(const Target& t, const std::string& conv, int64_t messages, int64_t files, int64_t fileBytes) {
  // The ids are built from the series, "bm1", "bm2" and so on, so the attachment rows can name
  // their messages. Attachment i belongs to message i, so there have to be at least as many
  // messages as files.
  std::string series = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<";
  std::vector<std::string> statements = {
      "INSERT INTO messages(id,conversation_id,sender_id,body) " + series + std::to_string(messages) +
          ") SELECT 'bm'||CAST(i AS TEXT),'" + conv +
          "',1,'a message of the backup benchmark, number '||CAST(i AS TEXT) FROM s",
  };
  if (files > 0)
    statements.push_back("INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key) " +
                         series + std::to_string(files) +
                         ") SELECT 'ba'||CAST(i AS TEXT),'bm'||CAST(i AS TEXT),'f.bin','application/octet-stream'," +
                         std::to_string(fileBytes) + ",'ba'||CAST(i AS TEXT)||'.bin' FROM s");
  for (auto& sql : statements) {
    if (t.pg) pgExec(t.pg->dsn(), sql);
    else sqliteExec(t.dir->path() + "/data/server.db", sql);
  }
  std::string uploads = t.dir->path() + "/data/media/uploads";
  std::filesystem::create_directories(uploads);
  std::vector<char> block(1 << 20);
  // A fixed seed, so each run writes the same bytes and the archives compare. Random bytes do not
  // shrink, which makes the archive about as large as the files.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  // Counts from 1 like the SQL series, so that the file names match the storage keys in the
  // attachment rows.
  for (int64_t i = 1; i <= files; ++i) {
    std::ofstream out(uploads + "/ba" + std::to_string(i) + ".bin", std::ios::binary);
    for (int64_t left = fileBytes; left > 0; left -= static_cast<int64_t>(block.size())) {
      // A different first word per block, so that no two blocks repeat.
      uint64_t mark = static_cast<uint64_t>(i) << 32 | static_cast<uint64_t>(left);
      // File 2 with 64 MiB left gets 2 in the upper half of the word and 67108864 in the lower.
      // The pair is different for each block of all the files.
      std::memcpy(block.data(), &mark, 8);
      out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    }
  }
}

int backup(Options& o) {
  Common c = readCommon(o);
  int64_t messages = o.number("messages", 1000000);
  double mediaGiB = o.real("media-gib", 10);
  int64_t fileMiB = o.number("file-mib", 64);
  double interval = o.real("send-every-ms", 20) / 1000.0;
  o.checkAllUsed();
  // Backup and restore run the server binary in the server's own folder, which a server given by
  // --url does not offer.
  if (!c.url.empty()) die("the backup scenario starts its own server");
  raiseFileLimit();
  pinThread(c.loadCpus);
  Pool pool(c.threads, c.loadCpus);
  Target t;
  startTarget(t, c);
  printSetup(c, t);
  const std::string dir = t.dir->path();
  auto admin = makeConns(pool, 1);
  requireNone(connectAll(admin, t.endpoint, 1), "connecting", pool);
  signInAdmin(*admin[0], pool);
  std::string conv = createGroup(*admin[0], "backup", pool);

  // The same runs on a nearly empty database first: the growth is what the
  // data adds to that.
  RunFigures emptyBackup = runMaintenance(c.serverBinary, dir, {"-backup"}, c.serverCpus);
  // Looked up right away, while the output of this run is at hand; the archive is restored later
  // for the baseline.
  std::string emptyArchive = archivePath(dir, emptyBackup);

  int64_t fileBytes = fileMiB << 20;
  // Rounded to the nearest whole file: 10 GiB in files of 64 MiB are 160.
  int64_t files = static_cast<int64_t>(mediaGiB * 1024 / static_cast<double>(fileMiB) + 0.5);
  double t0 = monotonicSeconds();
  fillBackup(t, conv, messages, files, fileBytes);
  std::cout << "filled " << messages << " messages and " << files << " files of " << fileMiB << " MiB in "
            << fmt("%.1f", monotonicSeconds() - t0) << " s" << std::endl;

  // Messages are sent at a steady pace while the archive is written: a
  // backup must not hold them up.
  std::atomic<bool> stop{false};
  // Written by the sender thread alone and read after it was joined, so it needs no lock.
  Histogram during;
  std::atomic<uint64_t> sendErrors{0};
  std::mutex mu;
  std::condition_variable answered;
  uint64_t answers = 0;
  // Both outcomes come through here. `answers` changes under the lock, so that the sender cannot
  // miss the wake-up between its test and its wait.
  auto answer = [&](bool ok) {
    std::lock_guard lock(mu);
    if (!ok) ++sendErrors;
    ++answers;
    answered.notify_all();
  };
  // A sent message is answered by "message_ack", which the connection hands
  // to onAck; a refusal comes back as the request's reply.
  admin[0]->onAck = [&](std::string_view) { answer(true); };
  // One message is out at a time: number k waits until k answers have come. If the backup held up
  // the server's writes, the wait shows up as latency here.
  std::thread sender([&] {
    for (uint64_t k = 1; !stop; ++k) {
      int64_t sent = nowNanos();
      admin[0]->request("send_message",
                        field("conversation_id", conv) + "," + field("body", "during " + std::to_string(k)),
                        [&](std::string_view reply) {
                          // Empty: the connection closed at the end, with
                          // the requests whose acknowledgement went to onAck.
                          if (reply.empty()) return;
                          if (sendErrors == 0) std::cerr << "send_message: " << reply.substr(0, 300) << std::endl;
                          answer(false);
                        });
      std::unique_lock lock(mu);
      if (!answered.wait_for(lock, std::chrono::seconds(60), [&] { return answers >= k; }))
        die("a message sent during the backup got no answer in 60 s");
      during.add(nowNanos() - sent);
      lock.unlock();
      // The pause comes after the answer, so slow answers also lower the number of messages sent.
      sleepSeconds(interval);
    }
  });
  // Runs on the server's CPUs against the live server, so the sends compete with it as they would
  // in use.
  RunFigures fullBackup = runMaintenance(c.serverBinary, dir, {"-backup"}, c.serverCpus);
  // The sender is stopped and joined before the server is, or its last message would get no
  // answer.
  stop = true;
  sender.join();
  std::string fullArchive = archivePath(dir, fullBackup);
  t.server->stop();

  // Each restore gets a new folder, and a new database when PostgreSQL is used, and both last for
  // this call only, so no restore finds data of another.
  auto restoreInto = [&](const std::string& archive) {
    TempDir target;
    std::unique_ptr<PostgresDatabase> pg;
    if (!c.postgres.empty()) pg = std::make_unique<PostgresDatabase>(c.postgres);
    writeRestoreConfig(target.path(), pg ? pg->dsn() : "");
    return runMaintenance(c.serverBinary, target.path(), {"-restore", archive}, c.serverCpus);
  };
  // The same pair of runs as for the backup: the empty archive gives the memory the program needs
  // in any case.
  RunFigures emptyRestore = restoreInto(emptyArchive);
  RunFigures fullRestore = restoreInto(fullArchive);

  double archiveGiB = static_cast<double>(std::filesystem::file_size(fullArchive)) / (1 << 30);
  std::cout << "\n| run | seconds | peak RSS MiB | peak RSS on an empty database MiB | growth MiB |\n"
               "|---|---|---|---|---|\n";
  // The growth is the peak of the full run minus that of the empty one, in MiB.
  auto row = [&](const char* name, const RunFigures& empty, const RunFigures& full) {
    std::cout << "| " << name << " | " << fmt("%.1f", full.seconds) << " | " << fmt("%.1f", full.peakKiB / 1024.0)
              << " | " << fmt("%.1f", empty.peakKiB / 1024.0) << " | "
              << fmt("%.1f", (full.peakKiB - empty.peakKiB) / 1024.0) << " |" << std::endl;
  };
  row("-backup", emptyBackup, fullBackup);
  row("-restore", emptyRestore, fullRestore);
  std::cout << "\narchive " << fmt("%.2f", archiveGiB) << " GiB; sends during the backup: " << during.count()
            << ", errors " << sendErrors << ", ack p50/p90/p99/p99.9/max ms " << quantiles(during) << std::endl;
  // Removes the large archive at once, as it is about the size of all the media.
  std::filesystem::remove(fullArchive);
  // 64 << 10 KiB is 64 MiB. Memory that rose with the data would go far past that with gigabytes
  // of media.
  bool grewTooMuch = (fullBackup.peakKiB - emptyBackup.peakKiB) > (64 << 10) ||
                     (fullRestore.peakKiB - emptyRestore.peakKiB) > (64 << 10);
  closeAll(admin);
  // Fails on a refused send or on too much growth. The latencies during the backup are printed but
  // have no limit.
  return sendErrors == 0 && !grewTooMuch ? 0 : 1;
}


}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) {
  using namespace velko::bench;
  Options o(argc, argv);
  // Writes out each piece of output at once, so that the rows of a long run can be followed
  // through a pipe or in a file.
  std::cout.setf(std::ios::unitbuf);
  // The scenario's result becomes the exit status: 0 when it passed or has nothing to judge, 1
  // when one of its checks failed.
  if (o.scenario == "connections") return connections(o);
  if (o.scenario == "group") return group(o);
  if (o.scenario == "history") return history(o);
  if (o.scenario == "console") return console(o);
  if (o.scenario == "media") return media(o);
  if (o.scenario == "bots") return bots(o);
  if (o.scenario == "botwait") return botwait(o);
  if (o.scenario == "botfan") return botfan(o);
  if (o.scenario == "feed") return feed(o);
  if (o.scenario == "updates") return updates(o);
  if (o.scenario == "backup") return backup(o);
  // Reached when no scenario has this name; it does not return and exits with 2.
  Options::usage();
}
