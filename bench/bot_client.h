// A bot of the load tool: one keep-alive HTTP/1.1 connection that calls one
// method of the bot interface ("GET /bot/getMe" unless told otherwise) with
// its bearer token, one call in flight at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "bench/client.h"

namespace velko::bench {

class BotConn : public std::enable_shared_from_this<BotConn> {
 public:
  // `body` is sent as JSON with a POST; without one the call is a GET of
  // `target` (path and query).
  BotConn(Worker& w, const std::string& token, const std::string& target = "/bot/getMe",
          const std::string& body = "");
  void connect(const tcp::endpoint& ep, Conn::Done done);
  void close();

  // Calls on a schedule: one call due every interval from start until end.
  // A call is sent when it is due or, when the one before is still out, as
  // soon as that one is answered; its latency runs from when it was due,
  // so a slow server is not hidden by calls that were never sent. An
  // interval of 0 calls again as soon as each answer arrives.
  // Counted in the worker's step: sent, acks (answers 200), errors (other
  // answers and broken connections), ack (the latency), maxLagNs.
  void startCalling(int step, int64_t startNs, int64_t intervalNs, int64_t endNs);
  // Long-polls getUpdates (timeout 30) from offset 0 on, moving the offset
  // past every answer, until closed. Each update whose text is a stamped
  // body counts as a delivery, with its latency from the stamp, in the step
  // `stepOffset` after the stamp's own.
  void startPolling(int stepOffset);

 private:
  void dueNext();
  void call(int64_t dueNs);
  void readAnswer(int64_t dueNs);
  void poll();
  StepStats* stats();

  Worker& worker_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::string request_, token_;
  int64_t offset_ = 0;
  int stepOffset_ = 0;
  bool open_ = false, busy_ = false;
  int step_ = 0;
  int64_t next_ = 0, interval_ = 0, end_ = 0;
};

using BotPtr = std::shared_ptr<BotConn>;

}  // namespace velko::bench
