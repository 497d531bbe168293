// What stands in front of every route: the IP filter and the media CORS
// layer, and the route table itself.
#include <string_view>

#include "internal/app/server.h"
#include "internal/platform/http.h"
#include "internal/platform/netaddr.h"

namespace velko::app {

// The desktop client's two fixed web-view origins: the only cross-origin
// callers allowed to download backups.
const std::string_view kDesktopOrigins[] = {"velko://app", "http://velko.localhost"};

namespace {

bool desktopOrigin(std::string_view origin) {
  for (auto o : kDesktopOrigins)
    if (origin == o) return true;
  return false;
}

// Returns true when the layer answered the request itself (OPTIONS); else
// `headers` holds what every reply to the request carries.
bool mediaCORS(http::Exchange& ex, std::vector<http::Header>& headers) {
  const http::Request& req = ex.request();
  if (!req.path.starts_with("/media/")) return false;
  std::string_view rest = std::string_view(req.path).substr(7);
  std::string origin, methods;
  if (rest == "upload") {
    origin = "*";
    methods = "POST";
  } else if (rest.starts_with("backups/")) {
    headers.push_back({"Vary", "Origin"});
    std::string o = req.header("Origin");
    if (desktopOrigin(o)) {
      origin = o;
      methods = "GET, HEAD";
    }
  } else if (rest.find('/') == std::string_view::npos || rest.starts_with("updates/") ||
             rest.starts_with("avatar/")) {
    origin = "*";
    methods = "GET, HEAD";
  }
  if (origin.empty()) return false;
  headers.push_back({"Access-Control-Allow-Origin", origin});
  if (req.method != "OPTIONS") return false;
  http::Response& resp = ex.response();
  for (auto& h : headers) resp.add(h.name, h.value);
  resp.set("Access-Control-Allow-Methods", methods);
  resp.set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-File-Name, X-File-Name-Base64");
  resp.status = 204;
  resp.body.clear();
  return true;
}

}  // namespace

// Whether an address matches one of the entries: single addresses (an IPv4
// address equals its IPv4-mapped form) or CIDR prefixes. Entries that do not
// parse are skipped; an address that did not parse matches nothing.
bool matches(const std::optional<netaddr::Addr>& addr, const std::vector<std::string>& entries) {
  if (!addr) return false;
  for (const std::string& entry : entries) {
    if (entry.find('/') == std::string::npos) {
      auto a = netaddr::Addr::parse(entry);
      if (a && *a == *addr) return true;
    } else {
      auto p = netaddr::Prefix::parse(entry);
      if (p && p->contains(*addr)) return true;
    }
  }
  return false;
}

bool Server::ipAllowed(const std::string& remoteAddr) {
  // Only the connected peer counts; no forwarding header is consulted.
  auto hp = netaddr::splitHostPort(remoteAddr);
  auto addr = netaddr::Addr::parse(hp ? hp->host : remoteAddr);
  bool admitted = false;
  if (cfg.IPMode == "local") {
    admitted = addr && (addr->isLoopback() || addr->isPrivate() || addr->isLinkLocalUnicast());
  } else if (cfg.IPMode == "allowlist") {
    admitted = matches(addr, cfg.IPAllowlist);
  } else if (cfg.IPMode == "denylist") {
    admitted = !matches(addr, cfg.IPDenylist);
  } else {
    admitted = true;
  }
  return admitted && !matches(addr, cfg.IPDenylist);
}

void Server::addRoutes(http::Router& router) {
  router.handle("/health", [](http::Exchange& ex) {
    ex.response().status = 200;
    ex.response().body = "ok";
  });
  router.handle("/ws", [this](http::Exchange& ex) { websocket(ex); });
  router.handle("/media/upload", [this](http::Exchange& ex) { uploadMedia(ex); });
  router.handle("/media/", [this](http::Exchange& ex) { downloadMedia(ex); });
  router.handle("GET /branding", [this](http::Exchange& ex) { publicBranding(ex); });
  router.handle("GET /media/updates", [this](http::Exchange& ex) { updates(ex); });
  router.handle("GET /media/updates/{name}", [this](http::Exchange& ex) { updates(ex); });
  router.handle("GET /media/backups/{name}", [this](http::Exchange& ex) { downloadBackup(ex); });
  addBotRoutes(router);
}

void Server::serveHTTP(http::Exchange& ex, const http::Router& router) {
  if (!ipAllowed(ex.request().remoteAddr)) {
    ex.response() = http::Response::text(403, "IP address is not allowed");
    return;
  }
  std::vector<http::Header> cors;
  if (mediaCORS(ex, cors)) return;
  router.serve(ex);
  // Set after the handler so that a handler replacing its reply keeps them.
  for (auto& h : cors)
    if (ex.response().get(h.name).empty()) ex.response().add(h.name, h.value);
}

}  // namespace velko::app
