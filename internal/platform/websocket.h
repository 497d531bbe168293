// A server-side WebSocket connection (RFC 6455 over Boost.Beast, kept out of
// this header). Reads one text message at a time and hands it to the worker
// pool; the next read starts only when the handler has returned, so a
// connection's requests are handled one at a time and in order. Writes are
// queued and drained by the connection's own writer, so `send` never blocks:
// a client that stops reading has its queue bounded and is dropped when the
// bound is passed, without stalling anybody else.
//
// Bounds (ServerOptions): a message larger than maxMessageBytes ends the
// connection; more than maxQueuedBytes waiting behind the frame being
// written ends it too (one frame of any size always fits into an empty
// queue). A peer silent for pingSeconds is pinged and, silent twice as long,
// dropped; the clock stops while a message handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velko::http {

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Starts the read loop (call once). `onMessage` runs on the worker pool
  // for each message (text or binary); `onClose` runs once on the worker
  // pool when the loop has ended (peer closed, read error, close frame,
  // close(), queue overflow, server stop), after the last onMessage
  // returned; send() fails from then on. Both are dropped after onClose, so
  // they may hold this connection.
  virtual void start(std::function<void(std::string message)> onMessage,
                     std::function<void()> onClose) = 0;

  // Queues one text frame; never blocks (the same bytes may be queued on
  // many connections). Returns false when the connection has ended or its
  // queue passed the bound (the connection is then closed).
  virtual bool send(std::shared_ptr<const std::string> frame) = 0;

  // From the next message on, a message larger than `maxBytes` (never more
  // than the server's maxMessageBytes) ends the connection. Called before
  // start() or from onMessage.
  virtual void limitMessages(size_t maxBytes) = 0;

  // Ends the connection without a close frame; safe from any thread and more
  // than once.
  virtual void close() = 0;

  // A process-unique number, for maps and logs.
  virtual uint64_t id() const = 0;
};

// While one of these lives on a thread, `send` on that thread queues its
// frames at once but leaves starting the connections' writers until the
// guard ends. Frames are queued while the caller holds a lock that every
// sender shares (`mu`); waking writers is the costly part of a send, and this
// moves it past that lock. Declare the guard before taking the lock.
class DeferredWrites {
 public:
  DeferredWrites();
  ~DeferredWrites();
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;

 private:
  bool outermost_;
};

}  // namespace velko::http
