/*
 * Drives the real server over its WebSocket protocol and looks into its database from the side. An
 * instance writes the configuration, starts the binary and counts as started once the log shows
 * the listening line; clients then connect to the port it stored. Signing in leaves a token on the
 * client, which goes into its later calls. While a call waits for its reply, other frames are
 * queued on the client, and draining makes one more call to collect them.
 */
#include "tests/harness/protocol.h"

#include <chrono>

namespace velko::testing::proto {

// A missing key and a value of another type both give an empty string, so a test that must tell
// them apart has to look at the object itself.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}
int64_t num(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? it->value().get_int64() : -1;
}
bool flag(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}
json::object obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().get_object() : json::object();
}
json::array list(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? it->value().get_array() : json::array();
}
Texts keys(const json::object& o) {
  Texts out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}
// An empty result does not prove success: an empty frame has neither "ok" nor "error_code" and
// gives the same.
std::string errorCode(const json::object& reply) { return flag(reply, "ok") ? "" : str(reply, "error_code"); }

std::unique_ptr<Client> Client::registerUser(int port, const std::string& email) {
  auto c = std::make_unique<Client>();
  if (!c->ws.connect(port)) return nullptr;
  json::object req{{"type", "register"}, {"id", "r"}, {"email", email},
                   {"password", "password1"}, {"name", email.substr(0, email.find('@'))}};
  if (!c->signIn(req)) return nullptr;
  c->email = email;
  return c;
}

std::unique_ptr<Client> Client::second(int port) const {
  auto c = std::make_unique<Client>();
  if (!c->ws.connect(port)) return nullptr;
  if (!c->signIn({{"type", "authenticate"}, {"id", "a"}, {"token", token}})) return nullptr;
  c->email = email;
  return c;
}

// Requests are numbered q1, q2 and so on, and one is in flight at a time, so the first frame with
// an "ok" key must carry this id. An empty frame ends the wait and is returned as it is.
json::object Client::call(std::string_view type, json::object fields) {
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

std::vector<json::object> Client::drain() {
  // The request is made for its reply alone: call() queues the events that arrive before it.
  call("close_preview", {{"conversation_id", "-"}});
  std::vector<json::object> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

Texts Client::drainTypes() {
  Texts out;
  for (const auto& e : drain()) out.push_back(str(e, "type"));
  return out;
}

bool Client::signIn(const json::object& req) {
  if (!ws.sendJSON(req)) return false;
  json::object reply = ws.receive();
  EXPECT_EQ(str(reply, "type"), "auth") << json::encode(reply);
  uid = num(reply, "user_id");
  token = str(reply, "token");
  return !token.empty();
}

Instance::Instance(const FreshDatabase& fresh, json::object overrides) : fresh_(fresh) {
  // Set after the caller's overrides, so these three keys win over theirs.
  overrides["registration_enabled"] = true;
  overrides["admin_email"] = "admin@example.com";
  overrides["admin_password"] = "admin-password";
  json::object database;
  database["driver"] = fresh.config().database.Driver;
  if (fresh.driver() == db::Driver::SQLite)
    database["sqlite_path"] = fresh.config().database.SQLitePath;
  else
    database["postgres_dsn"] = fresh.config().database.PostgresDSN;
  overrides["database"] = std::move(database);
  port = writeConfig(fresh.folder(), overrides);
  server = Process::start({.workdir = fresh.folder()});
  started = server && server->waitForLog("сервер слушает");
}

db::DB& Instance::database() {
  if (!db_) {
    auto opened = db::Raw(fresh_.config());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }
  return *db_;
}

int64_t Instance::count(std::string_view sql, const db::Args& args) {
  auto row = database().fetchRow(db::query(database().driver(), sql), args);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
  // -1 cannot be mistaken for a row count.
  return row.ok() ? (*row)[0].toInt() : -1;
}

void Instance::exec(std::string_view sql, const db::Args& args) {
  auto done = database().exec(db::query(database().driver(), sql), args);
  EXPECT_TRUE(done.ok()) << sql << ": " << done.error().message();
}

std::unique_ptr<Client> Instance::user(const std::string& email) {
  auto c = Client::registerUser(port, email);
  EXPECT_TRUE(c) << server->log();
  return c;
}

std::string Instance::mediaFile(const std::string& key) const {
  return fresh_.folder() + "/data/media/uploads/" + key;
}

void insertMessage(Instance& in, const std::string& id, const std::string& conversation, int64_t sender,
                   int second) {
  in.exec("INSERT INTO messages(id,conversation_id,sender_id,body,created_at) VALUES(?,?,?,?,?)",
          {id, conversation, sender, "body " + id,
           db::Value(db::Time(std::chrono::seconds(1800000000 + second)))});
}

Instance& ServerTest::start(json::object overrides) {
  // The new instance is built before the old one is released, so a second call briefly runs two
  // servers on one database.
  instance_ = std::make_unique<Instance>(*fresh_, std::move(overrides));
  EXPECT_TRUE(instance_->started) << (instance_->server ? instance_->server->log() : "");
  return *instance_;
}

void ServerTest::TearDown() {
  // The instance refers to the fixture's database, so it goes before the base class tears down.
  instance_.reset();
  DatabaseTest::TearDown();
}

}  // namespace velko::testing::proto
