// Hashtags of message bodies, as posts are indexed by them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/database/tags.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string lower = velko::unicodeLower(body);
  auto tags = velko::db::hashtags(body);
  for (size_t i = 0; i < tags.size(); ++i) {
    const std::string& tag = tags[i];
    // Each tag is short, in lower case already, written once, and stands
    // after its sign in the lower-cased body.
    if (tag.empty() || velko::codePoints(tag) > 64 || velko::unicodeLower(tag) != tag) std::abort();
    if (lower.find("#" + tag) == std::string::npos) std::abort();
    for (size_t j = 0; j < i; ++j)
      if (tags[j] == tag) std::abort();
  }
  return 0;
}
