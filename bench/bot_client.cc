/*
 * Drives one HTTP/1.1 bot connection as a chain of asynchronous steps on its worker's event loop.
 * Connecting, closing and starting a run are posted to that loop, so the connection's state is
 * touched by one thread and needs no lock. A timed run goes dueNext, call, readAnswer and back to
 * dueNext, with busy_ holding it to one call in flight; long polling goes round inside poll
 * instead. Each handler holds a shared pointer to the connection, which keeps it alive until its
 * last operation ends. connect has to succeed first, as both kinds of run stop at once while open_
 * is false.
 */
#include "bench/bot_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velko::bench {

namespace http = boost::beast::http;
using boost::system::error_code;

BotConn::BotConn(Worker& w, const std::string& token, const std::string& target, const std::string& body)
    : worker_(w), socket_(w.ioc), timer_(w.ioc), token_(token) {
  // Built once, because call sends the same bytes each time; poll replaces it with a request of
  // its own.
  request_ = (body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
             token + "\r\n";
  if (!body.empty())
    request_ += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request_ += "\r\n" + body;
}

void BotConn::connect(const tcp::endpoint& ep, Conn::Done done) {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self, ep, done = std::move(done)]() mutable {
    self->socket_.async_connect(ep, [self, done = std::move(done)](error_code ec) {
      if (ec) return done(false);
      self->socket_.set_option(tcp::no_delay(true), ec);
      self->open_ = true;
      done(true);
    });
  });
}

void BotConn::close() {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self] {
    self->open_ = false;
    // Cancelling ends a pending wait with an error, so dueNext is not run again from it.
    self->timer_.cancel();
    error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
  });
}

// Null when the step was not prepared on this worker, so callers test it before counting.
StepStats* BotConn::stats() { return worker_.steps[step_ % kMaxSteps].get(); }

void BotConn::startCalling(int step, int64_t startNs, int64_t intervalNs, int64_t endNs) {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self, step, startNs, intervalNs, endNs] {
    self->step_ = step;
    self->next_ = startNs;
    self->interval_ = intervalNs;
    self->end_ = endNs;
    self->dueNext();
  });
}

void BotConn::dueNext() {
  if (!open_ || busy_) return;
  int64_t now = nowNanos();
  if (interval_ == 0) {
    if (now < end_) call(now);
    return;
  }
  if (next_ >= end_) return;
  // An overdue call keeps its planned time. With next_ 100, an interval of 10 and now 125, the
  // call is timed from 100 and next_ becomes 110, so the one after it is overdue too and follows
  // on the answer.
  if (next_ <= now) {
    int64_t due = next_;
    next_ += interval_;
    if (StepStats* s = stats()) s->maxLagNs = std::max(s->maxLagNs, now - due);
    return call(due);
  }
  // next_ is a count of the steady clock, the one nowNanos reads, so it converts straight back to
  // a time point.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next_)));
  auto self = shared_from_this();
  timer_.async_wait([self](error_code ec) {
    if (!ec) self->dueNext();
  });
}

void BotConn::call(int64_t dueNs) {
  busy_ = true;
  if (StepStats* s = stats()) ++s->sent;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(request_), [self, dueNs](error_code ec, size_t) {
    if (ec) {
      self->open_ = false;
      if (StepStats* s = self->stats()) ++s->errors;
      return;
    }
    self->readAnswer(dueNs);
  });
}

void BotConn::readAnswer(int64_t dueNs) {
  auto self = shared_from_this();
  auto answer = std::make_shared<http::response<http::string_body>>();
  http::async_read(socket_, buffer_, *answer, [self, answer, dueNs](error_code ec, size_t) {
    StepStats* s = self->stats();
    self->busy_ = false;
    if (ec) {
      self->open_ = false;
      if (s) ++s->errors;
      return;
    }
    if (s) {
      if (answer->result_int() == 200) {
        ++s->acks;
        s->ack.add(nowNanos() - dueNs);
      } else {
        if (++s->errors == 1 && self->worker_.firstError.empty())
          self->worker_.firstError = std::to_string(answer->result_int()) + " " + answer->body();
      }
    }
    // Nothing reconnects, so a server that ends keep-alive ends this connection's run.
    if (!answer->keep_alive()) {
      self->open_ = false;
      return;
    }
    self->dueNext();
  });
}

void BotConn::startPolling(int stepOffset) {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self, stepOffset] {
    self->stepOffset_ = stepOffset;
    self->poll();
  });
}

void BotConn::poll() {
  if (!open_) return;
  request_ = "GET /bot/getUpdates?timeout=30&offset=" + std::to_string(offset_) +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(request_), [self](error_code ec, size_t) {
    if (ec) {
      self->open_ = false;
      return;
    }
    auto answer = std::make_shared<http::response<http::string_body>>();
    http::async_read(self->socket_, self->buffer_, *answer, [self, answer](error_code ec, size_t) {
      if (ec || answer->result_int() != 200) {
        if (!ec && self->worker_.firstError.empty())
          self->worker_.firstError = std::to_string(answer->result_int()) + " " + answer->body();
        self->open_ = false;
        return;
      }
      const std::string& body = answer->body();
      const int64_t now = nowNanos();
      int step = 0;
      int64_t sent = 0;
      for (size_t from = 0; readStampAfter(body, "\"text\":\"B", from, step, sent);) {
        // With an offset of 128, a message stamped with step 3 counts in record 131.
        if (auto& s = self->worker_.steps[(step + self->stepOffset_) % kMaxSteps]) {
          ++s->deliveries;
          s->delivery.add(now - sent);
        }
      }
      static constexpr std::string_view key = "\"update_id\":";
      // Ids 7 and 8 move offset_ to 9, the first update not yet seen; the maximum keeps it from
      // going back.
      for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
        self->offset_ = std::max<int64_t>(self->offset_, std::atoll(body.c_str() + at + key.size()) + 1);
      // An answer without updates comes here too and simply starts the next wait.
      self->poll();
    });
  });
}

}  // namespace velko::bench
