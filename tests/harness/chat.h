// A running server and signed-in clients for protocol tests: each test
// starts the real binary on its own port, folder and database, registers
// users over the protocol and reads the frames they receive.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/db.h"
#include "internal/platform/json.h"
#include "tests/harness/process.h"

namespace velko::testing {

class FreshDatabase;

// One WebSocket client speaking the JSON protocol. Frames that arrive
// while a reply is awaited are kept, so events can be asked for later.
class ChatClient {
 public:
  static std::unique_ptr<ChatClient> connect(int port);
  ~ChatClient();

  // Sends one frame as it stands.
  void sendRaw(const json::object& frame);
  // Sends a request with a fresh id and the session token, and returns the
  // reply with that id (a null value after the time-out).
  json::object request(std::string_view type, json::object fields = {});
  // The next kept or arriving event of that type; nullopt after the time-out.
  std::optional<json::object> event(std::string_view type,
                                    std::chrono::milliseconds timeout = kWait);
  // Every kept event of that type, after the server answered a request sent
  // now (so events already on their way have arrived).
  std::vector<json::object> drain(std::string_view type);

  int64_t uid = 0;
  std::string token;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server of one test on one backend.
class ChatServer {
 public:
  // Starts the binary; `overrides` are added to config.json. Skips (or
  // fails, when PostgreSQL is required) a PostgreSQL run without a server.
  explicit ChatServer(db::Driver driver, json::object overrides = {});
  ~ChatServer();

  bool ok() const { return process_ != nullptr; }
  int port() const { return port_; }
  Process& process() { return *process_; }
  // The test's own handle on the server's database.
  db::DB& db() { return *db_; }

  // Registers a new user and returns the signed-in client.
  std::unique_ptr<ChatClient> signUp(std::string_view name);
  // Another connection of an existing user.
  std::unique_ptr<ChatClient> signIn(const ChatClient& user);
  // A conversation with its members written straight into the database;
  // the first member is the owner.
  std::string makeConversation(std::string_view kind, const std::vector<int64_t>& members,
                               std::string_view name = "Room");
  // A direct chat of two users with its pair row.
  std::string makeDirect(int64_t a, int64_t b);
  void makeContact(int64_t owner, int64_t contact);
  int64_t count(std::string_view sql, const db::Args& args = {});

 private:
  void start(db::Driver driver, json::object overrides);

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<FreshDatabase> fresh_;
  int users_ = 0;
};

std::string stringOf(const json::object& o, std::string_view key);
int64_t intOf(const json::object& o, std::string_view key);
std::string errorCode(const json::object& reply);

}  // namespace velko::testing
