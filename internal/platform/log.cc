/*
 * Builds the whole line, stamp and closing newline included, before taking the process-wide mutex,
 * so that one locked write and flush put it on standard error unbroken.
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
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velko
