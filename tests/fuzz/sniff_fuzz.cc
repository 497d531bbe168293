// The content type of an uploaded file, judged from its first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  std::string type = velko::sniff::contentType(head);
  // Only the leading bytes count.
  if (size > velko::sniff::kHeaderBytes && type != velko::sniff::contentType(head.substr(0, velko::sniff::kHeaderBytes)))
    std::abort();
  return 0;
}
