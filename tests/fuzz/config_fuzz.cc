// The configuration file and the stored options.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/config/config.h"

// Runs each input through the configuration code twice: as a file, whose loaded result goes to
// JSON and back, and directly as text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps fuzzers running side by side off each other's file.
  static const std::string path = "/tmp/velko-config-fuzz-" + std::to_string(::getpid()) + ".json";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto cfg = velko::config::Load(path);
    if (cfg.ok()) (void)velko::config::fromJSON(velko::config::toJSON(*cfg));
  }
  (void)velko::config::fromJSON(text);
  return 0;
}
