// The private half of the test release key (its public half is in
// tests/harness/release.json, built into velko-server-testkey), and the
// signing of client packages with it.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/platform/crypto.h"

namespace velko::testing {

inline constexpr const char* kTestKeyBinary = VELKO_TESTKEY_BINARY;

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The Base64 Ed25519 signature of a message by the test release key.
inline std::string testSignature(const std::string& message) {
  static const unsigned char seed[32] = {0x42, 0x89, 0xce, 0xf6, 0x5e, 0x4b, 0x3f, 0xb1, 0x31, 0xe3, 0x05,
                                         0x91, 0xdf, 0x87, 0x80, 0xc4, 0x3a, 0xf1, 0xc1, 0x04, 0xec, 0x5b,
                                         0x8a, 0x85, 0x3c, 0xf5, 0x3d, 0xf3, 0x52, 0xa8, 0xce, 0x6b};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return "";
  return base64(std::string_view(reinterpret_cast<char*>(sig), len));
}

// Writes a package file into a folder and, unless `signedAs` is "-", its
// ".sig" file: the signature of `signedAs` (the package's own name when
// empty), a line feed and the SHA-256 of the content.
inline void writePackage(const std::string& folder, const std::string& name, const std::string& content,
                         std::string signedAs = "") {
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + name, std::ios::binary) << content;
  if (signedAs == "-") return;
  if (signedAs.empty()) signedAs = name;
  std::ofstream(folder + "/" + name + ".sig") << "\n  " << testSignature(signedAs + "\n" + crypto::sha256Hex(content))
                                              << "\n";
}

}  // namespace velko::testing
