// Header probes and decoders of the picture formats a card may show. Every
// decoder checks the header's size against kMaxPixels before it allocates
// pixels, and reports a broken file as nothing, never by unwinding.
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>

#include "internal/platform/png.h"
#include "internal/thumbnail/thumbnail.h"

namespace velko::thumbnail {
namespace {

enum class Format { None, PNG, JPEG, GIF, BMP, WebP };

// Only leading bytes are compared, so a match is no proof of a whole file; "BM" is just two bytes
// and bmpHeader does the real checking. For WebP, bytes 4 to 7 hold the RIFF length and are
// skipped.
Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::PNG;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::JPEG;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::GIF;
  if (b.starts_with("BM")) return Format::BMP;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::WebP;
  return Format::None;
}

// Neither reader checks bounds, so the caller must know that the bytes exist. The uint8_t casts
// keep a char of 0x80 or more from being sign-extended; bytes 34 12 (hex) give 0x1234.
uint32_t le16(std::string_view b, size_t at) { return uint8_t(b[at]) | (uint32_t(uint8_t(b[at + 1])) << 8); }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The 64-bit parameters keep the product of two 32-bit sides from wrapping. A zero side is refused
// too, so the decoders do not index into an empty pixel buffer.
bool withinLimit(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

// --- JPEG ------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg holds a pointer to it, and jpegFail casts that pointer
  // back to the whole JpegError to reach the jump buffer.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires that its error handler does not return, so this jumps back to the setjmp in
// jpeg(), which destroys the decoder and returns false.
void jpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
// Warnings pass, but for a file cut short: the decoder would fill the rest
// with grey.
void jpegWarning(j_common_ptr c, int level) {
  // libjpeg passes a negative level for warnings and zero or more for trace messages.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegFail(c);
}

// A progressive file may repeat scans without end to make decoding slow.
constexpr int kMaxJpegScans = 64;
// Called by libjpeg while it works, including while it reads scans ahead of output. Scan 64 still
// passes; reaching scan 65 ends the decoding the same way as an error.
void jpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) jpegFail(c);
}

// Reads the header, then, when `image` is given, the pixels. Everything that
// may be skipped by longjmp is plain data.
bool jpeg(std::string_view bytes, Size& size, Image* image) {
  // On failure the image may be partly filled, so the caller must discard it. The pixel vector
  // belongs to the caller, which means a longjmp out of libjpeg skips no destructor here.
  jpeg_decompress_struct d;
  JpegError err;
  jpeg_progress_mgr progress{};
  // The error manager is in place before the decoder is created, because creation itself may
  // report an error through it.
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegWarning;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  // Set only after jpeg_create_decompress, which zeroes the struct apart from a few fields such as
  // err; an earlier assignment would be lost and the scan limit with it.
  progress.progress_monitor = jpegProgress;
  d.progress = &progress;
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  // The size is reported before the pixel limit is applied, so a probe also succeeds on a picture
  // too large to decode.
  size = {d.image_width, d.image_height};
  if (image == nullptr) {
    jpeg_destroy_decompress(&d);
    return true;
  }
  if (!withinLimit(d.image_width, d.image_height)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  // libjpeg turns YCCK into CMYK but does not convert CMYK to RGB, so those files are converted by
  // hand below. Both output formats take four bytes per pixel and fit the same buffer.
  const bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  d.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  image->width = d.output_width;
  image->height = d.output_height;
  image->rgba.assign(size_t(d.output_width) * d.output_height * 4, 0);
  // The library advances output_scanline as it delivers rows, so the row pointer is worked out
  // afresh on each turn.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = image->rgba.data() + size_t(d.output_scanline) * d.output_width * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  if (cmyk) {
    // Adobe's files store the inks inverted.
    const bool inverted = d.saw_Adobe_marker;
    for (size_t i = 0; i < image->rgba.size(); i += 4) {
      uint8_t* p = &image->rgba[i];
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      // After this step 255 means no ink in either case, and each colour is its value scaled by
      // black. Plain inks c=55, k=0 become 200 and 255, giving red 200 * 255 / 255 = 200.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = uint8_t(c * k / 255);
      p[1] = uint8_t(m * k / 255);
      p[2] = uint8_t(y * k / 255);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// --- PNG -------------------------------------------------------------------

std::optional<Image> decodePNG(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  if (!withinLimit(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // The format must be chosen before PNG_IMAGE_SIZE is used, since the size depends on it: four
  // bytes per pixel here. libpng converts palette, grey and 16-bit files to it.
  png.format = PNG_FORMAT_RGBA;
  Image img{png.width, png.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
  // A row stride of 0 means tightly packed rows, top row first, which is the layout of Image.
  bool ok = png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  if (!ok || (png.warning_or_error & PNG_IMAGE_ERROR) != 0) return std::nullopt;
  return img;
}

// --- GIF -------------------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};

// giflib's input callback. It copies what is left when fewer than n bytes remain, and giflib takes
// the short count as a read failure. The position therefore cannot pass the end of the bytes.
int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t take = std::min<size_t>(n, src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return int(take);
}

// The first frame, drawn at its place on a transparent canvas of the
// screen's size. A frame reaching outside the screen is refused: the screen
// size is what the limits were checked against.
std::optional<Image> decodeGIF(std::string_view bytes) {
  GifSource src{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &error);
  if (gif == nullptr) return std::nullopt;
  // Closes the file on every return below. It is declared after src, so giflib is shut down while
  // its source still exists.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  if (!withinLimit(gif->SWidth, gif->SHeight)) return std::nullopt;
  // Stays -1 when no extension names a transparent colour; no pixel index equals that, so every
  // pixel with a palette entry is then drawn.
  int transparent = -1;
  GifRecordType record;
  while (DGifGetRecordType(gif, &record) == GIF_OK) {
    if (record == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return std::nullopt;
      // giflib puts the block's length in ext[0]. The low bit of ext[1] says that a transparent
      // index is present, and ext[4] is that index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // The remaining sub-blocks must be read up to the null that ends them, or the next record
      // would be looked for in the middle of the extension.
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return std::nullopt;
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return std::nullopt;  // the file ended before a frame
    if (DGifGetImageDesc(gif) != GIF_OK) return std::nullopt;
    const GifImageDesc& desc = gif->Image;
    // The fields are 16-bit in the file, so the int sums cannot overflow. On a screen 100 wide, a
    // frame at 60 with width 50 reaches 110 and is refused.
    if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0 ||
        desc.Left + desc.Width > gif->SWidth || desc.Top + desc.Height > gif->SHeight)
      return std::nullopt;
    // A frame's own palette takes precedence over the one shared by the file.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return std::nullopt;
    Image img{uint32_t(gif->SWidth), uint32_t(gif->SHeight),
              std::vector<uint8_t>(size_t(gif->SWidth) * gif->SHeight * 4, 0)};
    std::vector<GifPixelType> line(desc.Width);
    // Interlaced frames arrive in four passes of rows.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    // Maps the order in which rows arrive to their place in the frame. An interlaced frame of 10
    // rows arrives as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    std::vector<int> rows;
    if (desc.Interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) rows.push_back(y);
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) return std::nullopt;
      uint8_t* out = &img.rgba[(size_t(desc.Top + y) * gif->SWidth + desc.Left) * 4];
      for (int x = 0; x < desc.Width; ++x, out += 4) {
        int index = line[x];
        // A skipped pixel keeps the canvas's zero alpha. The ColorCount test also keeps the
        // palette read below in bounds.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
      }
    }
    return img;
  }
  return std::nullopt;
}

// --- WebP ------------------------------------------------------------------

std::optional<Image> decodeWebP(std::string_view bytes) {
  int w = 0, h = 0;
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The limit is checked on the header first because WebPDecodeRGBA allocates the whole pixel
  // buffer itself.
  if (!WebPGetInfo(data, bytes.size(), &w, &h) || !withinLimit(w, h)) return std::nullopt;
  uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &w, &h);
  if (pixels == nullptr) return std::nullopt;
  // The pixels are copied because libwebp owns its buffer, which must be released with WebPFree.
  Image img{uint32_t(w), uint32_t(h), std::vector<uint8_t>(pixels, pixels + size_t(w) * h * 4)};
  WebPFree(pixels);
  return img;
}

// --- BMP -------------------------------------------------------------------

// What the headers of an uncompressed bitmap say.
struct BmpHeader {
  uint32_t width = 0, height = 0;
  bool topDown = false;
  uint32_t bpp = 0, offset = 0, headerSize = 0, colors = 0;
};

std::optional<BmpHeader> bmpHeader(std::string_view b) {
  // 14 bytes of file header and at least 40 of picture header; the fixed fields read below end at
  // byte 50.
  if (b.size() < 54 || !b.starts_with("BM")) return std::nullopt;
  BmpHeader h;
  h.offset = le32(b, 10);
  h.headerSize = le32(b, 14);
  if (h.headerSize < 40 || h.headerSize > 124) return std::nullopt;
  int32_t w = int32_t(le32(b, 18)), ht = int32_t(le32(b, 22));
  uint32_t planes = le16(b, 26), compression = le32(b, 30);
  h.bpp = le16(b, 28);
  h.colors = le32(b, 46);
  // A negative height marks rows stored top first. INT32_MIN is refused as it has no positive
  // int32_t counterpart.
  if (w <= 0 || ht == 0 || ht == INT32_MIN || planes != 1) return std::nullopt;
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 24 && h.bpp != 32) return std::nullopt;
  // Uncompressed, or 32-bit pixels with the usual masks spelled out.
  if (compression == 3) {
    // The three masks take bytes 54 to 65, hence the 66 bytes. They must match the blue, green,
    // red byte order that decodeBMP assumes.
    if (h.bpp != 32 || b.size() < 66 || le32(b, 54) != 0x00FF0000 || le32(b, 58) != 0x0000FF00 ||
        le32(b, 62) != 0x000000FF)
      return std::nullopt;
  } else if (compression != 0) {
    return std::nullopt;
  }
  if (h.bpp <= 8 && (h.colors > (1u << h.bpp))) return std::nullopt;
  h.width = uint32_t(w);
  h.topDown = ht < 0;
  h.height = uint32_t(ht < 0 ? -int64_t(ht) : ht);
  return h;
}

std::optional<Image> decodeBMP(std::string_view b) {
  auto h = bmpHeader(b);
  if (!h || !withinLimit(h->width, h->height)) return std::nullopt;
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31)
  // / 32 * 4 gives 16 bytes.
  const uint64_t stride = (uint64_t(h->width) * h->bpp + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap.
  if (h->offset > b.size() || stride * h->height > b.size() - h->offset) return std::nullopt;
  // The palette follows the headers: blue, green, red and a spare byte.
  std::vector<uint8_t> palette;
  if (h->bpp <= 8) {
    // A count of 0 stands for the full palette, 256 entries at 8 bits. The palette must end by the
    // pixel offset, already known to lie within the file.
    uint32_t count = h->colors ? h->colors : 1u << h->bpp;
    size_t at = 14 + size_t(h->headerSize);
    if (at + size_t(count) * 4 > h->offset) return std::nullopt;
    palette.assign(b.begin() + at, b.begin() + at + count * 4);
  }
  Image img{h->width, h->height, std::vector<uint8_t>(size_t(h->width) * h->height * 4)};
  bool anyAlpha = false;
  for (uint32_t y = 0; y < h->height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(b.data()) + h->offset + stride * y;
    // Rows are normally stored bottom first: with a height of 3, stored row 0 becomes output row
    // 2.
    uint32_t outY = h->topDown ? y : h->height - 1 - y;
    uint8_t* out = &img.rgba[size_t(outY) * h->width * 4];
    for (uint32_t x = 0; x < h->width; ++x, out += 4) {
      if (h->bpp == 24 || h->bpp == 32) {
        const uint8_t* p = row + x * (h->bpp / 8);
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
        out[3] = h->bpp == 32 ? p[3] : 255;
        anyAlpha |= h->bpp == 32 && p[3] != 0;
        continue;
      }
      uint32_t bit = x * h->bpp;
      // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 gives bit 12: byte 1, shift
      // 8 - 4 - 4 = 0, so the low half of that byte.
      uint32_t index = (row[bit / 8] >> (8 - h->bpp - bit % 8)) & ((1u << h->bpp) - 1);
      // A palette may be shorter than the index range. With 10 colours at 4 bits, index 12 lies
      // past its 40 bytes and is drawn black.
      if (size_t(index) * 4 + 3 >= palette.size()) {
        out[0] = out[1] = out[2] = 0;
      } else {
        out[0] = palette[index * 4 + 2], out[1] = palette[index * 4 + 1], out[2] = palette[index * 4];
      }
      out[3] = 255;
    }
  }
  // Most 32-bit bitmaps leave the fourth byte at zero: they are opaque.
  if (h->bpp == 32 && !anyAlpha)
    for (size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return img;
}

}  // namespace

// Looks at the headers only; decodeBMP may still refuse the file for its size, palette or missing
// pixel data.
bool bmpReadable(std::string_view bytes) { return bmpHeader(bytes).has_value(); }

// Decodes no pixels and applies no pixel limit, so a returned size does not promise that
// decodeImage will succeed.
std::optional<Size> probeSize(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Format::PNG:
      if (auto s = png::headerSize(bytes)) return Size{s->width, s->height};
      return std::nullopt;
    case Format::JPEG: {
      Size s;
      if (jpeg(bytes, s, nullptr)) return s;
      return std::nullopt;
    }
    case Format::GIF:
      // The six signature bytes are followed by the screen's width and height, two bytes each. A
      // zero side is passed on as it stands.
      if (bytes.size() < 10) return std::nullopt;
      return Size{le16(bytes, 6), le16(bytes, 8)};
    case Format::BMP:
      if (auto h = bmpHeader(bytes)) return Size{h->width, h->height};
      return std::nullopt;
    case Format::WebP: {
      int w = 0, h = 0;
      if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h)) return std::nullopt;
      return Size{uint32_t(w), uint32_t(h)};
    }
    case Format::None:
      break;
  }
  return std::nullopt;
}

std::optional<Image> decodeImage(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Format::PNG:
      return decodePNG(bytes);
    case Format::JPEG: {
      Size s;
      Image img;
      if (jpeg(bytes, s, &img)) return img;
      return std::nullopt;
    }
    case Format::GIF:
      return decodeGIF(bytes);
    case Format::BMP:
      return decodeBMP(bytes);
    case Format::WebP:
      return decodeWebP(bytes);
    case Format::None:
      break;
  }
  return std::nullopt;
}

}  // namespace velko::thumbnail
