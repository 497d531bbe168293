// Delivery to push services: only trusted certificates and HTTPS, never a
// proxy from the environment, a deadline on every delivery, and a full
// queue that gives up its oldest deliveries.
#include "internal/webpush/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "tests/harness/push_service.h"

namespace velko::webpush {
namespace {

using namespace velko::testing;
using namespace std::chrono_literals;

// Outcomes by delivery number, as the sender reports them.
class Outcomes {
 public:
  std::function<void(const Outcome&)> recorder(int n) {
    return [this, n](const Outcome& out) {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_FALSE(got_.count(n)) << "delivery " << n << " reported twice";
      got_[n] = out;
      changed_.notify_all();
    };
  }
  std::map<int, Outcome> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return got_.size() >= n; })) << got_.size() << " of " << n;
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, Outcome> got_;
};

Delivery to(const std::string& endpoint, std::function<void(const Outcome&)> done) {
  Delivery d;
  d.endpoint = endpoint;
  d.body = "body";
  d.authorization = "vapid t=x, k=y";
  d.done = std::move(done);
  return d;
}

TEST(WebPushSender, TrustsOnlyTheAuthorityOverHTTPSWithoutProxy) {
  TempDir strangerDir, trustedDir;
  // The authority of the push service made last is the trusted one.
  TestPushService stranger(strangerDir);
  TestPushService trusted(trustedDir);
  stranger.start();
  trusted.start();
  // A proxy in the environment is never asked.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, "http://127.0.0.1:1", 1);

  std::string plain = trusted.endpoint("plain");
  plain.replace(0, 5, "http");
  const std::vector<std::pair<std::string, bool>> cases = {
      {trusted.endpoint("ok"), true},
      {stranger.endpoint("unknown-authority"), false},
      {plain, false},
  };
  Outcomes outcomes;
  {
    Sender sender;
    for (size_t i = 0; i < cases.size(); ++i) sender.send(to(cases[i].first, outcomes.recorder(static_cast<int>(i))));
    auto got = outcomes.waitFor(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Outcome& out = got[static_cast<int>(i)];
      if (cases[i].second) {
        EXPECT_EQ(out.status, 201) << cases[i].first << ": " << out.error;
      } else {
        EXPECT_EQ(out.status, 0) << cases[i].first;
        EXPECT_FALSE(out.error.empty()) << cases[i].first;
      }
    }
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  ASSERT_EQ(trusted.received().size(), 1u);
  EXPECT_EQ(trusted.received()[0].headers.at("ttl"), "60");
  EXPECT_EQ(trusted.received()[0].body, "body");
  EXPECT_TRUE(stranger.received().empty());
}

TEST(WebPushSender, SilentServiceTimesOutAndAFullQueueDropsTheOldest) {
  // A listener that takes connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/push/silent";

  constexpr int kSent = 8;
  constexpr size_t kQueued = 2;
  Outcomes outcomes;
  {
    Sender sender(Sender::Limits{.queued = kQueued, .parallel = 1, .perHost = 1, .connectMs = 5000, .totalMs = 300});
    for (int i = 0; i < kSent; ++i) sender.send(to(endpoint, outcomes.recorder(i)));
    auto got = outcomes.waitFor(kSent);
    ASSERT_EQ(got.size(), static_cast<size_t>(kSent));
    int dropped = 0;
    for (auto& [n, out] : got) {
      if (out.dropped) {
        ++dropped;
        // Only deliveries older than the ones still waiting give way.
        EXPECT_LT(n, kSent - static_cast<int>(kQueued)) << n;
      } else {
        EXPECT_EQ(out.status, 0) << n;
        EXPECT_FALSE(out.error.empty()) << n;
      }
    }
    // One runs at a time and two wait; the others cannot all be kept.
    EXPECT_GE(dropped, kSent - 1 - static_cast<int>(kQueued));
    EXPECT_FALSE(got[kSent - 1].dropped);
  }
  ::close(fd);
}

}  // namespace
}  // namespace velko::webpush
