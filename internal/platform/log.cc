/*
 * Builds each line in full, then writes it to standard error under one shared lock; the rate
 * limiter in front uses two atomics to decide which lines get that far.
 */
#include "internal/platform/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velko {

void logLine(std::string_view line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp);
  out.append(line);
  // A line that already ends in a line feed gets no second one.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velko

namespace velko {

void RateLimitedLog::log(std::string_view line) {
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t next = next_.load(std::memory_order_relaxed);
  // One thread wins the slot; the others only count their line.
  if (now < next || !next_.compare_exchange_strong(next, now + int64_t(every_.count()))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reads and zeroes in one step, so a line counted meanwhile lands in this total or the next;
  // after three drops the text ends in "(3 similar lines left out)".
  uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
  if (dropped == 0) return logLine(line);
  std::string text(line);
  text += " (" + std::to_string(dropped) + " similar lines left out)";
  logLine(text);
}

}  // namespace velko
