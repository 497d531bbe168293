// The command line: the input, split at NUL bytes, is the argument list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/platform/flags.h"

// Parses the input against a new flag set each run, ignoring the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One empty argument to start, so back() is valid; a NUL at the end adds another.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(char(data[i]));
  }
  // Opened once, as a stream per input would use up descriptors.
  static std::FILE* sink = std::fopen("/dev/null", "w");
  velko::FlagSet flags("velko-server");
  flags.text("config", "config.json", "server config path");
  flags.text("migrate", "", "migrate database data to sqlite or postgres; set target driver");
  flags.boolean("backup", false, "create backup");
  flags.boolean("backup-list", false, "list backups");
  (void)flags.parse(args, sink);
  return 0;
}
