// Cryptographic primitives over OpenSSL and libxcrypt.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/result.h"

namespace velko::crypto {

// Bytes from the operating system's secure random source.
Result<std::string> randomBytes(size_t n);
// 64 lowercase hexadecimal characters from 32 random bytes.
Result<std::string> randomHex32();
// A random version-4 UUID in its usual text form.
Result<std::string> uuid4();

// The bcrypt hash of a password ("$2b$10$..."); passwords over 72 bytes
// are refused rather than silently cut.
Result<std::string> bcryptHash(std::string_view password, int cost = 10);
// Whether the password matches the bcrypt hash. Over-long passwords never
// match.
bool bcryptMatches(std::string_view hash, std::string_view password);

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view data);

// SHA-256 of data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far, as 64 lowercase hexadecimal
  // characters.
  Result<std::string> hex();

 private:
  struct State;
  State* state_;
};

// SHA-256 of everything an open file holds from its current offset to its
// end, as 64 lowercase hexadecimal characters; the file is read in pieces.
Result<std::string> sha256FileHex(int fd);

// Whether `signature` (64 bytes) is a pure Ed25519 signature of `message`
// (no prehash, no context) by the 32-byte public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

std::string hexEncode(std::string_view bytes);
// Standard padded Base64 (RFC 4648).
std::string base64Encode(std::string_view bytes);

}  // namespace velko::crypto
