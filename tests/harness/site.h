// A web server for link-preview tests: pages set per path, requests counted
// per path, and pages that hold their answer until the test releases them.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http.h"
#include "tests/harness/serve.h"

namespace velko::testing {

class Site {
 public:
  struct Page {
    int status = 200;
    std::string type = "text/html; charset=utf-8";
    std::string body;
    std::vector<http::Header> headers;
    bool held = false;  // answered only after release()
  };

  // Listens on "host:port" (127.0.0.1 and a free port by default).
  explicit Site(std::string listen = "127.0.0.1:0");
  ~Site();

  uint16_t port() const { return server_->port(); }
  void set(const std::string& path, Page p);
  void html(const std::string& path, std::string body, int status = 200);
  void redirect(const std::string& path, int status, std::string to);
  void picture(const std::string& path, std::string bytes, std::string type = "image/png");
  // Lets every held page answer.
  void release();

  int hits(const std::string& path);
  int total();
  // The most requests that were in progress at one time.
  int mostAtOnce();

 private:
  void serve(http::Exchange& ex);

  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = false;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  int running_ = 0, most_ = 0;
  std::unique_ptr<InProcessServer> server_;
};

// A page of the given head elements.
std::string htmlPage(const std::string& head);

}  // namespace velko::testing
