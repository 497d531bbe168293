// One fetch: the page walk, the card and the picture search, over libcurl
// connecting only to the addresses that the fetch's dialler checked.
#include <curl/curl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "internal/linkfetch/linkfetch.h"
#include "internal/platform/json.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"
#include "internal/thumbnail/thumbnail.h"

namespace velko::linkfetch {
namespace {

namespace urls = boost::urls;

// The first limit covers a whole fetch with its pictures, the second one picture with its
// redirects. requestLink applies whichever ends earlier.
constexpr auto kFetchLimit = std::chrono::seconds(7);
constexpr auto kImageLimit = std::chrono::milliseconds(1500);
constexpr size_t kMaxRefBytes = 2048;
constexpr size_t kPageBytes = 512 * 1024;
constexpr size_t kImageBytes = 2 * 1024 * 1024;
constexpr size_t kManifestBytes = 64 * 1024;
constexpr size_t kHeaderBytes = 32768;
// This counts page requests in all, while the next constant counts redirects followed: readLink
// may thus send four requests.
constexpr int kPageRequests = 6;
constexpr int kRedirectRequests = 3;
constexpr long kConnectMillis = 2000;

constexpr const char* kUserAgent = "User-Agent: Mozilla/5.0 (compatible; Talvoro/1.0)";
constexpr const char* kLanguage = "Accept-Language: ru-RU,ru;q=0.9,en;q=0.7";
constexpr const char* kAcceptPage = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1";
constexpr const char* kAcceptManifest = "application/manifest+json,application/json";
constexpr const char* kAcceptImage = "image/*";

// The status texts of the standard codes from 300 on.
std::string_view statusText(int code) {
  // A code that is not listed gives an empty text, which statusOnly takes as no match.
  switch (code) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Other 3xx codes are not followed, even when they carry a Location.
bool redirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// A reference as pages write it, made parseable: surrounding blanks and
// control characters go, tabs and line breaks inside go, and bytes that a
// URL cannot hold are percent-encoded as browsers do.
std::string cleanReference(std::string_view ref) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!ref.empty() && edge(ref.front())) ref.remove_prefix(1);
  while (!ref.empty() && edge(ref.back())) ref.remove_suffix(1);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : ref) {
    auto c = static_cast<unsigned char>(ch);
    // Line breaks and tabs vanish inside a reference, while an inner blank is encoded below as
    // "%20".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // The percent sign is not in this list, so escapes already present survive and cleaning a text
    // twice changes nothing. Each byte is encoded by itself: the two bytes C3 A9 become "%C3%A9".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Owns the share handle that carries cookies from one request to the next. It must outlive the
// easy handles using it; requestAt cleans up its own before returning.
struct CurlShare {
  CURLSH* h = curl_share_init();
  ~CurlShare() {
    if (h != nullptr) curl_share_cleanup(h);
  }
};

// What the fetch shares between its requests: the deadline, the cookie
// jar and the dialler.
struct Fetch {
  // Held by reference, so the settings must outlive the fetch.
  const ClientSettings& client;
  Clock::time_point deadline;
  CurlShare cookies;
  // Picture URLs already tried, in all stages together. The set prevents repeats, and its size is
  // the budget that tryImages compares with its cap.
  std::set<std::string> tried;
};

struct Response {
  int status = 0;
  std::string contentType, location, body;
  bool bodyFailed = false;  // the body could not be read to its end or limit
};

// The state of one request, seen by curl's callbacks.
struct Transfer {
  // Gives onProgress the way to the cancel flag.
  Fetch* fetch = nullptr;
  size_t limit = 0;
  size_t headerBytes = 0;
  bool cut = false;  // the body reached the limit and the rest was left
  bool headersOverLimit = false;
  std::string location;
  std::string body;
  // The one address this attempt may connect to.
  std::optional<netaddr::Addr> address;
  int port = 0;
};

// Curl calls this for each header line; returning anything but the length aborts the transfer. The
// size is summed over the whole head, and requestAt drops the response once it exceeds the limit.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headerBytes += len;
  if (t->headerBytes > kHeaderBytes) {
    t->headersOverLimit = true;
    return 0;
  }
  std::string_view line(data, len);
  // Nine is the length of "location:". When the header is repeated, the last one wins.
  if (line.size() > 9 && equalFoldASCII(line.substr(0, 9), "location:")) t->location = trimSpace(line.substr(9));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Cannot go below zero, as the body stops growing at the limit. With a limit of 100 and 90 bytes
  // held, a piece of 20 has room for 10: those are kept and the transfer ends. Curl passes decoded
  // bytes, so the limit applies to the unpacked size.
  size_t room = t->limit - t->body.size();
  if (len >= room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer; what was read is kept
  }
  t->body.append(data, len);
  return len;
}

// Curl opens its socket only for the checked address of this attempt.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* sa) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->address) return CURL_SOCKET_BAD;
  // For any other address family the text stays empty and the port -1, which matches no target and
  // refuses the socket below.
  char text[INET6_ADDRSTRLEN] = {};
  int port = -1;
  if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa->addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  } else if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa->addr);
    if (sin6->sin6_scope_id != 0) return CURL_SOCKET_BAD;
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
  }
  auto a = netaddr::Addr::parse(text);
  // Both sides went through Addr::parse, so addresses are compared by value and not by spelling.
  if (!a || !(*a == *t->address) || port != t->port) return CURL_SOCKET_BAD;
  // The close-on-exec flag keeps the socket from passing to a program the process may start.
  return socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
}

// A nonzero result makes curl abort. Curl also calls this while no data moves, so a stopping
// LinkCache need not wait for a silent server.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const std::atomic<bool>* cancel = t->fetch->client.cancel;
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

// Has three outcomes: a response, an unreachable address, or neither. The last is a final failure,
// after which requestLink tries no further address.
struct Attempt {
  std::optional<Response> response;
  bool unreachable = false;  // no connection was made: the next address may be tried
};

// One GET sent to one checked address.
Attempt requestAt(Fetch& f, const std::string& url, const Target& target, const char* accept, size_t limit,
                  Clock::time_point until) {
  Attempt out;
  Transfer t;
  t.fetch = &f;
  t.limit = limit;
  t.address = netaddr::Addr::parse(target.address);
  t.port = std::atoi(target.port.c_str());
  // Global set-up must run once before any handle is made. A static local does that even when
  // several fetch threads arrive together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* h = initialised && t.address ? curl_easy_init() : nullptr;
  if (h == nullptr) return out;
  // The two empty fields before the address match any host and port. Curl thus connects to the
  // checked address, while the Host header and the TLS name still come from the URL.
  std::string connectTo = "::" + netaddr::joinHostPort(target.address, target.port);
  if (target.address.find(':') == std::string::npos) connectTo = "::" + target.address + ":" + target.port;
  curl_slist* connectList = curl_slist_append(nullptr, connectTo.c_str());
  std::string acceptHeader = std::string("Accept: ") + accept;
  curl_slist* headers = curl_slist_append(nullptr, kUserAgent);
  headers = curl_slist_append(headers, acceptHeader.c_str());
  headers = curl_slist_append(headers, kLanguage);

  auto left = [&] {
    // At least one millisecond, because curl reads a timeout of zero as no limit.
    return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
  };
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Together with the next line this overrides proxy settings from the environment; through a
  // proxy the connection would not go to the checked address.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Redirects go back to the caller, which resolves and checks each new URL before requesting it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // With the next line this gives each request a connection of its own, so onOpenSocket is asked
  // each time.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps curl from using signals for timeouts, which does not suit several threads. Curl then
  // leaves SIGPIPE alone too, which is why QuietPipes exists.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty string offers all encodings that curl was built with and has it decode the body.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList);
  curl_easy_setopt(h, CURLOPT_SHARE, f.cookies.h);
  // An empty file name turns the cookie engine on without reading a file; the cookies themselves
  // live in the share.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left());
  // Connecting gets at most two seconds of the time left, so one dead address does not use up the
  // chance of the next.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(left(), kConnectMillis));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line onProgress would not run and a cancel
  // would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  const char* type = nullptr;
  // The text belongs to the handle, so it is copied into the response before the clean-up below.
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  // A body cut at its limit is a whole response; after any other failure
  // the response stands only when its head came, with an unreadable body.
  if (!t.headersOverLimit && status >= 100) {
    out.response = Response{};
    out.response->status = static_cast<int>(status);
    out.response->contentType = type != nullptr ? type : "";
    out.response->location = t.location;
    out.response->body = std::move(t.body);
    // onBody ends a transfer at the limit by reporting a write error, so the code alone would
    // count a deliberately cut body as failed.
    out.response->bodyFailed = rc != CURLE_OK && !t.cut;
  } else {
    // A connect time of zero shows that no connection was made. A timeout after connecting does
    // not count, so a request that may have reached the server is not repeated at another address.
    out.unreachable = connected == 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectList);
  return out;
}

// One GET of a URL that passes `validLink`, without following redirects,
// its body read up to `limit` bytes; nothing on any transport error. The
// host's checked addresses are tried in order until one connects.
std::optional<Response> requestLink(Fetch& f, const urls::url_view& u, const char* accept, size_t limit,
                                    Clock::time_point until) {
  if (!validLink(u)) return std::nullopt;
  // Callers may pass a time past the fetch's own deadline, as tryImages does.
  until = std::min(until, f.deadline);
  if (Clock::now() >= until) return std::nullopt;
  // For IPv6, host() keeps the square brackets of the URL; the dialler needs the bare address.
  std::string host = u.host_type() == urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  std::string port = u.has_port() ? std::string(u.port()) : (asciiLower(u.scheme()) == "https" ? "443" : "80");
  // validLink has seen only the name. Here it becomes addresses, anew for each request, redirects
  // included.
  auto targets = f.client.dial(until, host, port);
  if (!targets.ok()) return std::nullopt;
  const std::string url(u.buffer());
  for (const Target& target : *targets) {
    if (Clock::now() >= until) break;
    Attempt a = requestAt(f, url, target, accept, limit, until);
    // Any other outcome is final, including one without a response, such as a failed TLS
    // handshake.
    if (!a.unreachable) return std::move(a.response);
  }
  return std::nullopt;
}

// A resource read to the end (or `limit`) with status 200, following up to
// three redirects that pass `validLink`; the body and the final URL.
std::optional<std::pair<std::string, urls::url>> readLink(Fetch& f, const urls::url_view& start, size_t limit,
                                                          const char* accept, Clock::time_point until) {
  urls::url current(start);
  for (int made = 0;; ++made) {
    auto r = requestLink(f, current, accept, limit, until);
    if (!r) return std::nullopt;
    if (redirectStatus(r->status) && !r->location.empty()) {
      // made is the number of redirects already followed: with 0, 1 and 2 the next is taken, with
      // 3 the read fails.
      if (made >= kRedirectRequests) return std::nullopt;
      auto next = resolveLink(current, r->location);
      if (!next) return std::nullopt;
      current = *next;
      continue;
    }
    // A redirect without a Location also ends here. A body cut at its limit passes, since
    // bodyFailed is not set for it.
    if (r->status != 200 || r->bodyFailed) return std::nullopt;
    // The final URL goes along because references inside the resource are relative to it, as
    // findImage needs for a manifest's icons.
    return std::make_pair(std::move(r->body), std::move(current));
  }
}

// The status is not looked at: error and redirect pages may describe themselves as well, and
// statusOnly weeds out bare error titles later.
std::optional<linkpage::LinkPage> responsePage(const Response& r) {
  if (r.bodyFailed || r.body.empty()) return std::nullopt;
  auto text = linkpage::pageText(r.body, r.contentType);
  if (!text) return std::nullopt;
  return linkpage::parseLinkPage(*text);
}

// One page of the walk. url is where it came from; base is what its references resolve against,
// and differs from url when the page names a usable base of its own.
struct Document {
  linkpage::LinkPage page;
  urls::url url, base;
};

// The icons of a web app manifest, best first.
std::vector<std::string> manifestIcons(std::string_view body) {
  auto v = json::parse(body);
  if (!v.ok() || !v->is_object()) return {};
  std::vector<linkpage::PageIcon> icons;
  // Keys are compared without regard to case and the first match wins. The pointer leads into the
  // parsed value, so it is valid only while v lives.
  auto field = [](const json::object& o, std::string_view key) -> const json::value* {
    for (const auto& kv : o)
      if (equalFoldASCII(kv.key(), key)) return &kv.value();
    return nullptr;
  };
  const json::value* list = field(v->get_object(), "icons");
  if (list == nullptr || !list->is_array()) return {};
  for (const json::value& e : list->get_array()) {
    if (!e.is_object()) continue;
    const json::value* src = field(e.get_object(), "src");
    const json::value* sizes = field(e.get_object(), "sizes");
    // An entry without a text source is skipped, while one without sizes is kept with an empty
    // size.
    if (src == nullptr || !src->is_string()) continue;
    icons.push_back({std::string(src->get_string()),
                     sizes != nullptr && sizes->is_string() ? std::string(sizes->get_string()) : ""});
  }
  return linkpage::sortedIcons(icons);
}

// Tries candidates until one gives a picture or the stage's cap of tried
// URLs is reached; true when the card got its picture.
bool tryImages(Fetch& f, linkpage::LinkCard& card, const urls::url_view& base,
               const std::vector<std::string>& candidates, bool icon, size_t cap) {
  for (const std::string& c : candidates) {
    // The cap counts the tries of earlier stages too. After eight page images the icon stage, with
    // cap 9, has one try left; after three it has six.
    if (f.tried.size() >= cap || Clock::now() >= f.deadline) return false;
    if (f.client.cancel != nullptr && f.client.cancel->load()) return false;
    auto u = resolveLink(base, c);
    if (!u) continue;
    // Entered before the fetch, so a URL that fails is not tried again and a repeat uses none of
    // the budget. resolveLink has removed fragments, so two references differing only there count
    // as one.
    if (!f.tried.insert(std::string(u->buffer())).second) continue;
    auto got = readLink(f, *u, kImageBytes, kAcceptImage, Clock::now() + kImageLimit);
    thumbnail::Thumbnail t = thumbnail::linkThumbnail(got ? std::string_view(got->first) : std::string_view(), icon);
    if (!t.dataURL.empty()) {
      card.image = std::move(t.dataURL);
      card.wide = t.wide;
      card.tiny = t.tiny;
      return true;
    }
  }
  return false;
}

// Goes from the best source to the weakest, and through all pages at each stage: an image of the
// last page beats an icon of the first. The rising caps reserve a few tries for the later stages.
void findImage(Fetch& f, linkpage::LinkCard& card, const std::vector<Document>& docs) {
  for (const Document& d : docs)
    if (tryImages(f, card, d.base, d.page.images(), false, 8)) return;
  for (const Document& d : docs)
    if (tryImages(f, card, d.base, d.page.icons(), true, 9)) return;
  for (const Document& d : docs) {
    // Reading the manifest is not counted in tried, but with ten tries spent none of its icons
    // could be fetched, so the request is spared.
    if (d.page.manifest.empty() || f.tried.size() >= 10 || Clock::now() >= f.deadline) continue;
    auto ref = resolveLink(d.base, d.page.manifest);
    if (!ref) continue;
    auto got = readLink(f, *ref, kManifestBytes, kAcceptManifest, f.deadline);
    if (!got) continue;
    if (tryImages(f, card, got->second, manifestIcons(got->first), true, 10)) return;
  }
  for (const Document& d : docs)
    if (tryImages(f, card, d.url, {"/favicon.png", "/favicon.ico"}, true, 12)) return;
}

std::string withoutFragment(const urls::url_view& u) {
  urls::url c(u);
  c.remove_fragment();
  // Makes a bare host equal to the same host with "/", as both name the same document.
  if (c.encoded_path().empty()) c.set_path_absolute(true);
  return std::string(c.buffer());
}

// While it lives, a write to a socket that the peer closed fails with
// EPIPE on this thread instead of ending the process: TLS writes go
// through plain send() calls that raise SIGPIPE. A signal left pending is
// taken before the thread's mask is given back.
class QuietPipes {
 public:
  // The signal mask belongs to the thread, so the object must be destroyed on the thread that made
  // it.
  QuietPipes() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~QuietPipes() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec none{0, 0};
    // The zero timeout makes this a poll that ends as soon as no SIGPIPE is pending. Were the mask
    // restored first, a pending signal would be delivered.
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    // Puts back the earlier mask instead of unblocking, so a thread that had SIGPIPE blocked
    // before keeps it so.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

// Accepts absolute URLs only and checks form, not reach: validLink is applied separately, by
// requestLink and by LinkCache::start.
std::optional<urls::url> parseLink(std::string_view raw) {
  if (raw.size() > kMaxRefBytes) return std::nullopt;
  std::string text = cleanReference(raw);
  // The host, when written in other scripts: cleaning percent-encoded its
  // bytes, and a name is put in its ASCII form instead.
  size_t scheme = raw.find("://");
  if (scheme != std::string_view::npos) {
    size_t start = scheme + 3;
    size_t end = raw.find_first_of("/?#", start);
    std::string_view authority = raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
    bool plain = std::all_of(authority.begin(), authority.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // An authority with user info or a bracket stays in its percent-encoded form instead of being
    // converted.
    if (!plain && authority.find_first_of("@[") == std::string_view::npos) {
      // Without a port, colon is npos and the name is the whole authority. With one, the port is
      // split off, because only the name may be converted, and put back behind it.
      size_t colon = authority.rfind(':');
      std::string_view name = authority.substr(0, colon);
      auto ascii = asciiHostName(name);
      if (!ascii) return std::nullopt;
      std::string rest = cleanReference(raw.substr(start + authority.size()));
      text = cleanReference(raw.substr(0, start)) + *ascii +
             (colon == std::string_view::npos ? "" : std::string(authority.substr(colon))) + rest;
    }
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  return urls::url(*parsed);
}

// Redirects, page bases, refresh targets, manifests and pictures all come through here, so each
// has passed validLink before it is requested. The base must be absolute.
std::optional<urls::url> resolveLink(const urls::url_view& base, std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxRefBytes) return std::nullopt;
  std::string clean = cleanReference(ref);
  auto parsed = urls::parse_uri_reference(clean);
  if (!parsed) return std::nullopt;
  urls::url out;
  if (!urls::resolve(base, *parsed, out)) return std::nullopt;
  out.remove_fragment();
  if (!validLink(out)) return std::nullopt;
  return out;
}

bool sameDocument(const urls::url_view& a, const urls::url_view& b) { return withoutFragment(a) == withoutFragment(b); }

// Tells a server's bare error page from a real one. With status 404 and no description, the titles
// "Not Found" and "404 not found" both count; a status below 300 does not.
bool statusOnly(const linkpage::LinkCard& card, int status) {
  std::string_view text = statusText(status);
  if (status < 300 || text.empty() || !card.description.empty()) return false;
  return equalFoldASCII(card.title, text) || equalFoldASCII(card.title, std::to_string(status) + " " + std::string(text));
}

std::optional<linkpage::LinkCard> fetchLinkWithClient(std::string_view raw, const ClientSettings& client) {
  // Declared first and so destroyed last, after the curl share is gone.
  QuietPipes quiet;
  Fetch f{client, Clock::now() + kFetchLimit, {}, {}};
  if (f.cookies.h == nullptr) return std::nullopt;
  // No lock callbacks are set, so the share may be used by this one thread only.
  curl_share_setopt(f.cookies.h, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  auto parsed = parseLink(raw);
  if (!parsed) return std::nullopt;

  std::optional<linkpage::LinkCard> result;
  std::vector<Document> docs;
  urls::url current = std::move(*parsed);
  // The page walk. A request that fails ends it but keeps what earlier pages gave, so a later
  // error does not lose a card already found.
  for (int made = 0; made < kPageRequests; ++made) {
    auto r = requestLink(f, current, kAcceptPage, kPageBytes, f.deadline);
    if (!r) break;
    std::optional<urls::url> next;
    bool named = false;
    if (redirectStatus(r->status) && !r->location.empty()) {
      // Set even when the Location is then refused: the page's refresh is ignored in that case and
      // the walk ends.
      named = true;
      next = resolveLink(current, r->location);
    }
    if (auto page = responsePage(*r)) {
      urls::url base = current;
      if (!page->base.empty())
        if (auto b = resolveLink(current, page->base)) base = *b;
      // The first card leads and later ones only fill its gaps: title "A" without a description,
      // followed by "B" with description "D", gives "A" with "D".
      if (auto c = page->card(); c && !statusOnly(*c, r->status)) {
        if (!result) {
          result = std::move(*c);
        } else {
          if (result->title.empty()) result->title = c->title;
          if (result->description.empty()) result->description = c->description;
          if (result->site.empty()) result->site = c->site;
        }
      }
      if (!named && !page->refresh.empty()) {
        auto target = resolveLink(base, page->refresh);
        // A page that refreshes itself would otherwise use up the remaining requests.
        if (target && !sameDocument(*target, current)) next = std::move(target);
      }
      // Kept even when the page gave no card, as its pictures may still serve. The page is moved
      // here, after its last use in this round.
      docs.push_back({std::move(*page), current, std::move(base)});
    }
    if (!next) break;
    current = std::move(*next);
  }
  if (!result) return std::nullopt;
  // The card carries the link as the caller wrote it, not the address where the walk ended.
  result->url = std::string(raw);
  // Pictures are sought only once there is a card and use what is left of the time; finding none
  // leaves the card valid.
  findImage(f, *result, docs);
  return result;
}

std::optional<linkpage::LinkCard> fetchLink(std::string_view raw, const std::atomic<bool>* cancel) {
  static const ClientSettings linkHTTP{};
  if (cancel == nullptr) return fetchLinkWithClient(raw, linkHTTP);
  // The static settings are shared by all threads, so the cancel flag of this call goes into a
  // copy.
  ClientSettings c = linkHTTP;
  c.cancel = cancel;
  return fetchLinkWithClient(raw, c);
}

}  // namespace velko::linkfetch
