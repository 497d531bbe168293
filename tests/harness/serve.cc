/*
 * Runs http::serve on a thread of its own and uses two promises to carry back the port once it
 * listens and the error once it ends.
 */
#include "tests/harness/serve.h"

#include <future>

namespace velko::testing {

InProcessServer::InProcessServer(http::ServerOptions opts, http::Handler root)
    : control_(std::make_shared<http::ServeControl>()) {
  if (opts.listen.empty()) opts.listen = "127.0.0.1:0";
  opts.control = control_;
  std::promise<uint16_t> listening;
  auto port = listening.get_future();
  std::promise<Error> failed;
  auto failure = failed.get_future();
  thread_ = std::thread([this, opts, root = std::move(root), l = std::move(listening), f = std::move(failed)]() mutable {
    bool announced = false;
    Error e = http::serve(opts, std::move(root), [&](uint16_t p) {
      announced = true;
      l.set_value(p);
    });
    // When serve returns without listening, port 0 releases the constructor, which joins the
    // thread and keeps the error.
    if (!announced) l.set_value(0);
    f.set_value(std::move(e));
  });
  port_ = port.get();
  if (port_ == 0) {
    thread_.join();
    stopped_ = true;
    result_ = failure.get();
  } else {
    result_ = Error();
    failure_ = std::move(failure);
  }
}

InProcessServer::~InProcessServer() { stop(); }

Error InProcessServer::stop() {
  // A future gives its value once, so later calls return the stored result.
  if (stopped_) return result_;
  stopped_ = true;
  control_->stop();
  thread_.join();
  result_ = failure_.get();
  return result_;
}

}  // namespace velko::testing
