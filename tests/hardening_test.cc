// Hostile input over the real binary: requests built to crash, stall or
// bloat the server get a refusal, and the server goes on serving everybody
// else.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness/net.h"
#include "tests/harness/process.h"

namespace velko {
namespace {

using namespace velko::testing;
using namespace std::chrono_literals;

// The binary on a fresh SQLite database, with registration open.
struct Served {
  explicit Served(json::object overrides = {}) {
    overrides["registration_enabled"] = true;
    overrides["admin_email"] = "admin@example.com";
    overrides["admin_password"] = "admin-password";
    port = writeConfig(dir.path(), overrides);
    server = Process::start({.workdir = dir.path(), .args = {}, .input = Input::Null, .env = {}});
    started = server && server->waitForLog("сервер слушает");
  }
  bool healthy() { return httpRequest(uint16_t(port), "GET", "/health").body == "ok"; }

  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
  bool started = false;
};

// Sends raw bytes on a fresh connection and returns the status line of the
// answer ("" when the connection ended without one).
std::string statusLineOf(int port, const std::string& bytes) {
  RawClient c;
  if (!c.connect(uint16_t(port))) return "no connection";
  c.write(bytes);
  std::string got = c.read(5s, "\r\n");
  return got.substr(0, got.find("\r\n"));
}

std::string chunkedWithTrailer(const std::string& trailer) {
  return "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n" +
         trailer + "\r\n";
}

TEST(Hostile, TrailersAreBoundedLikeHeads) {
  Served s;
  ASSERT_TRUE(s.started) << s.server->log();
  struct Case {
    const char* what;
    std::string trailer;
    std::string status;
  };
  std::string many;
  while (many.size() < 1024 * 1024) many += "X-Part-" + std::to_string(many.size()) + ": value\r\n";
  const Case cases[] = {
      {"no trailer", "", "HTTP/1.1 200 OK"},
      {"a small trailer", "X-Checksum: abc\r\n", "HTTP/1.1 200 OK"},
      // A single field this long once made the parser throw on an I/O
      // thread, which ended the process.
      {"one field of 70,000 bytes", "X-Big: " + std::string(70000, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one field of 65,534 bytes", "X-Big: " + std::string(65534, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a mebibyte of small fields", many, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLineOf(s.port, chunkedWithTrailer(c.trailer)), c.status) << c.what;
    ASSERT_TRUE(s.healthy()) << c.what << "\n" << s.server->log();
  }
}

}  // namespace
}  // namespace velko
