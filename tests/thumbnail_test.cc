// Card pictures: which pictures are refused, the sizes they are scaled to,
// the formats and icon frames that are read, and hostile files.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/thumbnail/thumbnail.h"
#include "tests/harness/pictures.h"

namespace velko::thumbnail {
namespace {

using testing::RGBA;

// These 23 characters are the constant part of the size bound in PictureOverTheBudgetShrinks.
constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// Shifts in six bits per character and puts out a byte whenever eight are ready. "/9j/" stands for
// 63, 61, 35, 63 and gives FF D8 FF, the start of a JPEG. Bits left over at the end or before "="
// are padding and are dropped. The input must hold only characters of the alphabet and "=".
std::string base64Decode(std::string_view s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = acc << 6 | uint32_t(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The JPEG inside a thumbnail's data URL, decoded.
std::optional<Image> picture(const Thumbnail& t) {
  if (!t.dataURL.starts_with(kPrefix)) return std::nullopt;
  std::string jpeg = base64Decode(std::string_view(t.dataURL).substr(kPrefix.size()));
  // decodeImage reads other formats too, so without this check a PNG labelled as JPEG would pass.
  if (!jpeg.starts_with("\xFF\xD8\xFF")) return std::nullopt;
  return decodeImage(jpeg);
}

// The output size and the two flags matter for accepted pictures alone; refused rows leave them at
// their defaults.
struct SizeCase {
  const char* name;
  uint32_t w, h;
  bool icon;
  bool accepted;
  uint32_t outW = 0, outH = 0;
  bool wide = false, tiny = false;
};

TEST(ThumbnailTest, SizesAndRefusals) {
  // Most rows sit on either side of a limit. A wide picture is fitted to 460 pixels across, others
  // to 152 on the longer side, with fractions dropped: 1200x630 gives 630 * 460 / 1200 = 241.5, so
  // 241, and 100x500 gives a width of 30.4, so 30. At 400x159 the height misses 160 by one, so the
  // picture is treated as not wide and becomes 152x60. The same 40x40 picture is refused as
  // content but kept as an icon.
  const SizeCase cases[] = {
      {"wide photo", 1200, 630, false, true, 460, 241, true, false},
      {"square photo", 300, 300, false, true, 152, 152, false, false},
      {"small content picture", 40, 40, false, false},
      {"small icon kept at its size", 40, 40, true, true, 40, 40, false, true},
      {"icon below 16", 15, 40, true, false},
      {"ratio 6:1", 100, 600, false, false},
      {"ratio 5:1", 100, 500, false, true, 30, 152, false, false},
      {"over six million pixels", 3000, 2001, false, false},
      {"six million pixels", 3000, 2000, false, true, 460, 306, true, false},
      {"side over 8192", 8193, 2000, false, false},
      {"wide needs height 160", 400, 159, false, true, 152, 60, false, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Thumbnail t = linkThumbnail(testing::pngFile(c.w, c.h), c.icon);
    if (!c.accepted) {
      // A refusal has no error value; it shows as an empty data URL.
      EXPECT_TRUE(t.dataURL.empty());
      continue;
    }
    auto img = picture(t);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, c.outW);
    EXPECT_EQ(img->height, c.outH);
    EXPECT_EQ(t.wide, c.wide);
    EXPECT_EQ(t.tiny, c.tiny);
  }
}

TEST(ThumbnailTest, EveryFormatIsRead) {
  const std::pair<const char*, std::string> files[] = {
      {"png", testing::pngFile(64, 64)},
      {"jpeg", testing::jpegFile(64, 64)},
      {"gif", testing::gifFile(64, 64)},
      {"webp", testing::webpFile(64, 64)},
      {"bmp 24", testing::bmpFile(64, 64, 24)},
      {"bmp 32", testing::bmpFile(64, 64, 32)},
      {"bmp 8 palette", testing::bmpFile(64, 64, 8)},
      {"bmp top-down", testing::bmpFile(64, 64, 24, testing::gradient, true)},
  };
  // 64 pixels lie below the 152 limit, so each picture must come through at its own size.
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto size = probeSize(bytes);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 64u);
    auto img = picture(linkThumbnail(bytes, false));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 64u);
    EXPECT_EQ(img->height, 64u);
  }
  // A bottom-up and a top-down bitmap of one picture come out the same way
  // up: the top row of this one is red, the bottom row blue.
  auto redTop = [](uint32_t, uint32_t y) { return y < 32 ? RGBA{255, 0, 0} : RGBA{0, 0, 255}; };
  for (bool topDown : {false, true}) {
    // Decoded directly, without the lossy JPEG step, so exact colour values can be compared.
    auto img = decodeImage(testing::bmpFile(64, 64, 24, redTop, topDown));
    ASSERT_TRUE(img.has_value());
    // The first pixel belongs to the top row. If the rows came out upside down, or red and blue
    // were swapped, it would read 0 and 255 instead.
    EXPECT_EQ(img->rgba[0], 255) << topDown;
    EXPECT_EQ(img->rgba[2], 0) << topDown;
  }
}

TEST(ThumbnailTest, TransparencyBecomesWhite) {
  // Fully transparent black: if the alpha were simply dropped, the result would be black, not
  // white.
  auto clear = [](uint32_t, uint32_t) { return RGBA{0, 0, 0, 0}; };
  for (const std::string& bytes : {testing::pngFile(64, 64, clear), testing::gifFile(64, 64, clear)}) {
    auto img = picture(linkThumbnail(bytes, true));
    ASSERT_TRUE(img.has_value());
    // Four bytes per pixel, the fourth being alpha. JPEG is lossy, so values from 250 up count as
    // white.
    for (size_t i = 0; i < img->rgba.size(); i += 4) {
      ASSERT_GE(img->rgba[i], 250);
      ASSERT_GE(img->rgba[i + 1], 250);
      ASSERT_GE(img->rgba[i + 2], 250);
    }
  }
}

TEST(ThumbnailTest, PictureOverTheBudgetShrinks) {
  // Noise is over the budget at 460 pixels and quality 78; the second
  // attempt, 368 pixels at quality 62, fits.
  Thumbnail t = linkThumbnail(testing::pngFile(1200, 630, testing::noise), false);
  auto img = picture(t);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 368u);
  // The height follows the smaller width: 630 * 368 / 1200 = 193.2, so 193.
  EXPECT_EQ(img->height, 193u);
  EXPECT_TRUE(t.wide);
  // Base64 turns each 3 bytes, or part of them, into 4 characters. A JPEG of at most 36864 bytes
  // gives 12288 * 4 = 49152 characters, and the prefix brings the bound to 49175.
  EXPECT_LE(t.dataURL.size(), 23 + (36864 + 2) / 3 * 4);
}

TEST(ThumbnailTest, IconFrames) {
  auto png16 = testing::pngFile(16, 16), png48 = testing::pngFile(48, 48);
  // An icon's bitmap frames follow narrower rules than a bitmap file: an 8-bit palette is read in
  // EveryFormatIsRead but refused here. The width in the icon's directory must also agree with the
  // bitmap, so an entry of 16 over a 32-pixel bitmap is unusable.
  struct Case {
    const char* name;
    std::string file;
    std::optional<uint32_t> width;  // of the chosen frame; nullopt: none usable
  } cases[] = {
      {"widest png frame", testing::icoFile({{16, png16}, {48, png48}}), 48},
      {"widest first among equals", testing::icoFile({{48, png48}, {48, testing::pngFile(48, 20)}}), 48},
      {"32-bit bitmap frame", testing::icoFile({{32, testing::iconBitmap(32, 32, 32)}}), 32},
      {"24-bit bitmap frame", testing::icoFile({{24, testing::iconBitmap(24, 24, 24)}}), 24},
      {"8-bit palette bitmap only", testing::icoFile({{32, testing::iconBitmap(32, 32, 8)}}), std::nullopt},
      {"width byte disagrees with bitmap", testing::icoFile({{16, testing::iconBitmap(32, 32, 32)}}), std::nullopt},
      {"frame outside the file", testing::icoFile({{48, png48}}).substr(0, 100), std::nullopt},
      {"no entries", testing::icoFile({}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = iconFrame(c.file);
    if (!c.width) {
      EXPECT_FALSE(frame.has_value());
      EXPECT_TRUE(linkThumbnail(c.file, true).dataURL.empty());
      continue;
    }
    ASSERT_TRUE(frame.has_value());
    auto size = probeSize(*frame);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, *c.width);
    // The height of a bitmap frame no longer counts the mask.
    EXPECT_EQ(size->height, c.name == std::string("widest first among equals") ? 48u : *c.width);
    auto img = picture(linkThumbnail(c.file, true));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, *c.width);
  }
  // Any other file passes through unchanged; an icon file is read only as
  // an icon.
  auto png = testing::pngFile(64, 64);
  EXPECT_EQ(iconFrame(png), png);
  // The same file with a usable 48-pixel frame gives nothing when it is passed as a content
  // picture.
  EXPECT_TRUE(linkThumbnail(testing::icoFile({{48, png48}}), false).dataURL.empty());
}

// Overwrites bytes at a position of a file.
std::string patched(std::string file, size_t at, std::string_view bytes) {
  // Replaces as many bytes as it inserts, so the file's length and the offsets after the change
  // stay the same.
  file.replace(at, bytes.size(), bytes);
  return file;
}

TEST(ThumbnailTest, HostileFilesGiveNothing) {
  const std::string png = testing::pngFile(200, 200), jpeg = testing::jpegFile(200, 200),
                    gif = testing::gifFile(200, 200), webp = testing::webpFile(200, 200),
                    bmp = testing::bmpFile(200, 200);
  // Patched strings are built with an explicit length, since their zero bytes would otherwise end
  // them early. A PNG holds its width and height from byte 16, high byte first, so 00 00 20 00 is
  // 8192. A bitmap holds them from byte 18, low byte first: 88 13 is 5000 and E8 03 is 1000. Those
  // five million pixels are within the limits, so that file must fail for lack of pixel data.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a picture", "<html>hello</html>"},
      {"png cut short", png.substr(0, png.size() / 2)},
      {"png header only", png.substr(0, 33)},
      // 8192 by 8192: within the side limit, far over the pixel limit; the
      // pixels are never allocated.
      {"png claiming 8192x8192", patched(png, 16, std::string("\0\0\x20\0\0\0\x20\0", 8))},
      {"jpeg cut short", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg header only", jpeg.substr(0, 200)},
      {"gif cut short", gif.substr(0, gif.size() / 2)},
      // A 200x200 screen whose frame claims 60000x60000.
      {"gif frame larger than its screen", [&] {
         size_t desc = gif.find(',');
         // The frame's width and height start five bytes after the comma, behind its left and top
         // offsets. The bytes 60 EA, low byte first, are 60000.
         return patched(gif, desc + 5, std::string("\x60\xEA\x60\xEA", 4));
       }()},
      {"webp cut short", webp.substr(0, webp.size() / 2)},
      {"bmp cut short", bmp.substr(0, bmp.size() / 2)},
      {"bmp claiming 5000x1000", patched(bmp, 18, std::string("\x88\x13\0\0\xE8\x03\0\0", 8))},
      {"bmp negative width", patched(bmp, 18, std::string("\x38\xFF\xFF\xFF", 4))},
      {"bmp compressed", patched(bmp, 30, std::string("\1\0\0\0", 4))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Tried both as content and as an icon, since the two take different rules and a file refused
    // by one might get through the other.
    EXPECT_TRUE(linkThumbnail(bytes, false).dataURL.empty());
    EXPECT_TRUE(linkThumbnail(bytes, true).dataURL.empty());
  }
}

}  // namespace
}  // namespace velko::thumbnail
