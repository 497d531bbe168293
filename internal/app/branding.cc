// The branding: what makes one valid, and "GET /branding", which serves it
// to anybody so that clients can show it before signing in.
#include <boost/url/parse.hpp>

#include "internal/app/server.h"
#include "internal/platform/http.h"
#include "internal/platform/text.h"

namespace velko::app {
namespace {

// Empty, or an https link of at most 1024 bytes with a host, no user
// information, and none of the characters that would let it break out of
// an attribute or a header.
bool safeLink(std::string_view link) {
  if (link.empty()) return true;
  if (link.size() > 1024 || link.find_first_of(" \"'\\\t\r\n") != std::string_view::npos) return false;
  auto url = boost::urls::parse_uri(link);
  return url && url->scheme() == "https" && url->has_authority() && !url->encoded_host().empty() &&
         !url->has_userinfo();
}

// "#" and six hexadecimal digits, in either letter case.
bool brandColor(std::string_view accent) {
  if (accent.size() != 7 || accent[0] != '#') return false;
  for (char c : accent.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool atMost(std::string_view text, size_t n) { return validUTF8(text) && codePoints(text) <= n; }

}  // namespace

json::object brandingJSON(const config::Branding& b) {
  json::object o;
  o["name"] = b.Name;
  o["welcome"] = b.Welcome;
  o["logo"] = b.Logo;
  o["icon"] = b.Icon;
  o["background"] = b.Background;
  o["accent"] = b.Accent;
  o["support"] = b.Support;
  o["privacy"] = b.Privacy;
  o["terms"] = b.Terms;
  return o;
}

bool validBranding(const config::Branding& b) {
  return atMost(b.Name, 80) && atMost(b.Welcome, 240) && atMost(b.Support, 160) &&
         (b.Accent.empty() || brandColor(b.Accent)) && safeLink(b.Logo) && safeLink(b.Icon) &&
         safeLink(b.Background) && safeLink(b.Privacy) && safeLink(b.Terms);
}

void Server::publicBranding(http::Exchange& ex) {
  config::Branding b = options().branding;
  if (!validBranding(b)) b = {};
  http::Response& resp = ex.response();
  resp.set("Access-Control-Allow-Origin", "*");
  resp.set("Access-Control-Expose-Headers", "Date, Expires");
  resp.set("Cache-Control", "no-store");
  resp.set("Content-Type", "application/json");
  resp.body = json::encode(brandingJSON(b));
}

}  // namespace velko::app
