// The HTTP request parser as the server runs it: one server in this process,
// configured like the real one (head and body bounds, chunked bodies and
// their trailers, keep-alive), gets each input on a fresh loopback
// connection, whose sending side then closes; the answer is read until the
// server ends the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "internal/platform/http.h"

namespace {

uint16_t startServer() {
  static std::promise<uint16_t> bound;
  // Detached: the server runs until the process ends.
  std::thread([] {
    velko::http::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.ioThreads = 2;
    opts.workerThreads = 4;
    opts.headerTimeoutSeconds = 2;
    opts.transferTimeoutSeconds = 2;
    opts.maxBodyBytes = 64 * 1024;
    opts.streamBody = [](const velko::http::Request& head) { return head.path == "/stream"; };
    velko::Error err = velko::http::serve(
        opts,
        [](velko::http::Exchange& ex) {
          if (ex.request().path == "/stream") {
            char buf[4096];
            size_t total = 0;
            for (;;) {
              auto n = ex.readBody(buf, sizeof buf);
              if (!n.ok() || *n == 0) break;
              total += *n;
            }
            ex.response() = velko::http::Response::text(200, std::to_string(total));
            return;
          }
          ex.response() = velko::http::Response::text(200, ex.request().body);
        },
        [](uint16_t port) { bound.set_value(port); });
    std::fprintf(stderr, "serve ended: %s\n", err.message().c_str());
    std::abort();
  }).detach();
  return bound.get_future().get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = startServer();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  // libFuzzer's alarm for slow inputs interrupts calls that wait: they are
  // made again, until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline) continue;
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  // A server that keeps the connection past the time-outs has stalled.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline) continue;
    if (n < 0) {
      std::fprintf(stderr, "the server neither answered nor closed the connection\n");
      std::abort();
    }
  }
  ::close(fd);
  return 0;
}
