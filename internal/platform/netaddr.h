// IP addresses and prefixes, parsed from text and classified: the IP filter
// and the link fetcher decide on them. An IPv4-mapped IPv6 address
// ("::ffff:1.2.3.4") is the same address as its IPv4 form everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::netaddr {

class Addr {
 public:
  Addr() = default;
  // Dotted IPv4 ("192.0.2.1", no leading zeros) or IPv6 text, optionally
  // with a zone ("fe80::1%eth0"). nullopt when it is neither.
  static std::optional<Addr> parse(std::string_view text);
  static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr v6(const std::array<uint8_t, 16>& bytes);

  // True for an IPv4 address and for an IPv4-mapped IPv6 address.
  bool is4() const;
  // The 16-byte form (IPv4 as IPv4-mapped).
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  const std::string& zone() const { return zone_; }
  // Dotted IPv4 for IPv4 and mapped addresses, RFC 5952 IPv6 otherwise.
  std::string toString() const;

  bool isUnspecified() const;
  bool isLoopback() const;           // 127.0.0.0/8, ::1
  bool isPrivate() const;            // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const;   // 169.254/16, fe80::/10
  bool isMulticast() const;          // 224/4, ff00::/8
  bool isLinkLocalMulticast() const; // 224.0.0/24, ff02::/16
  bool isBroadcast() const;          // 255.255.255.255
  // Not unspecified, loopback, multicast, link-local or the limited
  // broadcast address (private addresses count as global unicast).
  bool isGlobalUnicast() const;

  // Equal addresses; an IPv4 address equals its IPv4-mapped form. Zones are
  // ignored.
  friend bool operator==(const Addr& a, const Addr& b) { return a.b_ == b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

// An address prefix "10.0.0.0/8" or "fc00::/7". An IPv4 prefix holds IPv4
// addresses (and their mapped forms); an IPv6 prefix holds only addresses
// that are not IPv4, so "::/0" does not hold 1.2.3.4.
class Prefix {
 public:
  static std::optional<Prefix> parse(std::string_view text);
  bool contains(const Addr& a) const;
  bool is4() const { return is4_; }
  int bits() const { return bits_; }  // within the family: 0..32 or 0..128
  const Addr& base() const { return base_; }  // masked

 private:
  Addr base_;
  int bits_ = 0;
  bool is4_ = false;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". The host comes back
// without brackets; the port may be empty ("host:"), never absent.
// nullopt for a text without a port, with a stray bracket or an unbracketed
// IPv6 address.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view text);
// "host:port", bracketing a host that contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace velko::netaddr
