// E-mail addresses, as the server reads them from users and files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = velko::mail::parseAddress(text);
  bool bare = velko::mail::isBareAddress(text);
  // A bare address parses, to itself.
  if (bare && (!a.ok() || a->address != text)) std::abort();
  if (a.ok()) (void)velko::mail::parseAddress(a->address);
  return 0;
}
