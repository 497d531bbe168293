// Network clients for tests: a blocking HTTP client, a raw TCP client (for
// misbehaving peers) and a WebSocket client whose helpers let protocol tests
// read as transcripts:
//
//   WsClient c;
//   ASSERT_TRUE(c.connect(port));
//   c.sendJSON({{"type", "login"}, {"id", "1"}, ...});
//   auto reply = c.receive();
//   EXPECT_EQ(reply["type"], "auth");
//   EXPECT_TRUE(c.expectClosed());
//
// Every call has a time-out; none blocks forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"

namespace velko::testing {

using std::chrono::milliseconds;
constexpr milliseconds kDefaultTimeout{10000};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;  // 0 when no response came (see error)
  HeaderList headers;
  std::string body;
  std::string error;  // why no response came
  bool keepAlive = true;

  // The first header of that name (letter case ignored), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One keep-alive connection; request() reconnects when the connection was
// closed.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpResult request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                     std::string body = "", milliseconds timeout = kDefaultTimeout);
  HttpResult get(std::string_view target, milliseconds timeout = kDefaultTimeout) { return request("GET", target, {}, "", timeout); }
  // Connections opened so far (1 while keep-alive holds).
  int connections() const { return connections_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int connections_ = 0;
};

// A single request on a fresh connection.
HttpResult httpRequest(uint16_t port, std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string body = "",
                       milliseconds timeout = kDefaultTimeout);

// Bytes over plain TCP, for clients that break the rules (slow heads,
// broken requests).
class RawClient {
 public:
  RawClient();
  ~RawClient();
  bool connect(uint16_t port, std::string host = "127.0.0.1");
  // False when the peer has closed (the write failed).
  bool write(std::string_view bytes);
  // Reads until the peer closes or the time-out passes; true when it closed.
  bool readUntilClosed(milliseconds timeout, std::string* received = nullptr);
  // Reads what arrives within the time-out (stops early once `until` is
  // seen, when given).
  std::string read(milliseconds timeout, std::string_view until = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:port and upgrades with `target` (path and query).
  // On a refusal, false; refusedStatus() and refusedBody() hold the answer.
  bool connect(uint16_t port, std::string_view target = "/ws", std::string host = "127.0.0.1",
               milliseconds timeout = kDefaultTimeout);
  int refusedStatus() const { return refusedStatus_; }
  const std::string& refusedBody() const { return refusedBody_; }

  bool sendText(std::string_view text, milliseconds timeout = kDefaultTimeout);
  bool sendJSON(const json::value& v, milliseconds timeout = kDefaultTimeout);

  // The next text frame, or nullopt when none came within the time-out or
  // the server closed.
  std::optional<std::string> receiveText(milliseconds timeout = kDefaultTimeout);
  // The next frame parsed as a JSON object; a test failure (and an empty
  // object) when none came or it is no object.
  json::object receive(milliseconds timeout = kDefaultTimeout);
  // Whether the server ended the connection within the time-out without
  // sending another frame.
  ::testing::AssertionResult expectClosed(milliseconds timeout = kDefaultTimeout);
  // Whether nothing arrives within the time-out (and the connection stays).
  ::testing::AssertionResult expectSilence(milliseconds timeout);
  bool closedByServer() const;

  // A polite close (close frame) or an abrupt one (socket closed).
  void close();
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int refusedStatus_ = 0;
  std::string refusedBody_;
};

// A WebSocket frame as a client writes it, including forms no library sends
// (unmasked, reserved bits set, a length in a longer form than it needs).
struct ClientFrame {
  uint8_t op;
  std::string payload;
  bool fin = true;
  bool masked = true;
  uint8_t rsv = 0;     // bits of 0x70
  int lengthForm = 0;  // 126 or 127: that form of the length, whatever the size
};
std::string encodeFrame(const ClientFrame& f);

// The complete frames at the front of `bytes` as a server writes them
// (unmasked); an incomplete one at the end is left.
struct ServerFrame {
  uint8_t op;
  std::string payload;
  bool operator==(const ServerFrame&) const = default;
};
std::vector<ServerFrame> decodeFrames(std::string_view bytes);

}  // namespace velko::testing
