// Links as people write them in messages, and the references a fetched page
// holds: the first line is a link, the rest a reference on that page (and a
// bot's message text). What may be requested passes the request rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/linkfetch/linkfetch.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view raw = text.substr(0, nl), ref = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  std::string found = linkfetch::botURL(text);
  if (!found.empty() && ((!found.starts_with("http://") && !found.starts_with("https://")) ||
                         text.find(found) == std::string_view::npos))
    std::abort();
  auto link = linkfetch::parseLink(raw);
  if (!link) return 0;
  if (!linkfetch::sameDocument(*link, *link)) std::abort();
  if (!linkfetch::validLink(*link)) return 0;
  if (auto next = linkfetch::resolveLink(*link, ref)) {
    if (!linkfetch::validLink(*next) || next->has_fragment()) std::abort();
  }
  return 0;
}
