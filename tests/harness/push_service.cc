/*
 * Plays the two remote parties of Web Push for tests: the browser that owns a subscription's keys
 * and the HTTPS service that takes deliveries. `Browser` makes the keys and opens encrypted
 * bodies, `verifyVAPID` checks the sender's signed header, and `TestPushService` records each
 * request it has read in full and answers with a chosen status. The service writes its own
 * certificate authority to a file whose path is kept in `authorityFile`, where sending code in
 * this binary finds it. A server forked through `runServerInProcess` inherits that path only if
 * the service was constructed before the fork.
 */
#include "tests/harness/push_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "cmd/velko-server/first_start.h"
#include "internal/app/run.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/release/release.h"
#include "internal/webpush/webpush.h"

namespace {
// The authority file of the running test's push service; empty when none.
std::string authorityFile;
}  // namespace

// Deliveries made from this test binary trust the test's authority (see
// internal/webpush/sender.cc); the server binary defines no such function.
extern "C" const char* velkoTestPushAuthority() { return authorityFile.empty() ? nullptr : authorityFile.c_str(); }

namespace velko::testing {
namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds a P-256 key from raw bytes: the encoded public point and, for a key pair, the big-endian
// private number. With `priv` empty the result holds the public half only. Returns null when
// OpenSSL refuses the parts; otherwise the caller frees the key.
EVP_PKEY* p256FromParts(std::string_view priv, std::string_view pub) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  BIGNUM* d = nullptr;
  if (!priv.empty()) {
    d = BN_bin2bn(u8(priv), static_cast<int>(priv.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  // The builder only refers to the pushed number and bytes until this call copies them, so `d`
  // must not be freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(d);
  return key;
}

// Runs both HKDF steps, extract and expand, in one call and returns `n` bytes, or an empty string
// on failure.
std::string hkdfSHA256(std::string_view salt, std::string_view ikm, std::string_view info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(n, '\0');
  if (EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

EVP_PKEY* newP256() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the certificate and its issuer, from which values such as "hash" and
  // "keyid:always" are computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // -1 appends at the end. The certificate takes a copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself, which makes the authority; otherwise `issuerKey`
// signs it. The caller owns the result.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // The order matters: the hash needs the public key set above, and for a self-signed certificate
  // the authority identifier is read from the subject identifier just added.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect to an IP address match it against this entry, so the common name alone
    // would not do.
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signed last, because the signature covers every field and extension set before.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

bool readSome(SSL* ssl, std::string& buf) {
  char chunk[16384];
  int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

Browser Browser::make() {
  EVP_PKEY* key = newP256();
  Browser b;
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  b.privateKey.resize(32);
  // Pads with leading zeros to 32 bytes; a private number that happens to be short would otherwise
  // give a shorter string.
  BN_bn2binpad(d, reinterpret_cast<unsigned char*>(b.privateKey.data()), 32);
  BN_free(d);
  // An uncompressed point: one format byte and two coordinates of 32 bytes.
  b.publicKey.resize(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(b.publicKey.data()),
                                  65, &len);
  EVP_PKEY_free(key);
  b.auth.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.auth.data()), 16);
  return b;
}

json::object Browser::keys() const {
  return {{"p256dh", webpush::base64URL(publicKey)}, {"auth", webpush::base64URL(auth)}};
}

// Opens an aes128gcm body made of a single record. The layout is 16 bytes of salt, 4 of record
// size (not read here), 1 of key length, the sender's public key, then the ciphertext with its
// tag.
Result<std::string> Browser::decrypt(std::string_view body) const {
  if (body.size() < 21) return Error("body too short");
  std::string_view salt = body.substr(0, 16);
  size_t idlen = static_cast<unsigned char>(body[20]);
  // 17 is the 16-byte tag plus at least the delimiter. With a 65-byte sender key the shortest
  // accepted body is 103 bytes.
  if (body.size() < 21 + idlen + 17) return Error("body too short");
  std::string_view senderPublic = body.substr(21, idlen);
  std::string_view sealed = body.substr(21 + idlen);

  EVP_PKEY* own = p256FromParts(privateKey, publicKey);
  EVP_PKEY* peer = p256FromParts({}, senderPublic);
  if (!own || !peer) {
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
    return Error("bad keys");
  }
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(own, nullptr);
  std::string shared(32, '\0');
  size_t slen = shared.size();
  bool derived = EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
                 EVP_PKEY_derive(dctx, reinterpret_cast<unsigned char*>(shared.data()), &slen) == 1;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  if (!derived) return Error("ECDH failed");

  // The explicit lengths keep the closing zero byte, which is part of each label: "WebPush: info"
  // has 13 characters, so 14 are taken. The receiver's key comes before the sender's; swapping
  // them gives a different secret and decryption fails.
  std::string ikm = hkdfSHA256(auth, shared, std::string("WebPush: info\0", 14) + publicKey + std::string(senderPublic), 32);
  std::string key = hkdfSHA256(salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
  std::string nonce = hkdfSHA256(salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);

  std::string_view cipher = sealed.substr(0, sealed.size() - 16), tag = sealed.substr(sealed.size() - 16);
  std::string plain(cipher.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  // The tag has to be set before the final call, which is the step that compares it. `plain` is
  // not used unless that succeeds.
  bool opened = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u8(key), u8(nonce)) == 1 &&
                EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, u8(cipher),
                                  static_cast<int>(cipher.size())) == 1 &&
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) == 1 &&
                EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!opened) return Error("authentication failed");
  // Padding: zeros after the delimiter 2 of the last record.
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  if (plain.empty() || plain.back() != '\x02') return Error("no last-record delimiter");
  // Decrypted bytes "hi", 2, 0, 0 have lost their zeros by now, and dropping the 2 leaves "hi".
  // Zeros that belong to the message stand before the delimiter and are kept.
  plain.pop_back();
  return plain;
}

// Expects "vapid t=TOKEN, k=KEY" and returns the token's claims once the ES256 signature holds. It
// compares none of the claims' values; that is left to the caller.
Result<json::object> verifyVAPID(std::string_view header, std::string_view publicKey) {
  if (!header.starts_with("vapid t=")) return Error("not a vapid authorization");
  size_t comma = header.find(", k=");
  if (comma == std::string_view::npos) return Error("no k=");
  std::string_view jwt = header.substr(8, comma - 8), k = header.substr(comma + 4);
  // Compared as text, so `publicKey` must be in the same base64 form as the header.
  if (k != publicKey) return Error("k is not the application key");
  size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2) return Error("malformed token");
  auto head = webpush::decodeBase64(jwt.substr(0, dot1));
  auto body = webpush::decodeBase64(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = webpush::decodeBase64(jwt.substr(dot2 + 1));
  auto pub = webpush::decodeBase64(publicKey);
  if (!head.ok() || !body.ok() || !sig.ok() || !pub.ok() || sig->size() != 64) return Error("malformed token");
  auto headJSON = json::parse(*head);
  if (!headJSON.ok() || !headJSON->is_object() || headJSON->as_object().find("alg") == headJSON->as_object().end() ||
      headJSON->as_object().at("alg") != "ES256")
    return Error("not ES256");

  // The token carries the signature as two plain 32-byte numbers, while OpenSSL verifies the DER
  // form, hence the conversion. `ECDSA_SIG_set0` takes over both numbers, and they are freed with
  // `es`.
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(u8(*sig), 32, nullptr), BN_bin2bn(u8(*sig) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_PKEY* key = p256FromParts({}, *pub);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded text, not the decoded JSON: for "aa.bb.cc" that is "aa.bb".
  std::string_view signedPart = jwt.substr(0, dot2);
  bool good = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, der, static_cast<size_t>(derLen), u8(signedPart), signedPart.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  if (!good) return Error("bad signature");
  auto claims = json::parse(*body);
  if (!claims.ok() || !claims->is_object()) return Error("claims are not an object");
  return claims->as_object();
}

TestPushService::TestPushService(const TempDir& dir) {
  EVP_PKEY* caKey = newP256();
  EVP_PKEY* key = newP256();
  X509* ca = makeCert(caKey, "velko test authority", nullptr, nullptr, 1, true);
  X509* cert = makeCert(key, "127.0.0.1", ca, caKey, 2, false);
  authorityFile = dir.file("push-authority.pem");
  if (FILE* f = std::fopen(authorityFile.c_str(), "w")) {
    PEM_write_X509(f, ca);
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;
  // The TLS context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 512);
  // The port was left at 0 for the kernel to choose, so it is read back here. The socket already
  // listens, so `endpoint` is usable at once and early connections queue until `start`.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TestPushService::~TestPushService() {
  // The order of shutdown matters. The flag goes first, so the accept call woken by the shutdown
  // ends its loop; joining the acceptor then guarantees that no more workers are added. The
  // workers are joined outside the lock because each needs `mu_` to finish.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  authorityFile.clear();
}

void TestPushService::start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

std::string TestPushService::endpoint(std::string_view name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/push/" + std::string(name);
}

void TestPushService::answer(std::string_view name, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Holds for every later request to that name until replaced; names without an entry get 201.
  answers_[std::string(name)] = status;
}

std::vector<PushRequest> TestPushService::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool TestPushService::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts all requests since construction, not just those arriving after the call.
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void TestPushService::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || errno != EINTR) break;
      continue;
    }
    // Counted before the TLS handshake, so a client that rejects the certificate is included.
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves one connection, which may carry several requests in turn. Bytes read beyond one request
// stay in `buf` and begin the next.
void TestPushService::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string buf;
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readSome(ssl, buf)) goto done;
      PushRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // `at` stands on the line break before a header. In "POST /push/a HTTP/1.1" followed by
      // "TTL: 60" it starts at 21, the header text at 23, and the value is stored under "ttl". A
      // repeated header keeps its last value.
      for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        size_t colon = h.find(':');
        if (colon != std::string::npos)
          req.headers[asciiLower(h.substr(0, colon))] = trimSpace(h.substr(colon + 1));
        at = next;
      }
      size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (buf.size() < length)
        if (!readSome(ssl, buf)) goto done;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      req.at = std::chrono::steady_clock::now();

      int status = 201;
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::string name = req.path.starts_with("/push/") ? req.path.substr(6) : req.path;
        if (auto it = answers_.find(name); it != answers_.end()) status = it->second;
        // Recorded before the reply goes out, so a client that has its answer can rely on
        // `received` containing the request.
        received_.push_back(std::move(req));
      }
      changed_.notify_all();
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: 0\r\n\r\n";
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
    }
  }
done:
  SSL_free(ssl);
  // Removing the descriptor from the list and closing it under one lock keeps the destructor from
  // shutting down a number that has been reused.
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

// Meant as the body for `Process::startFunction`: "config.json" is looked up in the working folder
// set for the child. Every path that returns logs a message and gives exit code 1.
int runServerInProcess() {
  if (Error err = release::Load()) {
    logLine(err.message());
    return 1;
  }
  auto cfg = cli::loadServerConfig("config.json", false);
  if (!cfg.ok()) {
    logLine(cfg.error().message());
    return 1;
  }
  logLine(app::Run(cli::promptAdmin, std::move(*cfg)).message());
  return 1;
}

}  // namespace velko::testing
