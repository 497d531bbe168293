#include "internal/platform/crypto.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace velko::crypto {

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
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
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > 72) return Error("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos)
    return Error("bcrypt: password holds a NUL byte");
  auto entropy = randomBytes(16);
  if (!entropy.ok()) return entropy.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, entropy->data(), static_cast<int>(entropy->size()), setting,
                        sizeof setting))
    return Error("bcrypt: cannot make a salt");
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  if (!out || out[0] == '*') return Error("bcrypt: hashing failed");
  return std::string(out);
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (password.size() > 72 || password.find('\0') != std::string_view::npos) return false;
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') return false;
  size_t n = std::strlen(out);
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

}  // namespace velko::crypto
