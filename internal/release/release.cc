/*
 * Parses the embedded release document into one process-wide record, which Load fills and Current
 * and Label then read without a lock, so Load must finish before other threads use them.
 */
#include "internal/release/release.h"

#include <string_view>

#include "internal/platform/json.h"

namespace velko::embedded {
extern const std::string_view release_json;
}

namespace velko::release {
namespace {
Info current;
}

Result<Info> Decode(std::string_view document) {
  const Error invalid("invalid release.json");
  auto parsed = json::parse(document);
  if (!parsed.ok() || !parsed->is_object()) return invalid;
  json::Fields f(parsed->get_object());
  Info info;
  int64_t protocol = 0;
  if (f.get("server", info.Server) || f.get("protocol", protocol) || f.get("publicKey", info.PublicKey))
    return invalid;
  // The upper bound keeps the narrowing cast below lossless.
  if (protocol <= 0 || protocol > INT32_MAX || info.Server.empty()) return invalid;
  info.Protocol = static_cast<int>(protocol);
  return info;
}

Error Load() {
  auto info = Decode(embedded::release_json);
  if (!info.ok()) return info.error();
  // Reached only after a successful decode, so a failure keeps the earlier record.
  current = std::move(info.value());
  return {};
}

const Info& Current() { return current; }

std::string Label() { return current.Server + "-p" + std::to_string(current.Protocol); }

}  // namespace velko::release
