// Pictures that clients send inline (PNG): the header read and the full
// decode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (velko::png::headerSize(bytes)) (void)velko::png::decodes(bytes);
  return 0;
}
