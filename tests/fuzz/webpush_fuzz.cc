// What browsers send for Web Push: a subscription's endpoint and its two
// keys, as they reach the encryption and the VAPID token's audience.
// Input: endpoint, p256dh and auth separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/webpush/webpush.h"

using namespace velko::webpush;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t first = text.find('\n');
  size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  std::string_view endpoint = text.substr(0, first);
  std::string_view p256dh = first == std::string_view::npos ? "" : text.substr(first + 1, second - first - 1);
  std::string_view auth = second == std::string_view::npos ? "" : text.substr(second + 1);

  if (auto aud = audience(endpoint); aud.ok()) {
    // The audience is a prefix of scheme, "://" and the host.
    if (aud->find("://") == std::string::npos || aud->size() > endpoint.size() + 3) std::abort();
  }
  (void)subject(endpoint);

  auto key = decodeBase64(p256dh);
  auto secret = decodeBase64(auth);
  if (key.ok()) {
    // What was read writes back and reads again as the same bytes.
    auto again = decodeBase64(base64URL(*key));
    if (!again.ok() || *again != *key) std::abort();
  }
  if (key.ok() && secret.ok()) {
    // A fixed sender key and salt keep the run repeatable.
    static const std::string senderKey(32, '\x01'), salt(16, '\x02');
    auto body = encrypt("{\"body\":\"b\",\"title\":\"t\"}", *key, *secret, senderKey, salt);
    if (body.ok() && body->size() > kRecordSize + 86) std::abort();
  }
  return 0;
}
