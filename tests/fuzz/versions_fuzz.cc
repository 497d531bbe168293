// Version texts a client names in its update check, against each other:
// the order is one, whatever the texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/release/packages.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view a = text.substr(0, nl), b = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  (void)release::Valid(a);
  int ab = release::Compare(a, b), ba = release::Compare(b, a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0) || release::Compare(a, a) != 0) std::abort();
  return 0;
}
