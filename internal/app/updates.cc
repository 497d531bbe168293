// Client updates: the update check that clients and the WebSocket gate ask,
// the update policy, and the package downloads.
#include <sys/stat.h>

#include <charconv>
#include <chrono>

#include "internal/app/server.h"
#include "internal/platform/http.h"
#include "internal/release/packages.h"

namespace velko::app {
namespace {

// The client's protocol number: decimal digits after an optional sign; 0
// when it is missing, is no number or does not fit.
int64_t protocolNumber(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      n > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))
    return 0;
  return negative ? int64_t(0 - n) : int64_t(n);
}

}  // namespace

bool Server::mandatory() {
  auto row = db->fetch("SELECT mandatory FROM update_policy WHERE id=1");
  return row.ok() && !row->empty() && (*row)[0][0].toInt() == 1;
}

json::object Server::checkClient(const http::Request& req) {
  const release::Info& self = packages->identity();
  const std::string version = req.queryValue("version");
  const int64_t protocol = protocolNumber(req.queryValue("protocol"));

  std::optional<release::Package> offer = release::Best(packages->Scan(), req.queryValue("platform"), self.Protocol);
  if (offer && (protocol > self.Protocol ||
                (protocol == self.Protocol && release::Valid(version) && release::Compare(version, offer->Version) >= 0)))
    offer.reset();
  // Another protocol than ours, older or newer, cannot talk to us at all.
  bool required = protocol != self.Protocol || (offer && mandatory());

  json::object info;
  info["server"] = self.Server;
  info["protocol"] = self.Protocol;
  info["update"] = offer ? json::value(release::packageJSON(*offer)) : json::value(nullptr);
  info["required"] = required;
  return info;
}

void Server::updates(http::Exchange& ex) {
  http::Response& resp = ex.response();
  const http::Request& req = ex.request();
  auto name = req.params.find("name");
  if (name == req.params.end()) {
    resp.body = json::encode(checkClient(req));
    resp.set("Content-Type", "application/json");
    resp.set("Cache-Control", "no-store");
    return;
  }
  auto fd = packages->Open(name->second);
  if (!fd.ok()) {
    resp = http::Response::text(404, "404 page not found");
    resp.set("Cache-Control", "no-store");
    return;
  }
  resp.set("Cache-Control", "no-store");
  // Package names match a fixed pattern of letters, digits, dots and
  // dashes, so the name needs no quoting.
  resp.set("Content-Disposition", "attachment; filename=\"" + name->second + "\"");
  resp.set("Content-Type", "application/octet-stream");
  struct stat st{};
  std::chrono::system_clock::time_point modified;
  if (::fstat(*fd, &st) == 0)
    modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::serveContent(req, resp, *fd, modified);
}

}  // namespace velko::app
