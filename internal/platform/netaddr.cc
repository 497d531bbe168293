/*
 * Holds every address as 16 bytes, IPv4 in mapped form, so equality and prefix tests work on one
 * layout and the classifiers use is4 to pick the IPv4 or IPv6 rule. Addr::parse picks the family
 * by looking for a colon; Prefix::parse builds on it, clears the host bits and remembers which
 * family the text was written in, and contains compares only within that family. splitHostPort and
 * joinHostPort work on text alone and do not check that the host or port is valid.
 */
#include "internal/platform/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace velko::netaddr {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    // Stops after three digits, which keeps v at 999 or less; in "1000.1.1.1" the fourth digit
    // then stands where a dot is required and the text is refused.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + unsigned(s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    // Leading zeros are refused: "010" reads as octal in some parsers and
    // as decimal in others, so it names no single address.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    out[part] = uint8_t(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Tests the IPv4 bytes against a0.a1.0.0/bits and expects an address for which is4 holds.
// 172.16/12 gives the mask 0xfff00000, so 172.31.x.x matches and 172.32.x.x does not.
bool inV4(const std::array<uint8_t, 16>& b, uint8_t a0, uint8_t a1, int bits) {
  uint32_t v = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
  uint32_t p = (uint32_t(a0) << 24) | (uint32_t(a1) << 16);
  // Shifting a 32-bit value by 32 is undefined, so bits == 0 gets its mask separately.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (v & mask) == (p & mask);
}

bool prefixEqual(const uint8_t* a, const uint8_t* b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, b, size_t(full)) != 0) return false;
  int rest = bits % 8;
  // Must return before a[full] is read: for a full-length prefix that index is one past the last
  // byte.
  if (rest == 0) return true;
  // With 12 bits, full is 1 and rest is 4, so the mask is 0xf0 and the upper half of the second
  // byte counts.
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

std::optional<Addr> Addr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v = parse4(text);
    if (!v) return std::nullopt;
    return v4((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  }
  std::string zone;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  std::string s(text);
  Addr a;
  if (inet_pton(AF_INET6, s.c_str(), a.b_.data()) != 1) return std::nullopt;
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Addr r;
  std::memcpy(r.b_.data(), kMappedPrefix.data(), 12);
  r.b_[12] = a;
  r.b_[13] = b;
  r.b_[14] = c;
  r.b_[15] = d;
  return r;
}

Addr Addr::v6(const std::array<uint8_t, 16>& bytes) {
  Addr r;
  r.b_ = bytes;
  return r;
}

bool Addr::is4() const { return std::memcmp(b_.data(), kMappedPrefix.data(), 12) == 0; }

std::string Addr::toString() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

bool Addr::isUnspecified() const {
  if (is4()) return inV4(b_, 0, 0, 32) && b_[14] == 0 && b_[15] == 0;
  for (uint8_t x : b_)
    if (x != 0) return false;
  return true;
}

bool Addr::isLoopback() const {
  if (is4()) return b_[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

bool Addr::isPrivate() const {
  if (is4()) return b_[12] == 10 || inV4(b_, 172, 16, 12) || inV4(b_, 192, 168, 16);
  return (b_[0] & 0xfe) == 0xfc;
}

bool Addr::isLinkLocalUnicast() const {
  if (is4()) return b_[12] == 169 && b_[13] == 254;
  // The top two bits of the second byte must be 10, which spans fe80 to febf.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool Addr::isMulticast() const {
  if (is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool Addr::isLinkLocalMulticast() const {
  if (is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // Only the low half of the second byte is compared, so ff12:: matches as well as ff02::.
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

bool Addr::isBroadcast() const {
  return is4() && b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255;
}

bool Addr::isGlobalUnicast() const {
  return !isUnspecified() && !isLoopback() && !isMulticast() && !isLinkLocalUnicast() && !isBroadcast();
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash), bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto a = Addr::parse(addrText);
  if (!a) return std::nullopt;
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // Only dotted text makes an IPv4 prefix; "::ffff:10.0.0.0/104" is an IPv6
  // prefix like any other written in IPv6 form.
  bool four = addrText.find(':') == std::string_view::npos;
  if (bits > (four ? 32 : 128)) return std::nullopt;
  Prefix p;
  p.is4_ = four;
  p.bits_ = bits;
  std::array<uint8_t, 16> b = a->bytes();
  int total = four ? 96 + bits : bits;
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep <= 0) b[i] = 0;
    else if (keep < 8) b[i] &= uint8_t(0xff << (8 - keep));
  }
  p.base_ = Addr::v6(b);
  return p;
}

bool Prefix::contains(const Addr& a) const {
  if (a.is4() != is4_) return false;
  // bits_ counts within the four IPv4 bytes, so the comparison starts after the mapped prefix.
  if (is4_) return prefixEqual(a.bytes().data() + 12, base_.bytes().data() + 12, bits_);
  return prefixEqual(a.bytes().data(), base_.bytes().data(), bits_);
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host, port = text.substr(colon + 1);
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    // The ']' must stand right before the last colon; in "[::1]" that colon lies inside the
    // brackets, so a text without a port ends here.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = text.substr(1, end - 1);
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace velko::netaddr
