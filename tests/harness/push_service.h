// The browser's side of Web Push for tests: a subscriber's keys that read
// the encrypted bodies, a check of the VAPID token, and a push service over
// HTTPS on loopback that records what it is sent and answers as told.
//
// The push service's certificate comes from a certificate authority made
// by the test. Only processes of the test binary trust it (the server run
// in a forked child by `runServerInProcess`); the server binary itself
// trusts the system's authorities and nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/result.h"
#include "tests/harness/process.h"

namespace velko::testing {

// A browser's subscription keys, raw: the P-256 private scalar, the
// uncompressed public point ("p256dh") and the authentication secret.
struct Browser {
  std::string privateKey, publicKey, auth;

  static Browser make();
  // The "keys" object of a subscription, as a browser sends it.
  json::object keys() const;
  // Reads one "aes128gcm" push body addressed to these keys.
  Result<std::string> decrypt(std::string_view body) const;
};

// Checks an "Authorization: vapid t=..., k=..." value: the key must be
// `publicKey` (unpadded base64url) and the ES256 signature must hold.
// Returns the token's claims.
Result<json::object> verifyVAPID(std::string_view header, std::string_view publicKey);

struct PushRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it was read whole
};

class TestPushService {
 public:
  // Makes the authority and the certificate and listens on 127.0.0.1; call
  // `start` (after forking any server child) to serve.
  explicit TestPushService(const TempDir& dir);
  ~TestPushService();
  void start();

  // "https://127.0.0.1:<port>/push/<name>".
  std::string endpoint(std::string_view name) const;
  // The status answered for "/push/<name>" (201 unless told otherwise).
  void answer(std::string_view name, int status);

  std::vector<PushRequest> received() const;
  // Waits until at least `n` requests came; false on time-out.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = kWait) const;
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<PushRequest> received_;
  std::map<std::string, int> answers_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Runs the server as the binary does (configuration "config.json" in the
// working folder) inside a child of the test binary, where the test's
// authority is trusted. For `Process::startFunction`.
int runServerInProcess();

}  // namespace velko::testing
