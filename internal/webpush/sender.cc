/*
 * Delivers queued push messages over HTTPS on one background thread that runs libcurl's multi
 * interface. Sender::send puts a delivery in the mutex-guarded queue and wakes the thread; loop
 * moves deliveries from there into running transfers while slots are free. A finished transfer
 * goes through complete, which reports the outcome, and then finish, which recycles its curl
 * handle. Apart from the queue, the stop flag and the wakeup call, the running state belongs to
 * that thread until the destructor has joined it.
 */
#include "internal/webpush/sender.h"

#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velko::webpush {

// A test binary that runs a push service of its own defines this to name
// the file of its certificate authority; the server binary does not, so
// deliveries trust the system's authorities alone.
extern "C" __attribute__((weak)) const char* velkoTestPushAuthority();

namespace {

// A push service answers with a status and at most a short text; anything
// longer is cut off without waiting for the rest.
constexpr size_t kMaxResponseBody = 64 * 1024;

// Keeps alive what libcurl only points to during a request: body, header list and error buffer. It
// is allocated in loop, stays at one address and is deleted in finish.
struct Transfer {
  Delivery delivery;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  size_t bodyBytes = 0;
  char error[CURL_ERROR_SIZE] = {};
};

size_t discard(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->bodyBytes += size * n;
  // Returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which
  // complete accepts when a status has arrived.
  return t->bodyBytes > kMaxResponseBody ? 0 : size * n;
}

}  // namespace

void lowerPriority() {
  // On Linux a nice value belongs to the thread named by its id.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

struct Sender::Impl {
  explicit Impl(Limits l) : limits(l) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limits.perHost);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limits.parallel);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limits.parallel);
    // Started in the constructor's body, when the members declared after `thread` are already
    // initialised.
    thread = std::thread([this] {
      lowerPriority();
      loop();
    });
  }

  ~Impl() {
    // The flag is set before the wakeup so that the woken loop sees it. After the join nothing
    // else touches `active`, and finish moves each handle to `idle`, so all are out of the multi
    // handle before it is cleaned up.
    stopping = true;
    curl_multi_wakeup(multi);
    thread.join();
    while (!active.empty()) finish(active.back());
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
  }

  void start(Transfer* t) {
    CURL* e;
    if (idle.empty()) {
      e = curl_easy_init();
    } else {
      e = idle.back();
      idle.pop_back();
      // Clears the previous request's options, among them pointers into a Transfer that has been
      // deleted.
      curl_easy_reset(e);
    }
    t->easy = e;
    const Delivery& d = t->delivery;
    t->headers = curl_slist_append(t->headers, ("TTL: " + std::to_string(d.ttl)).c_str());
    t->headers = curl_slist_append(t->headers, "Content-Encoding: aes128gcm");
    t->headers = curl_slist_append(t->headers, "Content-Type: application/octet-stream");
    t->headers = curl_slist_append(t->headers, ("Authorization: " + d.authorization).c_str());
    // An empty value removes the header, so libcurl doesn't wait for a "100 Continue" before
    // sending the body.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, d.endpoint.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string also overrides proxies set in the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A weak function that nobody defines has a null address, so this tests whether it exists
    // before calling it.
    if (velkoTestPushAuthority)
      if (const char* ca = velkoTestPushAuthority()) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl doesn't copy the body; it reads it from the Transfer while sending.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, d.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limits.totalMs);
    // Keeps libcurl from using signals for timeouts, which don't suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_multi_add_handle(multi, e);
    active.push_back(t);
  }

  // Gives the handle back for reuse and frees the transfer.
  void finish(Transfer* t) {
    curl_multi_remove_handle(multi, t->easy);
    idle.push_back(t->easy);
    curl_slist_free_all(t->headers);
    std::erase(active, t);
    delete t;
  }

  // `msg` is no longer valid once finish has removed the handle, so everything is read from it
  // first. HTTP failures such as 410 count as a status, not as an error.
  void complete(CURLMsg* msg) {
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    long status = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
    Outcome out;
    // A response cut short after its status still tells how it went.
    if (msg->data.result == CURLE_OK || (msg->data.result == CURLE_WRITE_ERROR && status > 0)) {
      out.status = static_cast<int>(status);
    } else {
      out.error = t->error[0] ? t->error : curl_easy_strerror(msg->data.result);
    }
    if (t->delivery.done) t->delivery.done(out);
    finish(t);
  }

  void loop() {
    while (!stopping) {
      std::deque<Delivery> starting;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Counts the deliveries picked in this round too: with 60 active and a limit of 64, at
        // most four are taken.
        while (!queue.empty() && active.size() + starting.size() < static_cast<size_t>(limits.parallel)) {
          starting.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      for (Delivery& d : starting) start(new Transfer{std::move(d)});
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) complete(msg);
      bool more;
      {
        std::lock_guard<std::mutex> lock(mu);
        more = !queue.empty() && active.size() < static_cast<size_t>(limits.parallel);
      }
      // Skipped when completions have just freed a slot for a waiting delivery. A wakeup sent
      // before the poll begins makes it return at once, so a delivery queued in between isn't left
      // waiting.
      if (!more) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Never changes, so both threads read it without the lock.
  const Limits limits;
  CURLM* multi = nullptr;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mu;               // guards `queue`
  std::deque<Delivery> queue;  // waiting, oldest first
  // Owned by the sender's thread.
  std::vector<Transfer*> active;
  std::vector<CURL*> idle;
};

Sender::Sender(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
Sender::~Sender() = default;

void Sender::send(Delivery d) {
  Delivery dropped;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->queue.push_back(std::move(d));
    if (impl_->queue.size() > impl_->limits.queued) {
      dropped = std::move(impl_->queue.front());
      impl_->queue.pop_front();
      full = true;
    }
  }
  // Called after the lock is released, so the callback may itself call send without deadlocking.
  if (full && dropped.done) dropped.done(Outcome{.status = 0, .error = "queue full", .dropped = true});
  curl_multi_wakeup(impl_->multi);
}

}  // namespace velko::webpush
