// velko-push: what Web Push costs the sender of a message to a large group
// whose members are offline, and how soon their push service hears of it.
//
// The server runs in a forked child of this program (as the integration
// tests run it), because only there does it trust the certificate of the
// local test push service; the code is the binary's own. A group of
// --members offline members (written straight into the database) gets
// --messages messages, one every --interval-ms, each from another online
// sender so that the push service can tell, by decrypting, which message a
// notification is for. Between them the owner sends probe messages to a
// small group every --probe-ms. Phases without any push subscription
// stored and with one per member alternate on the same server, --rounds
// times. The run passes when the acknowledgement p99 (messages and probes)
// with subscriptions is within --ack-slack-ms of the one without, and every message's notifications all
// reached the push service, decrypted and signed right, within
// --deadline-ms of its send.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/db.h"
#include "internal/platform/json.h"
#include "tests/harness/process.h"
#include "tests/harness/protocol.h"
#include "tests/harness/push_service.h"

namespace velko::bench {
namespace {

using namespace velko::testing;
using Clock = std::chrono::steady_clock;

struct Options {
  int64_t members = 1000, messages = 20, intervalMs = 1000, probeMs = 20, deadlineMs = 2000, rounds = 2;
  double ackSlackMs = 5;
};

[[noreturn]] void usage() {
  std::cerr << "usage: velko-push [--members 1000] [--messages 20] [--interval-ms 1000] [--probe-ms 20]\n"
               "                  [--deadline-ms 2000] [--ack-slack-ms 5] [--rounds 2]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string key = argv[i];
    if (i + 1 >= argc) usage();
    double v = std::atof(argv[i + 1]);
    if (key == "--members") o.members = static_cast<int64_t>(v);
    else if (key == "--messages") o.messages = static_cast<int64_t>(v);
    else if (key == "--interval-ms") o.intervalMs = static_cast<int64_t>(v);
    else if (key == "--probe-ms") o.probeMs = static_cast<int64_t>(v);
    else if (key == "--deadline-ms") o.deadlineMs = static_cast<int64_t>(v);
    else if (key == "--ack-slack-ms") o.ackSlackMs = v;
    else if (key == "--rounds") o.rounds = static_cast<int64_t>(v);
    else usage();
  }
  if (o.members < 1 || o.messages < 1 || o.intervalMs < 1 || o.probeMs < 1 || o.rounds < 1) usage();
  return o;
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << "velko-push: " << why << "\n";
  std::exit(1);
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The server's CPU time so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void pin(int from, int to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

json::object call(Client& c, std::string_view type, json::object fields) {
  json::object reply = c.call(type, std::move(fields));
  if (!flag(reply, "ok")) die(std::string(type) + ": " + json::encode(reply));
  return reply;
}

struct Phase {
  std::vector<double> acks, probeAcks;    // ms
  std::vector<Clock::time_point> sentAt;  // per message
  double serverCPU = 0, seconds = 0;
};

struct World {
  Options opt;
  std::unique_ptr<Client> owner;
  std::vector<std::unique_ptr<Client>> senders;
  std::string group, small;
};

// One phase: the messages to the large group at their times, from
// `senders` in turn, and probes to the small group
// in between.
Phase runPhase(World& w, pid_t server, const std::vector<Client*>& senders, const std::string& tag) {
  Phase p;
  double cpu0 = cpuSeconds(server);
  auto start = Clock::now(), nextProbe = start;
  for (int64_t k = 0; k < w.opt.messages; ++k) {
    auto due = start + std::chrono::milliseconds(k * w.opt.intervalMs);
    while (Clock::now() < due) {
      if (Clock::now() >= nextProbe) {
        auto t0 = Clock::now();
        call(*w.owner, "send_message", {{"conversation_id", w.small}, {"body", "probe " + tag}});
        p.probeAcks.push_back(msBetween(t0, Clock::now()));
        nextProbe = t0 + std::chrono::milliseconds(w.opt.probeMs);
      }
      std::this_thread::sleep_until(std::min(due, nextProbe));
    }
    Client& sender = *senders[k];
    auto t0 = Clock::now();
    p.sentAt.push_back(t0);
    call(sender, "send_message", {{"conversation_id", w.group}, {"body", tag + " " + std::to_string(k)}});
    p.acks.push_back(msBetween(t0, Clock::now()));
  }
  p.seconds = msBetween(start, Clock::now()) / 1000;
  p.serverCPU = cpuSeconds(server) - cpu0;
  return p;
}

std::vector<double> allAcks(const std::vector<Phase>& phases) {
  std::vector<double> all;
  for (const Phase& p : phases) {
    all.insert(all.end(), p.acks.begin(), p.acks.end());
    all.insert(all.end(), p.probeAcks.begin(), p.probeAcks.end());
  }
  return all;
}

int run(const Options& opt) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const bool split = cpus >= 10;
  TempDir dir;
  TestPushService push(dir);
  World w;
  w.opt = opt;
  int port = writeConfig(dir.path(), {{"registration_enabled", true},
                                      {"admin_email", "admin@example.com"},
                                      {"admin_password", "admin-password"}});
  auto server = Process::startFunction(
      [split] {
        if (split) pin(0, 7);
        return runServerInProcess();
      },
      {.workdir = dir.path()});
  if (!server || !server->waitForLog("сервер слушает")) die("the server did not start: " + (server ? server->log() : ""));
  // The push service on CPUs of its own, apart from the client that
  // measures.
  if (split) pin(9, cpus - 1);
  push.start();
  if (split) pin(8, 8);

  w.owner = Client::registerUser(port, "owner@bench.example");
  if (!w.owner) die("cannot register the owner");
  // Each message of a phase with subscriptions has a sender of its own; the
  // phases without get as many, so that both send alike.
  const int64_t senderCount = opt.messages * opt.rounds;
  for (int64_t k = 0; k < 2 * senderCount; ++k) {
    auto s = Client::registerUser(port, "sender" + std::to_string(k) + "@bench.example", "sender" + std::to_string(k));
    if (!s) die("cannot register a sender");
    w.senders.push_back(std::move(s));
  }
  auto listener = Client::registerUser(port, "listener@bench.example");
  if (!listener) die("cannot register the listener");
  w.group = str(obj(call(*w.owner, "create_conversation", {{"kind", "group"}, {"name", "Large"}}), "data"), "id");
  w.small = str(obj(call(*w.owner, "create_conversation", {{"kind", "group"}, {"name", "Small"}}), "data"), "id");
  call(*w.owner, "add_member", {{"conversation_id", w.small}, {"email", listener->email}});
  for (auto& s : w.senders) call(*w.owner, "add_member", {{"conversation_id", w.group}, {"email", s->email}});

  // The offline members and their subscriptions, written beside the
  // running server.
  config::Config dbcfg;
  dbcfg.database.Driver = "sqlite";
  dbcfg.database.SQLitePath = dir.path() + "/data/server.db";
  auto opened = db::Raw(dbcfg);
  if (!opened.ok()) die(opened.error().message());
  db::DB& db = **opened;
  auto q = [&](std::string_view sql) { return db::query(db.driver(), sql); };
  auto must = [&](std::string_view sql, const db::Args& args) {
    auto done = db.exec(q(sql), args);
    if (!done.ok()) die(std::string(sql) + ": " + done.error().message());
  };
  std::vector<int64_t> memberIDs;
  for (int64_t i = 0; i < opt.members; ++i) {
    std::string email = "member" + std::to_string(i) + "@bench.example";
    must("INSERT INTO users(email,password_hash,display_name) VALUES(?,?,?)", {email, "x", email});
    auto id = db.fetchRow(q("SELECT id FROM users WHERE email=?"), {email});
    if (!id.ok()) die("cannot read a member");
    memberIDs.push_back((*id)[0].toInt());
    must("INSERT INTO conversation_members(conversation_id,user_id) VALUES(?,?)", {w.group, memberIDs.back()});
  }
  std::map<std::string, Browser> browsers;  // by endpoint name
  for (int64_t i = 0; i < opt.members; ++i) browsers.emplace("m" + std::to_string(i), Browser::make());
  auto subscribeAll = [&] {
    for (int64_t i = 0; i < opt.members; ++i) {
      std::string name = "m" + std::to_string(i);
      json::object keys = browsers[name].keys();
      must("INSERT INTO web_push_subscriptions(id,user_id,endpoint,p256dh,auth) VALUES(?,?,?,?,?)",
           {"sub-" + name, memberIDs[i], push.endpoint(name), str(keys, "p256dh"), str(keys, "auth")});
    }
  };

  std::cout << "members " << opt.members << " offline; " << opt.rounds << " rounds of " << opt.messages
            << " messages without and " << opt.messages << " with subscriptions, every " << opt.intervalMs
            << " ms; probes every " << opt.probeMs << " ms; server on CPUs " << (split ? "0-7" : "all") << "\n";
  std::vector<Phase> without, with;
  size_t expected = 0;
  for (int64_t r = 0; r < opt.rounds; ++r) {
    std::vector<Client*> quiet;
    for (int64_t k = 0; k < opt.messages; ++k) quiet.push_back(w.senders[senderCount + r * opt.messages + k].get());
    without.push_back(runPhase(w, server->pid(), quiet, "without"));
    if (push.waitFor(expected + 1, std::chrono::milliseconds(500))) die("notifications came without subscriptions");
    subscribeAll();
    std::vector<Client*> senders;
    for (int64_t k = 0; k < opt.messages; ++k) senders.push_back(w.senders[r * opt.messages + k].get());
    with.push_back(runPhase(w, server->pid(), senders, "with"));
    expected += static_cast<size_t>(opt.members * opt.messages);
    if (!push.waitFor(expected, std::chrono::milliseconds(opt.deadlineMs + 10000))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    must("DELETE FROM web_push_subscriptions", {});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto received = push.received();

  // Which message each notification is for: its sender's name, decrypted.
  auto config = json::parse(dir.read("config.json"));
  std::string publicKey =
      config.ok() && config->is_object() ? str(obj(config->as_object(), "web_push"), "vapid_public_key") : "";
  std::vector<Clock::time_point> last(senderCount, Clock::time_point::min());
  std::vector<size_t> count(senderCount, 0);
  size_t unreadable = 0, badToken = 0;
  for (const PushRequest& r : received) {
    std::string name = r.path.substr(std::string("/push/").size());
    auto it = browsers.find(name);
    auto plain = it == browsers.end() ? Result<std::string>(Error("unknown endpoint")) : it->second.decrypt(r.body);
    auto claims = verifyVAPID(r.headers.count("authorization") ? r.headers.at("authorization") : "", publicKey);
    if (!claims.ok()) ++badToken;
    auto payload = plain.ok() ? json::parse(*plain) : Result<json::value>(Error("unread"));
    std::string body = payload.ok() && payload->is_object() ? str(payload->as_object(), "body") : "";
    int64_t k = body.starts_with("sender") ? std::atoll(body.c_str() + 6) : -1;
    if (k < 0 || k >= senderCount) {
      ++unreadable;
      continue;
    }
    ++count[k];
    last[k] = std::max(last[k], r.at);
  }
  std::vector<double> deliveryMs;
  size_t late = 0, incomplete = 0;
  for (size_t r = 0; r < with.size(); ++r)
    for (int64_t k = 0; k < opt.messages; ++k) {
      size_t i = r * opt.messages + k;
      if (count[i] != static_cast<size_t>(opt.members)) ++incomplete;
      double d = count[i] ? msBetween(with[r].sentAt[k], last[i]) : 1e9;
      deliveryMs.push_back(d);
      if (d > static_cast<double>(opt.deadlineMs)) ++late;
    }

  std::cout << "| subscriptions | round | acks | ack p50/p90/p99/max ms | large-group ack p50/max ms | server cores |\n"
               "|---|---|---|---|---|---|\n";
  for (size_t r = 0; r < with.size(); ++r)
    for (auto [label, p] : {std::pair{"none", &without[r]}, std::pair{"one per member", &with[r]}}) {
      auto all = allAcks({*p});
      std::cout << "| " << label << " | " << r + 1 << " | " << all.size() << " | " << fixed(quantile(all, 0.5))
                << " / " << fixed(quantile(all, 0.9)) << " / " << fixed(quantile(all, 0.99)) << " / "
                << fixed(quantile(all, 1)) << " | " << fixed(quantile(p->acks, 0.5)) << " / "
                << fixed(quantile(p->acks, 1)) << " | " << fixed(p->serverCPU / p->seconds) << " |\n";
    }
  std::cout << "notifications " << received.size() << "/" << expected << ", unreadable " << unreadable
            << ", bad tokens " << badToken << ", push connections " << push.connections() << "\n";
  std::cout << "all " << opt.members << " of a message delivered after p50/p90/max ms: "
            << fixed(quantile(deliveryMs, 0.5)) << " / " << fixed(quantile(deliveryMs, 0.9)) << " / "
            << fixed(quantile(deliveryMs, 1)) << "\n";

  double p99Without = quantile(allAcks(without), 0.99), p99With = quantile(allAcks(with), 0.99);
  bool ackOK = p99With <= p99Without + opt.ackSlackMs;
  bool deliveryOK = with.size() == static_cast<size_t>(opt.rounds) && late == 0 && incomplete == 0 &&
                    unreadable == 0 && badToken == 0 && received.size() == expected;
  std::cout << "ack p99 " << fixed(p99With) << " ms with subscriptions, " << fixed(p99Without) << " ms without: "
            << (ackOK ? "within " : "NOT within ") << fixed(opt.ackSlackMs) << " ms; deliveries: "
            << (deliveryOK ? "every message within " : "NOT every message within ") << opt.deadlineMs << " ms ("
            << late << " late, " << incomplete << " incomplete)\n";
  std::cout << (ackOK && deliveryOK ? "pass" : "FAIL") << "\n";
  server->stop();
  return ackOK && deliveryOK ? 0 : 1;
}

}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) { return velko::bench::run(velko::bench::parse(argc, argv)); }
