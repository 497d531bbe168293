/*
 * Blocking network clients for tests, built mostly on asynchronous Asio and Beast operations that
 * run on the caller's own thread. An operation starts with a handler that sets a flag, and
 * runUntil() drives the client's private io_context until that flag is set or a deadline passes,
 * so pending reads make no progress between calls. The HTTP client keeps one stream across
 * requests, the raw client hands back bytes as they come, and the WebSocket client queues messages
 * in an inbox that its receive and expect calls consult. Frame encoding and decoding work on plain
 * bytes without a connection.
 */
#include "tests/harness/net.h"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/platform/text.h"

namespace velko::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs the io_context until `done` or the deadline; true when done.
template <class Pred>
bool runUntil(asio::io_context& ioc, Clock::time_point deadline, Pred done) {
  // The predicate is tested before the clock, so an operation that finished in the last pass
  // counts as done even if the deadline has passed meanwhile.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // An io_context that ran out of work stays stopped, and without the restart it would return at
    // once without running newly started operations.
    ioc.restart();
    ioc.run_one_until(deadline);
  }
  return true;
}

bool connectTcp(asio::io_context& ioc, beast::tcp_stream& s, const std::string& host, uint16_t port,
                milliseconds timeout, std::string* error) {
  beast::error_code ec;
  tcp::resolver r(ioc);
  auto results = r.resolve(host, std::to_string(port), ec);
  if (ec) {
    if (error) *error = "resolve: " + ec.message();
    return false;
  }
  bool done = false;
  s.expires_after(timeout);
  s.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  // The stream's own timer ends the connect with an error at `timeout`; the extra second lets that
  // handler run while the locals it refers to still exist. With 10000 ms the loop waits up to
  // 11000 ms.
  runUntil(ioc, Clock::now() + timeout + milliseconds(1000), [&] { return done; });
  if (!done || ec) {
    if (error) *error = "connect: " + (done ? ec.message() : std::string("timed out"));
    return false;
  }
  return true;
}

}  // namespace

std::string HttpResult::header(std::string_view name) const {
  // An absent header and one with an empty value both give ""; hasHeader() tells them apart.
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return "";
}

bool HttpResult::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return true;
  return false;
}

// ---- HTTP ----

struct HttpClient::Impl {
  // Declared before the stream so that it is destroyed after it: the stream uses this context
  // until its end.
  asio::io_context ioc;
  std::string host;
  uint16_t port;
  std::optional<beast::tcp_stream> stream;
  // May hold bytes read past the end of one response, which belong to the next one, so it is
  // cleared only for a new connection.
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(uint16_t port, std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                               std::string body, milliseconds timeout) {
  HttpResult out;
  Impl& d = *impl_;
  // Fixed before connecting, so that connect, write and read share one time budget.
  auto deadline = Clock::now() + timeout;
  if (!d.stream) {
    d.stream.emplace(d.ioc);
    d.buffer.clear();
    if (!connectTcp(d.ioc, *d.stream, d.host, d.port, timeout, &out.error)) {
      d.stream.reset();
      return out;
    }
    ++connections_;
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, d.host + ":" + std::to_string(d.port));
  // insert() keeps repeated names as separate headers, where set() would replace the earlier one.
  for (const auto& [k, v] : headers) req.insert(k, v);
  bool hasLength = false;
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Transfer-Encoding")) hasLength = true;
  req.body() = std::move(body);
  // Adds the Content-Length, unless the caller chose the framing, so a test can announce a length
  // that differs from the body. An empty POST or PUT gets "Content-Length: 0", an empty GET gets
  // none.
  if (!hasLength && (!req.body().empty() || method == "POST" || method == "PUT")) req.prepare_payload();

  beast::error_code ec;
  bool done = false;
  d.stream->expires_at(deadline);
  bhttp::async_write(*d.stream, req, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  runUntil(d.ioc, deadline + milliseconds(1000), [&] { return done; });
  if (!done || ec) {
    out.error = "write: " + (done ? ec.message() : std::string("timed out"));
    // The connection is in an unknown state after a failure; without a stream the next request()
    // connects afresh. This request is not retried.
    d.stream.reset();
    return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default limit would make large response bodies fail.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  // A HEAD response may announce a length but carries no body; without this the parser would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  done = false;
  bhttp::async_read(*d.stream, d.buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  runUntil(d.ioc, deadline + milliseconds(1000), [&] { return done; });
  if (!done || ec) {
    out.error = "read: " + (done ? ec.message() : std::string("timed out"));
    d.stream.reset();
    return out;
  }
  auto& res = parser.get();
  out.status = int(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  out.keepAlive = res.keep_alive();
  // The server will close this connection, so the next request() opens another and connections()
  // grows by one.
  if (!out.keepAlive) d.stream.reset();
  return out;
}

HttpResult httpRequest(uint16_t port, std::string_view method, std::string_view target, const HeaderList& headers,
                       std::string body, milliseconds timeout) {
  HttpClient c(port);
  return c.request(method, target, headers, std::move(body), timeout);
}

// ---- raw TCP ----

struct RawClient::Impl {
  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;

  // One read of whatever arrives before the deadline; false when nothing
  // completed in time.
  bool readSome(Clock::time_point deadline, char* buf, size_t size, size_t& got, beast::error_code& ec) {
    bool done = false;
    got = 0;
    // When this expires the read completes with beast::error::timeout, so a time-out normally
    // returns true with that error in `ec`; callers must look at both.
    stream->expires_at(deadline);
    stream->async_read_some(asio::buffer(buf, size), [&](beast::error_code e, size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    runUntil(ioc, deadline + milliseconds(1000), [&] { return done; });
    return done;
  }
};

RawClient::RawClient() : impl_(std::make_unique<Impl>()) {}
RawClient::~RawClient() = default;

bool RawClient::connect(uint16_t port, std::string host) {
  impl_->stream.emplace(impl_->ioc);
  return connectTcp(impl_->ioc, *impl_->stream, host, port, kDefaultTimeout, nullptr);
}

bool RawClient::write(std::string_view bytes) {
  beast::error_code ec;
  asio::write(impl_->stream->socket(), asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool RawClient::readUntilClosed(milliseconds timeout, std::string* received) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  bool closed = false;
  while (!closed) {
    size_t got = 0;
    beast::error_code ec;
    if (!impl_->readSome(deadline, buf, sizeof buf, got, ec)) return false;
    // Appended before the error is examined, so the caller also gets what came ahead of a
    // time-out.
    if (received) received->append(buf, got);
    if (ec == beast::error::timeout) return false;
    // An error other than the time-out, a reset as well as an orderly end, counts as closed.
    if (ec) closed = true;
  }
  return true;
}

std::string RawClient::read(milliseconds timeout, std::string_view until) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (Clock::now() < deadline) {
    size_t got = 0;
    beast::error_code ec;
    bool done = impl_->readSome(deadline, buf, sizeof buf, got, ec);
    out.append(buf, got);
    if (!done || ec) break;
    // Searches all bytes so far, since `until` may be split over two reads. The result can run on
    // past it.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// ---- WebSocket ----

std::string encodeFrame(const ClientFrame& f) {
  std::string out;
  // First byte: FIN, reserved bits and opcode. A final text frame (op 1) gives 0x81.
  out += char((f.fin ? 0x80 : 0) | f.rsv | f.op);
  uint64_t n = f.payload.size();
  char m = f.masked ? char(0x80) : 0;
  // Lengths up to 125 fit beside the mask bit: a masked payload of 5 bytes gives 0x85.
  if (n < 126 && !f.lengthForm) {
    out += char(m | char(n));
  } else if ((n <= 0xffff && f.lengthForm != 127) || f.lengthForm == 126) {
    out += char(m | 126);
    // Big-endian, so 300 is written as 0x01 0x2c. When form 126 is forced on a larger payload only
    // the low 16 bits are written: 70000 is announced as 4464.
    out += char(n >> 8);
    out += char(n & 0xff);
  } else {
    out += char(m | 127);
    for (int i = 7; i >= 0; --i) out += char((n >> (8 * i)) & 0xff);
  }
  const uint8_t key[4] = {0x12, 0x9a, 0x07, 0xf3};
  if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
  // The four key bytes repeat over the payload: byte 0 and byte 4 both use key[0], so 'H' (0x48)
  // in either place becomes 0x5a.
  for (size_t i = 0; i < n; ++i) out += f.masked ? char(uint8_t(f.payload[i]) ^ key[i & 3]) : f.payload[i];
  return out;
}

std::vector<ServerFrame> decodeFrames(std::string_view bytes) {
  std::vector<ServerFrame> frames;
  auto byte = [&](size_t i) { return uint8_t(bytes[i]); };
  for (size_t at = 0; at + 2 <= bytes.size();) {
    uint64_t n = byte(at + 1) & 0x7f;
    size_t head = 2;
    if (n == 126 || n == 127) {
      size_t width = n == 126 ? 2 : 8;
      if (at + 2 + width > bytes.size()) break;
      n = 0;
      // Big-endian: the bytes 0x01 0x2c give 1, then 256 + 44 = 300.
      for (size_t i = 0; i < width; ++i) n = (n << 8) | byte(at + 2 + i);
      head += width;
    }
    if (at + head + n > bytes.size()) break;
    // Keeps the opcode alone; FIN and the reserved bits are dropped, so fragments of one message
    // come out as separate frames.
    frames.push_back({uint8_t(byte(at) & 0x0f), std::string(bytes.substr(at + head, size_t(n)))});
    at += head + size_t(n);
  }
  return frames;
}

struct WsClient::Impl {
  asio::io_context ioc;
  std::optional<bws::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  bool reading = false;
  bool closed = false;
  std::string closeReason;

  void startRead() {
    // Beast allows one outstanding read per stream, hence the `reading` guard.
    if (reading || closed || !ws) return;
    reading = true;
    ws->async_read(buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        // Messages already in the inbox stay there and can still be received after the close.
        closed = true;
        closeReason = ec.message();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      // Reading goes on while the context runs, which also lets Beast answer pings and notice a
      // close frame, as it handles those within a read.
      startRead();
    });
  }

  // Waits for a frame or the end of the connection.
  void pump(Clock::time_point deadline) {
    startRead();
    // Returns at once if a message is already queued. A read still pending at the deadline is left
    // in place for the next call.
    runUntil(ioc, deadline, [&] { return !inbox.empty() || closed; });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

// The pending read's handler points into Impl, so it has to finish before Impl is freed.
WsClient::~WsClient() { drop(); }

bool WsClient::connect(uint16_t port, std::string_view target, std::string host, milliseconds timeout) {
  Impl& d = *impl_;
  auto deadline = Clock::now() + timeout;
  d.ws.emplace(d.ioc);
  // If no TCP connection comes about, refusedBody() holds the connect error rather than a server's
  // answer.
  if (!connectTcp(d.ioc, beast::get_lowest_layer(*d.ws), host, port, timeout, &refusedBody_)) {
    d.ws.reset();
    return false;
  }
  beast::get_lowest_layer(*d.ws).expires_at(deadline);
  d.ws->read_message_max(64 * 1024 * 1024);
  bws::response_type res;
  beast::error_code ec;
  bool done = false;
  d.ws->async_handshake(res, host + ":" + std::to_string(port), std::string(target), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  runUntil(d.ioc, deadline + milliseconds(1000), [&] { return done; });
  if (!done || ec) {
    refusedStatus_ = int(res.result_int());
    refusedBody_ = res.body();
    if (!done) refusedBody_ = "handshake timed out";
    d.ws.reset();
    return false;
  }
  // Otherwise the handshake's deadline would later cut off an idle connection. From here on the
  // callers' runUntil() deadlines set the limits.
  beast::get_lowest_layer(*d.ws).expires_never();
  return true;
}

bool WsClient::sendText(std::string_view text, milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.ws || d.closed) return false;
  beast::error_code ec;
  bool done = false;
  d.ws->text(true);
  // A write that never completes means the server stopped reading; the
  // stream is no longer usable after the time-out.
  d.ws->async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  // Reading during the write keeps a server that is itself blocked on sending from stalling both
  // sides; what arrives goes to the inbox.
  d.startRead();
  if (!runUntil(d.ioc, Clock::now() + timeout, [&] { return done; })) {
    // Runs the cancelled write's handler while `ec`, `done` and the text it refers to are still
    // alive.
    drop();
    return false;
  }
  return !ec;
}

bool WsClient::sendJSON(const json::value& v, milliseconds timeout) { return sendText(json::encode(v), timeout); }

std::optional<std::string> WsClient::receiveText(milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.ws) return std::nullopt;
  d.pump(Clock::now() + timeout);
  if (d.inbox.empty()) return std::nullopt;
  std::string s = std::move(d.inbox.front());
  d.inbox.pop_front();
  return s;
}

json::object WsClient::receive(milliseconds timeout) {
  auto text = receiveText(timeout);
  if (!text) {
    ADD_FAILURE() << (impl_->closed ? "connection closed: " + impl_->closeReason : std::string("no frame in time"));
    return {};
  }
  auto v = json::parse(*text);
  if (!v.ok() || !v->is_object()) {
    ADD_FAILURE() << "frame is no JSON object: " << *text;
    return {};
  }
  return v->as_object();
}

::testing::AssertionResult WsClient::expectClosed(milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.ws) return ::testing::AssertionFailure() << "not connected";
  d.pump(Clock::now() + timeout);
  // A message left unread from earlier fails this too, and it stays in the inbox.
  if (!d.inbox.empty()) return ::testing::AssertionFailure() << "got a frame instead: " << d.inbox.front();
  if (!d.closed) return ::testing::AssertionFailure() << "still open after the time-out";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WsClient::expectSilence(milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.ws) return ::testing::AssertionFailure() << "not connected";
  // Success takes the full time-out, as only a message or a close ends the wait early.
  d.pump(Clock::now() + timeout);
  if (!d.inbox.empty()) return ::testing::AssertionFailure() << "got a frame: " << d.inbox.front();
  if (d.closed) return ::testing::AssertionFailure() << "connection closed: " << d.closeReason;
  return ::testing::AssertionSuccess();
}

// Reports the flag without polling the socket, so a close shows only after another call has run
// the context. It is also true once close() or drop() has ended a connection.
bool WsClient::closedByServer() const { return impl_->closed; }

void WsClient::close() {
  Impl& d = *impl_;
  if (!d.ws) return;
  if (!d.closed) {
    bool done = false;
    beast::get_lowest_layer(*d.ws).expires_after(std::chrono::seconds(2));
    d.ws->async_close(bws::close_code::normal, [&](beast::error_code) { done = true; });
    // Waits for the outstanding read as well as the close. The loop's three seconds exceed the
    // stream's two, leaving room for the time-out to be delivered.
    runUntil(d.ioc, Clock::now() + std::chrono::seconds(3), [&] { return done && !d.reading; });
  }
  drop();
}

void WsClient::drop() {
  Impl& d = *impl_;
  if (!d.ws) return;
  beast::error_code ec;
  // The error is ignored because the peer may already have ended the connection.
  beast::get_lowest_layer(*d.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(*d.ws).close();
  // Let the pending operations finish before the stream goes.
  d.ioc.restart();
  // Returns as soon as no work is left; the two seconds are only an upper bound.
  d.ioc.run_for(std::chrono::seconds(2));
  d.ws.reset();
  d.closed = true;
  d.reading = false;
}

}  // namespace velko::testing
