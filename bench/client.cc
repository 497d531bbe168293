/*
 * Runs many WebSocket connections on a few single-threaded event loops and measures what comes
 * back. A measured message carries its step and send time in its body, so onFrame can turn an
 * acknowledgement or a delivery into a latency without looking anything up. Ordinary requests are
 * matched to their replies by id through pending_. Counters live in the worker that owns the
 * connection and are written on its thread alone; Pool gathers them by running code on each loop.
 * A step's records have to be prepared before its messages go out, or its figures are not kept.
 * forEach lets a plain thread wait for a batch of such callbacks.
 */
#include "bench/client.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <latch>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/system.h"

namespace velko::bench {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- histogram ----

static int bucketOf(int64_t v) {
  // Values below 32 get a bucket each; above that the top six bits pick it. For 1000 the top bit
  // is 9, the shift 4 and 1000 >> 4 is 62, so the index is 5 * 32 + 30 = 190. Values past the
  // range share the last bucket.
  if (v < 32) return v < 0 ? 0 : static_cast<int>(v);
  int msb = 63 - __builtin_clzll(static_cast<uint64_t>(v));
  int shift = msb - 5;
  int idx = (shift + 1) * 32 + static_cast<int>((v >> shift) - 32);
  return idx < Histogram::kBuckets ? idx : Histogram::kBuckets - 1;
}

// The inverse of bucketOf: index 190 gives shift 4 and 62 << 4 = 992, plus half the width of 16,
// which is 1000.
static int64_t bucketValue(int idx) {
  if (idx < 32) return idx;
  int shift = idx / 32 - 1;
  // the middle of the bucket
  return ((static_cast<int64_t>(idx % 32 + 32)) << shift) + ((int64_t{1} << shift) >> 1);
}

void Histogram::add(int64_t ns) {
  ++buckets_[bucketOf(ns)];
  ++count_;
  if (ns > max_) max_ = ns;
}

void Histogram::merge(const Histogram& o) {
  for (int i = 0; i < kBuckets; ++i) buckets_[i] += o.buckets_[i];
  count_ += o.count_;
  if (o.max_ > max_) max_ = o.max_;
}

int64_t Histogram::quantile(double q) const {
  if (count_ == 0) return 0;
  // A rank counted from zero: 0.99 of 200 values is rank 198. A q of 1 would point past the last
  // value and is pulled back.
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_));
  if (rank >= count_) rank = count_ - 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // The middle of a bucket can lie above the largest value added, so the exact maximum caps it.
    if (seen > rank) return std::min(bucketValue(i), max_);
  }
  return max_;
}

void StepStats::merge(const StepStats& o) {
  sent += o.sent;
  acks += o.acks;
  errors += o.errors;
  deliveries += o.deliveries;
  maxLagNs = std::max(maxLagNs, o.maxLagNs);
  ack.merge(o.ack);
  delivery.merge(o.delivery);
}

// ---- pool ----

Pool::Pool(int threads, const std::vector<int>& cpus) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // The guard keeps run() from returning while a loop has no work yet.
    guards_.emplace_back(workers_.back()->ioc.get_executor());
  }
  for (int i = 0; i < threads; ++i) {
    Worker* w = workers_[i].get();
    // With more threads than CPUs in the list, the list is gone through again.
    int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    threads_.emplace_back([w, cpu] {
      if (cpu >= 0) pinCurrentThreadTo(cpu);
      w->ioc.run();
    });
  }
}

// The threads are joined before the workers they run on are destroyed. Handlers still queued at
// stop() are not run.
Pool::~Pool() {
  guards_.clear();
  for (auto& w : workers_) w->ioc.stop();
  for (auto& t : threads_) t.join();
}

// Must not be called from a worker's own thread: the latch would wait for the loop that is blocked
// on it. Waiting is also what lets the handlers use fn by reference.
void Pool::onEach(const std::function<void(Worker&)>& fn) {
  std::latch done(static_cast<std::ptrdiff_t>(workers_.size()));
  for (auto& w : workers_) {
    Worker* wp = w.get();
    asio::post(wp->ioc, [wp, &fn, &done] {
      fn(*wp);
      done.count_down();
    });
  }
  done.wait();
}

void Pool::prepareStep(int step) {
  // Replacing the record on the worker's thread keeps it in order with the handlers that count
  // into it.
  onEach([step](Worker& w) { w.steps[step % kMaxSteps] = std::make_unique<StepStats>(); });
}

StepStats Pool::collect(int step) {
  std::mutex mu;
  StepStats total;
  onEach([&](Worker& w) {
    auto& s = w.steps[step % kMaxSteps];
    if (!s) return;
    // The workers run this at the same time, each reading its own record, so the shared total
    // needs the lock.
    std::lock_guard<std::mutex> lock(mu);
    total.merge(*s);
  });
  return total;
}

// ---- frames ----

static const char kHex[] = "0123456789abcdef";

// Layout: "B", two hex digits of the step, sixteen of the time, then dots up to 64 bytes. Step 18
// at 255 ns begins "B1200000000000000ff".
std::string stampedBody(int step, int64_t ns) {
  std::string body(64, '.');
  body[0] = 'B';
  body[1] = kHex[(step >> 4) & 15];
  body[2] = kHex[step & 15];
  for (int i = 0; i < 16; ++i) body[3 + i] = kHex[(static_cast<uint64_t>(ns) >> (60 - 4 * i)) & 15];
  return body;
}

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool readStampAfter(std::string_view text, std::string_view key, size_t& from, int& step, int64_t& ns) {
  auto at = text.find(key, from);
  // 18 is the two digits of the step and the sixteen of the time, so the reads below stay inside
  // the text.
  if (at == std::string_view::npos || at + key.size() + 18 > text.size()) return false;
  from = at + key.size();
  const char* p = text.data() + at + key.size();
  int a = hexDigit(p[0]), b = hexDigit(p[1]);
  if (a < 0 || b < 0) return false;
  step = a * 16 + b;
  uint64_t v = 0;
  for (int i = 0; i < 16; ++i) {
    int d = hexDigit(p[2 + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  ns = static_cast<int64_t>(v);
  return true;
}

// Reads the step and time of a stamped body; false when the frame has none.
static bool readStamp(std::string_view frame, int& step, int64_t& ns) {
  size_t from = 0;
  return readStampAfter(frame, "\"body\":\"B", from, step, ns);
}

// Gives the raw text between the quotes, with escapes left as they are, as a view that lives no
// longer than the frame. A `from` of npos finds nothing, so a failed find can be passed in
// directly.
std::string_view jsonString(std::string_view frame, std::string_view key, size_t from) {
  std::string pat = "\"" + std::string(key) + "\":\"";
  auto at = frame.find(pat, from);
  if (at == std::string_view::npos) return {};
  at += pat.size();
  auto end = at;
  while (end < frame.size() && frame[end] != '"') end += frame[end] == '\\' ? 2 : 1;
  // A backslash as the last byte moves `end` one past the frame; the minimum brings it back.
  return frame.substr(at, std::min(end, frame.size()) - at);
}

int64_t jsonInt(std::string_view frame, std::string_view key) {
  std::string pat = "\"" + std::string(key) + "\":";
  auto at = frame.find(pat);
  if (at == std::string_view::npos) return 0;
  return std::strtoll(frame.data() + at + pat.size(), nullptr, 10);
}

bool replyOK(std::string_view frame) { return frame.find("\"ok\":true") != std::string_view::npos; }

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ---- connection ----

Conn::Conn(Worker& w, int index) : worker_(w), index_(index), ws_(w.ioc), timer_(w.ioc) {}

void Conn::connect(const tcp::endpoint& ep, Done done) {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self, ep, done = std::move(done)]() mutable {
    self->ws_.next_layer().async_connect(ep, [self, done = std::move(done)](error_code ec) mutable {
      if (ec) return done(false);
      self->ws_.next_layer().set_option(tcp::no_delay(true), ec);
      // Sends each message as one frame and takes the masking keys from the faster generator,
      // which keeps the tool's own cost per message low.
      self->ws_.auto_fragment(false);
      self->ws_.secure_prng(false);
      self->ws_.read_message_max(64 << 20);
      self->ws_.text(true);
      self->ws_.async_handshake("127.0.0.1", "/ws", [self, done = std::move(done)](error_code ec) mutable {
        if (ec) return done(false);
        self->open_ = true;
        self->readNext();
        done(true);
      });
    });
  });
}

void Conn::close() {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self] {
    // Cleared before the socket goes, so the read that then fails is not counted as a lost
    // connection.
    self->open_ = false;
    self->timer_.cancel();
    error_code ec;
    self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    self->ws_.next_layer().close(ec);
  });
}

void Conn::request(const std::string& type, const std::string& fields, Reply reply) {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self, type, fields, reply = std::move(reply)]() mutable {
    // A closed connection answers with empty text at once, so the caller's callback still runs.
    if (!self->open_) return reply({});
    uint64_t id = ++self->nextID_;
    std::string frame;
    frame.reserve(96 + fields.size());
    frame += "{\"type\":\"";
    frame += type;
    frame += "\",\"id\":\"q";
    frame += std::to_string(id);
    frame += '"';
    if (!self->token.empty()) {
      frame += ",\"token\":\"";
      frame += self->token;
      frame += '"';
    }
    if (!fields.empty()) {
      frame += ',';
      frame += fields;
    }
    frame += '}';
    // Entered before the frame is written, so that the reply finds its callback.
    self->pending_.emplace(id, std::move(reply));
    self->write(std::move(frame));
  });
}

void Conn::signIn(const std::string& type, const std::string& fields, Done done) {
  auto self = shared_from_this();
  request(type, fields, [self, done = std::move(done)](std::string_view reply) {
    if (reply.empty() || !replyOK(reply) || jsonString(reply, "type") != "auth") {
      if (!reply.empty() && self->worker_.firstError.empty()) self->worker_.firstError = std::string(reply);
      return done(false);
    }
    self->userID = jsonInt(reply, "user_id");
    self->token = std::string(jsonString(reply, "token"));
    done(true);
  });
}

// The stream allows one write at a time, so frames queue in out_ and writing_ tells whether a
// write is running. The front string stays in place until its write ends, since the operation
// reads from it.
void Conn::write(std::string frame) {
  out_.push_back(std::move(frame));
  if (!writing_) writeNext();
}

void Conn::writeNext() {
  if (out_.empty() || !open_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  ws_.async_write(asio::buffer(out_.front()), [self](error_code ec, size_t) {
    self->out_.pop_front();
    if (ec) {
      self->writing_ = false;
      return;
    }
    self->writeNext();
  });
}

void Conn::readNext() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](error_code ec, size_t) {
    if (ec) {
      if (self->open_) ++self->worker_.failedReads;
      self->open_ = false;
      self->failPending();
      return;
    }
    auto data = self->buffer_.cdata();
    self->onFrame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // The frame is a view into buffer_, so the buffer is emptied only after onFrame has returned.
    self->buffer_.consume(self->buffer_.size());
    self->readNext();
  });
}

void Conn::failPending() {
  // Moved out first, so that nothing a callback does can change the map being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, reply] : pending) reply({});
}

void Conn::onFrame(std::string_view f) {
  ++worker_.frames;
  static constexpr std::string_view typeKey = "{\"type\":\"";
  if (f.starts_with(typeKey)) {
    auto end = f.find('"', typeKey.size());
    if (end == std::string_view::npos) return;
    std::string_view type = f.substr(typeKey.size(), end - typeKey.size());
    // Replies carry "ok" right after "type"; events built as maps have
    // "data" first, so an event starting with "type" has no data.
    if (f.substr(end, 7) == "\",\"ok\":") return onReply(f, type);
    if (type == "conversations_changed") {
      ++worker_.changed;
    } else {
      ++worker_.otherEvents;
    }
    return;
  }
  // The last "type" is the event's own when its data comes first and holds one too:
  // {"data":{"type":"x"},"type":"message"} is a message.
  auto at = f.rfind("\"type\":\"");
  if (at == std::string_view::npos) return;
  std::string_view type = f.substr(at + 8);
  type = type.substr(0, type.find('"'));
  if (type == "message") return onStamp(f, false);
  ++worker_.otherEvents;
}

void Conn::onReply(std::string_view f, std::string_view type) {
  // Looking at the first 40 bytes keeps text inside a message body from passing for the
  // acknowledgement's own flag.
  if (type == "message_ack" && f.substr(0, 40).find("\"ok\":true") != std::string_view::npos) {
    onStamp(f, true);
    if (onAck) onAck(f);
    return;
  }
  // The first letter of the id tells the sender: "q" and a number comes from request, "m" and two
  // hex digits of the step from sendStamped.
  std::string_view id = jsonString(f, "id");
  if (id.starts_with('q')) {
    uint64_t n = std::strtoull(std::string(id.substr(1)).c_str(), nullptr, 10);
    auto it = pending_.find(n);
    if (it != pending_.end()) {
      auto reply = std::move(it->second);
      pending_.erase(it);
      reply(f);
      return;
    }
  }
  // A refused measured message counts as an error of its step.
  if (id.starts_with('m') && id.size() >= 3) {
    int step = hexDigit(id[1]) * 16 + hexDigit(id[2]);
    if (step >= 0)
      if (auto& s = worker_.steps[step % kMaxSteps]) ++s->errors;
    if (onAck) onAck(f);
  }
  if (worker_.firstError.empty()) worker_.firstError = std::string(f.substr(0, 400));
}

void Conn::onStamp(std::string_view f, bool ack) {
  int step = 0;
  int64_t sent = 0;
  if (!readStamp(f, step, sent)) {
    ++worker_.otherMessages;
    return;
  }
  // Messages of a step without a record here are still seen but go to otherMessages, not into any
  // latency.
  auto& s = worker_.steps[step % kMaxSteps];
  if (!s) {
    ++worker_.otherMessages;
    return;
  }
  int64_t lat = nowNanos() - sent;
  if (ack) {
    ++s->acks;
    s->ack.add(lat);
  } else {
    ++s->deliveries;
    s->delivery.add(lat);
  }
}

void Conn::sendStamped(int step, const std::string& conversationID) {
  // The time is taken before the frame is built and queued, so waiting in out_ counts towards the
  // latency.
  int64_t now = nowNanos();
  std::string frame;
  frame.reserve(120 + token.size() + conversationID.size() + 64);
  frame += "{\"type\":\"send_message\",\"id\":\"m";
  frame += kHex[(step >> 4) & 15];
  frame += kHex[step & 15];
  frame += "\",\"token\":\"";
  frame += token;
  frame += "\",\"conversation_id\":\"";
  frame += conversationID;
  frame += "\",\"body\":\"";
  frame += stampedBody(step, now);
  frame += "\"}";
  if (auto& s = worker_.steps[step % kMaxSteps]) ++s->sent;
  write(std::move(frame));
}

void Conn::startPacing(int step, const std::string& conversationID, int64_t startNs, int64_t intervalNs,
                       int64_t endNs) {
  auto self = shared_from_this();
  asio::post(worker_.ioc, [self, step, conversationID, startNs, intervalNs, endNs] {
    self->paceStep_ = step;
    self->paceConversation_ = conversationID;
    self->paceNext_ = startNs;
    self->paceInterval_ = intervalNs;
    self->paceEnd_ = endNs;
    self->paceNext();
  });
}

void Conn::paceNext() {
  if (!open_ || paceNext_ >= paceEnd_) return;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(paceNext_)));
  auto self = shared_from_this();
  timer_.async_wait([self](error_code ec) {
    if (ec) return;
    // The next time is reckoned from the plan, not from now. At an interval of 10 ms, a timer that
    // fires 25 ms late is followed by further sends at once until the schedule is caught up.
    int64_t lag = nowNanos() - self->paceNext_;
    if (auto& s = self->worker_.steps[self->paceStep_ % kMaxSteps]) s->maxLagNs = std::max(s->maxLagNs, lag);
    self->sendStamped(self->paceStep_, self->paceConversation_);
    self->paceNext_ += self->paceInterval_;
    self->paceNext();
  });
}

// ---- fan-out helper ----

size_t forEach(size_t n, size_t limit, const std::function<void(size_t, Conn::Done)>& step) {
  // Blocks the calling thread, so it must not run on an event loop whose callbacks it waits for.
  if (n == 0) return 0;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    size_t remaining;
    size_t failures = 0;
  };
  // Shared with the callbacks, because the last of them may still be returning when the wait below
  // ends.
  auto st = std::make_shared<State>();
  st->remaining = n;
  // Each finished item starts the next one, so `limit` stay in flight. The
  // callbacks hold the launcher weakly: it dies with this call.
  auto launch = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = launch;
  *launch = [st, n, &step, weak]() {
    size_t i = st->next.fetch_add(1);
    if (i >= n) return;
    step(i, [st, weak](bool ok) {
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        if (!ok) ++st->failures;
        last = --st->remaining == 0;
      }
      if (last) st->cv.notify_all();
      if (auto l = weak.lock()) (*l)();
    });
  };
  for (size_t i = 0; i < std::min(n, limit); ++i) (*launch)();
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait(lock, [&] { return st->remaining == 0; });
  size_t failures = st->failures;
  lock.unlock();
  return failures;
}

}  // namespace velko::bench
