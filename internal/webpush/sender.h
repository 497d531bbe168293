// Delivery of push messages to push services over HTTPS, through libcurl's
// multi interface on one thread of its own: callers queue a request and go
// on; connections to each push service are kept and reused; every delivery
// has a deadline. Certificates are always checked and no proxy is used.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velko::webpush {

// How one delivery ended: the push service's status, or why there is none.
struct Outcome {
  int status = 0;      // the HTTP status; 0 when no response came
  std::string error;   // the transport's error when no response came
  bool dropped = false;  // pushed out of a full queue, never sent
};

struct Delivery {
  std::string endpoint;
  std::string body;           // the encrypted "aes128gcm" body
  std::string authorization;  // "vapid t=..., k=..."
  int ttl = 60;               // seconds, the "TTL" header
  // Called once on the sender's thread; must not block for long.
  std::function<void(const Outcome&)> done;
};

// Gives the calling thread a lower scheduling priority (nice 10): the
// threads that encrypt and deliver notifications yield the processor to
// those that answer requests.
void lowerPriority();

class Sender {
 public:
  struct Limits {
    size_t queued = 20000;   // waiting deliveries; beyond it the oldest is dropped
    long parallel = 64;      // transfers at once
    long perHost = 16;       // connections to one push service
    long connectMs = 10000;  // deadline for the connection
    long totalMs = 30000;    // deadline for the whole delivery
  };
  explicit Sender(Limits limits);
  Sender() : Sender(Limits{}) {}
  // Stops the thread; deliveries still waiting or running are abandoned
  // without their `done`.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues one delivery. When the queue is full, the oldest waiting one is
  // dropped: its `done` is called at once, on the calling thread, with
  // `dropped` set.
  void send(Delivery d);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velko::webpush
