// The small JPEG that a link preview card carries inline, made from the
// bytes of a picture found for the link, or a refusal. Needs no server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::thumbnail {

struct Size {
  uint32_t width = 0, height = 0;
};

// Decoded pixels: rows of red, green, blue and alpha bytes (alpha not
// premultiplied).
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Pictures over this many pixels are never decoded.
constexpr uint64_t kMaxPixels = 6'000'000;

// The width and height from the header alone (PNG, JPEG, GIF, BMP, WebP,
// recognised by their content); nothing when no header can be read.
std::optional<Size> probeSize(std::string_view bytes);
// The whole picture (the first frame of a GIF); nothing when it does not
// decode or holds more than kMaxPixels.
std::optional<Image> decodeImage(std::string_view bytes);

// For a Windows icon file, its widest usable frame as a PNG or BMP file
// (nothing when no frame is usable); any other input unchanged.
std::optional<std::string> iconFrame(std::string_view bytes);

// The picture drawn onto white and scaled so that its longer side is at
// most `edge` pixels (never enlarged), as JPEG of the given quality.
std::optional<std::string> scaledJPEG(const Image& image, uint32_t edge, int quality);

struct Thumbnail {
  std::string dataURL;  // "data:image/jpeg;base64,...", empty when refused
  bool wide = false;    // a wide photo, shown large
  bool tiny = false;    // a small icon
};

// The card picture of downloaded bytes; `icon` says that the bytes come
// from an icon reference (icon files accepted, small sizes allowed).
Thumbnail linkThumbnail(std::string_view bytes, bool icon);

}  // namespace velko::thumbnail
