// The request decoder: any text a client sends over the WebSocket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/app/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = velko::app::decodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)decoded;
  return 0;
}
