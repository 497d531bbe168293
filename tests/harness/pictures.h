// Picture files made on the spot for tests of thumbnails and link previews:
// each encoder takes a size and a pixel function, so a test shows the
// picture it needs (a smooth gradient, noise, a transparent icon) in one
// line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velko::testing {

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};
using Pixels = std::function<RGBA(uint32_t x, uint32_t y)>;

// A smooth gradient that compresses well.
RGBA gradient(uint32_t x, uint32_t y);
// Noise that does not compress (the same for every call).
RGBA noise(uint32_t x, uint32_t y);

std::string pngFile(uint32_t w, uint32_t h, const Pixels& px = gradient);
std::string jpegFile(uint32_t w, uint32_t h, const Pixels& px = gradient, int quality = 90);
std::string gifFile(uint32_t w, uint32_t h, const Pixels& px = gradient);
std::string webpFile(uint32_t w, uint32_t h, const Pixels& px = gradient);
// An uncompressed bitmap of 8, 24 or 32 bits per pixel (8: a grey palette),
// bottom-up unless `topDown`.
std::string bmpFile(uint32_t w, uint32_t h, int bpp = 24, const Pixels& px = gradient, bool topDown = false);

// A Windows icon file with the given frames (each the bytes of a PNG file or
// of a bitmap without its file header, see `iconBitmap`).
struct IconFrame {
  uint8_t width = 0;  // 0 means 256
  std::string bytes;
};
std::string icoFile(const std::vector<IconFrame>& frames);
// A frame as icon files store bitmaps: the info header with the height
// doubled, the pixels, and the transparency mask.
std::string iconBitmap(uint32_t w, uint32_t h, int bpp, const Pixels& px = gradient);

}  // namespace velko::testing
