/*
 * Drives the HTTP server over real loopback sockets, with the server running in the same process
 * as the test. Well-formed exchanges go through `HttpClient` or `httpRequest`; `RawClient` writes
 * the bytes itself where a test needs a slow, broken or half-sent request. Handlers run on the
 * server's threads and often capture the test's locals by reference, so those locals are declared
 * before the server and outlive it. Time-outs are set to a second where they are under test, and
 * the waits around them are longer so that a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/http.h"
#include "tests/harness/net.h"
#include "tests/harness/serve.h"

namespace velko {
namespace {

using testing::HttpClient;
using testing::InProcessServer;
using testing::RawClient;
using namespace std::chrono_literals;

// A handler that names itself in the body, with the route's params.
http::Handler named(std::string name) {
  // The body shows both which route won and what it captured: "update" with name=a.zip gives
  // "update name=a.zip".
  return [name](http::Exchange& ex) {
    std::string body = name;
    for (auto& [k, v] : ex.request().params) body += " " + k + "=" + v;
    ex.response().body = body;
  };
}

// The patterns overlap on purpose: "/media/" takes whatever the more specific media routes do not,
// while paths under "/bot/" have no such fallback and so can show 405 and 404.
http::Router serverRoutes() {
  http::Router r;
  r.handle("/health", named("health"));
  r.handle("GET /branding", named("branding"));
  r.handle("GET /media/updates", named("updates"));
  r.handle("GET /media/updates/{name}", named("update"));
  r.handle("/ws", named("ws"));
  r.handle("GET /bot/getMe", named("getMe"));
  r.handle("POST /bot/sendMessage", named("sendMessage"));
  r.handle("GET /media/backups/{name}", named("backup"));
  r.handle("/media/upload", named("upload"));
  r.handle("/media/", named("media"));
  r.handle("GET /files/{dir}/{rest...}", named("files"));
  return r;
}

http::ServerOptions testOptions() {
  http::ServerOptions o;
  // Kept small so that a test can outnumber the workers; `BlockedHandlerDelaysNobodyElse` relies
  // on this being below seven.
  o.workerThreads = 4;
  return o;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_ = serverRoutes();
    server_ = std::make_unique<InProcessServer>(testOptions(), [this](http::Exchange& ex) { routes_.serve(ex); });
    ASSERT_NE(server_->port(), 0);
  }
  uint16_t port() const { return server_->port(); }

  // Declared before `server_`, so it is destroyed after it: the handler reads the routes through
  // `this` until the server has stopped.
  http::Router routes_;
  std::unique_ptr<InProcessServer> server_;
};

TEST_F(HttpServerTest, RouteTable) {
  // One request and its expected answer. An empty `allow` is checked as well, so a row without it
  // demands that no Allow value is sent.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // "" for none (HEAD)
    const char* allow = "";
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"POST", "/health", 200, "health"},
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/branding", 200, "branding"},
      {"HEAD", "/branding", 200, ""},
      {"POST", "/branding", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/media/updates", 200, "updates"},
      {"GET", "/media/updates/a.zip", 200, "update name=a.zip"},
      {"GET", "/media/updates/a%20b.zip?x=1", 200, "update name=a b.zip"},
      // "/media/" covers every method, so other methods fall through to it.
      {"POST", "/media/updates/a.zip", 200, "media"},
      {"GET", "/media/updates/", 200, "media"},
      {"GET", "/media/backups/b.zip", 200, "backup name=b.zip"},
      {"DELETE", "/media/upload", 200, "upload"},
      {"GET", "/media/abc/def", 200, "media"},
      {"GET", "/media/", 200, "media"},
      {"POST", "/bot/sendMessage", 200, "sendMessage"},
      {"GET", "/bot/sendMessage", 405, "Method Not Allowed\n", "POST"},
      {"PUT", "/bot/getMe", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/bot/nothing", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/files/a/b/c", 200, "files dir=a rest=b/c"},
      {"GET", "/ws?protocol=3", 200, "ws"},
  };
  // One client for the whole table, so an answer whose length is wrong would also upset the rows
  // after it.
  HttpClient c(port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto res = c.request(tc.method, tc.target);
    ASSERT_TRUE(res.error.empty()) << res.error;
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.header("Allow"), tc.allow);
    if (tc.status >= 400) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(c.connections(), 1);  // all on one keep-alive connection
}

TEST_F(HttpServerTest, HeadAnswersLengthWithoutBody) {
  HttpClient c(port());
  auto res = c.request("HEAD", "/branding");
  EXPECT_EQ(res.status, 200);
  // The length of "branding", which a GET would have sent.
  EXPECT_EQ(res.header("Content-Length"), "8");
  EXPECT_EQ(res.body, "");
  // The connection is still in step: the next answer is the next request's.
  EXPECT_EQ(c.get("/health").body, "health");
  EXPECT_EQ(c.connections(), 1);
}

TEST_F(HttpServerTest, UncleanPathsRedirect) {
  HttpClient c(port());
  // The ".." is resolved before routing, giving "/health", and the query is carried over to the
  // new location.
  auto res = c.get("/media/../health?a=1");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/health?a=1");
  // No route is named "/media", but "/media/" covers the subtree, so the client is sent to the
  // path with the slash.
  res = c.get("/media");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/media/");
}

TEST(HttpServer, RequestFieldsAndResponseHeaders) {
  // Written on a server thread and read here only after the response has come back, by which time
  // the handler has filled it.
  http::Request seen;
  InProcessServer server(testOptions(), [&](http::Exchange& ex) {
    seen = ex.request();
    ex.response().status = 201;
    ex.response().set("Content-Type", "application/json");
    ex.response().add("X-Two", "a");
    ex.response().add("X-Two", "b");
    ex.response().body = "{}";
  });
  auto res = testing::httpRequest(server.port(), "POST", "/a%2Fb/c?q=%41+b&flag&q=2", {{"X-Thing", "v"}}, "payload");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{}");
  int twos = 0;
  // Two `add` calls must reach the client as two header lines, neither replaced nor joined into
  // one.
  for (auto& [k, v] : res.headers) twos += k == "X-Two";
  EXPECT_EQ(twos, 2);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%2Fb/c?q=%41+b&flag&q=2");
  // The path is decoded, so "%2F" becomes a plain slash, while `target` and `rawQuery` keep the
  // bytes as sent.
  EXPECT_EQ(seen.path, "/a/b/c");
  EXPECT_EQ(seen.rawQuery, "q=%41+b&flag&q=2");
  // "q" is given twice and the first value wins; "%41" decodes to "A" and "+" to a space.
  EXPECT_EQ(seen.queryValue("q"), "A b");
  EXPECT_TRUE(seen.hasQuery("flag"));
  EXPECT_FALSE(seen.hasQuery("none"));
  EXPECT_EQ(seen.header("x-thing"), "v");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.remoteAddr.rfind("127.0.0.1:", 0), 0u) << seen.remoteAddr;
}

TEST(HttpServer, SlowHeadIsDropped) {
  auto opts = testOptions();
  opts.headerTimeoutSeconds = 1;
  InProcessServer server(opts, [](http::Exchange& ex) { ex.response().body = "ok"; });
  RawClient slow;
  ASSERT_TRUE(slow.connect(server.port()));
  // Sent at 50 ms a byte, the 40 bytes around the padding alone need two seconds, twice the
  // time-out. Since a byte keeps arriving, a limit on silence between bytes would not fire; the
  // time must be measured over the whole head.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  for (char ch : head) {
    // A write can still succeed just after the peer has closed, so the drop may show here or only
    // in the read after the loop.
    if (!slow.write(std::string(1, ch))) {
      dropped = true;
      break;
    }
    // Meanwhile others are served.
    if (ch == '\n') {
      EXPECT_EQ(testing::httpRequest(server.port(), "GET", "/").body, "ok");
    }
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - start > 10s) break;
  }
  EXPECT_TRUE(dropped || slow.readUntilClosed(5s)) << "a head sent byte by byte outlived the head time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(HttpServer, IdleKeepAliveIsClosed) {
  auto opts = testOptions();
  opts.idleTimeoutSeconds = 1;
  InProcessServer server(opts, [](http::Exchange& ex) { ex.response().body = "ok"; });
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  // The request does not ask for the connection to close, and HTTP/1.1 keeps it open by default,
  // so it is the idle time-out that must end it.
  EXPECT_TRUE(c.readUntilClosed(6s, &got));
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
}

TEST(HttpServer, HeadAndBodyBounds) {
  auto opts = testOptions();
  opts.maxHeaderBytes = 2048;
  opts.maxBodyBytes = 1000;
  // Returning 0 means no special limit, and `maxBodyBytes` applies: "/" stops at 1000 bytes while
  // "/big" may take 100000.
  opts.bodyLimit = [](const http::Request& head) -> size_t { return head.path == "/big" ? 100000 : 0; };
  InProcessServer server(opts, [](http::Exchange& ex) { ex.response().body = std::to_string(ex.request().body.size()); });
  uint16_t p = server.port();

  auto res = testing::httpRequest(p, "GET", "/", {{"X-Long", std::string(4000, 'a')}});
  EXPECT_EQ(res.status, 431);

  // Exactly at the limit is accepted; one byte more, below, is refused.
  res = testing::httpRequest(p, "POST", "/", {}, std::string(1000, 'b'));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "1000");
  res = testing::httpRequest(p, "POST", "/", {}, std::string(1001, 'b'));
  EXPECT_EQ(res.status, 413);
  // The refused body was not taken in, so its bytes could be mistaken for the next request if the
  // connection were kept.
  EXPECT_FALSE(res.keepAlive);
  // Chunked bodies have no length up front and are cut while read.
  std::string chunked = "7d0\r\n" + std::string(2000, 'c') + "\r\n0\r\n\r\n";
  // The chunk size "7d0" is hexadecimal for 2000, twice the limit.
  res = testing::httpRequest(p, "POST", "/", {{"Transfer-Encoding", "chunked"}}, chunked);
  EXPECT_EQ(res.status, 413);
  // A route that takes large bodies gets its own limit.
  res = testing::httpRequest(p, "POST", "/big", {}, std::string(50000, 'd'));
  EXPECT_EQ(res.body, "50000");

  // Written raw, because the request line itself has to be malformed. The server must both answer
  // 400 and close.
  RawClient bad;
  ASSERT_TRUE(bad.connect(p));
  ASSERT_TRUE(bad.write("NOT A REQUEST\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(bad.readUntilClosed(5s, &got));
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
}

TEST(HttpServer, ExpectContinue) {
  InProcessServer server(testOptions(), [](http::Exchange& ex) { ex.response().body = ex.request().body; });
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until the interim response is here. A server that waited for the body
  // first would leave both sides waiting, and this read would run out of time.
  std::string got = c.read(5s, "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << got;
  ASSERT_TRUE(c.write("hello"));
  // The final response is a second one on the same exchange, and the echoed body marks its end.
  got = c.read(5s, "hello");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
}

// A route that reads its own body gets it piece by piece, whatever the
// body limit, and a body it leaves unread ends the connection after the
// response, which still arrives whole.
TEST(HttpServer, StreamedBodies) {
  auto opts = testOptions();
  opts.maxBodyBytes = 1000;
  // "/plain" opts out, so it still has its body collected up front and is bound by the 1000 bytes.
  opts.streamBody = [](const http::Request& head) { return head.path != "/plain"; };
  InProcessServer server(opts, [](http::Exchange& ex) {
    if (ex.request().path == "/refuse") {
      ex.response() = http::Response::text(413, "too much");
      return;
    }
    // The declared length is absent for a chunked body, which is reported as "none".
    std::string body, declared = ex.bodyLength() ? std::to_string(*ex.bodyLength()) : "none";
    char piece[1000];
    for (;;) {
      auto n = ex.readBody(piece, sizeof piece);
      // The cast to void lets the lambda, which returns nothing, set the error text and leave in
      // one statement.
      if (!n.ok()) return void(ex.response().body = "error: " + n.error().message());
      // Zero bytes is the end of the body, not a failure; errors come back through the result
      // instead.
      if (*n == 0) break;
      EXPECT_LE(*n, sizeof piece);
      body.append(piece, *n);
    }
    // A streamed body is handed out only through `readBody` and never gathered in the request.
    EXPECT_EQ(ex.request().body, "");
    // Declared length, bytes read and the first three of them, as in "50000 50000 abc".
    ex.response().body = declared + " " + std::to_string(body.size()) + " " + body.substr(0, 3);
  });
  uint16_t p = server.port();

  HttpClient c(p);
  std::string big;
  for (int i = 0; i < 50000; ++i) big += char('a' + i % 26);
  EXPECT_EQ(c.request("POST", "/stream", {}, big).body, "50000 50000 abc");
  EXPECT_EQ(c.request("POST", "/stream", {}, "").body, "0 0 ");
  // The client writes this body as one chunk.
  EXPECT_EQ(c.request("POST", "/stream", {{"Transfer-Encoding", "chunked"}}, "xyz" + std::string(2000, 'c')).body,
            "none 2003 xyz");
  EXPECT_EQ(c.connections(), 1);  // bodies read to their end keep the connection
  // One byte over the limit, to show that streaming on the other routes has not lifted it here.
  EXPECT_EQ(c.request("POST", "/plain", {}, std::string(1001, 'b')).status, 413);

  // A client that waits for "100 Continue" is answered at once when the
  // handler refuses without reading, and never has to send its body.
  RawClient waiting;
  ASSERT_TRUE(waiting.connect(p));
  // None of the announced 100000000 bytes is sent, so a server that tried to read them before
  // answering would fail the five-second read.
  ASSERT_TRUE(waiting.write("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(waiting.readUntilClosed(5s, &got));
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
  EXPECT_NE(got.find("too much\n"), std::string::npos) << got;

  // One that sends its body anyway still reads the refusal, then the
  // connection closes.
  RawClient sending;
  ASSERT_TRUE(sending.connect(p));
  // Only 200000 of the 10000000 announced bytes are sent, so the body never reaches its end. The
  // server has to close with input still outstanding, and must do so without the client losing the
  // 413.
  ASSERT_TRUE(sending.write("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                            std::string(200000, 'z')));
  got.clear();
  EXPECT_TRUE(sending.readUntilClosed(10s, &got));
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);

  // A client that waits for "100 Continue" gets it once the handler reads.
  RawClient streaming;
  ASSERT_TRUE(streaming.connect(p));
  ASSERT_TRUE(streaming.write("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  got = streaming.read(5s, "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << got;
  ASSERT_TRUE(streaming.write("hello"));
  got = streaming.read(5s, "5 5 hel");
  EXPECT_NE(got.find("5 5 hel"), std::string::npos) << got;
}

TEST(HttpServer, FileDownload) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("velko-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "blob.bin";
  std::string content;
  for (int i = 0; i < 300000; ++i) content += char('a' + i % 26);
  std::ofstream(file, std::ios::binary) << content;
  InProcessServer server(testOptions(), [&](http::Exchange& ex) {
    ex.response().set("Content-Type", "application/octet-stream");
    // The handler names only a path; opening the file, its length and the 404 for a missing one
    // are the server's part.
    ex.response().filePath = ex.request().path == "/missing" ? (dir / "nope").string() : file.string();
  });
  HttpClient c(server.port());
  auto res = c.get("/blob");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
  // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print 300000
  // bytes.
  EXPECT_TRUE(res.body == content);
  res = c.request("HEAD", "/blob");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(res.body, "");
  res = c.get("/missing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(c.connections(), 1);

  // Downloads of many turns each, side by side on the same I/O threads,
  // over kept-alive connections: every body arrives whole and in order.
  std::string large;
  // Neighbouring bytes differ and the pattern repeats only every 53 ('A', 'H', 'O' and so on), so
  // a block that is lost, repeated or swapped shows up unless its shift is a multiple of 53.
  for (int i = 0; i < 1300000; ++i) large += char('A' + (i * 7) % 53);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << large;
  std::vector<std::thread> downloads;
  // Twelve clients with three rounds each make 36 downloads of 1300000 bytes.
  for (int t = 0; t < 12; ++t)
    downloads.emplace_back([&] {
      HttpClient mine(server.port());
      for (int round = 0; round < 3; ++round) {
        auto got = mine.get("/blob");
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.body == large) << "round " << round << ": " << got.body.size() << " bytes";
      }
      EXPECT_EQ(mine.connections(), 1);
    });
  // Joined before the folder is removed, since the downloads still need the file.
  for (auto& d : downloads) d.join();
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, BlockedHandlerDelaysNobodyElse) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  InProcessServer server(testOptions(), [&](http::Exchange& ex) {
    if (ex.request().path == "/block") {
      std::unique_lock lock(mu);
      // The wait gives up `mu`, so all the blocked handlers can be parked here together.
      cv.wait(lock, [&] { return release; });
    }
    ex.response().body = "done";
  });
  std::thread blocked([&] { EXPECT_EQ(testing::httpRequest(server.port(), "GET", "/block").body, "done"); });
  // More blocked requests than base workers: the pool grows.
  std::vector<std::thread> more;
  // With the one above, seven requests are blocked against four base workers.
  for (int i = 0; i < 6; ++i)
    more.emplace_back([&] { EXPECT_EQ(testing::httpRequest(server.port(), "GET", "/block").body, "done"); });
  // Gives the blocked requests time to occupy the workers; without it "/free" might be served
  // before they are.
  std::this_thread::sleep_for(200ms);
  auto res = testing::httpRequest(server.port(), "GET", "/free", {}, "", 3000ms);
  // EXPECT and not ASSERT: returning early would destroy threads that are still joinable, which
  // ends the process.
  EXPECT_EQ(res.body, "done") << res.error;
  {
    std::lock_guard lock(mu);
    // Has to come before the joins, which would otherwise wait for handlers that cannot finish.
    release = true;
  }
  cv.notify_all();
  blocked.join();
  for (auto& t : more) t.join();
}

// Whatever a handler or a worker task throws ends that request or task
// only; the threads that ran it go on serving.
TEST(HttpServer, ThrowsEndOnlyTheirOwnRequest) {
  InProcessServer server(testOptions(), [](http::Exchange& ex) {
    // One throw is a standard exception and the next a plain int, which a handler for
    // `std::exception` alone would let through.
    if (ex.request().path == "/library") throw std::length_error("field too large");
    if (ex.request().path == "/other") throw 7;
    ex.response().body = "fine";
  });
  for (const char* path : {"/library", "/other"}) {
    auto res = testing::httpRequest(server.port(), "GET", path);
    EXPECT_EQ(res.status, 0) << path;  // the connection ended without a reply
    EXPECT_EQ(testing::httpRequest(server.port(), "GET", "/").body, "fine") << path;
  }
  std::promise<void> ran;
  // Eight throwing tasks, twice the four base workers, so losing a thread to each would leave a
  // small pool with nobody to run the task posted after them.
  for (int i = 0; i < 8; ++i) http::post([] { throw 1; });
  http::post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HttpServer, ListenFailures) {
  // Keeps its port taken while the second server tries to bind it.
  InProcessServer first(testOptions(), [](http::Exchange&) {});
  auto opts = testOptions();
  opts.listen = "127.0.0.1:" + std::to_string(first.port());
  // Called directly on the test's thread: `serve` must return the failure, and a server that did
  // start would block here.
  Error err = http::serve(opts, [](http::Exchange&) {});
  EXPECT_EQ(err.message(), "listen tcp " + opts.listen + ": bind: address already in use");

  opts.listen = "nonsense";
  EXPECT_TRUE(http::serve(opts, [](http::Exchange&) {}));

  // Stopping returns a Closed error.
  EXPECT_TRUE(first.stop().is(ErrorKind::Closed));
}

TEST(HttpServer, ListensOnEveryAddress) {
  auto opts = testOptions();
  // No host means every address, and port 0 lets the system choose a free one.
  opts.listen = ":0";
  InProcessServer server(opts, [](http::Exchange& ex) { ex.response().body = ex.request().remoteAddr; });
  ASSERT_NE(server.port(), 0);
  auto res = testing::httpRequest(server.port(), "GET", "/");
  // IPv4 peers of a dual-stack socket show as plain IPv4.
  EXPECT_EQ(res.body.rfind("127.0.0.1:", 0), 0u) << res.body;
}

// A stored file name goes into "Content-Disposition"; whatever it holds, it
// must not end the header line or smuggle a parameter in.
TEST(HttpContent, DispositionNeverCopiesUnsafeBytes) {
  // The rows cover three forms: a bare name, a quoted one when it holds spaces or separators, and
  // the percent-encoded `filename*` for control bytes, quotes, backslashes and non-ASCII text. The
  // name is a `std::string` so that it can hold a NUL; that row gives its length of 8, as a plain
  // literal would be cut after "nul".
  struct Case {
    std::string name, header;
  } cases[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"my report.pdf", "attachment; filename=\"my report.pdf\""},
      {"a;b=c.txt", "attachment; filename=\"a;b=c.txt\""},
      {"x.txt\r\nSet-Cookie: a=b", "attachment; filename*=utf-8''x.txt%0D%0ASet-Cookie%3A%20a%3Db"},
      {"q\"uote\".txt", "attachment; filename*=utf-8''q%22uote%22.txt"},
      {"back\\slash", "attachment; filename*=utf-8''back%5Cslash"},
      {std::string("nul\0tab\t", 8), "attachment; filename*=utf-8''nul%00tab%09"},
      {"отчёт.txt", "attachment; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::contentDisposition("attachment", c.name), c.header) << c.name;
}

}  // namespace
}  // namespace velko
