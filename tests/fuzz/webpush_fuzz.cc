// What a browser's push subscription carries: the endpoint on the first
// line, then its P-256 key and its authentication secret, each in base64.
// Keys decode to what they were written from, and any key either encrypts
// or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/webpush/webpush.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  for (auto& line : lines) {
    size_t nl = text.find('\n');
    line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  (void)webpush::audience(lines[0]);
  (void)webpush::subject(lines[0]);
  auto p256dh = webpush::decodeBase64(lines[1]);
  auto auth = webpush::decodeBase64(lines[2]);
  for (const auto* key : {&p256dh, &auth}) {
    if (!key->ok()) continue;
    auto again = webpush::decodeBase64(webpush::base64URL(**key));
    if (!again.ok() || *again != **key) std::abort();
  }
  if (p256dh.ok() && auth.ok()) (void)webpush::encrypt("{\"type\":\"message\"}", *p256dh, *auth);
  return 0;
}
