// The load tool's WebSocket clients: one Asio event loop per thread, many
// connections per loop. Frames that arrive are classified by a few byte
// scans instead of a JSON parse, so the receiving side stays cheap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace velko::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int64_t nowNanos();  // steady clock; the one clock of every stamp

// Latency histogram: 32 buckets per power of two (about 3 % precision),
// nanoseconds up to about 18 minutes.
class Histogram {
 public:
  static constexpr int kBuckets = 41 * 32;
  void add(int64_t ns);
  void merge(const Histogram& other);
  uint64_t count() const { return count_; }
  int64_t max() const { return max_; }
  // The value at quantile q (0..1) in nanoseconds.
  int64_t quantile(double q) const;

 private:
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  int64_t max_ = 0;
};

// What one worker saw of one measured step; merged over the workers.
struct StepStats {
  uint64_t sent = 0, acks = 0, errors = 0, deliveries = 0;
  int64_t maxLagNs = 0;  // how late the pacer sent behind its schedule
  Histogram ack, delivery;
  void merge(const StepStats& o);
};

inline constexpr int kMaxSteps = 256;

class Worker {
 public:
  asio::io_context ioc{1};
  std::array<std::unique_ptr<StepStats>, kMaxSteps> steps;
  // Counters of frames that belong to no step (read on the worker only).
  uint64_t frames = 0, changed = 0, otherEvents = 0, otherMessages = 0, failedReads = 0;
  std::string firstError;
};

// The event loops, one thread each, each pinned to one CPU of the list.
class Pool {
 public:
  Pool(int threads, const std::vector<int>& cpus);
  ~Pool();
  Worker& worker(size_t i) { return *workers_[i % workers_.size()]; }
  size_t size() const { return workers_.size(); }
  // Runs fn on every worker's thread and waits for all.
  void onEach(const std::function<void(Worker&)>& fn);
  // Makes the per-worker records of a step (before anything is sent in it).
  void prepareStep(int step);
  StepStats collect(int step);

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards_;
};

// The body of a measured message: 64 bytes that carry the step and the
// send time, so that acknowledgements and deliveries need no lookup.
std::string stampedBody(int step, int64_t ns);
// Reads the step and time of the next stamped body that follows `key` (the
// key ends with the body's opening quote and its "B") at or after `from`,
// and moves `from` past it; false when there is none.
bool readStampAfter(std::string_view text, std::string_view key, size_t& from, int& step, int64_t& ns);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Reply = std::function<void(std::string_view)>;  // empty text: the connection failed
  using Done = std::function<void(bool)>;

  Conn(Worker& w, int index);
  Worker& worker() { return worker_; }
  int index() const { return index_; }

  // All of these may be called from any thread; the work runs on the
  // connection's own loop, and callbacks run there too.
  void connect(const tcp::endpoint& ep, Done done);
  // Sends {"type":type,"id":...,"token":...,<fields>} and calls back with
  // the reply frame. `fields` is JSON text without braces (may be empty).
  void request(const std::string& type, const std::string& fields, Reply reply);
  void close();

  // Sign-in helpers: on success userID and token are set.
  void signIn(const std::string& type, const std::string& fields, Done done);

  // Paced sending of measured messages into one conversation: one message
  // every interval, the first at start + phase, until end.
  void startPacing(int step, const std::string& conversationID, int64_t startNs, int64_t intervalNs,
                   int64_t endNs);
  // Sends one measured message now (loop thread only).
  void sendStamped(int step, const std::string& conversationID);

  // Called on the loop for every "message_ack" of this connection (for
  // closed-loop senders); the argument is the reply frame.
  std::function<void(std::string_view)> onAck;

  int64_t userID = 0;
  std::string token;
  std::string email;

 private:
  void write(std::string frame);
  void writeNext();
  void readNext();
  void onFrame(std::string_view frame);
  void onReply(std::string_view frame, std::string_view type);
  void onStamp(std::string_view frame, bool ack);
  void failPending();
  void paceNext();

  Worker& worker_;
  int index_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool open_ = false;
  uint64_t nextID_ = 0;
  std::unordered_map<uint64_t, Reply> pending_;

  asio::steady_timer timer_;
  int paceStep_ = 0;
  std::string paceConversation_;
  int64_t paceNext_ = 0, paceInterval_ = 0, paceEnd_ = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Text helpers for the few fields read out of replies.
std::string_view jsonString(std::string_view frame, std::string_view key, size_t from = 0);
int64_t jsonInt(std::string_view frame, std::string_view key);
bool replyOK(std::string_view frame);
size_t countOf(std::string_view text, std::string_view needle);

// Runs step(i, done) for i in [0, n) with at most `limit` in flight and
// waits; returns how many reported failure.
size_t forEach(size_t n, size_t limit, const std::function<void(size_t, Conn::Done)>& step);

}  // namespace velko::bench
