#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/websocket.h"
#include "tests/harness/net.h"
#include "tests/harness/serve.h"

namespace velko {
namespace {

using testing::InProcessServer;
using testing::WsClient;
using namespace std::chrono_literals;

std::shared_ptr<const std::string> frame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The connections the server holds, and what happened to them.
struct Hub {
  std::mutex mu;
  std::vector<std::shared_ptr<http::WebSocket>> conns;
  std::map<uint64_t, int> closes;  // id → number of onClose calls
  std::vector<std::string> received;
  std::atomic<int> inHandler{0};
  std::atomic<bool> overlapped{false};

  std::shared_ptr<http::WebSocket> conn(size_t i) {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  int closeCount(uint64_t id) {
    std::lock_guard lock(mu);
    return closes[id];
  }
};

// Upgrades "/ws"; a message "sleep N" sleeps N ms before its echo, "close"
// makes the server end the connection; everything else is echoed.
http::Handler echoServer(Hub& hub) {
  return [&hub](http::Exchange& ex) {
    if (ex.request().path != "/ws") {
      ex.response() = http::Response::text(404, "404 page not found");
      return;
    }
    if (ex.request().hasQuery("refuse")) {
      ex.response() = http::Response::text(503, "connection limit reached");
      return;
    }
    auto ws = ex.upgrade();
    if (!ws) return;
    {
      std::lock_guard lock(hub.mu);
      hub.conns.push_back(ws);
    }
    std::weak_ptr<http::WebSocket> weak = ws;
    ws->start(
        [&hub, weak](std::string msg) {
          auto ws = weak.lock();
          if (!ws) return;
          if (hub.inHandler++ > 0) hub.overlapped = true;
          {
            std::lock_guard lock(hub.mu);
            hub.received.push_back(msg);
          }
          if (msg.rfind("sleep ", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(msg.substr(6))));
          hub.inHandler--;
          if (msg == "close") {
            ws->close();
            return;
          }
          ws->send(frame(msg));
        },
        [&hub, id = ws->id()] {
          std::lock_guard lock(hub.mu);
          hub.closes[id]++;
        });
  };
}

http::ServerOptions options() {
  http::ServerOptions o;
  o.workerThreads = 8;
  return o;
}

bool waitFor(std::function<bool()> cond, std::chrono::milliseconds timeout = 5000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WebSocket, EchoAndServerClose) {
  Hub hub;
  InProcessServer server(options(), echoServer(hub));
  WsClient c;
  ASSERT_TRUE(c.connect(server.port(), "/ws?protocol=1")) << c.refusedStatus() << " " << c.refusedBody();
  c.sendJSON(json::object{{"type", "ping"}, {"id", "1"}});
  auto reply = c.receive();
  EXPECT_EQ(reply["type"], "ping");
  EXPECT_EQ(reply["id"], "1");

  c.sendText("close");
  EXPECT_TRUE(c.expectClosed());
  auto ws = hub.conn(0);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(waitFor([&] { return hub.closeCount(ws->id()) == 1; }));
  EXPECT_FALSE(ws->send(frame("late")));
  ws->close();  // again: nothing more happens
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hub.closeCount(ws->id()), 1);
}

TEST(WebSocket, PeerCloseRunsOnCloseOnce) {
  Hub hub;
  InProcessServer server(options(), echoServer(hub));
  WsClient polite, abrupt;
  ASSERT_TRUE(polite.connect(server.port()));
  ASSERT_TRUE(abrupt.connect(server.port()));
  ASSERT_TRUE(waitFor([&] { return hub.conn(1) != nullptr; }));
  polite.close();
  abrupt.drop();
  for (size_t i = 0; i < 2; ++i) {
    auto ws = hub.conn(i);
    EXPECT_TRUE(waitFor([&] { return hub.closeCount(ws->id()) == 1; }));
  }
  EXPECT_NE(hub.conn(0)->id(), hub.conn(1)->id());
}

TEST(WebSocket, RefusedUpgrades) {
  Hub hub;
  InProcessServer server(options(), echoServer(hub));
  // The handler's own refusal before upgrading.
  WsClient c;
  EXPECT_FALSE(c.connect(server.port(), "/ws?refuse=1"));
  EXPECT_EQ(c.refusedStatus(), 503);
  EXPECT_EQ(c.refusedBody(), "connection limit reached\n");
  // No handshake at all: the upgrade refuses.
  auto res = testing::httpRequest(server.port(), "GET", "/ws");
  EXPECT_TRUE(res.status == 400 || res.status == 426) << res.status;
  res = testing::httpRequest(server.port(), "GET", "/ws",
                             {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "8"}});
  EXPECT_EQ(res.status, 426);
  EXPECT_TRUE(hub.conn(0) == nullptr);
}

TEST(WebSocket, MessagesOfOneConnectionAreHandledInOrder) {
  Hub hub;
  InProcessServer server(options(), echoServer(hub));
  WsClient c;
  ASSERT_TRUE(c.connect(server.port()));
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    // Early messages take longest: a loop that ran them side by side would
    // answer out of order.
    sent.push_back("sleep " + std::to_string((20 - i) * 3));
    ASSERT_TRUE(c.sendText(sent.back()));
  }
  for (const auto& s : sent) EXPECT_EQ(c.receiveText(), s);
  EXPECT_FALSE(hub.overlapped);
}

TEST(WebSocket, ConnectionsRunSideBySide) {
  Hub hub;
  InProcessServer server(options(), echoServer(hub));
  WsClient slow, quick;
  ASSERT_TRUE(slow.connect(server.port()));
  ASSERT_TRUE(quick.connect(server.port()));
  slow.sendText("sleep 1500");
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  quick.sendText("hi");
  EXPECT_EQ(quick.receiveText(), "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(slow.receiveText(), "sleep 1500");
}

TEST(WebSocket, StalledReaderIsDroppedOthersKeepReceiving) {
  Hub hub;
  auto opts = options();
  opts.maxQueuedBytes = 256 * 1024;
  InProcessServer server(opts, echoServer(hub));
  WsClient stalled, healthy;
  // Connections open on different I/O threads, so the second connects only
  // once the first is known, to keep the two apart.
  ASSERT_TRUE(stalled.connect(server.port()));
  ASSERT_TRUE(waitFor([&] { return hub.conn(0) != nullptr; }));
  ASSERT_TRUE(healthy.connect(server.port()));
  ASSERT_TRUE(waitFor([&] { return hub.conn(1) != nullptr; }));
  auto toStalled = hub.conn(0), toHealthy = hub.conn(1);

  // The same bytes go to both, as a broadcast does; the stalled client
  // never reads, so its queue grows until it passes the bound.
  auto big = frame(std::string(64 * 1024, 'x'));
  bool dropped = false;
  int sent = 0;
  for (; sent < 2000 && !dropped; ++sent) {
    dropped = !toStalled->send(big);
    ASSERT_TRUE(toHealthy->send(big));
    auto got = healthy.receiveText();
    ASSERT_TRUE(got && got->size() == big->size()) << "healthy client starved after " << sent;
  }
  EXPECT_TRUE(dropped) << "the queue of a client that never reads was not bounded";
  EXPECT_TRUE(waitFor([&] { return hub.closeCount(toStalled->id()) == 1; }));
  EXPECT_FALSE(toStalled->send(big));
  // The healthy one goes on.
  ASSERT_TRUE(toHealthy->send(frame("still here")));
  EXPECT_EQ(healthy.receiveText(), "still here");
  EXPECT_EQ(hub.closeCount(toHealthy->id()), 0);
}

TEST(WebSocket, OneLargeFrameIntoAnEmptyQueueGoesOut) {
  Hub hub;
  auto opts = options();
  opts.maxQueuedBytes = 64 * 1024;
  InProcessServer server(opts, echoServer(hub));
  WsClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(waitFor([&] { return hub.conn(0) != nullptr; }));
  std::string large(1024 * 1024, 'y');
  ASSERT_TRUE(hub.conn(0)->send(frame(large)));
  auto got = c.receiveText();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), large.size());
}

TEST(WebSocket, MessageSizeLimit) {
  Hub hub;
  InProcessServer server(options(), echoServer(hub));
  // The largest body escaped six times still fits.
  WsClient c;
  ASSERT_TRUE(c.connect(server.port()));
  std::string fits(7 * 1024 * 1024, 'a');
  ASSERT_TRUE(c.sendText(fits, 30000ms));
  auto echo = c.receiveText(30000ms);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), fits.size());

  WsClient big;
  ASSERT_TRUE(big.connect(server.port()));
  big.sendText(std::string(9 * 1024 * 1024, 'b'), 30000ms);
  EXPECT_TRUE(big.expectClosed());
  ASSERT_TRUE(waitFor([&] { return hub.conn(1) && hub.closeCount(hub.conn(1)->id()) == 1; }));
  std::lock_guard lock(hub.mu);
  EXPECT_EQ(hub.received.size(), 1u);  // the oversized one never reached a handler
}

TEST(WebSocket, SilentPeerIsDroppedSlowHandlerIsNot) {
  Hub hub;
  auto opts = options();
  opts.pingSeconds = 1;
  InProcessServer server(opts, echoServer(hub));
  WsClient slow, silent;
  ASSERT_TRUE(slow.connect(server.port()));
  ASSERT_TRUE(silent.connect(server.port()));
  // A handler that runs past the ping time-out keeps its connection.
  ASSERT_TRUE(slow.sendText("sleep 3000"));
  EXPECT_EQ(slow.receiveText(), "sleep 3000");
  // A peer that answered no ping for that long (it never read) is gone;
  // the one that read and answered pings is not.
  EXPECT_TRUE(silent.expectClosed());
  EXPECT_TRUE(slow.expectSilence(2500ms));
}

// Opens a WebSocket by hand, for bytes no client library would send.
::testing::AssertionResult openByHand(testing::RawClient& c, uint16_t port) {
  if (!c.connect(port)) return ::testing::AssertionFailure() << "no connection";
  c.write(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head = c.read(5000ms, "\r\n\r\n");
  if (head.rfind("HTTP/1.1 101", 0) != 0 || head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos)
    return ::testing::AssertionFailure() << head;
  return ::testing::AssertionSuccess();
}

TEST(WebSocket, FramingAndClosingHandshake) {
  using testing::ClientFrame;
  using testing::encodeFrame;
  using testing::ServerFrame;
  Hub hub;
  InProcessServer server(options(), echoServer(hub));

  // One write: a fragmented message with a ping between its fragments, then
  // a second message. The pong goes out at once, the messages are handled
  // in order.
  testing::RawClient c;
  ASSERT_TRUE(openByHand(c, server.port()));
  c.write(encodeFrame({1, "ab", false}) + encodeFrame({9, "p"}) + encodeFrame({0, "cd"}) + encodeFrame({1, "next"}));
  EXPECT_EQ(testing::decodeFrames(c.read(5000ms, "next")),
            (std::vector<ServerFrame>{{10, "p"}, {1, "abcd"}, {1, "next"}}));
  // The peer's close is answered with its code, then the server hangs up.
  c.write(encodeFrame({8, std::string("\x03\xe8", 2) + "bye"}));
  std::string rest;
  EXPECT_TRUE(c.readUntilClosed(5000ms, &rest));
  EXPECT_EQ(testing::decodeFrames(rest), (std::vector<ServerFrame>{{8, std::string("\x03\xe8", 2)}}));

  // A frame breaking the protocol is answered with close code 1002.
  testing::RawClient bad;
  ASSERT_TRUE(openByHand(bad, server.port()));
  bad.write(encodeFrame(ClientFrame{1, "unmasked", true, false}));
  rest.clear();
  EXPECT_TRUE(bad.readUntilClosed(5000ms, &rest));
  EXPECT_EQ(testing::decodeFrames(rest), (std::vector<ServerFrame>{{8, std::string("\x03\xea", 2)}}));

  ASSERT_TRUE(waitFor([&] { return hub.conn(1) && hub.closeCount(hub.conn(1)->id()) == 1; }));
  EXPECT_EQ(hub.closeCount(hub.conn(0)->id()), 1);
  std::lock_guard lock(hub.mu);
  EXPECT_EQ(hub.received, (std::vector<std::string>{"abcd", "next"}));
}

TEST(WebSocket, StopEndsOpenConnections) {
  Hub hub;
  auto server = std::make_unique<InProcessServer>(options(), echoServer(hub));
  WsClient c;
  ASSERT_TRUE(c.connect(server->port()));
  ASSERT_TRUE(waitFor([&] { return hub.conn(0) != nullptr; }));
  EXPECT_TRUE(server->stop().is(ErrorKind::Closed));
  EXPECT_TRUE(c.expectClosed());
  EXPECT_EQ(hub.closeCount(hub.conn(0)->id()), 1);
  EXPECT_FALSE(hub.conn(0)->send(frame("after")));
}

}  // namespace
}  // namespace velko
