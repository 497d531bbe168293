// The rules, in the order the WHATWG MIME Sniffing standard applies them to
// a resource of unknown type: scriptable types (HTML, XML, PDF), then
// PostScript and byte-order marks, images, audio and video, archives, and
// finally text when no binary byte occurs.
#include "internal/sniff/sniff.h"

#include <cstdint>
#include <initializer_list>

namespace velko::sniff {
namespace {

using Bytes = std::string_view;

uint8_t at(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

bool whitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// A byte pattern with a mask: byte i matches when (input[i] & mask[i]) ==
// pattern[i]. An empty mask means every byte must be equal.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  const char* type;
  bool skipWhitespace = false;  // leading white space bytes are ignored
};

bool matches(Bytes input, const Pattern& p) {
  size_t s = 0;
  if (p.skipWhitespace)
    while (s < input.size() && whitespace(at(input, s))) ++s;
  if (input.size() - s < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    uint8_t m = p.mask.empty() ? 0xFF : static_cast<uint8_t>(p.mask[i]);
    if ((at(input, s + i) & m) != static_cast<uint8_t>(p.pattern[i])) return false;
  }
  return true;
}

// An HTML tag name that must be followed by a blank or ">" (the
// tag-terminating byte); letters match in either case.
bool htmlTag(Bytes input, Bytes tag) {
  size_t s = 0;
  while (s < input.size() && whitespace(at(input, s))) ++s;
  if (input.size() - s < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t c = at(input, s + i), want = static_cast<uint8_t>(tag[i]);
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  uint8_t end = at(input, s + tag.size());
  return end == 0x20 || end == 0x3E;
}

bool html(Bytes input) {
  for (Bytes tag : {Bytes("<!DOCTYPE HTML"), Bytes("<HTML"), Bytes("<HEAD"), Bytes("<SCRIPT"), Bytes("<IFRAME"),
                    Bytes("<H1"), Bytes("<DIV"), Bytes("<FONT"), Bytes("<TABLE"), Bytes("<A"), Bytes("<STYLE"),
                    Bytes("<TITLE"), Bytes("<B"), Bytes("<BODY"), Bytes("<BR"), Bytes("<P"), Bytes("<!--")})
    if (htmlTag(input, tag)) return true;
  return false;
}

const Pattern kScriptable[] = {
    {Bytes("<?xml"), {}, "text/xml; charset=utf-8", true},
    {Bytes("%PDF-"), {}, "application/pdf"},
};

const Pattern kPlain[] = {
    {Bytes("%!PS-Adobe-"), {}, "application/postscript"},
    {Bytes("\xFE\xFF"), {}, "text/plain; charset=utf-8"},
    {Bytes("\xFF\xFE"), {}, "text/plain; charset=utf-8"},
    {Bytes("\xEF\xBB\xBF"), {}, "text/plain; charset=utf-8"},
};

const Pattern kImages[] = {
    {Bytes("\x00\x00\x01\x00", 4), {}, "image/x-icon"},
    {Bytes("\x00\x00\x02\x00", 4), {}, "image/x-icon"},
    {Bytes("BM"), {}, "image/bmp"},
    {Bytes("GIF87a"), {}, "image/gif"},
    {Bytes("GIF89a"), {}, "image/gif"},
    {Bytes("RIFF\x00\x00\x00\x00WEBPVP", 14), Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
     "image/webp"},
    {Bytes("\x89PNG\r\n\x1A\n"), {}, "image/png"},
    {Bytes("\xFF\xD8\xFF"), {}, "image/jpeg"},
};

const Pattern kMedia[] = {
    {Bytes("FORM\x00\x00\x00\x00" "AIFF", 12), Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
     "audio/aiff"},
    {Bytes("ID3"), {}, "audio/mpeg"},
    {Bytes("OggS\x00", 5), {}, "application/ogg"},
    {Bytes("MThd\x00\x00\x00\x06", 8), {}, "audio/midi"},
    {Bytes("RIFF\x00\x00\x00\x00" "AVI ", 12), Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
     "video/avi"},
    {Bytes("RIFF\x00\x00\x00\x00WAVE", 12), Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
     "audio/wave"},
};

const Pattern kArchives[] = {
    {Bytes("\x1F\x8B\x08"), {}, "application/x-gzip"},
    {Bytes("PK\x03\x04"), {}, "application/zip"},
    {Bytes("Rar!\x1A\x07\x00", 7), {}, "application/x-rar-compressed"},
};

uint32_t bigEndian32(Bytes b, size_t i) {
  return uint32_t(at(b, i)) << 24 | uint32_t(at(b, i + 1)) << 16 | uint32_t(at(b, i + 2)) << 8 | uint32_t(at(b, i + 3));
}

// An "ftyp" box first whose major or a compatible brand is "mp4".
bool mp4(Bytes b) {
  if (b.size() < 12) return false;
  uint32_t boxSize = bigEndian32(b, 0);
  if (b.size() < boxSize || boxSize % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read + 3 <= boxSize; read += 4)
    if (b.substr(read, 3) == "mp4") return true;
  return false;
}

// The length of the EBML variable-size integer that starts at `i`.
size_t vintLength(Bytes b, size_t i) {
  uint8_t mask = 0x80;
  size_t n = 1;
  while (n < 8 && i + n < b.size() && (at(b, i) & mask) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
}

// "webm" at `i`, after any zero bytes of padding.
bool paddedWebm(Bytes b, size_t i) {
  while (i < b.size() && at(b, i) == 0) ++i;
  return b.substr(i, 4) == "webm";
}

// An EBML header whose DocType element (0x42 0x82) names "webm".
bool webm(Bytes b) {
  if (b.size() < 4 || b.substr(0, 4) != Bytes("\x1A\x45\xDF\xA3", 4)) return false;
  for (size_t i = 4; i < b.size() && i < 38; ++i) {
    if (i + 1 < b.size() && at(b, i) == 0x42 && at(b, i + 1) == 0x82) {
      size_t j = i + 2;
      if (j >= b.size()) return false;
      j += vintLength(b, j);
      if (j >= b.size()) return false;
      if (paddedWebm(b, j)) return true;
    }
  }
  return false;
}

// An MPEG audio frame header at `s` that the rules accept.
bool mp3Header(Bytes b, size_t s) {
  if (b.size() < s + 4) return false;
  if (at(b, s) != 0xFF || (at(b, s + 1) & 0xE0) != 0xE0) return false;
  uint8_t layer = (at(b, s + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  uint8_t bitRate = (at(b, s + 2) & 0xF0) >> 4;
  if (bitRate == 15) return false;
  uint8_t sampleRate = (at(b, s + 2) & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  uint8_t version = (at(b, s + 1) & 0x18) >> 3;
  return version != 1;  // the reserved version
}

// The length of the frame whose header is at `s` (a valid header).
size_t mp3FrameSize(Bytes b, size_t s) {
  static const uint32_t mpeg1Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                        112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static const uint32_t mpeg2Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                        64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static const uint32_t sampleRates[] = {44100, 48000, 32000};
  uint8_t version = (at(b, s + 1) & 0x18) >> 3;
  bool mpeg1 = version == 3;
  uint32_t bitRate = (mpeg1 ? mpeg1Rates : mpeg2Rates)[(at(b, s + 2) & 0xF0) >> 4];
  uint32_t freq = sampleRates[(at(b, s + 2) & 0x0C) >> 2];
  if (version == 2) freq /= 2;
  if (version == 0) freq /= 4;
  size_t scale = mpeg1 ? 144 : 72;
  size_t size = size_t(bitRate) * scale / freq;
  if (at(b, s + 2) & 0x02) ++size;  // the padding bit
  return size;
}

// Two consecutive frame headers, the second where the first frame ends.
bool mp3WithoutID3(Bytes b) {
  if (!mp3Header(b, 0)) return false;
  size_t skip = mp3FrameSize(b, 0);
  if (skip < 4 || skip > b.size()) return false;
  return mp3Header(b, skip);
}

bool binaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

template <size_t N>
const char* firstMatch(Bytes input, const Pattern (&table)[N]) {
  for (const Pattern& p : table)
    if (matches(input, p)) return p.type;
  return nullptr;
}

}  // namespace

std::string contentType(std::string_view head) {
  Bytes b = head.substr(0, kHeaderBytes);
  if (html(b)) return "text/html; charset=utf-8";
  if (const char* t = firstMatch(b, kScriptable)) return t;
  if (const char* t = firstMatch(b, kPlain)) return t;
  if (const char* t = firstMatch(b, kImages)) return t;
  if (const char* t = firstMatch(b, kMedia)) return t;
  if (mp4(b)) return "video/mp4";
  if (webm(b)) return "video/webm";
  if (mp3WithoutID3(b)) return "audio/mpeg";
  if (const char* t = firstMatch(b, kArchives)) return t;
  for (char c : b)
    if (binaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace velko::sniff
