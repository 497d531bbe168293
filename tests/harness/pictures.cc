/*
 * Encodes test pictures entirely in memory, asking a pixel function for the colour at each
 * coordinate. PNG and WebP first gather the whole picture into one RGBA buffer, while JPEG and GIF
 * feed their libraries a row at a time. Bitmaps are written by hand through little-endian helpers,
 * and one shared routine produces the header, palette and rows for both standalone files and icon
 * frames. No state outlives a call, and library results are copied into a string before their
 * buffers are released.
 */
#include "tests/harness/pictures.h"

#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace velko::testing {
namespace {

// Low byte first, whatever the host's byte order; bits above the lowest 16 are dropped.
void le16(std::string& out, uint32_t v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Rows are packed without padding, which the PNG and WebP encoders rely on for their strides.
// Widening to size_t before multiplying keeps large sizes from wrapping at 32 bits.
std::vector<uint8_t> rgbaRows(uint32_t w, uint32_t h, const Pixels& px) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      RGBA c = px(x, y);
      uint8_t* p = &out[(size_t(y) * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return out;
}

// The bitmap info header and pixel rows (no file header).
std::string bitmapBody(uint32_t w, uint32_t h, int bpp, const Pixels& px, bool topDown, uint32_t heightField) {
  std::string out;
  le32(out, 40);
  le32(out, w);
  // A negative height marks rows stored top first: a height of 2 is written as 0xFFFFFFFE.
  le32(out, topDown ? uint32_t(-int32_t(heightField)) : heightField);
  le16(out, 1);
  le16(out, bpp);
  le32(out, 0);
  le32(out, 0);
  le32(out, 2835);
  le32(out, 2835);
  le32(out, bpp == 8 ? 256 : 0);
  le32(out, 0);
  if (bpp == 8)
    for (int i = 0; i < 256; ++i) out += std::string{char(i), char(i), char(i), 0};
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and give a stride
  // of 16.
  const uint32_t stride = (w * bpp + 31) / 32 * 4;
  for (uint32_t row = 0; row < h; ++row) {
    // Bottom-up order writes the last picture row first: with h = 3, row 0 takes y = 2.
    uint32_t y = topDown ? row : h - 1 - row;
    std::string line;
    for (uint32_t x = 0; x < w; ++x) {
      RGBA c = px(x, y);
      if (bpp == 8) {
        line += char((c.r + c.g + c.b) / 3);
      } else {
        line += std::string{char(c.b), char(c.g), char(c.r)};
        if (bpp == 32) line += char(c.a);
      }
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

}  // namespace

// Channels wrap at 256, so red falls back to 0 at x = 1024 and wider pictures show an edge there.
RGBA gradient(uint32_t x, uint32_t y) { return {uint8_t(x / 4), uint8_t(y / 4), uint8_t((x + y) / 8), 255}; }

// A hash of the coordinates alone, with no generator state, so pixels may be requested in any
// order. Unsigned overflow is well defined and part of the mixing.
RGBA noise(uint32_t x, uint32_t y) {
  uint32_t v = x * 2654435761u ^ (y * 40503u + 0x9E3779B9u);
  v ^= v >> 15;
  v *= 2246822519u;
  v ^= v >> 13;
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255};
}

std::string pngFile(uint32_t w, uint32_t h, const Pixels& px) {
  std::vector<uint8_t> rows = rgbaRows(w, h, px);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the size needed; the second one writes, and the
  // string is then cut to the size actually used.
  png_image_write_to_memory(&img, nullptr, &size, 0, rows.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, rows.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string jpegFile(uint32_t w, uint32_t h, const Pixels& px, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The library allocates `buf` and may replace it as it grows; pointer and size are final only
  // after jpeg_finish_compress, and the caller must free it.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> line(w * 3);
  // jpeg_write_scanlines advances next_scanline, which is both the loop counter and the y
  // coordinate. Alpha is ignored.
  while (c.next_scanline < h) {
    for (uint32_t x = 0; x < w; ++x) {
      RGBA p = px(x, c.next_scanline);
      line[x * 3] = p.r, line[x * 3 + 1] = p.g, line[x * 3 + 2] = p.b;
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

std::string gifFile(uint32_t w, uint32_t h, const Pixels& px) {
  // A 6x6x6 colour cube; fully transparent pixels use index 216.
  std::string out;
  auto write = [](GifFileType* g, const GifByteType* data, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    // Returning fewer bytes than `n` would make giflib treat the write as failed.
    return n;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  GifColorType colors[256]{};
  for (int i = 0; i < 216; ++i) colors[i] = {GifByteType(i / 36 * 51), GifByteType(i / 6 % 6 * 51), GifByteType(i % 6 * 51)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 216;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  // The transparency extension applies to the image that follows, so it must precede the image
  // descriptor.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      RGBA c = px(x, y);
      // Each channel rounds to the nearest of six levels 51 apart: 128 gives (128 + 25) / 51 = 3.
      // White gives 5 * 36 + 5 * 6 + 5 = 215, so no opaque colour lands on index 216.
      line[x] = c.a < 128 ? 216 : GifPixelType((c.r + 25) / 51 * 36 + (c.g + 25) / 51 * 6 + (c.b + 25) / 51);
    }
    EGifPutLine(gif, line.data(), w);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

std::string webpFile(uint32_t w, uint32_t h, const Pixels& px) {
  std::vector<uint8_t> rows = rgbaRows(w, h, px);
  uint8_t* out = nullptr;
  size_t size = WebPEncodeRGBA(rows.data(), w, h, w * 4, 80, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string bmpFile(uint32_t w, uint32_t h, int bpp, const Pixels& px, bool topDown) {
  std::string body = bitmapBody(w, h, bpp, px, topDown, h);
  // Pixels start at byte 54, or at 1078 with the palette of 256 four-byte entries.
  const uint32_t offset = 14 + 40 + (bpp == 8 ? 1024 : 0);
  std::string out = "BM";
  le32(out, uint32_t(14 + body.size()));
  le32(out, 0);
  le32(out, offset);
  return out + body;
}

std::string iconBitmap(uint32_t w, uint32_t h, int bpp, const Pixels& px) {
  std::string out = bitmapBody(w, h, bpp, px, false, h * 2);
  // The mask has one bit per pixel, padded to 4 bytes per row: 48 pixels need 8 bytes. Zero bits
  // leave the pixels visible.
  const uint32_t maskStride = (w + 31) / 32 * 4;
  out.append(size_t(maskStride) * h, '\0');
  return out;
}

std::string icoFile(const std::vector<IconFrame>& frames) {
  std::string out;
  le16(out, 0);
  le16(out, 1);
  le16(out, uint32_t(frames.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per frame, at 38 for two
  // frames. Each offset adds the sizes before it, so the bytes must be appended in the same order
  // as the entries.
  uint32_t offset = 6 + 16 * uint32_t(frames.size());
  for (const IconFrame& f : frames) {
    out += char(f.width);
    out += char(f.width);
    out += '\0';
    out += '\0';
    le16(out, 1);
    le16(out, 32);
    le32(out, uint32_t(f.bytes.size()));
    le32(out, offset);
    offset += uint32_t(f.bytes.size());
  }
  for (const IconFrame& f : frames) out += f.bytes;
  return out;
}

}  // namespace velko::testing
