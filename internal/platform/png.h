// PNG checks over libpng, for pictures that clients send inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velko::png {

struct Size {
  uint32_t width = 0, height = 0;
};

// The width and height from the signature and IHDR chunk at the start of
// the bytes; nothing when they do not begin like a PNG file.
std::optional<Size> headerSize(std::string_view bytes);

// Whether the whole file decodes: every chunk up to IEND whole, every row
// readable. Meant for small pictures: the decoded image is held in memory,
// and a picture of more than 16 million pixels counts as not decoding.
bool decodes(std::string_view bytes);

}  // namespace velko::png
