// The HTTP server and the WebSocket connections over Boost.Beast.
//
// Threads: each I/O thread runs an io_context of its own, and every
// connection lives on one of them (given out in turn), so its I/O is
// serialised without a strand and the threads share no queue of work; every
// handler runs on the worker pool.
//
// Lifetime: every connection holds the Core (and with it the io_context), so
// a WebSocket kept by a handler past the end of serve() is still a valid
// object whose send() simply fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/platform/http.h"
#include "internal/platform/http_internal.h"
#include "internal/platform/log.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "internal/platform/websocket.h"
#include "internal/platform/ws_frame.h"

namespace velko::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

std::atomic<uint64_t> nextConnectionId{1};

// A live connection as the Core sees it: something that can be cut off when
// serve() ends.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void abort() = 0;  // thread-safe
  // Ends the connection if it is still waiting for a request head.
  virtual void shedIfIdle() {}
};

struct Core {
  // One per I/O thread; the first also runs the listener.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::atomic<size_t> nextIoc{0};
  asio::io_context& pick() { return *iocs[nextIoc++ % iocs.size()]; }
  ServerOptions opts;
  Handler root;

  std::mutex mu;  // guards live and stopping
  std::unordered_map<Conn*, std::weak_ptr<Conn>> live;
  bool stopping = false;

  // A connection that appears while serve() winds down (a handler that
  // upgrades late) is cut off at once, or the I/O threads would never run
  // out of work.
  void add(const std::shared_ptr<Conn>& c) {
    bool late;
    {
      std::lock_guard lock(mu);
      live[c.get()] = c;
      late = stopping;
    }
    if (late) c->abort();
  }
  void remove(Conn* c) {
    std::lock_guard lock(mu);
    live.erase(c);
  }
  // Connections that hold a descriptor while they wait for a request head (a
  // new one, or a keep-alive one between requests), in the order they began
  // to wait: when descriptors run short, the longest waiting go first so
  // that a new client can get in.
  std::mutex idleMu;
  std::map<uint64_t, std::weak_ptr<Conn>> idle;
  uint64_t idleSeq = 0;

  uint64_t markIdle(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(idleMu);
    idle.emplace(++idleSeq, c);
    return idleSeq;
  }
  void unmarkIdle(uint64_t& ticket) {
    if (ticket == 0) return;
    std::lock_guard lock(idleMu);
    idle.erase(ticket);
    ticket = 0;
  }
  // Ends up to `n` of the longest waiting; returns how many were asked to go.
  size_t shedIdle(size_t n) {
    std::vector<std::shared_ptr<Conn>> oldest;
    {
      std::lock_guard lock(idleMu);
      while (oldest.size() < n && !idle.empty()) {
        if (auto c = idle.begin()->second.lock()) oldest.push_back(std::move(c));
        idle.erase(idle.begin());
      }
    }
    for (auto& c : oldest) c->shedIfIdle();
    return oldest.size();
  }

  void abortAll() {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& [p, w] : live)
        if (auto c = w.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->abort();
  }
};

std::chrono::seconds secs(int n) { return std::chrono::seconds(n > 0 ? n : 1); }

// The file sends of one I/O thread take turns in one queue of their own, and
// only the turn at its head waits among the thread's handlers: whatever
// else the thread has to do (the frames and reads of its other connections)
// waits behind at most one turn, however many downloads the thread serves.
struct FileTurns {
  std::deque<std::function<void()>> waiting;
  bool posted = false;  // a runner waits among the thread's handlers
};
thread_local FileTurns fileTurns;

void postFileTurn(const asio::any_io_executor& ex) {
  asio::post(ex, [ex] {
    FileTurns& t = fileTurns;
    std::function<void()> turn = std::move(t.waiting.front());
    t.waiting.pop_front();
    // The next runner is queued before this turn runs, so a turn that
    // throws cannot stall the others; a turn that asks for another goes to
    // the back of the queue.
    t.posted = !t.waiting.empty();
    if (t.posted) postFileTurn(ex);
    turn();
  });
}

void queueFileTurn(const asio::any_io_executor& ex, std::function<void()> turn) {
  FileTurns& t = fileTurns;
  t.waiting.push_back(std::move(turn));
  if (!t.posted) {
    t.posted = true;
    postFileTurn(ex);
  }
}

// Runs an I/O thread's io_context. A completion handler or timer that
// throws (a library refusing input it cannot hold, memory that cannot be
// had) loses only itself: the objects it held, and with them its
// connection, are released as the exception passes, and the thread goes on
// with the next handler.
void runIoThread(asio::io_context& ioc) {
  static RateLimitedLog escaped(std::chrono::seconds(10));
  for (;;) {
    try {
      ioc.run();
      // Turns still queued hold their connections; they go while the
      // server that owns them is still there.
      fileTurns.waiting.clear();
      fileTurns.posted = false;
      return;
    } catch (const std::exception& e) {
      escaped.log(cat("http: connection ended by an internal error: ", e.what()));
    } catch (...) {
      escaped.log("http: connection ended by an internal error");
    }
  }
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(ep.port());
  return "[" + a.to_string() + "]:" + std::to_string(ep.port());
}

std::string httpDate() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// ---------------------------------------------------------------------------
// WebSocket connection
//
// Beast answers the opening handshake; after it the connection speaks the
// framing itself (ws_frame.h) straight on the socket. That lets the writer
// put every frame waiting for a connection into one write (a broadcast
// queues one frame on hundreds of connections at once, and one system call
// per frame is what a busy server spends its time on), lets control frames
// (pongs, pings, the closing handshake) share the writer instead of racing
// it, and keeps no read buffer on an idle connection: the socket is read
// only once it is readable, into a buffer of the I/O thread.

class WsConn;
// The writers to start when the thread's outermost DeferredWrites ends; the
// list keeps its room from one use to the next.
thread_local std::vector<std::shared_ptr<WsConn>> kickList;
thread_local bool deferring = false;

using wsframe::Opcode;

// Frames up to this size are copied next to their headers, so a batch of
// small frames is one buffer; larger ones are written from where they are.
constexpr size_t kCopyBelow = 8 * 1024;
// One write takes at most this many bytes and buffers.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchBuffers = 48;
// How long the closing handshake may take to go out before the socket is cut.
constexpr auto kCloseLinger = std::chrono::seconds(5);

// Completes the opening handshake on the connection's thread and waits for
// it; the socket when the connection is open. On a refusal Beast has
// answered the request and the socket is closed.
std::optional<tcp::socket> acceptWebSocket(beast::tcp_stream&& stream, const bhttp::request<bhttp::string_body>& req,
                                           const ServerOptions& o) {
  stream.expires_never();
  // The stream lives in the handshake's own handlers, so it ends on the
  // connection's thread like every other use of it.
  auto ws = std::make_shared<bws::stream<beast::tcp_stream>>(std::move(stream));
  ws->set_option(bws::stream_base::timeout{secs(o.headerTimeoutSeconds), bws::stream_base::none(), false});
  std::promise<std::optional<tcp::socket>> done;
  auto result = done.get_future();
  auto executor = ws->get_executor();
  asio::dispatch(executor, [&done, &req, ws = std::move(ws)]() mutable {
    auto* w = ws.get();
    w->async_accept(req, [&done, ws = std::move(ws)](beast::error_code ec) {
      auto& lowest = beast::get_lowest_layer(*ws);
      if (ec) {
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
        done.set_value(std::nullopt);
        return;
      }
      done.set_value(lowest.release_socket());
    });
  });
  return result.get();
}

class WsConn final : public WebSocket, public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<Core> core, asio::io_context& ioc, tcp::socket&& socket)
      : core_(std::move(core)),
        ioc_(ioc),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        reader_(core_->opts.maxMessageBytes),
        id_(nextConnectionId++) {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  ~WsConn() override { core_->remove(this); }

  void start(std::function<void(std::string)> onMessage, std::function<void()> onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->armTimer();
      self->doRead();
    });
  }

  bool send(std::shared_ptr<const std::string> frame) override { return enqueue(Opcode::Text, std::move(frame)); }

  // Starts the writer on the connection's thread.
  void kick() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }
  asio::io_context& context() { return ioc_; }
  // On the connection's thread, for a kick that was deferred.
  void startWriter() { doWrite(); }

  void close() override { abort(); }

  void limitMessages(size_t maxBytes) override { limit_ = maxBytes; }

  uint64_t id() const override { return id_; }

  void abort() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closeFrame_.clear();
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->cutSocket(); });
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> payload;
    Opcode op;
  };

  bool enqueue(Opcode op, std::shared_ptr<const std::string> payload) {
    bool startWriter = false, overflow = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      // One frame is always admitted into an empty queue, so a single large
      // reply still goes out; the bound is on what piles up behind it.
      if (pending_ > 0 && pending_ + payload->size() > core_->opts.maxQueuedBytes) {
        overflow = true;
      } else {
        pending_ += payload->size();
        queue_.push_back(Out{std::move(payload), op});
        if (!writing_) writing_ = startWriter = true;
      }
    }
    if (overflow) {
      static RateLimitedLog dropping(std::chrono::seconds(10));
      dropping.log("websocket: dropping a client that does not read what is sent to it");
      abort();
      return false;
    }
    if (startWriter) {
      if (deferring) kickList.push_back(shared_from_this());
      else kick();
    }
    return true;
  }

  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // On the connection's thread. Idempotent.
  void cutSocket() {
    if (!socket_.is_open()) return;
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    core_->remove(this);
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!writing_) clearQueueLocked();
  }

  void clearQueueLocked() {
    queue_ = {};
    head_ = 0;
    pending_ = 0;
    closeFrame_.clear();
  }

  // --- reading (on the connection's thread)

  // Called when no handler runs: at the start and after each handler.
  void doRead() {
    if (isClosed()) return finish(true);
    handling_ = false;
    heard_ = true;  // the handler's time was not the peer's silence
    reader_.setMaxMessage(std::min(limit_.load(), core_->opts.maxMessageBytes));
    if (!unread_.empty()) {
      std::string rest = std::move(unread_);
      unread_ = std::string();
      std::string_view data(rest);
      if (consume(data)) {
        unread_.assign(data);
        return;
      }
    }
    waitReadable();
  }

  void waitReadable() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->onReadable(ec); });
  }

  void onReadable(beast::error_code ec) {
    if (ec || isClosed()) return finish(true);
    static thread_local std::array<char, 64 * 1024> buf;
    for (;;) {
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
      if (ec) return finish(true);
      heard_ = true;
      std::string_view data(buf.data(), n);
      if (consume(data)) {
        // Bytes past the message wait for its handler to return.
        unread_.assign(data);
        return;
      }
      if (n < buf.size()) return waitReadable();
    }
  }

  // Feeds bytes to the frame reader and acts on what they hold; true when
  // reading stops here (a message went to its handler, or the connection is
  // ending), with `data` left at the first byte not consumed.
  bool consume(std::string_view& data) {
    for (;;) {
      switch (reader_.next(data)) {
        case wsframe::Reader::Event::NeedMore:
          return false;
        case wsframe::Reader::Event::Message:
          dispatch(reader_.takeMessage());
          return true;
        case wsframe::Reader::Event::Ping:
          enqueue(Opcode::Pong, std::make_shared<const std::string>(reader_.control()));
          break;
        case wsframe::Reader::Event::Pong:
          break;
        case wsframe::Reader::Event::Close:
          endWithClose(reader_.closeCode());
          return true;
        case wsframe::Reader::Event::Error:
          endWithClose(reader_.errorCode());
          return true;
      }
    }
  }

  void dispatch(std::string msg) {
    handling_ = true;
    auto guard = std::make_shared<WorkGuard>(ioc_.get_executor());
    http::post([self = shared_from_this(), msg = std::move(msg), guard]() mutable {
      try {
        if (self->onMessage_) self->onMessage_(std::move(msg));
      } catch (const std::exception& e) {
        logLine(cat("websocket: handler failed: ", e.what()));
        self->close();
      } catch (...) {
        logLine("websocket: handler failed");
        self->close();
      }
      asio::post(self->socket_.get_executor(), [self] { self->doRead(); });
    });
  }

  // Answers (or starts) the closing handshake: frames not yet written are
  // dropped, the close frame goes out, then the socket is cut.
  void endWithClose(uint16_t code) {
    bool startWriter = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        std::string payload = wsframe::closePayload(code);
        uint8_t h[wsframe::kMaxHeader];
        closeFrame_.assign(reinterpret_cast<const char*>(h), wsframe::header(h, Opcode::Close, payload.size()));
        closeFrame_ += payload;
        if (!writing_) writing_ = startWriter = true;
      }
    }
    if (startWriter) doWrite();
    finish(false);
  }

  // The read loop has ended: runs once, on the connection's thread.
  void finish(bool cut) {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    if (cut) cutSocket();
    unread_ = std::string();
    auto guard = std::make_shared<WorkGuard>(ioc_.get_executor());
    http::post([self = shared_from_this(), guard] {
      auto onClose = std::move(self->onClose_);
      self->onMessage_ = nullptr;  // its captures may hold this connection
      self->onClose_ = nullptr;
      if (onClose) {
        try {
          onClose();
        } catch (const std::exception& e) {
          logLine(cat("websocket: close handler failed: ", e.what()));
        } catch (...) {
          logLine("websocket: close handler failed");
        }
      }
    });
  }

  // --- silence (on the connection's thread)

  // Ticks four times per pingSeconds, counting the ticks without a byte from
  // the peer (a running handler counts as hearing from it): a peer silent
  // for pingSeconds is pinged, one silent twice as long is dropped, each
  // within a quarter of pingSeconds of its due time.
  static constexpr int kTicksPerPing = 4;

  void armTimer() {
    auto tick = std::chrono::milliseconds(std::max(1, core_->opts.pingSeconds) * 1000 / kTicksPerPing);
    timer_.expires_after(tick);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTick(ec); });
  }

  void onTick(beast::error_code ec) {
    if (ec || !socket_.is_open() || finished_) return;
    if (handling_ || heard_) {
      heard_ = false;
      silentTicks_ = 0;
    } else if (++silentTicks_ >= 2 * kTicksPerPing) {
      return finish(true);
    } else if (silentTicks_ == kTicksPerPing) {
      enqueue(Opcode::Ping, std::make_shared<const std::string>());
    }
    releaseScratchIfIdle();
    armTimer();
  }

  // --- writing (on the connection's thread; one write at a time, `writing_` marks the chain)

  void doWrite() {
    size_t from, count;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      if (!socket_.is_open()) {
        writing_ = false;
        clearQueueLocked();
        return;
      }
      if (closed_) {
        std::string frame = std::move(closeFrame_);
        clearQueueLocked();
        if (frame.empty()) {
          writing_ = false;
          return;
        }
        wbuf_ = std::move(frame);
        closing = true;
      } else if (head_ == queue_.size()) {
        writing_ = false;
        return;
      }
      // The payloads between head_ and the end stay put while the lock is
      // released: only this writer removes entries, and a growing vector
      // moves the owning pointers, not the strings.
      from = head_;
      count = 0;
      size_t bytes = 0;
      batch_.clear();
      for (size_t i = head_; !closing && i < queue_.size() && count < kBatchBuffers && bytes < kBatchBytes; ++i, ++count) {
        batch_.push_back({queue_[i].payload.get(), queue_[i].op});
        bytes += queue_[i].payload->size();
      }
    }
    bufs_.clear();
    if (closing) {
      bufs_.emplace_back(wbuf_.data(), wbuf_.size());
      timer_.expires_after(kCloseLinger);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->cutSocket();
      });
      asio::async_write(socket_, bufs_, [self = shared_from_this()](beast::error_code, size_t) {
        {
          std::lock_guard lock(self->mu_);
          self->writing_ = false;
        }
        self->cutSocket();
      });
      return;
    }
    // Headers and small payloads go into wbuf_; offsets first, since wbuf_
    // may move while it grows.
    wbuf_.clear();
    segs_.clear();
    auto addOwn = [&](size_t off, size_t len) {
      if (!segs_.empty() && !segs_.back().ext && segs_.back().off + segs_.back().len == off) segs_.back().len += len;
      else segs_.push_back({nullptr, off, len});
    };
    for (const auto& [payload, op] : batch_) {
      uint8_t h[wsframe::kMaxHeader];
      size_t hl = wsframe::header(h, op, payload->size());
      size_t at = wbuf_.size();
      wbuf_.append(reinterpret_cast<const char*>(h), hl);
      if (payload->size() < kCopyBelow) {
        wbuf_.append(*payload);
        addOwn(at, hl + payload->size());
      } else {
        addOwn(at, hl);
        segs_.push_back({payload->data(), 0, payload->size()});
      }
    }
    for (const auto& s : segs_) bufs_.emplace_back(s.ext ? s.ext : wbuf_.data() + s.off, s.len);
    asio::async_write(socket_, bufs_, [self = shared_from_this(), from, count](beast::error_code ec, size_t) {
      self->onWrite(ec, from, count);
    });
  }

  void onWrite(beast::error_code ec, size_t from, size_t count) {
    {
      std::lock_guard lock(mu_);
      if (head_ == from && from + count <= queue_.size()) {
        for (size_t i = from; i < from + count; ++i) {
          pending_ -= std::min(pending_, queue_[i].payload->size());
          queue_[i].payload.reset();
        }
        head_ += count;
        if (head_ == queue_.size()) {
          queue_.clear();
          head_ = 0;
          if (queue_.capacity() > 64) queue_.shrink_to_fit();
        } else if (head_ >= 256 && head_ * 2 >= queue_.size()) {
          // A queue that never quite drains must not keep its written
          // entries forever.
          queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(head_));
          head_ = 0;
        }
      }
      if (ec) closed_ = true;
    }
    if (ec) cutSocket();
    if (wbuf_.capacity() > 4 * kBatchBytes) releaseScratch();
    doWrite();
  }

  // The writer's scratch outlives a write so a busy connection does not
  // allocate it per batch; an idle one gives it back.
  void releaseScratchIfIdle() {
    std::lock_guard lock(mu_);
    if (!writing_) releaseScratch();
  }
  void releaseScratch() {
    wbuf_ = std::string();
    bufs_ = {};
    batch_ = {};
    segs_ = {};
  }

  std::shared_ptr<Core> core_;
  asio::io_context& ioc_;  // the connection's thread
  tcp::socket socket_;
  asio::steady_timer timer_;
  wsframe::Reader reader_;
  std::atomic<size_t> limit_ = SIZE_MAX;  // set by limitMessages
  std::string unread_;  // bytes read past a message whose handler runs
  const uint64_t id_;
  // Touched by start() before the loop runs, then only by the loop (its
  // handler on the worker, finish on the connection's thread), one after the other.
  std::function<void(std::string)> onMessage_;
  std::function<void()> onClose_;
  // Strand only.
  bool finished_ = false;
  bool handling_ = false;  // a message handler runs: the silence clock stops
  bool heard_ = false;     // something arrived since the last tick
  int silentTicks_ = 0;    // ticks since the peer was last heard
  std::string wbuf_;
  std::vector<asio::const_buffer> bufs_;
  std::vector<std::pair<const std::string*, Opcode>> batch_;
  struct Seg {
    const char* ext;  // a payload written in place, or null for wbuf_
    size_t off, len;
  };
  std::vector<Seg> segs_;

  std::mutex mu_;  // guards the outgoing queue, closed_ and closeFrame_
  bool closed_ = false;    // sends fail; the writer stops after closeFrame_
  bool writing_ = false;   // a doWrite chain runs on the connection's thread
  std::string closeFrame_;  // the closing handshake still to write
  std::vector<Out> queue_;
  size_t head_ = 0;
  size_t pending_ = 0;  // payload bytes queued and not yet written
};

// ---------------------------------------------------------------------------
// HTTP connection

// The origin form ("/path?query") of a request target: the target itself,
// or the path and query of an absolute form ("http://host/path?query"),
// which a client talking to us as to a proxy may send; nullopt for every
// other form (authority or asterisk form, garbage), which is refused.
std::optional<std::string> originForm(std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !equalFoldASCII(target.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    if (end == 0) return std::nullopt;  // no host
    if (end == std::string_view::npos) return std::string("/");
    if (rest[end] == '?') return cat("/", rest.substr(end));
    return std::string(rest.substr(end));
  }
  return std::nullopt;
}

// What RFC 9112 asks of a request head beyond what Beast's parser checks:
// one Host in HTTP/1.1 (at most one in 1.0), and a body framed only as
// "chunked" or by one length. Anything else could be read one way here and
// another way by a proxy in front of us, so it is refused.
template <class Fields>
bool headIsSound(const bhttp::message<true, bhttp::string_body, Fields>& msg) {
  size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
  size_t codings = msg.count(bhttp::field::transfer_encoding);
  if (codings == 0) return true;
  if (codings > 1 || msg.version() < 11 || msg.count(bhttp::field::content_length) > 0) return false;
  return equalFoldASCII(trimSpace(msg[bhttp::field::transfer_encoding]), "chunked");
}


class HttpSession;
class PendingImpl;
void markPendingGone(PendingImpl& p);

class ExchangeImpl final : public Exchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  explicit ExchangeImpl(std::shared_ptr<HttpSession> s) : session_(std::move(s)) {}
  Request& request() override { return req_; }
  Response& response() override { return res_; }
  std::shared_ptr<WebSocket> upgrade() override;
  Result<size_t> readBody(char* buf, size_t size) override;
  std::optional<uint64_t> bodyLength() const override { return bodyLength_; }
  std::shared_ptr<Pending> defer() override;

  bool tookOver() const { return tookOver_ || deferred_; }
  std::shared_ptr<WorkGuard> guard_;  // the I/O thread runs until the exchange ends
  std::optional<uint64_t> bodyLength_;

  Request req_;
  Response res_;

 private:
  friend class PendingImpl;
  friend class HttpSession;
  std::shared_ptr<HttpSession> session_;
  bool tookOver_ = false;
  bool deferred_ = false;
  std::shared_ptr<PendingImpl> pending_;
  std::shared_ptr<WebSocket> ws_;
};

class HttpSession final : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Core> core, asio::io_context& ioc, tcp::socket&& socket)
      : core_(std::move(core)),
        ioc_(ioc),
        stream_(std::move(socket)),
        exec_(stream_.get_executor()),
        buffer_(headRoom(core_->opts)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }
  ~HttpSession() override {
    core_->unmarkIdle(idleTicket_);
    core_->remove(this);
  }

  void start() {
    core_->add(shared_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHead(); });
  }

  void shedIfIdle() override {
    asio::post(exec_, [self = shared_from_this()] {
      if (self->idleTicket_ == 0 || self->handedOver_) return;  // its head came meanwhile
      self->aborted_ = true;
      self->shut();
    });
  }

  void abort() override {
    asio::post(exec_, [self = shared_from_this()] {
      self->aborted_ = true;
      if (!self->handedOver_) self->shut();
      // A handler waiting for body bytes is let go at once, and so is a
      // deferred exchange (its watch read and its timer end).
      else if (self->streamParser_ || self->pending_) self->stream_.socket().cancel();
      if (self->pending_) markPendingGone(*self->pending_);
    });
  }

  // On the worker of a streamed request: the next bytes of its body.
  Result<size_t> readBodySome(char* buf, size_t size) {
    if (!streamParser_) return Error("read body: the body was read already");
    if (size == 0) return size_t(0);
    std::promise<Result<size_t>> done;
    auto result = done.get_future();
    asio::dispatch(exec_, [self = shared_from_this(), buf, size, &done] { self->readBodyOn(buf, size, done); });
    return result.get();
  }

 private:
  friend class ExchangeImpl;
  const ServerOptions& opts() const { return core_->opts; }

  // The next request: after a response, wait for its first byte as long as
  // an idle connection may stay; then the whole head must come within the
  // head time-out.
  void waitRequest() {
    if (aborted_) return shut();
    if (buffer_.size() > 0) return readHead();
    waitingForHead();
    stream_.expires_after(secs(opts().idleTimeoutSeconds));
    stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->shut();
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void waitingForHead() {
    if (idleTicket_ == 0) idleTicket_ = core_->markIdle(shared_from_this());
  }

  void readHead() {
    if (aborted_) return shut();
    waitingForHead();
    parser_.emplace();
    parser_->header_limit(uint32_t(headRoom(opts())));
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    stream_.expires_after(secs(opts().headerTimeoutSeconds));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    core_->unmarkIdle(idleTicket_);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return fail(431, "Request Header Fields Too Large");
    if (ec) {
      // A malformed head is answered; a peer that went away or stalled is not.
      bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      return malformed ? fail(400, "Bad Request") : shut();
    }
    auto& msg = parser_->get();
    auto target = originForm(msg.target());
    if (!target || !headIsSound(msg)) return fail(400, "Bad Request");
    head_ = Request();
    head_.method = std::string(msg.method_string());
    head_.target = std::move(*target);
    std::string_view t = head_.target;
    size_t q = t.find('?');
    head_.path = percentDecode(t.substr(0, q));
    if (q != std::string_view::npos) head_.rawQuery = std::string(t.substr(q + 1));
    for (const auto& f : msg) head_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    head_.remoteAddr = remote_;

    if (opts().streamBody && opts().streamBody(head_)) return dispatchStreaming();
    size_t limit = 0;
    if (opts().bodyLimit) limit = opts().bodyLimit(head_);
    if (limit == 0) limit = opts().maxBodyBytes;
    auto len = parser_->content_length();
    if (len && *len > limit) return fail(413, "Request Entity Too Large");
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatchRequest();
    if (equalFoldASCII(msg[bhttp::field::expect], "100-continue")) {
      auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, msg.version());
      stream_.expires_after(secs(opts().transferTimeoutSeconds));
      bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
        if (ec) return self->shut();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // A body read fails only when no byte moves for the transfer time-out.
  void readBody() {
    stream_.expires_after(secs(opts().transferTimeoutSeconds));
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->fail(413, "Request Entity Too Large");
      // Chunk lines and trailers must fit the read buffer, as a head must.
      if (ec == bhttp::error::buffer_overflow) return self->fail(431, "Request Header Fields Too Large");
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::eof || ec == asio::error::connection_reset)
        return self->shut();
      if (ec) return self->fail(400, "Bad Request");
      if (self->parser_->is_done()) return self->dispatchRequest();
      self->readBody();
    });
  }

  void dispatchRequest() {
    stream_.expires_never();
    msg_ = parser_->release();
    parser_.reset();
    auto ex = std::make_shared<ExchangeImpl>(shared_from_this());
    ex->req_ = std::move(head_);
    ex->req_.body = std::move(msg_.body());
    msg_.body().clear();
    keepAlive_ = msg_.keep_alive();
    version_ = msg_.version();
    runHandler(ex);
  }

  // The head is in; the handler reads the body itself through a parser
  // that hands each piece to the handler's buffer.
  void dispatchStreaming() {
    stream_.expires_never();
    auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    continuePending_ = equalFoldASCII(msg[bhttp::field::expect], "100-continue");
    auto ex = std::make_shared<ExchangeImpl>(shared_from_this());
    if (auto len = parser_->content_length()) ex->bodyLength_ = *len;
    streamParser_.emplace(std::move(*parser_));
    parser_.reset();
    streamParser_->body_limit(std::numeric_limits<uint64_t>::max());
    // Beast reads no more than the buffer's free capacity at a time; the
    // little that a head needed would make a large body arrive in
    // thousands of tiny reads.
    buffer_.reserve(headRoom(opts()));
    ex->req_ = std::move(head_);
    runHandler(ex);
  }

  // On the connection's thread: reads until some body bytes are in `buf`,
  // the body ends or the read fails.
  void readBodyOn(char* buf, size_t size, std::promise<Result<size_t>>& done) {
    if (aborted_ || !stream_.socket().is_open()) return done.set_value(Error("read body: connection closed", ErrorKind::Closed));
    if (streamParser_->is_done()) return done.set_value(size_t(0));
    if (continuePending_) {
      continuePending_ = false;
      auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      stream_.expires_after(secs(opts().transferTimeoutSeconds));
      bhttp::async_write(stream_, *res, [self = shared_from_this(), res, buf, size, &done](beast::error_code ec, size_t) {
        if (ec) return done.set_value(Error("read body: " + ec.message()));
        self->readBodyOn(buf, size, done);
      });
      return;
    }
    auto& body = streamParser_->get().body();
    body.data = buf;
    body.size = size;
    body.more = true;
    stream_.expires_after(secs(opts().transferTimeoutSeconds));
    bhttp::async_read_some(stream_, buffer_, *streamParser_,
                           [self = shared_from_this(), buf, size, &done](beast::error_code ec, size_t) {
                             if (ec == bhttp::error::need_buffer) ec = {};
                             size_t got = size - self->streamParser_->get().body().size;
                             self->streamParser_->get().body().data = nullptr;
                             if (ec) return done.set_value(Error("read body: " + ec.message()));
                             // A piece of framing alone (a chunk header) gave no bytes yet.
                             if (got == 0 && !self->streamParser_->is_done()) return self->readBodyOn(buf, size, done);
                             done.set_value(got);
                           });
  }

  // A deferred exchange: the connection is read meanwhile so that a client
  // that leaves is seen (bytes of a pipelined request are kept for later).
  void watch() {
    watching_ = true;
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->watching_ = false;
      if (!ec) self->buffer_.commit(n);
      else if (self->pending_ && (ec != asio::error::operation_aborted || self->aborted_)) markPendingGone(*self->pending_);
      self->runAnswer();
    });
  }

  // Runs the waiting end of a deferred exchange once, taking it out first:
  // it may drop the last reference to what its closure holds.
  void runAnswer() {
    if (!answer_) return;
    auto fn = std::move(answer_);
    answer_ = nullptr;
    fn();
  }

  // Ends a deferred exchange on the connection's thread: `write` false
  // ends the connection unanswered.
  void endPending(const std::shared_ptr<ExchangeImpl>& ex, bool write) {
    answer_ = [self = shared_from_this(), ex, write] {
      // The exchange and its handle refer to each other until here.
      ex->pending_ = nullptr;
      self->pending_ = nullptr;
      self->handedOver_ = false;
      ex->guard_.reset();
      if (!write || self->aborted_ || self->pendingGone_) return self->shut();
      self->writeResponse(*ex);
    };
    // The watch read must end before anything else reads or writes.
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    runAnswer();
  }

  void runHandler(const std::shared_ptr<ExchangeImpl>& ex) {
    handedOver_ = true;
    auto guard = std::make_shared<WorkGuard>(ioc_.get_executor());
    ex->guard_ = guard;
    http::post([self = shared_from_this(), ex, guard] {
      bool failed = false;
      try {
        self->core_->root(*ex);
      } catch (const std::exception& e) {
        logLine(cat("http: panic serving ", self->remote_, ": ", e.what()));
        failed = true;
      } catch (...) {
        logLine(cat("http: panic serving ", self->remote_));
        failed = true;
      }
      if (ex->tookOver()) return;
      asio::post(self->exec_, [self, ex, failed] {
        self->handedOver_ = false;
        if (failed) return self->shut();
        self->writeResponse(*ex);
      });
    });
  }

  template <class Msg>
  void fillHeaders(Msg& m, const Response& r, uint64_t length, bool isHead) {
    for (const auto& h : r.headers) m.insert(h.name, h.value);
    if (m.find(bhttp::field::date) == m.end()) m.set(bhttp::field::date, httpDate());
    bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
    if (!bodyless) {
      if (m.find(bhttp::field::content_type) == m.end() && length > 0 && r.filePath.empty() && !r.file)
        m.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      m.set(bhttp::field::content_length, std::to_string(length));
    }
    bool keep = keepAlive_ && !aborted_;
    if (auto it = m.find(bhttp::field::connection); it != m.end() && equalFoldASCII(it->value(), "close")) keep = false;
    m.keep_alive(keep);
    keepAlive_ = keep;
    (void)isHead;
  }

  void writeResponse(ExchangeImpl& ex) {
    const Response& r = ex.res_;
    bool isHead = ex.req_.method == "HEAD";
    unsigned version = version_;
    msg_ = {};
    if (streamParser_) {
      // A body the handler left unread cannot be skipped to find the next
      // request: the connection ends once the response is out.
      if (!streamParser_->is_done()) {
        keepAlive_ = false;
        lingering_ = true;
      }
      streamParser_.reset();
    }
    if (r.file || !r.filePath.empty()) {
      auto file = std::make_shared<FileSend>();
      uint64_t length = 0;
      if (r.file) {
        // A part of a file the handler opened; this copy of its descriptor
        // lives as long as the sending.
        file->fd = ::fcntl(r.file->fd, F_DUPFD_CLOEXEC, 0);
        file->offset = off_t(r.file->offset);
        file->size = r.file->offset + r.file->length;
        length = r.file->length;
      } else {
        file->fd = ::open(r.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (file->fd >= 0 && (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))) {
          ::close(file->fd);
          file->fd = -1;
        }
        file->size = length = uint64_t(st.st_size);
      }
      if (file->fd < 0) {
        Response nf = Response::text(404, "404 page not found");
        return writeResponseOf(nf, version, isHead);
      }
      auto m = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::int_to_status(r.status), version);
      m->result(unsigned(r.status));
      fillHeaders(*m, r, length, isHead);
      if (isHead) return sendMessage(m);
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*m);
      stream_.expires_after(secs(opts().transferTimeoutSeconds));
      bhttp::async_write(stream_, *sr, [self = shared_from_this(), m, sr, file](beast::error_code ec, size_t) {
        if (ec) return self->shut();
        self->stream_.expires_never();
        beast::error_code ignored;
        self->stream_.socket().native_non_blocking(true, ignored);
        self->sendFileBody(file);
      });
      return;
    }
    writeResponseOf(r, version, isHead);
  }

  struct FileSend {
    int fd = -1;
    off_t offset = 0;
    uint64_t size = 0;
    ~FileSend() {
      if (fd >= 0) ::close(fd);
    }
  };

  // The file goes from the page cache to the socket without passing through
  // this process, in turns of a bounded amount (a copy of a fraction of a
  // millisecond) that the downloads of this I/O thread take one after the
  // other (`queueFileTurn`).
  void sendFileBody(const std::shared_ptr<FileSend>& file) {
    queueFileTurn(exec_, [self = shared_from_this(), file] { self->sendFileTurn(file); });
  }

  void sendFileTurn(const std::shared_ptr<FileSend>& file) {
    constexpr size_t kPerCall = 256 << 10;
    constexpr size_t kPerTurn = 256 << 10;
    size_t turn = 0;
    int sock = stream_.socket().native_handle();
    while (uint64_t(file->offset) < file->size) {
      if (turn >= kPerTurn) return sendFileBody(file);
      size_t want = size_t(std::min<uint64_t>(kPerCall, file->size - uint64_t(file->offset)));
      ssize_t n = ::sendfile(sock, file->fd, &file->offset, want);
      if (n > 0) {
        turn += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable(file);
      // The file shrank under us or the socket failed: the promised length
      // can no longer be kept, so the connection ends.
      return shut();
    }
    afterResponse();
  }

  // Waits for room in the socket's send buffer, at most the transfer
  // time-out.
  void waitWritable(const std::shared_ptr<FileSend>& file) {
    if (!sendTimer_) sendTimer_.emplace(exec_);
    uint64_t gen = ++sendWait_;
    sendTimer_->expires_after(secs(opts().transferTimeoutSeconds));
    sendTimer_->async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->sendWait_) self->shut();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), file, gen](beast::error_code ec) {
      if (gen != self->sendWait_) return;
      ++self->sendWait_;
      self->sendTimer_->cancel();
      if (ec) return self->shut();
      self->sendFileBody(file);
    });
  }

  void writeResponseOf(const Response& r, unsigned version, bool isHead) {
    if (isHead) {
      auto m = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::ok, version);
      m->result(unsigned(r.status));
      fillHeaders(*m, r, r.body.size(), true);
      return sendMessage(m);
    }
    auto m = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, version);
    m->result(unsigned(r.status));
    fillHeaders(*m, r, r.body.size(), false);
    m->body() = r.body;
    sendMessage(m);
  }

  // Writes piece by piece so that a slow but moving reader (a large
  // download) is never cut off, while a stalled one is.
  template <class Body>
  void sendMessage(std::shared_ptr<bhttp::response<Body>> m) {
    auto sr = std::make_shared<bhttp::response_serializer<Body>>(*m);
    writeSome(m, sr);
  }

  template <class M, class S>
  void writeSome(M m, S sr) {
    stream_.expires_after(secs(opts().transferTimeoutSeconds));
    bhttp::async_write_some(stream_, *sr, [self = shared_from_this(), m, sr](beast::error_code ec, size_t) {
      if (ec) return self->shut();
      if (!sr->is_done()) return self->writeSome(m, sr);
      self->afterResponse();
    });
  }

  // The response is out: the next request, or the end of the connection.
  void afterResponse() {
    if (!keepAlive_) return refused_ || lingering_ ? lingerClose() : shut();
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    waitRequest();
  }

  // A refusal before any handler ran; the connection ends after it.
  void fail(int status, std::string_view text) {
    keepAlive_ = false;
    refused_ = true;
    unsigned version = parser_ ? parser_->get().version() : 11;
    if (version != 10 && version != 11) version = 11;
    Response r = Response::text(status, text);
    r.set("Connection", "close");
    writeResponseOf(r, version, false);
  }

  // A refused peer may still be sending what was refused; closing with its
  // bytes unread would reset the connection and could destroy the refusal in
  // flight, so the rest is read and dropped for a moment first.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    lingerLeft_ = kLingerBytes;
    stream_.expires_after(kLinger);
    drain();
  }
  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || n >= self->lingerLeft_) return self->shut();
      self->lingerLeft_ -= n;
      self->drain();
    });
  }
  static constexpr size_t kLingerBytes = 1024 * 1024;
  static constexpr auto kLinger = std::chrono::seconds(2);

  void shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // The read buffer holds a head, a chunk line or a trailer whole before the
  // parser takes it, so its bound is what bounds them (bodies pass through
  // it piece by piece). Beast cannot hold a field of 64 KiB or more at all
  // and throws on one, so the bound stays below that whatever the options say.
  static size_t headRoom(const ServerOptions& o) { return std::clamp<size_t>(o.maxHeaderBytes, 1024, 60 * 1024); }

  std::shared_ptr<Core> core_;
  asio::io_context& ioc_;  // the connection's thread
  uint64_t idleTicket_ = 0;  // in core_->idle while waiting for a head
  beast::tcp_stream stream_;
  beast::tcp_stream::executor_type exec_;  // stays valid when stream_ moves on to a WebSocket
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The parser of a request whose handler reads the body itself.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser_;
  bool continuePending_ = false;  // its client waits for "100 Continue"
  bool lingering_ = false;        // its body was left unread: the end lingers
  bhttp::request<bhttp::string_body> msg_;  // the request being handled
  unsigned version_ = 11;                   // its HTTP version
  std::optional<asio::steady_timer> sendTimer_;  // bounds a wait of a file download
  uint64_t sendWait_ = 0;                        // tells the current wait from stale ones
  Request head_;
  std::string remote_;
  bool keepAlive_ = true;
  bool aborted_ = false;
  bool handedOver_ = false;  // a handler has the request
  bool refused_ = false;     // the response is a refusal before any handler
  friend class PendingImpl;
  std::shared_ptr<PendingImpl> pending_;  // a deferred exchange, while it waits
  bool watching_ = false;                 // its watch read is in flight
  bool pendingGone_ = false;              // its client went away
  std::function<void()> answer_;          // runs once the watch read has ended
  size_t lingerLeft_ = 0;
};

Result<size_t> ExchangeImpl::readBody(char* buf, size_t size) { return session_->readBodySome(buf, size); }

class PendingImpl final : public Pending, public std::enable_shared_from_this<PendingImpl> {
 public:
  PendingImpl(std::shared_ptr<ExchangeImpl> ex) : ex_(std::move(ex)), timer_(ex_->session_->exec_) {}
  const Request& request() const override { return ex_->req_; }
  Response& response() override { return ex_->res_; }
  bool gone() const override { return gone_.load(); }

  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    asio::dispatch(ex_->session_->exec_, [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
      if (self->ended_) return;
      if (self->gone_) return http::post(std::move(fn));
      self->timer_.expires_after(delay);
      self->timer_.async_wait([fn = std::move(fn)](beast::error_code) mutable { http::post(std::move(fn)); });
    });
  }
  void finish() override { end(true); }
  void drop() override { end(false); }

  // On the connection's thread.
  void markGone() {
    gone_ = true;
    ex_->session_->pendingGone_ = true;
    wake();
  }
  void wake() { timer_.cancel(); }
  void start() {
    asio::dispatch(ex_->session_->exec_, [self = shared_from_this()] {
      auto& s = *self->ex_->session_;
      s.pending_ = self;
      if (s.aborted_) return self->markGone();
      s.watch();
    });
  }

 private:
  void end(bool write) {
    asio::dispatch(ex_->session_->exec_, [self = shared_from_this(), write] {
      if (self->ended_) return;
      self->ended_ = true;
      self->timer_.cancel();
      self->ex_->session_->endPending(self->ex_, write);
    });
  }

  std::shared_ptr<ExchangeImpl> ex_;
  asio::steady_timer timer_;
  std::atomic<bool> gone_{false};
  bool ended_ = false;  // on the connection's thread
};

void markPendingGone(PendingImpl& p) { p.markGone(); }

std::shared_ptr<Pending> ExchangeImpl::defer() {
  if (tookOver_ || session_->streamParser_) return nullptr;
  if (pending_) return pending_;
  deferred_ = true;
  pending_ = std::make_shared<PendingImpl>(shared_from_this());
  pending_->start();
  return pending_;
}

// A Sec-WebSocket-Key must be 16 bytes in base64: 22 characters of the
// alphabet and "==".
bool validWebSocketKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::shared_ptr<WebSocket> ExchangeImpl::upgrade() {
  if (tookOver_) return ws_;
  if (bws::is_upgrade(session_->msg_) && !validWebSocketKey(session_->msg_[bhttp::field::sec_websocket_key])) {
    // Answered like any refusal before a handler: the session writes it
    // when the handler returns, and the connection ends.
    res_ = Response::text(400, "Bad Request");
    res_.set("Connection", "close");
    return nullptr;
  }
  tookOver_ = true;
  // The handler holds the request, so no I/O of the session is in flight:
  // its stream can move into the WebSocket.
  session_->core_->remove(session_.get());
  auto socket = acceptWebSocket(std::move(session_->stream_), session_->msg_, session_->core_->opts);
  if (!socket) return nullptr;
  auto conn = std::make_shared<WsConn>(session_->core_, session_->ioc_, std::move(*socket));
  session_->core_->add(conn);
  ws_ = conn;
  return conn;
}

// ---------------------------------------------------------------------------
// Listener

// Idle connections closed at once when an accept finds no descriptor.
constexpr size_t kShedBatch = 16;

struct Listener : std::enable_shared_from_this<Listener> {
  std::shared_ptr<Core> core;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::promise<Error> failed;
  std::atomic<bool> done{false};

  explicit Listener(std::shared_ptr<Core> c) : core(c), acceptor(*c->iocs[0]), retry(*c->iocs[0]) {}

  void finish(Error e) {
    if (done.exchange(true)) return;
    failed.set_value(std::move(e));
  }

  void accept() {
    asio::io_context& ioc = core->pick();
    acceptor.async_accept(ioc, [self = shared_from_this(), &ioc](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return self->finish(Error("server stopped", ErrorKind::Closed));
      if (ec) {
        if (ec == asio::error::connection_aborted) return self->accept();
        // Running out of descriptors or memory passes: connections that
        // only wait for a head make room, and accepting goes on after a
        // pause (a short one when room was made).
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
          static RateLimitedLog failing(std::chrono::seconds(10));
          static RateLimitedLog shedding(std::chrono::seconds(10));
          failing.log(cat("http: accept: ", lowerFirst(ec.message())));
          bool descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
          size_t shed = descriptors ? self->core->shedIdle(kShedBatch) : 0;
          if (shed > 0) shedding.log(cat("http: descriptors ran short: closing ", shed, " idle connections"));
          self->retry.expires_after(std::chrono::milliseconds(shed > 0 ? 5 : 100));
          self->retry.async_wait([self](beast::error_code) { self->accept(); });
          return;
        }
        return self->finish(Error("accept tcp: " + lowerFirst(ec.message())));
      }
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(self->core, ioc, std::move(s))->start();
      self->accept();
    });
  }
};

Error listenError(const std::string& listen, const char* op, const beast::error_code& ec) {
  return Error("listen tcp " + listen + ": " + op + ": " + lowerFirst(ec.message()));
}

// Opens, binds and listens; the host "" means every address (IPv6 with
// IPv4 mapped in when the system has IPv6).
Error openListener(tcp::acceptor& acc, asio::io_context& ioc, const std::string& listen) {
  auto hp = netaddr::splitHostPort(listen);
  if (!hp) return Error("listen tcp " + listen + ": address " + listen + ": missing port in address");
  unsigned long port = 0;
  if (!hp->port.empty()) {
    char* end = nullptr;
    port = std::strtoul(hp->port.c_str(), &end, 10);
    if (*end != 0 || port > 65535) return Error("listen tcp " + listen + ": unknown port");
  }
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(tcp::v6(), uint16_t(port));
    candidates.emplace_back(tcp::v4(), uint16_t(port));
  } else {
    beast::error_code ec;
    auto a = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(a, uint16_t(port));
    } else {
      tcp::resolver r(ioc);
      auto results = r.resolve(hp->host, "", ec);
      if (ec) return Error("listen tcp " + listen + ": lookup " + hp->host + ": " + lowerFirst(ec.message()));
      for (const auto& e : results)
        if (e.endpoint().address().is_v4()) candidates.emplace_back(e.endpoint().address(), uint16_t(port));
      for (const auto& e : results)
        if (e.endpoint().address().is_v6()) candidates.emplace_back(e.endpoint().address(), uint16_t(port));
    }
  }
  Error last("listen tcp " + listen + ": no address");
  for (const auto& ep : candidates) {
    beast::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = listenError(listen, "socket", ec);
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && hp->host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = listenError(listen, "bind", ec);
      acc.close(ec);
      // An address in use stays in use on the other family too.
      if (last.message().find("in use") != std::string::npos) return last;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = listenError(listen, "listen", ec);
      acc.close(ec);
      continue;
    }
    return Error();
  }
  return last;
}

}  // namespace

DeferredWrites::DeferredWrites() : outermost_(!deferring) { deferring = true; }

DeferredWrites::~DeferredWrites() {
  if (!outermost_) return;
  deferring = false;
  std::vector<std::shared_ptr<WsConn>> kicks;
  kicks.swap(kickList);
  // One task per I/O thread starts all of its writers: a broadcast wakes
  // each thread once, not once per connection.
  std::vector<std::pair<asio::io_context*, std::vector<std::shared_ptr<WsConn>>>> byThread;
  for (auto& c : kicks) {
    auto it = std::find_if(byThread.begin(), byThread.end(), [&](const auto& g) { return g.first == &c->context(); });
    if (it == byThread.end()) it = byThread.insert(byThread.end(), {&c->context(), {}});
    it->second.push_back(std::move(c));
  }
  for (auto& [ioc, conns] : byThread)
    asio::post(*ioc, [conns = std::move(conns)] {
      for (const auto& c : conns) c->startWriter();
    });
  kicks.clear();
  if (kickList.empty()) kickList.swap(kicks);
}

// Every connection holds a descriptor: the soft limit on them goes as high
// as the hard one allows.
void raiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) logLine(cat("http: raising the open file limit: ", std::strerror(errno)));
}

Error serve(const ServerOptions& opts, Handler root, std::function<void(uint16_t)> onListening) {
  raiseOpenFileLimit();
  configureWorkers(opts.workerThreads, opts.maxWorkerThreads);
  auto core = std::make_shared<Core>();
  for (int i = 0; i < std::max(1, opts.ioThreads); ++i) core->iocs.push_back(std::make_unique<asio::io_context>(1));
  core->opts = opts;
  core->root = std::move(root);
  auto listener = std::make_shared<Listener>(core);
  if (Error e = openListener(listener->acceptor, *core->iocs[0], opts.listen)) return e;
  auto result = listener->failed.get_future();

  auto stopFn = [weak = std::weak_ptr<Listener>(listener)] {
    if (auto l = weak.lock())
      asio::post(*l->core->iocs[0], [l] {
        beast::error_code ec;
        l->acceptor.close(ec);
        l->retry.cancel();
        l->finish(Error("server stopped", ErrorKind::Closed));
      });
  };
  if (opts.control && !ServeControlAccess::attach(*opts.control, stopFn))
    return Error("server stopped", ErrorKind::Closed);

  if (onListening) {
    beast::error_code ec;
    onListening(listener->acceptor.local_endpoint(ec).port());
  }
  listener->accept();

  std::vector<WorkGuard> work;
  std::vector<std::thread> threads;
  for (auto& ioc : core->iocs) {
    work.emplace_back(ioc->get_executor());
    threads.emplace_back([ioc = ioc.get()] { runIoThread(*ioc); });
  }

  Error err = result.get();
  if (opts.control) ServeControlAccess::detach(*opts.control);
  asio::post(*core->iocs[0], [listener] {
    beast::error_code ec;
    listener->acceptor.close(ec);
    listener->retry.cancel();
  });
  core->abortAll();
  work.clear();
  // The I/O threads end once every connection has wound down: handlers in
  // flight finish first (they hold work on the io_context).
  for (auto& t : threads) t.join();
  return err;
}

}  // namespace velko::http
