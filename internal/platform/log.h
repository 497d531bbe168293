// The log: standard error, each line prefixed with the local date and time
// ("2026/12/21 09:11:46 "). Lines from many threads never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace velko {

void logLine(std::string_view line);

// A line that outside traffic can cause over and over (a flood of refused
// connections, failing accepts): written at most once per interval, with the
// number of lines left out since the last one written. Safe from any thread.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::seconds every) : every_(every) {}
  void log(std::string_view line);

 private:
  const std::chrono::steady_clock::duration every_;
  std::atomic<int64_t> next_{INT64_MIN};  // steady clock ticks; the next line may go out then
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace velko
