/*
 * Wraps OpenSSL and libxcrypt calls so that callers see strings, Results and plain booleans.
 * Random bytes feed the hexadecimal strings, the UUIDs and the bcrypt salts, and a failing random
 * source is passed up as an error. Digests end in the same hexadecimal encoder. The password and
 * signature checks answer false for malformed input and library failures as well as for a
 * mismatch, so a caller cannot tell these apart. The incremental hasher owns an OpenSSL context,
 * and a null pointer there stands for an earlier failure.
 */
#include "internal/platform/crypto.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/platform/text.h"

namespace velko::crypto {

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte like 0xE9 must index 14 and 9 ("e9"), while a signed char
  // could give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes need 4 * ((4 + 2) / 3) = 8 characters. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    return Error("secure random source failed");
  return buf;
}

Result<std::string> randomHex32() {
  auto bytes = randomBytes(32);
  if (!bytes.ok()) return bytes.error();
  return hexEncode(*bytes);
}

Result<std::string> uuid4() {
  auto bytes = randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  std::string& b = *bytes;
  // Byte 6 carries the version in its high half (0xFF becomes 0x4F) and byte 8 the variant in its
  // top two bits (0xFF becomes 0xBF). In the text they open the third and fourth groups, at hex
  // offsets 12 and 16.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > 72) return Error("bcrypt: password length exceeds 72 bytes");
  // crypt_rn reads a C string, so whatever follows a NUL would not count towards the hash.
  if (password.find('\0') != std::string_view::npos)
    return Error("bcrypt: password holds a NUL byte");
  auto entropy = randomBytes(16);
  if (!entropy.ok()) return entropy.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, entropy->data(), static_cast<int>(entropy->size()), setting,
                        sizeof setting))
    return Error("bcrypt: cannot make a salt");
  crypt_data data;
  // crypt_rn expects its work area zeroed before the first use.
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  // libxcrypt can report failure by a string starting with "*" as well as by null; neither may be
  // stored as a hash.
  if (!out || out[0] == '*') return Error("bcrypt: hashing failed");
  return std::string(out);
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (password.size() > 72 || password.find('\0') != std::string_view::npos) return false;
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password), h(hash);
  // The stored hash serves as the setting: its prefix, cost and salt are read back from it, so the
  // same password yields the same text again.
  const char* out = crypt_rn(pw.c_str(), h.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') return false;
  size_t n = std::strlen(out);
  // Equal lengths keep the loop below within both strings.
  if (n != h.size()) return false;
  // Constant-time comparison.
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ h[i]);
  return diff == 0;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// A context that cannot be made or started makes `hex` fail.
Sha256::Sha256() : state_(new State) {
  if (state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // Null marks the failed state: later updates do nothing and `hex` returns an error. The
    // destructor may still free it, as EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}
Sha256::~Sha256() { delete state_; }
void Sha256::update(std::string_view data) {
  if (state_->ctx && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}
Result<std::string> Sha256::hex() {
  // Finishing a context ends its use, so a copy is finished instead. After update("a") and hex(),
  // an update("b") goes on and the next hex() covers "ab".
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (!state_->ctx || !copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &len) != 1)
    return Error("sha256: digest failed");
  return hexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

Result<std::string> sha256FileHex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start");
  std::vector<char> buf(1 << 20);
  for (;;) {
    // Reads from the current offset and leaves the descriptor open at the end of the file; a
    // second call without a seek would hash no bytes.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(cat("sha256: read: ", std::strerror(errno)));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return Error("sha256: update failed");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Error("sha256: cannot finish");
  return hexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest type has to be null and the message is given whole in
  // one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velko::crypto
