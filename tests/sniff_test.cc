// Content sniffing: one row per rule of the standard, plus the cases where
// rules meet (white space before markup, a tag name that merely begins like
// one, binary bytes in text, the 512-byte window).
#include <gtest/gtest.h>

#include "internal/sniff/sniff.h"

namespace velko {
namespace {

// Feeds short hand-built inputs to the content sniffer and compares the whole returned type,
// charset included. Two helpers build inputs that ordinary string literals handle badly: one from
// byte values, the other from literals with zeros inside. Longer samples are assembled first and
// then used in a single table, which one loop runs through. Values are taken as int because 0xFF
// in a braced list of char would be a narrowing error where char is signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}

// A literal with its zero bytes.
template <size_t N>
std::string raw(const char (&s)[N]) {
  // The explicit length keeps inner zeros, where the plain constructor would stop at the first
  // one. N counts the literal's closing zero, hence the minus one: "ID3\x03\x00" has N = 6 and
  // gives 5 bytes.
  return std::string(s, N - 1);
}

TEST(Sniff, EveryRuleAndWhereRulesMeet) {
  const std::string text = "text/plain; charset=utf-8", html = "text/html; charset=utf-8",
                    octet = "application/octet-stream";
  // Opens with the same four bytes as the matroska row below, so only the type name further in can
  // separate the two results.
  std::string ebml = bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84}) + "webm";
  // The leading length is 0x18 = 24, exactly the bytes present: 4 + 8 + 4 + 8. The major brand
  // "isom" does not begin with "mp4", so the match has to come from "mp41" in the list at the end.
  std::string mp4Compatible = bytes({0, 0, 0, 0x18}) + "ftypisom" + bytes({0, 0, 2, 0}) + "isommp41";
  // Two MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz: 417 bytes each.
  std::string frame = bytes({0xFF, 0xFB, 0x90, 0x00}) + std::string(413, '\0');
  // Neighbouring rows often differ in one detail that flips the result. The UTF-16 rows contain a
  // zero byte and are still text, because the byte order mark is decided before binary bytes are
  // looked for. In the window rows the zero sits at offset 512, just outside, and then at 511, the
  // last byte that counts. Some literals are split, as in "\x00" "AIFFCOMM", because a hex escape
  // would otherwise swallow the following A as another digit.
  struct Case {
    std::string name, input, type;
  } cases[] = {
      {"doctype", "<!DOCTYPE html><p>", html},
      {"blanks before a tag", " \t\r\n<html>", html},
      {"lower-case tag, blank after", "<table border=1>", html},
      {"comment", "<!-- x -->", html},
      {"short tag", "<b>bold</b>", html},
      {"tag name that goes on", "<bold>", text},
      {"tag without an end", "<p", text},
      {"xml", "  <?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.5\n%\xE2\xE3", "application/pdf"},
      {"pdf after a blank", " %PDF-1.5", text},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", bytes({0xFE, 0xFF, 0, 'a'}), text},
      {"utf-16le bom", bytes({0xFF, 0xFE, 'a', 0}), text},
      {"utf-8 bom", "\xEF\xBB\xBFhello", text},
      {"icon", bytes({0, 0, 1, 0, 1, 0}), "image/x-icon"},
      {"cursor", bytes({0, 0, 2, 0, 1, 0}), "image/x-icon"},
      {"bmp", raw("BM\x36\x00\x0C"), "image/bmp"},
      {"gif87", raw("GIF87a\x01\x00"), "image/gif"},
      {"gif89", raw("GIF89a\x01\x00"), "image/gif"},
      {"webp", raw("RIFF\x24\x00\x00\x00WEBPVP8 "), "image/webp"},
      {"png", raw("\x89PNG\r\n\x1A\n\0\0"), "image/png"},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      {"aiff", raw("FORM\x00\x00\x10\x00" "AIFFCOMM"), "audio/aiff"},
      {"mp3 with id3", raw("ID3\x03\x00"), "audio/mpeg"},
      {"ogg", std::string("OggS\0\2", 6), "application/ogg"},
      {"midi", std::string("MThd\0\0\0\6\0\1", 10), "audio/midi"},
      {"avi", raw("RIFF\x10\x00\x00\x00" "AVI LIST"), "video/avi"},
      {"wave", raw("RIFF\x10\x00\x00\x00WAVEfmt "), "audio/wave"},
      {"mp4 major brand", bytes({0, 0, 0, 0x14}) + "ftypmp42" + bytes({0, 0, 0, 0}) + "mp41", "video/mp4"},
      {"mp4 compatible brand", mp4Compatible, "video/mp4"},
      {"ftyp without mp4", bytes({0, 0, 0, 0x10}) + "ftypqt  " + bytes({0, 0, 0, 0}), octet},
      {"ftyp box longer than the input", bytes({0, 0, 0, 0x40}) + "ftypmp42" + bytes({0, 0, 0, 0}), octet},
      {"webm", ebml, "video/webm"},
      {"matroska", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x42, 0x82, 0x88}) + "matroska", octet},
      {"mp3 without id3", frame + frame, "audio/mpeg"},
      {"one mp3 frame header only", frame, octet},
      {"gzip", bytes({0x1F, 0x8B, 0x08, 0}), "application/x-gzip"},
      {"zip", raw("PK\x03\x04\x14\x00"), "application/zip"},
      {"rar", std::string("Rar!\x1A\x07\x00\x01", 8), "application/x-rar-compressed"},
      {"text", "plain words, tabs\tand\r\nbreaks\x1B[0m", text},
      {"empty", "", text},
      {"a binary byte", "almost text\x01", octet},
      {"a zero byte", std::string("abc\0", 4), octet},
      // Only the first 512 bytes count.
      {"binary past the window", std::string(512, 'a') + std::string("\0", 1), text},
      {"binary inside the window", std::string(511, 'a') + std::string("\0", 1), octet},
  };
  // The row's name is printed on failure, since many inputs are binary, and EXPECT lets the
  // remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(sniff::contentType(c.input), c.type) << c.name;
}

}  // namespace
}  // namespace velko
