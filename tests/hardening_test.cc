// Hostile input over the real binary: requests built to crash, stall or
// bloat the server get a refusal, and the server goes on serving everybody
// else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/messaging.h"
#include "tests/harness/net.h"
#include "tests/harness/process.h"
#include "tests/harness/protocol.h"

namespace velko {
namespace {

using namespace velko::testing;
using namespace std::chrono_literals;

// The binary on a fresh SQLite database, with registration open.
struct Served {
  explicit Served(json::object overrides = {}, std::optional<std::pair<unsigned, unsigned>> openFiles = {}) {
    overrides["registration_enabled"] = true;
    overrides["admin_email"] = "admin@example.com";
    overrides["admin_password"] = "admin-password";
    port = writeConfig(dir.path(), overrides);
    server = Process::start({.workdir = dir.path(), .args = {}, .input = Input::Null, .env = {}, .openFiles = openFiles});
    started = server && server->waitForLog("сервер слушает");
  }
  bool healthy() { return httpRequest(uint16_t(port), "GET", "/health").body == "ok"; }

  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
  bool started = false;
};

// Sends raw bytes on a fresh connection and returns the status line of the
// answer ("" when the connection ended without one).
std::string statusLineOf(int port, const std::string& bytes) {
  RawClient c;
  if (!c.connect(uint16_t(port))) return "no connection";
  c.write(bytes);
  std::string got = c.read(5s, "\r\n");
  return got.substr(0, got.find("\r\n"));
}

std::string chunkedWithTrailer(const std::string& trailer) {
  return "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n" +
         trailer + "\r\n";
}

TEST(Hostile, TrailersAreBoundedLikeHeads) {
  Served s;
  ASSERT_TRUE(s.started) << s.server->log();
  struct Case {
    const char* what;
    std::string trailer;
    std::string status;
  };
  std::string many;
  while (many.size() < 1024 * 1024) many += "X-Part-" + std::to_string(many.size()) + ": value\r\n";
  const Case cases[] = {
      {"no trailer", "", "HTTP/1.1 200 OK"},
      {"a small trailer", "X-Checksum: abc\r\n", "HTTP/1.1 200 OK"},
      // A single field this long once made the parser throw on an I/O
      // thread, which ended the process.
      {"one field of 70,000 bytes", "X-Big: " + std::string(70000, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one field of 65,534 bytes", "X-Big: " + std::string(65534, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a mebibyte of small fields", many, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLineOf(s.port, chunkedWithTrailer(c.trailer)), c.status) << c.what;
    ASSERT_TRUE(s.healthy()) << c.what << "\n" << s.server->log();
  }
}


// Everything the server answers on one connection until it closes it.
std::string wholeExchange(int port, const std::string& bytes) {
  RawClient c;
  if (!c.connect(uint16_t(port))) return "no connection";
  c.write(bytes);
  std::string got;
  if (!c.readUntilClosed(5s, &got)) return "still open after: " + got;
  return got;
}

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Hostile, StrictRequestHeads) {
  Served s;
  ASSERT_TRUE(s.started) << s.server->log();
  // A body framed in a way a proxy could read differently is refused and
  // never parsed as the next request.
  const std::string smuggled = "0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + smuggled,
       "200"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "400"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + smuggled, "400"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "400"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           smuggled,
       "400"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + smuggled,
       "400"},
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, "400"},
      // Host: exactly one in HTTP/1.1, none needed in 1.0.
      {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", "400"},
      {"GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", "400"},
      {"GET /health HTTP/1.0\r\n\r\n", "200"},
      // An absolute-form target is taken by its path; other forms are refused.
      {"GET http://example.com/health HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", "200"},
      {"GET HTTPS://example.com/health?x=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", "200"},
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", "404"},
      {"GET ftp://example.com/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400"},
      {"GET example.com:80 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400"},
      // A WebSocket key must be 16 bytes of base64.
      {upgrade + "Sec-WebSocket-Key: c2hvcnQ=\r\n\r\n", "400"},
      {upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=!\r\n\r\n", "400"},
      {upgrade + "\r\n", "400"},
  };
  for (const Case& c : cases) {
    std::string got = wholeExchange(s.port, c.request);
    // The status of the one answer (HTTP/1.0 requests get 1.0 answers).
    EXPECT_EQ(got.rfind("HTTP/1.", 0), 0u) << c.request << "\n" << got;
    EXPECT_EQ(got.substr(9, 3), c.status) << c.request << "\n" << got;
    EXPECT_EQ(countOf(got, "HTTP/1."), 1u) << c.request << "\n" << got;
  }
  EXPECT_EQ(statusLineOf(s.port, upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(s.healthy()) << s.server->log();
}

// A text of `bytes` bytes holding one array of zeros under `key`.
std::string tinyValues(std::string_view key, size_t bytes) {
  std::string text = "{\"type\":\"typing\",\"" + std::string(key) + "\":[0";
  while (text.size() + 4 < bytes) text += ",0";
  return text + "]}";
}

// A text of many tiny values once made the server build a tree of them, some
// twenty-five times the text's size, before it looked at a single key; ten
// connections took gigabytes. Now keys no request has are skipped, what is
// kept is bounded, and a signed-out connection may send only small texts.
TEST(Hostile, LargeTextsOfTinyValuesStayCheap) {
  Served s;
  ASSERT_TRUE(s.started) << s.server->log();
  constexpr int kConnections = 10;
  constexpr size_t kText = 8 * 1024 * 1024 - 64;
  std::vector<std::unique_ptr<Client>> users;
  for (int i = 0; i < kConnections; ++i) {
    users.push_back(Client::registerUser(s.port, "u" + std::to_string(i) + "@example.com"));
    ASSERT_TRUE(users.back()) << s.server->log();
  }
  const size_t before = peakResident(s.server->pid());
  ASSERT_GT(before, 0u);

  auto all = [&](auto each) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) threads.emplace_back(each, i);
    for (auto& t : threads) t.join();
  };
  const std::string unread = tinyValues("x", kText);
  // Signed out, a text past 64 KiB ends the connection.
  all([&](int) {
    WsClient c;
    ASSERT_TRUE(c.connect(uint16_t(s.port)));
    c.sendText(unread);
    EXPECT_TRUE(c.expectClosed());
  });
  // Signed in, the text is read and answered; a key of ours holding the
  // values passes the bound and ends the connection.
  all([&](int i) {
    EXPECT_TRUE(users[i]->ws.sendText(unread));
    EXPECT_FALSE(users[i]->ws.receive(30s).empty());
  });
  const std::string kept = tinyValues("settings", kText);
  all([&](int i) {
    users[i]->ws.sendText(kept);
    EXPECT_TRUE(users[i]->ws.expectClosed(30s));
  });
  const size_t after = peakResident(s.server->pid());
  // AddressSanitizer's shadow memory and quarantine are what it would measure.
  if (kSanitized) GTEST_SKIP() << "memory is not measured in the sanitizer build";
  EXPECT_LT(after - before, size_t(256) << 20) << "peak went from " << before << " to " << after;
  EXPECT_TRUE(s.healthy()) << s.server->log();
}

// The soft and hard limits on open files of a running process.
std::string openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + " " + hard;
    }
  return "";
}

// Connections that never send a request once took every descriptor: new
// clients waited in the backlog until they gave up, and nothing was logged.
// Now the soft limit is raised as far as the hard one allows, and when
// accepting finds no descriptor the connections that only wait for a head
// are closed, the longest waiting first; signed-in clients stay.
TEST(Hostile, IdleConnectionsCannotLockClientsOut) {
  {
    Served raised({}, std::make_pair(100u, 512u));
    ASSERT_TRUE(raised.started) << raised.server->log();
    EXPECT_EQ(openFileLimits(raised.server->pid()), "512 512");
  }
  Served s({}, std::make_pair(128u, 128u));
  ASSERT_TRUE(s.started) << s.server->log();
  auto user = Client::registerUser(s.port, "a@example.com");
  ASSERT_TRUE(user) << s.server->log();
  // Plain sockets: a client of the harness holds more descriptors than one.
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(s.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i << " " << std::strerror(errno);
    // Some send half a head, some finish a request and stay for the next.
    std::string_view head = i % 3 == 1 ? "GET /health HTTP/1.1\r\nHost: x\r\n"
                            : i % 3 == 2 ? "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                         : "";
    if (!head.empty()) ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  }
  for (int round = 0; round < 3; ++round) {
    HttpResult r = httpRequest(uint16_t(s.port), "GET", "/health", {}, "", 5s);
    EXPECT_EQ(r.body, "ok") << round << " " << r.error;
  }
  json::object reply = user->call("close_preview", {{"conversation_id", "-"}});
  EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
  EXPECT_TRUE(s.server->waitForLog("http: accept: too many open files")) << s.server->log();
  EXPECT_TRUE(s.server->waitForLog("idle connections")) << s.server->log();
  for (int fd : flood) ::close(fd);
}

// SIGTERM stops the server in order, with clients connected: it exits with
// status 0, so that a build with leak checking checks at exit.
TEST(Hostile, TermSignalEndsTheServerCleanly) {
  Served s;
  ASSERT_TRUE(s.started) << s.server->log();
  auto user = Client::registerUser(s.port, "a@example.com");
  ASSERT_TRUE(user) << s.server->log();
  RawClient idle;
  ASSERT_TRUE(idle.connect(uint16_t(s.port)));
  ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
  auto status = s.server->wait(10s);
  ASSERT_TRUE(status) << s.server->log();
  EXPECT_EQ(*status, 0) << s.server->log();
}

// A time that a handler stores and announces is announced as stored: a
// client that compares an acknowledgement or event with history sees one
// time per message. (PostgreSQL keeps microseconds; a time announced with
// nanoseconds used to differ from the one read back.)
class AnnouncedTimes : public MessagingTest {};
VELKO_ON_BOTH_DRIVERS(AnnouncedTimes);

TEST_P(AnnouncedTimes, EqualWhatHistoryReadsBack) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  std::string g = room(*a, {b.get()});
  // Several sends make a time with a non-zero sub-microsecond part all but
  // certain.
  std::map<std::string, std::string> acked;
  for (int i = 0; i < 5; ++i) {
    json::object ack = send(*a, g, "hello " + std::to_string(i));
    ASSERT_TRUE(flag(ack, "ok")) << json::encode(ack);
    acked[str(obj(ack, "data"), "id")] = str(obj(ack, "data"), "created_at");
  }
  std::map<std::string, std::string> edited;
  for (const auto& [id, at] : acked) {
    json::object reply = a->call("edit_message", {{"message_id", id}, {"body", "edited"}});
    ASSERT_EQ(str(reply, "type"), "message_edited") << json::encode(reply);
    edited[id] = str(obj(reply, "data"), "edited_at");
  }
  json::array page = list(a->call("history", {{"conversation_id", g}}), "data");
  ASSERT_EQ(page.size(), acked.size());
  for (const auto& v : page) {
    const json::object& item = v.get_object();
    std::string id = str(item, "id");
    EXPECT_EQ(str(item, "created_at"), acked[id]) << id;
    EXPECT_EQ(str(item, "edited_at"), edited[id]) << id;
  }
}

}  // namespace
}  // namespace velko
