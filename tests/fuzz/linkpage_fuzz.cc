// Web pages fetched for link previews: the encoding sniffing and decoding of
// the body, the one-pass read of its metadata, and the card built from it.
// The first line of the input is the Content-Type value, the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/linkpage/linkpage.h"
#include "internal/platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view type, body = input;
  if (auto eol = input.find('\n'); eol != std::string_view::npos) {
    type = input.substr(0, eol);
    body = input.substr(eol + 1);
  }
  auto text = velko::linkpage::pageText(body, type);
  if (!text) return 0;
  velko::linkpage::LinkPage page = velko::linkpage::parseLinkPage(*text);
  (void)page.icons();
  (void)page.images();
  if (auto card = page.card()) {
    // A card always has a title or a description, and encodes.
    if (card->title.empty() && card->description.empty()) std::abort();
    // What the card shows is text, whatever bytes the page held.
    for (const std::string* field : {&card->site, &card->title, &card->description})
      if (!velko::validUTF8(*field)) std::abort();
    (void)velko::linkpage::encodeCard(*card);
  }
  return 0;
}
