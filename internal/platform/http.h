// The HTTP/1.1 server every route sits on (over Boost.Beast, kept out of this
// header): plain HTTP with keep-alive, a route table with method-and-path
// patterns, and the hand-over of a request to WebSocket.
//
// Handlers run on the worker pool, never on an I/O thread, so they may block
// on the database or hash passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/result.h"

namespace velko::http {

class WebSocket;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // the path, percent-decoded
  std::string rawQuery;    // after "?", as sent
  std::vector<Header> headers;
  std::string body;
  std::string remoteAddr;  // the peer: "1.2.3.4:5678" or "[::1]:5678"
  std::map<std::string, std::string> params;  // named wildcards of the route

  // The first header of that name (letter case ignored), or "".
  std::string header(std::string_view name) const;
  // The first value of a query parameter (decoded), and whether it is present.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

// An open file, or a part of it, sent as a reply's body; the descriptor is
// closed with the last reply that holds it.
struct BodyFile {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  explicit BodyFile(int fd) : fd(fd) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is this file, sent straight from the file to the
  // socket (sendfile) with the file's size as its Content-Length (the
  // handler checked access; a file that cannot be opened, or that is no
  // regular file, answers 404 "404 page not found"). `body` is then ignored.
  std::string filePath;
  // When set, the body is this part of an open file (see serveContent);
  // `filePath` and `body` are then ignored.
  std::shared_ptr<BodyFile> file;

  void set(std::string_view name, std::string value);  // replaces
  void add(std::string_view name, std::string value);  // appends
  std::string get(std::string_view name) const;

  // A plain-text reply: the text and a line feed, "text/plain;
  // charset=utf-8", "X-Content-Type-Options: nosniff".
  static Response text(int status, std::string_view message);
};

// One request in flight. The handler fills `response`; it is written when
// the handler returns, unless the handler took the connection over.
// An exchange whose handler returned before its answer was ready (a long
// poll). It holds no thread while it waits: its later steps run from
// `after`. The connection is watched meanwhile, so a client that goes away
// is noticed.
class Pending {
 public:
  virtual ~Pending() = default;
  virtual const Request& request() const = 0;
  virtual Response& response() = 0;
  // Runs `fn` on the worker pool once `delay` has passed, or sooner when
  // the client goes away or the server stops. One wait at a time.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Whether the client went away or the server is stopping.
  virtual bool gone() const = 0;
  // Writes `response()`; afterwards the handle does nothing.
  virtual void finish() = 0;
  // Ends the connection without an answer; afterwards the handle does
  // nothing.
  virtual void drop() = 0;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Request& request() = 0;
  virtual Response& response() = 0;
  // Upgrades to WebSocket (every origin accepted, no subprotocol, no
  // compression). Blocks the calling worker until the handshake is written.
  // On failure nullptr is returned and the refusal (400 or 426) is answered,
  // at once or when the handler returns; either way the handler leaves
  // `response` alone.
  virtual std::shared_ptr<WebSocket> upgrade() = 0;

  // For a request of a route that reads its own body (ServerOptions::
  // streamBody): reads the next bytes of the body into `buf`, blocking the
  // worker until some arrive; 0 at the end of the body. An error when the
  // peer goes away, stalls past the transfer time-out or sends a malformed
  // body. A client waiting for "100 Continue" gets it before the first
  // read, so a handler that refuses first never makes it send the body. A
  // body left unread ends the connection after the response.
  virtual Result<size_t> readBody(char* buf, size_t size) = 0;
  // The request's Content-Length, when it declares one.
  virtual std::optional<uint64_t> bodyLength() const = 0;
  // Keeps the exchange open after the handler returns (see Pending); the
  // response is then written only by `finish` of the handle. Not for a
  // streamed body or an upgraded connection (nullptr).
  virtual std::shared_ptr<Pending> defer() = 0;
};

using Handler = std::function<void(Exchange&)>;

// The static-content reply for a file the handler has opened and checked
// (it takes over `fd`): "Last-Modified" (unless the time is zero),
// "Accept-Ranges" and "Content-Length"; "If-Match", "If-Unmodified-Since"
// (412), "If-None-Match", "If-Modified-Since" (304), "If-Range" and one
// "Range" of bytes (206 with "Content-Range"; 416 when it cannot be met). A
// request for several ranges gets the whole file. Files carry no entity
// tag, so only "*" matches one.
void serveContent(const Request& req, Response& resp, int fd,
                  std::chrono::system_clock::time_point modTime = {});

// Letters and digits stay, and so do the bytes of `keep`; every other byte
// becomes %XX.
std::string percentEscape(std::string_view s, std::string_view keep);

// A header parameter's value as an RFC 5987 extended value (the part after
// "UTF-8''"): the attr-chars stay, every other byte becomes %XX.
std::string extValueEscape(std::string_view s);

// A "Content-Disposition" value: `kind` ("attachment", "inline") and the
// "filename" parameter, written as a token when the name is one, quoted
// when it is other printable ASCII without quotes or backslashes, and as an
// RFC 5987 extended value ("filename*") otherwise. No byte of the name
// reaches the header raw unless it is a printable ASCII character, so a
// stored name cannot end the header or add one.
std::string contentDisposition(std::string_view kind, std::string_view fileName);

// Routes by pattern: an optional method and a path ("GET /media/{name}",
// "/health"); a path ending in "/" covers its subtree; the most specific
// pattern wins; a GET pattern also answers HEAD. Unmatched paths get
// 404 "404 page not found", paths matched only for other methods get 405
// "Method Not Allowed" with an "Allow" header.
class Router {
 public:
  void handle(std::string_view pattern, Handler h);
  void serve(Exchange& ex) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
};

// Ends a running serve() from another thread (tests, an orderly shutdown).
// serve() then returns an error of kind Closed.
class ServeControl {
 public:
  void stop();

 private:
  friend struct ServeControlAccess;
  std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> stopFn_;  // set by serve() while it runs
};

struct ServerOptions {
  std::string listen;  // "host:port"; ":7474" listens on every address
  int ioThreads = 2;
  // The worker pool keeps this many threads and grows, while every worker is
  // busy, up to maxWorkerThreads, so a task that waits on another task never
  // starves the pool.
  int workerThreads = 64;
  int maxWorkerThreads = 1024;
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  // The body limit of one request, decided from its head (method, target,
  // path, headers; no body, no params yet): routes that take large uploads
  // return their own limit, 0 keeps maxBodyBytes.
  std::function<size_t(const Request& head)> bodyLimit;
  // Routes that read their own body, decided from the head: such a request
  // goes to its handler as soon as its head is in, and the handler reads the
  // body piece by piece with Exchange::readBody (no body limit applies), so
  // a large upload never sits in memory whole.
  std::function<bool(const Request& head)> streamBody;
  // The whole head of a request must arrive within this time (slowloris).
  int headerTimeoutSeconds = 30;
  // A keep-alive connection with no next request is closed after this time.
  int idleTimeoutSeconds = 120;
  // Reading a body or writing a response fails when no byte moves for this
  // long; slow but moving transfers (large downloads) go on.
  int transferTimeoutSeconds = 60;
  // WebSocket: the largest message admitted (larger ends the connection)
  // and the bound on the bytes queued for one connection.
  size_t maxMessageBytes = 8 * 1024 * 1024;
  size_t maxQueuedBytes = 8 * 1024 * 1024;
  // WebSocket: a connection silent this long is pinged; silent twice as long,
  // it is dropped.
  int pingSeconds = 60;
  std::shared_ptr<ServeControl> control;
};

// Serves until the listener fails ("listen tcp 127.0.0.1:7474: bind:
// address already in use") or `opts.control` stops it; returns that error.
// `onListening` runs once the socket listens (with the bound port, for tests
// that listen on port 0). Unset headers get defaults: "Date", "Content-Length",
// and "text/plain; charset=utf-8" for a body without a "Content-Type". A
// HEAD request is answered with the headers of the handler's response and
// no body.
Error serve(const ServerOptions& opts, Handler root, std::function<void(uint16_t)> onListening = {});

// Runs a task on the worker pool that the HTTP server uses (for work started
// outside a request, such as a connection's next message). Never blocks; the
// pool grows while all its workers are busy, so tasks may block and wait.
void post(std::function<void()> task);

}  // namespace velko::http
