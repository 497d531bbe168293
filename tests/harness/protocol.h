// Protocol tests against the real binary: a server on the test's own
// database, signed-in clients that keep the events they receive, and small
// readers for the JSON they get back.
//
//   class Chats : public proto::ServerTest {};
//   TEST_P(Chats, Rename) {
//     Instance& in = start();
//     auto a = in.user("a@example.com");
//     json::object reply = a->call("rename_conversation", {{"conversation_id", id}, {"name", "N"}});
//     EXPECT_EQ(errorCode(reply), "");
//     EXPECT_EQ(a->drainTypes(), (Texts{"conversations_changed"}));
//   }
//   VELKO_ON_BOTH_DRIVERS(Chats);
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/db.h"
#include "internal/platform/json.h"
#include "tests/harness/databases.h"
#include "tests/harness/net.h"
#include "tests/harness/process.h"

namespace velko::testing::proto {

// Readers that answer "", -1, false or an empty value for a missing key or
// a value of another type.
std::string str(const json::object& o, std::string_view key);
int64_t num(const json::object& o, std::string_view key);
bool flag(const json::object& o, std::string_view key);
json::object obj(const json::object& o, std::string_view key);
json::array list(const json::object& o, std::string_view key);
using Texts = std::vector<std::string>;
// The keys of an object in their order.
Texts keys(const json::object& o);
// The error code of a refusal; "" for a success.
std::string errorCode(const json::object& reply);

// One signed-in connection. Replies are told from events by their "ok" key;
// events that arrive while waiting for a reply are kept in arrival order.
class Client {
 public:
  static std::unique_ptr<Client> registerUser(int port, const std::string& email);
  // Another connection of the same user; it becomes the user's main one.
  std::unique_ptr<Client> second(int port) const;

  // Sends a request with a fresh id and the token; returns its reply.
  json::object call(std::string_view type, json::object fields = {});
  // Every event queued for this connection so far. The server queues an
  // event for a receiver before it answers the request that caused it, so
  // once that reply is in, a round trip here collects all of them.
  std::vector<json::object> drain();
  Texts drainTypes();

  WsClient ws;
  int64_t uid = 0;
  std::string token, email;

 private:
  bool signIn(const json::object& req);
  std::deque<json::object> events_;
  int seq_ = 0;
};

// The server binary on one fresh database, with registration open.
class Instance {
 public:
  Instance(const FreshDatabase& fresh, json::object overrides = {});
  // The same database, opened beside the running server.
  db::DB& database();
  // The first column of the first row of a query, as an integer.
  int64_t count(std::string_view sql, const db::Args& args = {});
  void exec(std::string_view sql, const db::Args& args = {});
  std::unique_ptr<Client> user(const std::string& email);
  // Where the server keeps the stored file of a key.
  std::string mediaFile(const std::string& key) const;

  int port = 0;
  std::unique_ptr<Process> server;
  bool started = false;

 private:
  const FreshDatabase& fresh_;
  std::unique_ptr<db::DB> db_;
};

// Inserts a message straight into the database at a chosen second, so that
// tests can order messages without waiting. Its body is "body " and the id.
void insertMessage(Instance& in, const std::string& id, const std::string& conversation, int64_t sender,
                   int second);

// Runs on both drivers (VELKO_ON_BOTH_DRIVERS) with a server on the test's
// database.
class ServerTest : public DatabaseTest {
 protected:
  // A server on the test's database; fails the test when it does not start.
  Instance& start(json::object overrides = {});
  void TearDown() override;
  std::unique_ptr<Instance> instance_;
};

}  // namespace velko::testing::proto
