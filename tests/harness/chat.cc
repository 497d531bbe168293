/*
 * Drives the real server binary over its WebSocket for protocol tests. ChatServer prepares a fresh
 * database, writes a config, starts the process and opens its own database handle, so a test can
 * seed or count rows without going through the protocol. A connected ChatClient runs a reader
 * thread that queues incoming JSON objects under a mutex; request() picks its reply out of that
 * queue by id, while event() and drain() pick frames by type. Failures are recorded with
 * ADD_FAILURE and not thrown, so callers get null, empty or -1 back and must check for it.
 */
#include "tests/harness/chat.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/config/config.h"
#include "internal/release/release.h"
#include "tests/harness/databases.h"

namespace velko::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The calls on `ws` are blocking, so `io` is never run. `mu` guards `frames` and `closed`, which
// the reader thread writes and take() reads; `nextID` is used by request() alone, without the
// lock.
struct ChatClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::thread reader;
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<json::object> frames;
  bool closed = false;
  int nextID = 0;

  void readLoop() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      // The blocking read happens before the lock is taken, so take() can search the queue while
      // the reader waits for the network.
      ws.read(buf, ec);
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        arrived.notify_all();
        return;
      }
      auto v = json::parse(beast::buffers_to_string(buf.data()));
      // Text that is not a JSON object is dropped here, so a caller waiting for it runs into its
      // time-out.
      if (v.ok() && v->is_object()) frames.push_back(v->get_object());
      arrived.notify_all();
    }
  }

  // Takes the first kept frame that `match` accepts, waiting up to `timeout`.
  template <class Match>
  std::optional<json::object> take(Match match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The deadline is fixed once: frames that wake the wait but do not match cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = frames.begin(); it != frames.end(); ++it)
        if (match(*it)) {
          json::object f = std::move(*it);
          frames.erase(it);
          return f;
        }
      // Frames queued before the connection closed can still be taken, because the search comes
      // before this test. The second search catches a frame that was queued while wait_until had
      // released the lock and the time ran out.
      if (closed || arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (auto it = frames.begin(); it != frames.end(); ++it)
          if (match(*it)) {
            json::object f = std::move(*it);
            frames.erase(it);
            return f;
          }
        return std::nullopt;
      }
    }
  }
};

std::unique_ptr<ChatClient> ChatClient::connect(int port) {
  auto c = std::make_unique<ChatClient>();
  c->impl_ = std::make_unique<Impl>();
  try {
    tcp::resolver resolver(c->impl_->io);
    asio::connect(c->impl_->ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    c->impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "websocket connect: " << e.what();
    return nullptr;
  }
  c->impl_->ws.text(true);
  // The thread holds the plain Impl pointer, which stays valid when `c` is moved to the caller. It
  // starts only after the handshake, so readLoop sees nothing but frames.
  Impl* impl = c->impl_.get();
  impl->reader = std::thread([impl] { impl->readLoop(); });
  return c;
}

// Shutting the socket down makes the blocked read fail, which ends readLoop; without that the join
// would wait for the server to close. After a failed connect() no reader was started, hence the
// joinable check.
ChatClient::~ChatClient() {
  if (!impl_) return;
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
  if (impl_->reader.joinable()) impl_->reader.join();
}

void ChatClient::sendRaw(const json::object& frame) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(json::encode(frame)), ec);
  if (ec) ADD_FAILURE() << "websocket write: " << ec.message();
}

// Ids count up per connection as "r1", "r2" and so on, and overwrite any "id" or "type" in
// `fields`. Frames that arrive before the reply stay queued for event(). After the time-out the
// result is an empty object.
json::object ChatClient::request(std::string_view type, json::object fields) {
  std::string id = "r" + std::to_string(++impl_->nextID);
  fields["type"] = type;
  fields["id"] = id;
  // Before sign-in the member is empty, so a "token" the caller put in `fields` goes out
  // unchanged; signIn() relies on this.
  if (!token.empty()) fields["token"] = token;
  sendRaw(fields);
  auto reply = impl_->take(
      [&](const json::object& f) {
        auto it = f.find("id");
        return it != f.end() && it->value().is_string() && it->value().get_string() == id;
      },
      kWait);
  if (!reply) {
    ADD_FAILURE() << "no reply to " << type;
    return {};
  }
  return *reply;
}

std::optional<json::object> ChatClient::event(std::string_view type,
                                              std::chrono::milliseconds timeout) {
  return impl_->take(
      [&](const json::object& f) {
        auto it = f.find("type");
        // A frame with an "id" is a reply to some request, so a late reply is never taken for an
        // event of the same type.
        return f.find("id") == f.end() && it != f.end() && it->value().is_string() &&
               it->value().get_string() == type;
      },
      timeout);
}

std::vector<json::object> ChatClient::drain(std::string_view type) {
  // A request answered by this connection comes after every frame that was
  // queued on it before, so the reply marks the end of what arrived.
  request("mark_read", {});
  std::vector<json::object> out;
  while (auto e = event(type, std::chrono::milliseconds(0))) out.push_back(*e);
  return out;
}

namespace {

// The counter separates names within one process, the random part those of different runs.
std::string randomName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::to_string(counter++) + "_" + std::to_string(rd() % 1000000000);
}

}  // namespace

ChatServer::ChatServer(db::Driver driver, json::object overrides) {
  start(driver, std::move(overrides));
}

// Kept apart from the constructor because GTEST_SKIP contains a return statement with a value,
// which a constructor may not have. Skipping leaves only this function, so the test body must
// check ok() before it goes on.
void ChatServer::start(db::Driver driver, json::object overrides) {
  bool unavailable = false;
  auto fresh = FreshDatabase::create(driver, &unavailable);
  if (!fresh.ok()) {
    if (unavailable && !postgresRequired()) GTEST_SKIP() << fresh.error().message();
    ADD_FAILURE() << fresh.error().message();
    return;
  }
  fresh_ = std::move(*fresh);
  const config::Database& where = fresh_->config().database;
  json::object database;
  database["driver"] = where.Driver;
  if (driver == db::Driver::SQLite) database["sqlite_path"] = where.SQLitePath;
  else database["postgres_dsn"] = where.PostgresDSN;
  overrides["database"] = std::move(database);
  // Only a default: a test that passes false keeps registration closed. The database and admin
  // settings, in contrast, replace whatever the test passed.
  if (overrides.find("registration_enabled") == overrides.end())
    overrides["registration_enabled"] = true;
  overrides["admin_email"] = "admin@example.org";
  overrides["admin_password"] = "admin-password";
  port_ = writeConfig(dir_.path(), overrides);
  process_ = Process::start({.workdir = dir_.path(), .args = {}, .input = Input::Null, .env = {}});
  if (!process_) return;
  if (!process_->waitForLog("сервер слушает")) {
    ADD_FAILURE() << "server did not start: " << process_->log();
    process_.reset();
    return;
  }
  // The migration chain is bounded by the release's protocol.
  if (Error err = release::Load()) {
    ADD_FAILURE() << err.message();
    return;
  }
  auto opened = db::Open(fresh_->config());
  if (!opened.ok()) {
    ADD_FAILURE() << "open the test database: " << opened.error().message();
    process_.reset();
    return;
  }
  db_ = std::move(*opened);
}

// The order matters: first the test's handle, then the server, then the database both were using.
// Left to the implicit member destruction, `fresh_` would go first, being declared last.
ChatServer::~ChatServer() {
  if (db_) db_->close();
  db_.reset();
  if (process_) process_->stop();
  process_.reset();
  fresh_.reset();
}

std::unique_ptr<ChatClient> ChatServer::signUp(std::string_view name) {
  auto c = ChatClient::connect(port_);
  if (!c) return nullptr;
  std::string email = std::string(name) + std::to_string(++users_) + "@example.org";
  json::object req;
  req["email"] = email;
  req["password"] = "password-" + std::string(name);
  req["name"] = name;
  json::object reply = c->request("register", req);
  // After a time-out the reply is empty; operator[] then inserts a null, which differs from true,
  // so this case is reported too.
  if (reply["ok"] != json::value(true)) {
    ADD_FAILURE() << "register " << name << ": " << json::encode(reply);
    return nullptr;
  }
  c->uid = intOf(reply, "user_id");
  c->token = stringOf(reply, "token");
  return c;
}

// The new client carries the same token as `user`, so both connections belong to one session.
std::unique_ptr<ChatClient> ChatServer::signIn(const ChatClient& user) {
  auto c = ChatClient::connect(port_);
  if (!c) return nullptr;
  json::object req;
  req["token"] = user.token;
  json::object reply = c->request("authenticate", req);
  if (reply["ok"] != json::value(true)) {
    ADD_FAILURE() << "authenticate: " << json::encode(reply);
    return nullptr;
  }
  c->uid = user.uid;
  c->token = user.token;
  return c;
}

// The id is returned even if an insert failed; the recorded failure is the only sign. For members
// {7, 9}, 7 becomes owner and 9 gets the role "member"; an empty list writes owner 0 and no member
// rows.
std::string ChatServer::makeConversation(std::string_view kind, const std::vector<int64_t>& members,
                                         std::string_view name) {
  std::string id = std::string(kind) + "-" + randomName();
  int64_t owner = members.empty() ? 0 : members[0];
  auto ins = db_->exec(db::query(db_->driver(),
                                 "INSERT INTO conversations (id, kind, name, owner_id) VALUES (?, ?, ?, ?)"),
                       {id, kind, name, owner});
  if (!ins.ok()) ADD_FAILURE() << "insert conversation: " << ins.error().message();
  for (int64_t m : members) {
    auto mi = db_->exec(db::query(db_->driver(),
                                  "INSERT INTO conversation_members (conversation_id, user_id, role) VALUES (?, ?, ?)"),
                        {id, m, m == owner ? "owner" : "member"});
    if (!mi.ok()) ADD_FAILURE() << "insert member: " << mi.error().message();
  }
  return id;
}

std::string ChatServer::makeDirect(int64_t a, int64_t b) {
  std::string id = makeConversation("direct", {a, b}, "");
  auto ins = db_->exec(db::query(db_->driver(),
                                 "INSERT INTO direct_conversations (user_low, user_high, conversation_id) VALUES (?, ?, ?)"),
                       {std::min(a, b), std::max(a, b), id});
  if (!ins.ok()) ADD_FAILURE() << "insert pair: " << ins.error().message();
  return id;
}

void ChatServer::makeContact(int64_t owner, int64_t contact) {
  auto ins = db_->exec(db::query(db_->driver(), "INSERT INTO contacts (user_id, contact_id) VALUES (?, ?)"),
                       {owner, contact});
  if (!ins.ok()) ADD_FAILURE() << "insert contact: " << ins.error().message();
}

// Returns the first column of the row. A failed query gives -1, which no COUNT can yield, so a
// comparison with 0 does not pass by accident.
int64_t ChatServer::count(std::string_view sql, const db::Args& args) {
  auto row = db_->fetchRow(db::query(db_->driver(), sql), args);
  if (!row.ok()) {
    ADD_FAILURE() << sql << ": " << row.error().message();
    return -1;
  }
  return (*row)[0].toInt();
}

std::string stringOf(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// A missing key and a value not held as int64, such as 5.0 or "5", both give 0.
int64_t intOf(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? it->value().get_int64() : 0;
}

// Empty for a reply without a code, and also for the empty object of a timed-out request().
std::string errorCode(const json::object& reply) { return stringOf(reply, "error_code"); }

}  // namespace velko::testing
