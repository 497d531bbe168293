/*
 * Turns downloaded picture bytes into a small JPEG data URL, or an empty result when the picture
 * is refused. linkThumbnail drives the work: for an icon it first picks one frame with iconFrame,
 * then checks the size read from the header, and only after that decodes the pixels. scaledJPEG
 * resamples them over white and passes the rows to encodeJPEG. A result over the byte limit is
 * made again, smaller and at lower quality.
 */
#include "internal/thumbnail/thumbnail.h"

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>

#include "internal/platform/crypto.h"

namespace velko::thumbnail {

bool bmpReadable(std::string_view bytes);  // decode.cc

namespace {

constexpr uint32_t kMinSide = 16, kMaxSide = 8192, kMinContentSide = 48;
constexpr uint32_t kWideEdge = 460, kIconEdge = 152;
// Compared with the raw JPEG; as base64, 36864 bytes become 49152 characters.
constexpr size_t kMaxJpegBytes = 36864;
// Tried in order, the edge shrinking by a fifth after each miss: 460, 368, 294 for a wide picture
// and 152, 121, 96 otherwise.
constexpr int kQualities[] = {78, 62, 52};

// Neither reader checks bounds, so callers make sure that the two or four bytes from `at` lie
// inside the view.
uint32_t le16(std::string_view b, size_t at) { return uint8_t(b[at]) | (uint32_t(uint8_t(b[at + 1])) << 8); }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// `mgr` has to stay the first member, because jpegFail casts the library's pointer to it back to
// the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// libjpeg expects error_exit not to return, and its default handler ends the process; the jump
// goes back into encodeJPEG instead.
void jpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Encodes rows of red, green and blue bytes.
std::optional<std::string> encodeJPEG(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int quality) {
  jpeg_compress_struct c;
  JpegError err;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    free(out);
    return std::nullopt;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The pointer and length are final only after jpeg_finish_compress, and the bytes must be copied
  // before the buffer is freed.
  std::string bytes(reinterpret_cast<char*>(out), outSize);
  jpeg_destroy_compress(&c);
  free(out);
  return bytes;
}

}  // namespace

// The source must be at least 1x1, since `width - 1` and `height - 1` would wrap at zero.
std::optional<std::string> scaledJPEG(const Image& src, uint32_t edge, int quality) {
  const uint32_t longer = std::max(src.width, src.height);
  // A picture smaller than `edge` gets divisor == edge and keeps its size. For 1200x630 and edge
  // 460 the divisor is 1200, giving 460x241.
  const uint32_t divisor = std::max(longer, edge);
  const uint32_t w = std::max<uint32_t>(1, uint64_t(src.width) * edge / divisor);
  const uint32_t h = std::max<uint32_t>(1, uint64_t(src.height) * edge / divisor);
  // Bilinear sampling at each target pixel's centre, with premultiplied
  // colours, composited over white.
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  const double sx = double(src.width) / w, sy = double(src.height) / h;
  auto at = [&](uint32_t x, uint32_t y) { return &src.rgba[(size_t(y) * src.width + x) * 4]; };
  for (uint32_t y = 0; y < h; ++y) {
    // Maps the target pixel's centre to source coordinates. At a 2:1 reduction, row 0 gives 0.5 *
    // 2 - 0.5 = 0.5, an equal mix of source rows 0 and 1; the clamp keeps edge pixels inside the
    // picture.
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
    uint32_t y0 = uint32_t(fy), y1 = std::min(y0 + 1, src.height - 1);
    double wy = fy - y0;
    for (uint32_t x = 0; x < w; ++x) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.width - 1));
      uint32_t x0 = uint32_t(fx), x1 = std::min(x0 + 1, src.width - 1);
      double wx = fx - x0;
      const uint8_t* p[4] = {at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1)};
      const double k[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
      double c[3] = {0, 0, 0}, alpha = 0;
      for (int i = 0; i < 4; ++i) {
        // Weighting colour by alpha keeps the hidden colour of transparent pixels from bleeding
        // into their neighbours.
        double a = p[i][3] / 255.0 * k[i];
        alpha += a;
        for (int ch = 0; ch < 3; ++ch) c[ch] += p[i][ch] * a;
      }
      uint8_t* out = &rgb[(size_t(y) * w + x) * 3];
      // The uncovered share is filled with white: black at alpha 128 gives 255 * (1 - 128/255) =
      // 127.
      for (int ch = 0; ch < 3; ++ch) out[ch] = uint8_t(std::clamp(c[ch] + 255.0 * (1 - alpha) + 0.5, 0.0, 255.0));
    }
  }
  return encodeJPEG(rgb, w, h, quality);
}

std::optional<std::string> iconFrame(std::string_view b) {
  if (b.size() < 6 || b.substr(0, 4) != std::string_view("\0\0\1\0", 4)) return std::string(b);
  // The count comes from the input, so it is capped, and a directory that ends early stops the
  // loop below.
  const uint32_t count = std::min<uint32_t>(le16(b, 4), 64);
  std::optional<std::string> best;
  uint32_t bestWidth = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + size_t(i) * 16;
    if (entry + 16 > b.size()) break;
    uint32_t width = uint8_t(b[entry]);
    // The width field is one byte, and 0 stands for 256.
    if (width == 0) width = 256;
    const uint64_t size = le32(b, entry + 8), offset = le32(b, entry + 12);
    // `offset` is compared first so that the subtraction can't wrap. Of two frames with equal
    // width the earlier one stays.
    if (size <= 7 || offset > b.size() || size > b.size() - offset || width <= bestWidth) continue;
    std::string_view frame = b.substr(offset, size);
    if (frame.starts_with("\x89PNG")) {
      best = std::string(frame);
      bestWidth = width;
      continue;
    }
    // An uncompressed bitmap without its file header, whose stored height
    // counts the transparency mask too.
    if (frame.size() < 40 || le32(frame, 0) != 40 || le32(frame, 16) != 0) continue;
    const uint32_t bpp = le16(frame, 14);
    const int32_t storedHeight = int32_t(le32(frame, 8));
    if ((bpp != 24 && bpp != 32) || storedHeight >= 514 || le32(frame, 4) != width) continue;
    std::string bmp = "BM";
    putLE32(bmp, uint32_t(size + 14));
    putLE32(bmp, 0);
    // The pixels start after the 14-byte file header and the 40-byte info header, as 24 and 32 bit
    // bitmaps without compression need no palette.
    putLE32(bmp, 54);
    bmp.append(frame);
    const uint32_t halved = uint32_t(storedHeight / 2);
    // The height is at offset 8 of the info header, so at 22 here; a stored 64 becomes 32.
    for (int k = 0; k < 4; ++k) bmp[22 + k] = char((halved >> (8 * k)) & 0xFF);
    if (!bmpReadable(bmp)) continue;
    best = std::move(bmp);
    bestWidth = width;
  }
  return best;
}

Thumbnail linkThumbnail(std::string_view bytes, bool icon) {
  std::optional<std::string> frame;
  if (icon) {
    frame = iconFrame(bytes);
    if (!frame) return {};
    // `bytes` now points into `frame`, which therefore has to live until decoding is done.
    bytes = *frame;
  }
  auto size = probeSize(bytes);
  if (!size) return {};
  const uint32_t w = size->width, h = size->height;
  const uint32_t shorter = std::min(w, h), longer = std::max(w, h);
  // At most 5:1 passes: 1000x200 is accepted, 1001x200 is not.
  if (shorter < kMinSide || longer > kMaxSide || uint64_t(w) * h > kMaxPixels || longer > uint64_t(shorter) * 5)
    return {};
  if (!icon && shorter < kMinContentSide) return {};
  auto image = decodeImage(bytes);
  // The decoded size must be the size that was checked.
  if (!image || image->width != w || image->height != h) return {};
  Thumbnail t;
  t.wide = !icon && w >= 320 && h >= 160;
  t.tiny = shorter < kMinContentSide;
  uint32_t edge = t.wide ? kWideEdge : kIconEdge;
  for (int quality : kQualities) {
    auto jpeg = scaledJPEG(*image, edge, quality);
    if (jpeg && jpeg->size() <= kMaxJpegBytes) {
      t.dataURL = "data:image/jpeg;base64," + crypto::base64Encode(*jpeg);
      return t;
    }
    edge = edge * 4 / 5;
  }
  return {};
}

}  // namespace velko::thumbnail
