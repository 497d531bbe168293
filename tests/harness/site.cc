/*
 * Answers requests from a table of pages that the test may change while the server runs, and
 * counts what was asked for. Handler threads enter through `serve` and the test through the
 * setters and counters, so the pages, the counts and the release flag are all guarded by `mu_`.
 */
#include "tests/harness/site.h"

#include <algorithm>
#include <chrono>

namespace velko::testing {

Site::Site(std::string listen) {
  http::ServerOptions opts;
  opts.listen = std::move(listen);
  server_ = std::make_unique<InProcessServer>(opts, [this](http::Exchange& ex) { serve(ex); });
}

Site::~Site() {
  // Held handlers are let go first; otherwise one could sit in its wait for up to 30 seconds while
  // the server is being stopped.
  release();
  server_.reset();
}

void Site::serve(http::Exchange& ex) {
  std::unique_lock lock(mu_);
  const std::string& path = ex.request().path;
  // Counted before the lookup, so requests answered 404 are in the totals too.
  ++hits_[path];
  most_ = std::max(most_, ++running_);
  auto it = pages_.find(path);
  if (it == pages_.end()) {
    --running_;
    ex.response() = http::Response::text(404, "404 page not found");
    return;
  }
  // A copy, because the wait below gives up `mu_` and `set` may replace the page meanwhile.
  Page p = it->second;
  if (p.held) released_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  --running_;
  ex.response().status = p.status;
  ex.response().body = p.body;
  ex.response().set("Content-Type", p.type);
  for (const auto& h : p.headers) ex.response().add(h.name, h.value);
}

void Site::set(const std::string& path, Page p) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(p);
}

void Site::html(const std::string& path, std::string body, int status) {
  set(path, {status, "text/html", std::move(body), {}, false});
}

void Site::redirect(const std::string& path, int status, std::string to) {
  set(path, {status, "text/plain", "", {{"Location", std::move(to)}}, false});
}

void Site::picture(const std::string& path, std::string bytes, std::string type) {
  set(path, {200, std::move(type), std::move(bytes), {}, false});
}

void Site::release() {
  std::lock_guard lock(mu_);
  // Stays true, so a page held after this answers at once.
  open_ = true;
  released_.notify_all();
}

int Site::hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

int Site::total() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& [p, h] : hits_) n += h;
  return n;
}

int Site::mostAtOnce() {
  std::lock_guard lock(mu_);
  return most_;
}

std::string htmlPage(const std::string& head) {
  return "<!doctype html><html><head>" + head + "</head><body></body></html>";
}

}  // namespace velko::testing
