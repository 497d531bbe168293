// The fetch of one linked page for its preview card: every URL, redirect
// target and resolved address is checked before a connection is made, the
// page walk follows redirects and instant refreshes itself, and a picture is
// searched in four stages. Needs no server; the preview cache is its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "internal/linkpage/linkpage.h"
#include "internal/platform/result.h"

namespace velko::netaddr {
class Addr;
}

namespace velko::linkfetch {

using Clock = std::chrono::steady_clock;

// The one error of every refusal; it never reaches a client.
constexpr std::string_view kErrLink = "link preview unavailable";

// A link as people write it, as a URL: a host name in other scripts is
// written in its ASCII form, and bytes a URL cannot hold are
// percent-encoded; nothing when it is no absolute URL.
std::optional<boost::urls::url> parseLink(std::string_view raw);

// Whether a URL may be requested: http on port 80 or https on 443, no user
// information, at most 2048 bytes, and a public address or a dotted name
// that is not local.
bool validLink(const boost::urls::url_view& u);
// Whether an address may be connected to: global unicast, not private, no
// zone, IPv6 only within 2000::/3, and in none of the excluded networks
// (IPv4-mapped forms count as their IPv4 address).
bool publicLinkIP(const netaddr::Addr& a);

// One checked address to connect to: the literal address and the port.
struct Target {
  std::string address, port;
};
// Resolves every address of the host (both families) by the deadline and
// refuses when any of them fails `publicLinkIP`; the port must be "80" or
// "443". The request then connects only to these addresses, in this order,
// each attempt given 2 seconds, so a later lookup cannot swap in another.
Result<std::vector<Target>> dialLink(Clock::time_point deadline, const std::string& host, const std::string& port);

// `ref` (1 to 2048 bytes) resolved against `base` without its fragment;
// nothing when the result fails `validLink`.
std::optional<boost::urls::url> resolveLink(const boost::urls::url_view& base, std::string_view ref);
// Both without fragments and with an empty path written "/", as text.
bool sameDocument(const boost::urls::url_view& a, const boost::urls::url_view& b);
// Whether the card only repeats an error status (300 or more) as its title.
bool statusOnly(const linkpage::LinkCard& card, int status);

// How one fetch connects. Tests may dial elsewhere; the server always uses
// `dialLink`.
struct ClientSettings {
  std::function<Result<std::vector<Target>>(Clock::time_point deadline, const std::string& host,
                                            const std::string& port)>
      dial = dialLink;
  // Set to end running requests early (the server stops).
  const std::atomic<bool>* cancel = nullptr;
};

// The link of a bot's message: its first "http://" or "https://" address
// (up to white space, angle brackets, double quotes or guillemets) without
// the characters of ".,!?;:…)" that end it; empty when there is none.
std::string botURL(std::string_view body);

// The card of a raw link, or nothing; `fetchLink` uses `dialLink`.
std::optional<linkpage::LinkCard> fetchLinkWithClient(std::string_view raw, const ClientSettings& client);
std::optional<linkpage::LinkCard> fetchLink(std::string_view raw, const std::atomic<bool>* cancel = nullptr);

}  // namespace velko::linkfetch
