// Runs the platform HTTP server in-process on 127.0.0.1 and a free port, for
// tests of the HTTP and WebSocket layers.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "internal/platform/http.h"

namespace velko::testing {

class InProcessServer {
 public:
  // Starts serving; returns once the socket listens.
  InProcessServer(http::ServerOptions opts, http::Handler root);
  // Stops the server and waits until serve() has returned.
  ~InProcessServer();
  uint16_t port() const { return port_; }
  // The error serve() returned (after stop(), of kind Closed).
  Error stop();

 private:
  std::shared_ptr<http::ServeControl> control_;
  std::thread thread_;
  uint16_t port_ = 0;
  Error result_;
  std::future<Error> failure_;
  bool stopped_ = false;
};

}  // namespace velko::testing
