// The parts of the HTTP layer that need no network: requests and responses,
// the route table and the worker pool. The server itself is in
// http_server.cc.
#include "internal/platform/http.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "internal/platform/http_internal.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velko::http {
namespace {

// Returns -1 for a character that is no hex digit, which lets `unescape` keep a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a blank for query texts). A broken
// escape is kept as written.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 < 2 fails, so it is copied
    // as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        // Skips the two digits, so the output is never decoded twice: "%2541" becomes "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its name or value. Order and
// duplicates are kept, and empty parts dropped: "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(unescape(k, true), unescape(v, true));
  }
  return out;
}

// The result is never empty: both "" and "/" give one empty segment. The views point into `path`,
// which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // "/a/b/" → {"a", "b", ""}: the empty last segment marks a trailing slash.
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string percentDecode(std::string_view s) { return unescape(s, false); }

// The first match wins, ignoring ASCII case. An absent header and an empty one both read as "".
std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) return h.value;
  return "";
}

std::string Request::queryValue(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return v;
  return "";
}

// Tells "?name" or "?name=" from a query without that name, which `queryValue` answers alike with
// "".
bool Request::hasQuery(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return true;
  return false;
}

// Drops every header of that name, whatever its case, before appending, so one remains. `add`
// keeps the earlier ones, for headers that may repeat.
void Response::set(std::string_view name, std::string value) {
  auto it = std::remove_if(headers.begin(), headers.end(), [&](const Header& h) { return equalFoldASCII(h.name, name); });
  headers.erase(it, headers.end());
  headers.push_back({std::string(name), std::move(value)});
}

void Response::add(std::string_view name, std::string value) { headers.push_back({std::string(name), std::move(value)}); }

std::string Response::get(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) return h.value;
  return "";
}

Response Response::text(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = std::string(message) + "\n";
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

// ---- Router ----

struct Router::Route {
  enum Kind { Literal, Wildcard, Rest };
  struct Segment {
    Kind kind;
    // Also the name of a Rest segment, empty when the pattern merely ended in "/".
    std::string text;  // the literal, or the wildcard's name
  };
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;
  std::string pattern;
};

// Turns a pattern into segments: "GET /media/{id}" becomes method GET, literal "media" and
// wildcard "id". Nothing here locks `routes_`, so routes have to be registered before other
// threads serve requests.
void Router::handle(std::string_view pattern, Handler h) {
  auto r = std::make_shared<Route>();
  r->pattern = std::string(pattern);
  std::string_view p = pattern;
  size_t blank = p.find(' ');
  if (blank != std::string_view::npos) {
    r->method = std::string(p.substr(0, blank));
    p = p.substr(blank + 1);
    while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
  }
  assert(!p.empty() && p[0] == '/');
  auto segs = splitSegments(p);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    bool last = i + 1 == segs.size();
    // A trailing slash opens a subtree: "/media/" splits into "media" and "", and the empty
    // segment becomes an unnamed Rest.
    if (last && s.empty() && segs.size() > 0 && p.size() > 0 && p.back() == '/') {
      r->segments.push_back({Route::Rest, ""});
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string name(s.substr(1, s.size() - 2));
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0) {
        // Rest takes all that is left of the path, so a segment after it could never match.
        assert(last);
        r->segments.push_back({Route::Rest, name.substr(0, name.size() - 3)});
      } else {
        r->segments.push_back({Route::Wildcard, name});
      }
    } else {
      r->segments.push_back({Route::Literal, std::string(s)});
    }
  }
  // Wildcard names do not tell routes apart: "/a/{x}" and "/a/{y}" count as the same pattern, as
  // each would match the same paths. The size test comes first and keeps the index within both
  // lists.
  for (const auto& other : routes_) {
    bool same = other->method == r->method && other->segments.size() == r->segments.size();
    for (size_t i = 0; same && i < r->segments.size(); ++i)
      same = other->segments[i].kind == r->segments[i].kind &&
             (r->segments[i].kind != Route::Literal || other->segments[i].text == r->segments[i].text);
    assert(!same && "two routes with the same pattern");
    (void)same;
  }
  r->handler = std::move(h);
  routes_.push_back(std::move(r));
}

namespace {

bool methodMatches(const std::string& routeMethod, const std::string& method) {
  // A GET route also answers HEAD.
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

// Whether the route's path matches; fills the wildcard values.
template <class Route>
bool pathMatches(const Route& r, const std::vector<std::string_view>& segs, std::map<std::string, std::string>* params) {
  size_t i = 0;
  for (const auto& s : r.segments) {
    if (s.kind == Route::Rest) {
      // Rest needs a segment to stand on, if only an empty one: "/media/" matches the pattern
      // "/media/", while "/media" runs out of segments here.
      if (i >= segs.size()) return false;
      if (params && !s.text.empty()) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          // Each segment is decoded on its own and joined with "/", so "a%2Fb/c" is delivered as
          // "a/b/c".
          rest += percentDecode(segs[j]);
        }
        (*params)[s.text] = rest;
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Route::Literal) {
      if (percentDecode(segs[i]) != s.text) return false;
    } else {
      // A wildcard wants a value: "/a/" does not match "/a/{id}".
      if (segs[i].empty()) return false;
      // Values are written as the walk goes, before the match is certain, so a trial match should
      // pass null for `params`.
      if (params) (*params)[s.text] = percentDecode(segs[i]);
    }
    ++i;
  }
  return i == segs.size();
}

// Positive when a is more specific than b: segment by segment a literal
// beats a wildcard, which beats a subtree; then a longer pattern wins; then
// one bound to a method.
template <class Route>
int compareSpecific(const Route& a, const Route& b) {
  // For "/media/{id}" against "/media/" the first segments tie at 2 and the second give 1 - 0, so
  // the wildcard route wins. Zero means neither is more specific.
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = a.segments[i].kind == Route::Literal ? 2 : a.segments[i].kind == Route::Wildcard ? 1 : 0;
    int kb = b.segments[i].kind == Route::Literal ? 2 : b.segments[i].kind == Route::Wildcard ? 1 : 0;
    if (ka != kb) return ka - kb;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size() ? 1 : -1;
  return int(!a.method.empty()) - int(!b.method.empty());
}

// "/a/./b//c/.." → "/a/b/": the clean form that routes are matched on.
std::string cleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return "/" + std::string(p);
  std::vector<std::string_view> out;
  auto segs = splitSegments(p);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s == "." || (s.empty() && i + 1 < segs.size())) continue;
    if (s == "..") {
      // A ".." at the root has nothing to remove and stays at the root.
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (s.empty()) continue;
    out.push_back(s);
  }
  std::string r;
  for (auto s : out) r += "/" + std::string(s);
  // A path ending in "." or ".." names a folder, so it gets a trailing slash as well: "/a/b/.."
  // becomes "/a/".
  bool trailing = !segs.empty() && (segs.back().empty() || segs.back() == "." || segs.back() == "..");
  if (r.empty() || trailing) r += "/";
  return r;
}

void redirect(Exchange& ex, std::string location) {
  Request& req = ex.request();
  // The query is not part of the cleaned path and would be lost without this.
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  Response& res = ex.response();
  res = Response();
  res.status = 301;
  res.set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

void Router::serve(Exchange& ex) const {
  Request& req = ex.request();
  // The raw path (escapes kept) decides the segments, so "%2F" stays inside
  // one segment.
  std::string_view rawPath = req.target;
  rawPath = rawPath.substr(0, rawPath.find('?'));
  // The target of CONNECT is a host and port, not a path to clean.
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(rawPath);
    if (clean != rawPath) {
      redirect(ex, clean);
      return;
    }
  }
  auto segs = splitSegments(rawPath);

  // One pass finds the most specific route for the method and, in `allowed`, the methods of routes
  // that fit the path alone. The set sorts them and drops duplicates for the Allow header.
  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool pathCovered = false;
  for (const auto& r : routes_) {
    if (!pathMatches(*r, segs, nullptr)) continue;
    pathCovered = true;
    if (!methodMatches(r->method, req.method)) {
      allowed.insert(r->method);
      if (r->method == "GET") allowed.insert("HEAD");
      continue;
    }
    // Only a strictly more specific route replaces the best, so on a tie the one registered first
    // stays.
    if (!best || compareSpecific(*r, *best) > 0) best = r.get();
  }
  if (best) {
    // Matches the winner again, this time to fill the parameters; the search passed null so that
    // losing routes leave nothing behind.
    pathMatches(*best, segs, &req.params);
    best->handler(ex);
    return;
  }
  // Some route has this path but none takes the method, hence 405 with the accepted methods
  // instead of 404.
  if (pathCovered) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    ex.response() = Response::text(405, "Method Not Allowed");
    ex.response().set("Allow", allow);
    return;
  }
  // "/media" names the root of the subtree "/media/".
  if (!rawPath.empty() && rawPath.back() != '/') {
    std::string withSlash = std::string(rawPath) + "/";
    auto s2 = splitSegments(withSlash);
    for (const auto& r : routes_) {
      // Only unnamed subtrees count, and the equal segment count below limits the redirect to the
      // subtree's own root.
      if (r->segments.empty() || r->segments.back().kind != Route::Rest || !r->segments.back().text.empty()) continue;
      if (r->segments.size() == s2.size() && pathMatches(*r, s2, nullptr) && methodMatches(r->method, req.method)) {
        redirect(ex, withSlash);
        return;
      }
    }
  }
  ex.response() = Response::text(404, "404 page not found");
}

// ---- ServeControl ----

void ServeControl::stop() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    fn = stopFn_;
  }
  // Runs after the lock is released, so the function may itself lead to `detach`, which takes the
  // same lock.
  if (fn) fn();
}

bool ServeControlAccess::attach(ServeControl& c, std::function<void()> fn) {
  std::lock_guard lock(c.mu_);
  // A stop that came before the server attached is remembered here; false tells the caller that it
  // must not start serving.
  if (c.stopped_) return false;
  c.stopFn_ = std::move(fn);
  return true;
}

void ServeControlAccess::detach(ServeControl& c) {
  std::lock_guard lock(c.mu_);
  // `stopped_` stays as it is, so a stopped control refuses later attachments too.
  c.stopFn_ = nullptr;
}

// ---- worker pool ----

namespace {

// Threads wait for tasks; when a task arrives and none is idle, another
// thread starts (up to the cap). Threads above the base count leave after a
// minute without work.
class WorkerPool {
 public:
  // A task that throws loses only itself; the worker goes on.
  static void runTask(const std::function<void()>& task) noexcept {
    static RateLimitedLog escaped(std::chrono::seconds(10));
    // An exception leaving a detached thread would end the whole process, so everything is caught
    // here.
    try {
      task();
    } catch (const std::exception& e) {
      escaped.log(std::string("worker: task failed: ") + e.what());
    } catch (...) {
      escaped.log("worker: task failed");
    }
  }

  void configure(int base, int cap) {
    std::lock_guard lock(mu_);
    // The first call wins, and `post` sets the flag as well, so sizes given after the first task
    // are ignored. The limits are raised to a base of at least 1 and a cap no lower than the base.
    if (configured_) return;
    configured_ = true;
    base_ = std::max(1, base);
    cap_ = std::max(base_, cap);
  }

  void post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    configured_ = true;
    tasks_.push_back(std::move(task));
    // The new task is already counted. With 2 idle threads and 2 queued tasks, 2 > 1 holds and
    // waking one is enough; with 1 idle, 1 > 1 fails and another thread is started.
    if (idle_ > int(tasks_.size()) - 1) {
      cv_.notify_one();
      return;
    }
    if (threads_ < cap_) {
      // Counted under the lock before the thread runs, so that concurrent posts cannot pass the
      // cap.
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      // At the cap the task stays queued until a worker comes back for it; the queue itself has no
      // limit.
      cv_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      while (tasks_.empty()) {
        ++idle_;
        // Waiting releases the lock. False means that the minute passed and the queue is still
        // empty, so a thread that leaves abandons no task.
        bool woke = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !tasks_.empty(); });
        --idle_;
        if (!woke && threads_ > base_) {
          --threads_;
          return;
        }
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Tasks run unlocked, so that other workers go on and a task may itself call `post`.
      lock.unlock();
      runTask(task);
      task = nullptr;  // its captures die outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool configured_ = false;
  int base_ = 64, cap_ = 1024;
  // `threads_` counts started workers, busy or idle; `idle_` those inside the wait. Both change
  // under `mu_`.
  int threads_ = 0, idle_ = 0;
};

WorkerPool& pool() {
  // Never destroyed: detached workers may still run while the process ends.
  static WorkerPool* p = new WorkerPool;
  return *p;
}

}  // namespace

// Has to come before the first `post` to have an effect.
void configureWorkers(int base, int cap) { pool().configure(base, cap); }

void post(std::function<void()> task) { pool().post(std::move(task)); }

}  // namespace velko::http
