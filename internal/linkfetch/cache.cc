/*
 * Shares one fetch among those who ask for the same link and keeps its outcome for a while. start
 * files an entry in the map and the queue, a worker in run takes it, fetches and stores the card,
 * and whenDone or finished hand it out. One mutex guards the map, the queue and the entries;
 * fetches and callbacks run with it released. The destructor raises the stop flag, wakes the
 * workers and joins them.
 */
#include "internal/linkfetch/cache.h"

namespace velko::linkfetch {
namespace {

constexpr auto kLifetime = std::chrono::hours(1);
constexpr auto kRetryAfter = std::chrono::seconds(60);
constexpr auto kUserInterval = std::chrono::milliseconds(500);
constexpr auto kUserMemory = std::chrono::seconds(60);

}  // namespace

LinkCache::LinkCache(Fetcher fetch, std::function<Clock::time_point()> now)
    : fetch_(std::move(fetch)), now_(std::move(now)) {}

LinkCache::~LinkCache() {
  {
    // Setting the flag under the mutex keeps a worker from testing it, missing the change and then
    // sleeping through the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::shared_ptr<LinkEntry> LinkCache::start(int64_t uid, const std::string& link) {
  if (link.empty() || link.size() > kMaxLinkBytes) return nullptr;
  auto parsed = parseLink(link);
  if (!parsed || !validLink(*parsed)) return nullptr;

  std::lock_guard lock(mu_);
  if (stopping_) return nullptr;
  const Clock::time_point now = now_();
  auto it = entries_.find(link);
  if (it != entries_.end() && now < it->second->expires) return it->second;
  // active_ counts queued and running fetches, so a full cache of workers refuses instead of
  // queueing. Cached entries were returned above and cost a user nothing.
  if (active_ >= kMaxActive) return nullptr;
  if (auto l = last_.find(uid); l != last_.end() && now - l->second < kUserInterval) return nullptr;
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second > kUserMemory; });
  // Makes room by dropping one finished entry, whichever the map yields first. Running ones stay,
  // so later callers can still join them.
  if (entries_.size() >= kMaxEntries) {
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e->second->done) {
        entries_.erase(e);
        break;
      }
    }
  }
  auto entry = std::make_shared<LinkEntry>();
  entry->expires = now + kLifetime;
  entries_[link] = entry;
  last_[uid] = now;
  ++active_;
  queue_.emplace_back(link, entry);
  // One thread per running fetch at most; they are started as needed.
  if (threads_.size() < static_cast<size_t>(kMaxActive)) threads_.emplace_back([this] { run(); });
  cv_.notify_one();
  return entry;
}

void LinkCache::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping: the queue is drained first, its entries marked done
    // without a fetch.
    if (queue_.empty()) return;
    auto [link, entry] = std::move(queue_.front());
    queue_.pop_front();
    Card card;
    if (!stopping_) {
      lock.unlock();
      card = fetch_(link, &stopping_);
      lock.lock();
    }
    entry->card = std::move(card);
    // A failure is kept for a minute instead of the hour set in start.
    if (!entry->card) entry->expires = now_() + kRetryAfter;
    --active_;
    entry->done = true;
    auto waiters = std::move(entry->waiters);
    entry->waiters.clear();
    // Whoever waits belongs to a server that is going away.
    if (stopping_) continue;
    const Card result = entry->card;
    lock.unlock();
    // Called without the mutex, since a callback that enters the cache again would otherwise
    // deadlock.
    for (auto& fn : waiters) fn(result);
    waiters.clear();
    lock.lock();
  }
}

void LinkCache::whenDone(const std::shared_ptr<LinkEntry>& e, std::function<void(const Card&)> fn) {
  Card card;
  {
    std::lock_guard lock(mu_);
    // Test and push share one lock, so run cannot finish the entry in between and leave the
    // callback uncalled.
    if (!e->done) {
      e->waiters.push_back(std::move(fn));
      return;
    }
    card = e->card;
  }
  fn(card);
}

bool LinkCache::finished(const LinkEntry& e, Card* card) {
  std::lock_guard lock(mu_);
  if (!e.done) return false;
  *card = e.card;
  return true;
}

}  // namespace velko::linkfetch
