// The in-memory cache of link fetches: one fetch per link text, at most
// four running at once, and a user may start one every half second. Fetches
// run on the cache's own threads; whoever waits for one is called back when
// it ends and holds no thread meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/linkfetch/linkfetch.h"

namespace velko::linkfetch {

using Card = std::optional<linkpage::LinkCard>;

// One fetch, cached or running. Its fields belong to the cache's mutex.
struct LinkEntry {
  bool done = false;
  Card card;
  Clock::time_point expires;
  std::vector<std::function<void(const Card&)>> waiters;
};

class LinkCache {
 public:
  static constexpr int kMaxActive = 4;
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxLinkBytes = 2048;

  using Fetcher = std::function<Card(const std::string& link, const std::atomic<bool>* cancel)>;
  // `now` is the clock of expiry and of the rate limit.
  explicit LinkCache(Fetcher fetch = fetchLink, std::function<Clock::time_point()> now = Clock::now);
  // Ends running fetches early and waits for their threads; callbacks still
  // waiting are dropped.
  ~LinkCache();
  LinkCache(const LinkCache&) = delete;
  LinkCache& operator=(const LinkCache&) = delete;

  // The entry of this link (cached, running or newly started), or null
  // when the link is invalid or a limit refused a new fetch.
  std::shared_ptr<LinkEntry> start(int64_t uid, const std::string& link);
  // Calls `fn` with the card once the fetch has ended: on this thread at
  // once when it has, else on the fetch's thread.
  void whenDone(const std::shared_ptr<LinkEntry>& e, std::function<void(const Card&)> fn);
  // Whether the fetch has ended, and then its card; never waits.
  bool finished(const LinkEntry& e, Card* card);

 private:
  void run();

  Fetcher fetch_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<LinkEntry>> entries_;
  std::unordered_map<int64_t, Clock::time_point> last_;
  int active_ = 0;
  std::deque<std::pair<std::string, std::shared_ptr<LinkEntry>>> queue_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace velko::linkfetch
