// Speaking the WebSocket protocol to the real binary in tests: signed-in
// clients that tell replies from events, and a server instance on one fresh
// database with registration open.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/db.h"
#include "internal/platform/json.h"
#include "tests/harness/databases.h"
#include "tests/harness/net.h"
#include "tests/harness/process.h"

namespace velko::testing {

inline std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}
inline int64_t num(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? it->value().get_int64() : -1;
}
inline bool flag(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}
inline json::object obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().get_object() : json::object();
}
inline json::array list(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? it->value().get_array() : json::array();
}
using Texts = std::vector<std::string>;

inline std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// One signed-in connection. Replies are told from events by their "ok" key;
// events that arrive while waiting for a reply are kept in arrival order.
class Client {
 public:
  // The display name is the address's local part unless one is given
  // (an empty one included).
  static std::unique_ptr<Client> registerUser(int port, const std::string& email,
                                              std::optional<std::string> name = std::nullopt,
                                              const std::string& host = "127.0.0.1") {
    auto c = std::make_unique<Client>();
    if (!c->ws.connect(port, "/ws", host)) return nullptr;
    json::object req{{"type", "register"}, {"id", "r"}, {"email", email},
                     {"password", "password1"}, {"name", name ? *name : email.substr(0, email.find('@'))}};
    if (!c->signIn(req)) return nullptr;
    c->email = email;
    return c;
  }
  // A connection signed in with an address and password ("login").
  static std::unique_ptr<Client> login(int port, const std::string& email, const std::string& password) {
    auto c = std::make_unique<Client>();
    if (!c->ws.connect(port)) return nullptr;
    if (!c->signIn({{"type", "login"}, {"id", "l"}, {"email", email}, {"password", password}})) return nullptr;
    c->email = email;
    return c;
  }
  // Another connection of the same user; it becomes the user's main one.
  std::unique_ptr<Client> second(int port) const {
    auto c = std::make_unique<Client>();
    if (!c->ws.connect(port)) return nullptr;
    if (!c->signIn({{"type", "authenticate"}, {"id", "a"}, {"token", token}})) return nullptr;
    c->email = email;
    return c;
  }

  json::object call(std::string_view type, json::object fields = {}) {
    fields["type"] = type;
    std::string id = "q" + std::to_string(++seq_);
    fields["id"] = id;
    fields["token"] = token;
    EXPECT_TRUE(ws.sendJSON(fields));
    for (;;) {
      json::object frame = ws.receive();
      if (frame.empty()) return frame;
      if (frame.contains("ok")) {
        EXPECT_EQ(str(frame, "id"), id);
        return frame;
      }
      events_.push_back(std::move(frame));
    }
  }
  // Every event queued for this connection so far. The server queues an
  // event for a receiver before it answers the request that caused it, so
  // once that reply is in, a round trip here collects all of them.
  std::vector<json::object> drain() {
    call("close_preview", {{"conversation_id", "-"}});
    std::vector<json::object> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  std::vector<std::string> drainTypes() {
    std::vector<std::string> out;
    for (const auto& e : drain()) out.push_back(str(e, "type"));
    return out;
  }

  WsClient ws;
  int64_t uid = 0;
  std::string token, email;

 private:
  bool signIn(const json::object& req) {
    if (!ws.sendJSON(req)) return false;
    json::object reply = ws.receive();
    EXPECT_EQ(str(reply, "type"), "auth") << json::encode(reply);
    uid = num(reply, "user_id");
    token = str(reply, "token");
    if (token.empty()) return false;
    // The server announces the sign-in to the user's contacts after the
    // reply, within the same request; one more round trip on this
    // connection waits for that to be done, so no presence event of this
    // sign-in arrives anywhere after the client is handed out.
    if (!ws.sendJSON({{"type", "close_preview"}, {"id", "signed-in"}, {"token", token}, {"conversation_id", "-"}}))
      return false;
    for (;;) {
      json::object frame = ws.receive();
      if (frame.empty()) return false;
      if (frame.contains("ok")) return str(frame, "id") == "signed-in";
      events_.push_back(std::move(frame));
    }
  }
  std::deque<json::object> events_;
  int seq_ = 0;
};

inline std::string errorCode(const json::object& reply) {
  return flag(reply, "ok") ? "" : str(reply, "error_code");
}

// The "database" section of a configuration file for a fresh database.
inline json::object databaseSection(const FreshDatabase& fresh) {
  json::object database;
  database["driver"] = fresh.config().database.Driver;
  if (fresh.driver() == db::Driver::SQLite)
    database["sqlite_path"] = fresh.config().database.SQLitePath;
  else
    database["postgres_dsn"] = fresh.config().database.PostgresDSN;
  return database;
}

// Where a server instance runs: the address it listens on (and clients
// connect to), command words that start it there, and the program (the
// server binary when empty). With `inProcess`, the server runs as that
// function in a forked child of the test binary (see `runServerInProcess`)
// instead.
struct Placement {
  std::string host = "127.0.0.1";
  std::vector<std::string> wrapper;
  std::string binary;
  std::function<int()> inProcess;
};

// The server binary on one fresh database, with registration open.
class Instance {
 public:
  Instance(const FreshDatabase& fresh, json::object overrides = {}, Placement where = {})
      : host(where.host), fresh_(fresh) {
    for (auto [key, value] : {std::pair<const char*, json::value>{"registration_enabled", true},
                              {"admin_email", "admin@example.com"},
                              {"admin_password", "admin-password"}})
      if (!overrides.contains(key)) overrides[key] = value;
    overrides["database"] = databaseSection(fresh);
    int chosen = where.host == "127.0.0.1" ? 0 : freePort();
    if (chosen != 0) overrides["listen"] = where.host + ":" + std::to_string(chosen);
    port = writeConfig(fresh.folder(), overrides);
    if (chosen != 0) port = chosen;
    StartOptions options{.workdir = fresh.folder(),
                         .args = {},
                         .input = Input::Null,
                         .env = {},
                         .openFiles = {},
                         .wrapper = where.wrapper,
                         .binary = std::move(where.binary)};
    server = where.inProcess ? Process::startFunction(std::move(where.inProcess), options) : Process::start(options);
    started = server && server->waitForLog("сервер слушает");
  }
  // The same database, opened beside the running server.
  db::DB& database() {
    if (!db_) {
      auto opened = db::Raw(fresh_.config());
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      db_ = std::move(*opened);
    }
    return *db_;
  }
  int64_t count(std::string_view sql, const db::Args& args = {}) {
    auto row = database().fetchRow(db::query(database().driver(), sql), args);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    return row.ok() ? (*row)[0].toInt() : -1;
  }
  void exec(std::string_view sql, const db::Args& args = {}) {
    auto done = database().exec(db::query(database().driver(), sql), args);
    EXPECT_TRUE(done.ok()) << sql << ": " << done.error().message();
  }
  std::unique_ptr<Client> user(const std::string& email, std::optional<std::string> name = std::nullopt) {
    auto c = Client::registerUser(port, email, std::move(name), host);
    EXPECT_TRUE(c) << server->log();
    return c;
  }
  std::string mediaFile(const std::string& key) const { return fresh_.folder() + "/data/media/uploads/" + key; }
  // The server's working folder.
  const std::string& folder() const { return fresh_.folder(); }

  int port = 0;
  std::string host;
  std::unique_ptr<Process> server;
  bool started = false;

 private:
  const FreshDatabase& fresh_;
  std::unique_ptr<db::DB> db_;
};

// Inserts a message straight into the database at a chosen second, so that
// tests can order messages without waiting. Its body is "body " and the id.
inline void insertMessage(Instance& in, const std::string& id, const std::string& conversation, int64_t sender,
                          int second) {
  in.exec("INSERT INTO messages(id,conversation_id,sender_id,body,created_at) VALUES(?,?,?,?,?)",
          {id, conversation, sender, "body " + id,
           db::Value(db::Time(std::chrono::seconds(1800000000 + second)))});
}

// A group or channel made by its owner through the protocol, with the
// others added as members; their events so far and the owner's are drained.
inline std::string makeRoom(Client& owner, const std::vector<Client*>& members, std::string_view kind = "group",
                            std::string_view name = "Room") {
  json::object made = owner.call("create_conversation", {{"kind", kind}, {"name", name}});
  EXPECT_TRUE(flag(made, "ok")) << json::encode(made);
  std::string id = str(obj(made, "data"), "id");
  for (Client* m : members) {
    json::object added = owner.call("add_member", {{"conversation_id", id}, {"email", m->email}});
    EXPECT_TRUE(flag(added, "ok")) << json::encode(added);
    m->drain();
  }
  owner.drain();
  return id;
}

// A test with one server instance on its own database, on both drivers.
class ProtocolTest : public DatabaseTest {
 protected:
  // Starts the server; fails the test when it does not start.
  Instance& start(json::object overrides = {}, std::string binary = {}) {
    Placement where;
    where.binary = std::move(binary);
    return adopt(std::make_unique<Instance>(*fresh_, std::move(overrides), std::move(where)));
  }
  // Starts the server as `inProcess` in a forked child.
  Instance& start(json::object overrides, std::function<int()> inProcess) {
    Placement where;
    where.inProcess = std::move(inProcess);
    return adopt(std::make_unique<Instance>(*fresh_, std::move(overrides), std::move(where)));
  }
  void TearDown() override {
    instance_.reset();
    DatabaseTest::TearDown();
  }
  std::unique_ptr<Instance> instance_;

 private:
  Instance& adopt(std::unique_ptr<Instance> instance) {
    instance_ = std::move(instance);
    EXPECT_TRUE(instance_->started) << (instance_->server ? instance_->server->log() : "");
    return *instance_;
  }
};

}  // namespace velko::testing
