// Network addresses, prefixes and host:port texts (the IP filter, the
// listen address, the link fetcher).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/netaddr.h"

using namespace velko::netaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Addr::parse(text)) {
    // The written form reads back as the same address.
    auto back = Addr::parse(a->toString());
    if (!back || !(*back == *a)) std::abort();
    (void)a->isGlobalUnicast();
    (void)a->isPrivate();
  }
  if (auto p = Prefix::parse(text)) {
    // A prefix holds its own base, unless it is written in IPv6 form over
    // IPv4-mapped addresses ("::ffff:a.b.c.d/104"): such a prefix holds no
    // address, as IPv6 prefixes never hold IPv4 ones.
    if (p->is4() == p->base().is4() && !p->contains(p->base())) std::abort();
  }
  if (auto hp = splitHostPort(text)) {
    auto again = splitHostPort(joinHostPort(hp->host, hp->port));
    if (!again || again->host != hp->host || again->port != hp->port) std::abort();
  }
  return 0;
}
