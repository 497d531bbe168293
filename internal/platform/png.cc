#include "internal/platform/png.h"

#include <png.h>

#include <vector>

namespace velko::png {
namespace {

uint32_t bigEndian32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// Bounds the memory that one check may take.
constexpr uint64_t kMaxPixels = 1u << 24;

}  // namespace

std::optional<Size> headerSize(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature) return std::nullopt;
  if (bigEndian32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return Size{bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
}

// Whether the chunks after the signature are whole up to and including
// IEND. The decoder stops after the last image row, so a file cut short
// after its pixels would otherwise pass.
bool chunksReachEnd(std::string_view bytes) {
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    uint64_t length = bigEndian32(bytes, at);
    if (length > bytes.size() - at - 12) return false;
    if (bytes.substr(at + 4, 4) == "IEND") return true;
    at += 12 + length;
  }
  return false;
}

// The simplified libpng interface reports errors through its return values
// and never unwinds through our frames.
bool decodes(std::string_view bytes) {
  if (!headerSize(bytes) || !chunksReachEnd(bytes)) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  if (uint64_t(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok && (image.warning_or_error & PNG_IMAGE_ERROR) == 0;
}

}  // namespace velko::png
