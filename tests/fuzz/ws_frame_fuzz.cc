// The WebSocket frame reader: bytes from a client, fed in pieces of every
// size the input's first byte picks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/ws_frame.h"

using velko::http::wsframe::Reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Reader r(4096);
  while (!rest.empty()) {
    std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    for (;;) {
      auto ev = r.next(chunk);
      if (ev == Reader::Event::NeedMore) break;
      if (ev == Reader::Event::Error) return 0;
      if (ev == Reader::Event::Message) (void)r.takeMessage();
      if (ev == Reader::Event::Close) return 0;
      // A new bound between messages, as after a sign-in.
      r.setMaxMessage(chunk.size() % 2 ? 4096 : 64);
    }
  }
  return 0;
}
