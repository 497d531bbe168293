// Which links and addresses a fetch may reach.
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "internal/linkfetch/linkfetch.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"

namespace velko::linkfetch {
namespace {

constexpr size_t kMaxLinkBytes = 2048;

// Ranges refused in addition to the other tests of publicLinkIP, parsed once on the first call.
// Each text must parse, because the result is dereferenced unchecked.
const std::vector<netaddr::Prefix>& excludedNetworks() {
  static const std::vector<netaddr::Prefix> nets = [] {
    std::vector<netaddr::Prefix> out;
    for (const char* text : {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
                             "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
                             "168.63.129.16/32", "2001::/23", "2001:db8::/32", "2002::/16", "3fff::/20"})
      out.push_back(*netaddr::Prefix::parse(text));
    return out;
  }();
  return nets;
}

Error refused() { return Error(std::string(kErrLink)); }

// Every address of a host from getaddrinfo, waited for until the deadline.
// The lookup cannot be interrupted, so it runs on a thread of its own that
// a caller who gave up simply leaves behind.
std::optional<std::vector<netaddr::Addr>> lookup(const std::string& host, Clock::time_point deadline) {
  // Owned jointly by the caller and the detached thread, so a lookup that ends after the caller
  // gave up still writes to live memory. The host is captured by value for the same reason.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::vector<netaddr::Addr> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0;
    std::vector<netaddr::Addr> addrs;
    for (addrinfo* ai = ok ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        addrs.push_back(netaddr::Addr::v4(b[0], b[1], b[2], b[3]));
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        // A scoped address carries its zone; it never passes the check.
        if (sin6->sin6_scope_id != 0) {
          auto zoned = netaddr::Addr::parse(netaddr::Addr::v6(b).toString() + "%" + std::to_string(sin6->sin6_scope_id));
          if (zoned) addrs.push_back(*zoned);
          continue;
        }
        addrs.push_back(netaddr::Addr::v6(b));
      } else {
        // Fails the whole lookup, even when other addresses of the host were fine.
        ok = false;  // an address of a family nobody checks
      }
    }
    if (res != nullptr) freeaddrinfo(res);
    // Taken only after the blocking lookup: the waiter needs this mutex to return at its deadline.
    std::lock_guard lock(st->mu);
    st->done = true;
    st->ok = ok && !addrs.empty();
    st->addrs = std::move(addrs);
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->mu);
  // The predicate also covers a result published before the wait began. A timeout and a failed
  // lookup look the same to the caller.
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; }) || !st->ok) return std::nullopt;
  return std::move(st->addrs);
}

}  // namespace

bool publicLinkIP(const netaddr::Addr& a) {
  // The 16-byte form keeps IPv4 as IPv4-mapped, so each check below sees a
  // mapped address as its IPv4 form.
  if (!a.isGlobalUnicast() || a.isPrivate() || !a.zone().empty()) return false;
  // Keeps IPv6 to 2000::/3, the addresses whose top three bits are 001: a first byte of 0x20 or
  // 0x3F passes, 0xFE does not.
  if (!a.is4() && (a.bytes()[0] & 0xE0) != 0x20) return false;
  for (const netaddr::Prefix& p : excludedNetworks())
    if (p.contains(a)) return false;
  return true;
}

// Accepts http and https on their own default ports, without user info, to a public address or a
// dotted name. A name is judged by its form alone; the addresses behind it are checked in
// dialLink.
bool validLink(const boost::urls::url_view& u) {
  if (u.has_userinfo() || u.buffer().size() > kMaxLinkBytes || !u.has_authority()) return false;
  std::string_view host = u.encoded_host();
  // A percent sign would hide host characters behind an escape, or mark an address zone.
  if (host.find('%') != std::string_view::npos || host.find('\\') != std::string_view::npos) return false;
  std::string scheme = asciiLower(u.scheme());
  std::string_view port = u.port();
  if (scheme == "https") {
    if (u.has_port() && port != "443") return false;
  } else if (scheme == "http") {
    if (u.has_port() && port != "80") return false;
  } else {
    return false;
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: {
      auto a = netaddr::Addr::parse(u.host_address());
      return a && publicLinkIP(*a);
    }
    case boost::urls::host_type::name:
      break;
    default:
      return false;
  }
  std::string name = asciiLower(host);
  // The root dot is removed first, so that "a.local." is caught by the suffix test and a dotted
  // address with a trailing dot by the address test.
  if (name.ends_with('.')) name.pop_back();
  if (auto a = netaddr::Addr::parse(name)) return publicLinkIP(*a);
  // A name without a dot, such as "localhost", is refused along with the two local suffixes.
  return name.find('.') != std::string::npos && !name.ends_with(".localhost") && !name.ends_with(".local");
}

// Returns the first http or https link of a text, or an empty string. The match runs up to a
// blank, an angle bracket or a quotation mark, so sentence punctuation sticks to it and is peeled
// off from the end: a link followed by ")." loses the dot, then the bracket.
std::string botURL(std::string_view body) {
  static const RE2 pattern("(https?://[^\\s<>\"\xC2\xAB\xC2\xBB]+)");
  std::string link;
  if (!RE2::PartialMatch(body, pattern, &link)) return {};
  while (!link.empty()) {
    // The ellipsis character takes three bytes in UTF-8 and must go as a whole.
    if (link.ends_with("\xE2\x80\xA6")) {
      link.resize(link.size() - 3);
    } else if (std::string_view(".,!?;:)").find(link.back()) != std::string_view::npos) {
      link.pop_back();
    } else {
      break;
    }
  }
  return link;
}

// Turns a host into the addresses to connect to, in lookup order. One address that is not public
// refuses the whole host rather than being skipped. The targets carry addresses, not the name, so
// the connection needs no second lookup that could answer differently.
Result<std::vector<Target>> dialLink(Clock::time_point deadline, const std::string& host, const std::string& port) {
  if (port != "80" && port != "443") return refused();
  std::vector<netaddr::Addr> addrs;
  // A literal address needs no lookup but passes the same check below.
  if (auto literal = netaddr::Addr::parse(host)) {
    addrs.push_back(*literal);
  } else {
    auto found = lookup(host, deadline);
    if (!found) return refused();
    addrs = std::move(*found);
  }
  std::vector<Target> out;
  for (const netaddr::Addr& a : addrs) {
    if (!publicLinkIP(a)) return refused();
    out.push_back({a.toString(), port});
  }
  return out;
}

}  // namespace velko::linkfetch
