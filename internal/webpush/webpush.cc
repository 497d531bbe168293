// Keys, "aes128gcm" encryption and VAPID tokens over OpenSSL 3.
#include "internal/webpush/webpush.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include <boost/url/parse.hpp>

#include "internal/platform/json.h"

namespace velko::webpush {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kTagBytes = 16;
// An uncompressed point: the byte 4, then X and Y with 32 bytes each.
constexpr size_t kPublicBytes = 65;
constexpr size_t kPrivateBytes = 32;

// These deleters let the functions below return early on any failure without leaking OpenSSL
// objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// HKDF (RFC 5869) with SHA-256, for outputs of at most one hash block.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, size_t length) {
  // Extract, then expand: the byte 1 appended to `info` is the counter of the first output block.
  // With only that block computed, `length` can't exceed 32.
  std::string prk = hmacSHA256(salt, ikm);
  std::string block = hmacSHA256(prk, std::string(info) + '\x01');
  return block.substr(0, length);
}

// A P-256 key from its raw parts: a private scalar (may be empty) and an
// uncompressed public point (may be empty when the scalar is given).
Result<Pkey> p256Key(std::string_view priv, std::string_view pub) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The parameter builder keeps a pointer to this number until OSSL_PARAM_BLD_to_param runs, so it
  // is declared at function level and not inside the `if`. BN_clear_free wipes the secret when it
  // goes.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> scalar(nullptr, BN_clear_free);
  if (!bld) return Error("P-256 key: out of memory");
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  if (!priv.empty()) {
    scalar.reset(BN_bin2bn(bytes(priv), static_cast<int>(priv.size()), nullptr));
    if (!scalar) return Error("P-256 key: bad private key");
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
  }
  if (!pub.empty()) OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection has to match what was pushed: a public key alone, or a key pair as soon as there
  // is a scalar. Importing doesn't prove that a point is on the curve; encrypt calls validPublic
  // for that.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) != 1)
    return Error(priv.empty() ? "P-256 key: bad public key" : "P-256 key: bad private key");
  return Pkey(key);
}

// Checks that a public point lies on the curve: OpenSSL takes any bytes
// of the right shape when a key is imported. P-256 has cofactor 1, so a
// point on the curve is in the group and the costly check of its order
// adds nothing.
bool validPublic(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_public_check_quick(ctx.get()) == 1;
}

// Returns the 65-byte uncompressed form; a point of another length, such as a 33-byte compressed
// one, is refused.
Result<std::string> publicPoint(EVP_PKEY* key) {
  std::string out(kPublicBytes, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                      out.size(), &len) != 1 ||
      len != kPublicBytes)
    return Error("P-256 key: no public key");
  return out;
}

// The public point of a private scalar.
Result<std::string> publicOf(std::string_view priv) {
  // A key made from the scalar alone carries no public point; the point is
  // the scalar times the generator.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                             EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> scalar(BN_bin2bn(bytes(priv), static_cast<int>(priv.size()), nullptr),
                                                           BN_clear_free);
  if (!group || !scalar) return Error("P-256 key: bad private key");
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  std::string out(kPublicBytes, '\0');
  // Zero has no usable public point. A scalar equal to the group order gives the point at
  // infinity, which encodes to a single byte and so fails the length comparison.
  if (!point || BN_is_zero(scalar.get()) ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr) != kPublicBytes)
    return Error("P-256 key: bad private key");
  return out;
}

// Both keys must be on the same curve. The first derive call only asks for the length, the second
// writes the secret, which for P-256 is the 32-byte X coordinate of the shared point.
Result<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return Error("ECDH failed");
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1)
    return Error("ECDH failed");
  secret.resize(len);
  return secret;
}

// Most significant byte first, as the record header needs it: 4096 becomes 00 00 10 00.
void putUint32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The scalar of a configured private key: 32 bytes, with leading zeros
// put back when a writer dropped them.
Result<std::string> privateScalar(std::string_view text) {
  auto raw = decodeBase64(text);
  // An empty result is refused here because padding would turn it into a scalar of 32 zero bytes.
  if (!raw.ok() || raw->empty() || raw->size() > kPrivateBytes) return Error("invalid VAPID private key");
  return std::string(kPrivateBytes - raw->size(), '\0') + *raw;
}

}  // namespace

// The URL-safe alphabet without "=" padding, as JWT parts and push keys are written.
std::string base64URL(std::string_view in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is the exact length: 32 bytes give 43 characters, 64 give 86 and 65 give 87.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  // One byte left over yields two characters and two bytes yield three, with the unused low bits
  // zero.
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// Takes both the standard and the URL-safe alphabet, with or without padding. Empty text decodes
// to an empty string, so a caller that needs content has to check for it.
Result<std::string> decodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character in the last group carries only six bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("invalid base64 text");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return Error("invalid base64 text");
    // Old bits fall off the top of `acc` harmlessly, since only the lowest `bits` of it, at most
    // 12, are still needed. Bits left at the end are ignored: "QQ" and "QR" both decode to "A".
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<KeyPair> generateKeys() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error("P-256 key generation failed");
  // Starting from null makes OpenSSL allocate the number, so it is freed here, before the result
  // is checked and on every path.
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1)
    return Error("P-256 key generation failed");
  std::string priv(kPrivateBytes, '\0');
  // Pads with leading zeros to 32 bytes; a plain conversion would give a shorter string for about
  // one key in 256.
  int written = BN_bn2binpad(scalar, reinterpret_cast<unsigned char*>(priv.data()), kPrivateBytes);
  BN_clear_free(scalar);
  if (written != static_cast<int>(kPrivateBytes)) return Error("P-256 key generation failed");
  auto pub = publicPoint(key.get());
  if (!pub.ok()) return pub.error();
  return KeyPair{base64URL(priv), base64URL(*pub)};
}

// Writes the header (salt, record size, key id length, key id) and then the ciphertext with its
// tag. The content key and nonce depend only on `ikm` and `salt`, so that pair must never be used
// for two different plaintexts: AES-GCM does not survive a repeated nonce under one key.
Result<std::string> sealRecord(std::string_view ikm, std::string_view salt, std::string_view keyID,
                               std::string_view plaintext, uint32_t recordSize) {
  if (salt.size() != kSaltBytes) return Error("aes128gcm: the salt must be 16 bytes");
  // The length is stored in one byte.
  if (keyID.size() > 255) return Error("aes128gcm: key id too long");
  // One record: the plaintext, its delimiter (2: the last record) and the tag.
  if (plaintext.size() + 1 + kTagBytes > recordSize) return Error("aes128gcm: payload too large for one record");

  std::string prk = hmacSHA256(salt, ikm);
  // The explicit length 29 keeps the zero byte inside the label, where a plain C string would end.
  // The final 1 is the HKDF block counter, and AES-128 takes the first 16 bytes.
  std::string cek = hmacSHA256(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).substr(0, 16);
  // The nonce of record 0 is the derived one XORed with 0.
  std::string nonce = hmacSHA256(prk, std::string("Content-Encoding: nonce\0\x01", 25)).substr(0, 12);

  std::string out(salt);
  putUint32(out, recordSize);
  out.push_back(static_cast<char>(keyID.size()));
  out.append(keyID);

  std::string padded(plaintext);
  padded.push_back('\x02');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  size_t at = out.size();
  // Grown to the full size before `dst` is taken, as a later reallocation would leave that pointer
  // dangling. GCM ciphertext is as long as its input, so the tag goes directly after
  // `padded.size()` bytes.
  out.resize(at + padded.size() + kTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytes(cek), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(padded), static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + padded.size()) != 1)
    return Error("aes128gcm: encryption failed");
  return out;
}

// Encrypts a payload for one subscription: ECDH between a sender key and the browser's key, mixed
// with `auth`, gives the keying material for sealRecord. `p256dh`, `auth`, `senderPrivate` and
// `salt` are raw bytes here, not base64. An empty `senderPrivate` or `salt` is replaced by a fresh
// random one; if both are given, the output is fully determined by the inputs, so a pair must not
// be reused for another message.
Result<std::string> encrypt(std::string_view payload, std::string_view p256dh, std::string_view auth,
                            std::string_view senderPrivate, std::string_view salt) {
  if (p256dh.size() != kPublicBytes || p256dh[0] != '\x04') return Error("invalid p256dh key");
  if (auth.empty()) return Error("invalid auth secret");
  auto browser = p256Key({}, p256dh);
  // The point comes from outside, so it is checked against the curve before it takes part in the
  // ECDH.
  if (!browser.ok() || !validPublic(browser->get())) return Error("invalid p256dh key");

  Pkey sender;
  std::string senderPublic;
  if (senderPrivate.empty()) {
    sender.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!sender) return Error("P-256 key generation failed");
    auto pub = publicPoint(sender.get());
    if (!pub.ok()) return pub.error();
    senderPublic = *pub;
  } else {
    auto pub = publicOf(senderPrivate);
    if (!pub.ok()) return pub.error();
    senderPublic = *pub;
    // Importing the scalar alone would leave the key without its public point, so both are passed.
    auto key = p256Key(senderPrivate, senderPublic);
    if (!key.ok()) return key.error();
    sender = std::move(*key);
  }
  // Declared outside the `if` because `salt` becomes a view of it and is used until the return.
  std::string freshSalt;
  if (salt.empty()) {
    freshSalt.resize(kSaltBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(freshSalt.data()), kSaltBytes) != 1)
      return Error("secure random source failed");
    salt = freshSalt;
  }

  auto shared = ecdh(sender.get(), browser->get());
  if (!shared.ok()) return shared.error();
  // The shared secret, bound to the subscription's authentication secret
  // and to both public keys, is the input keying material of the record.
  std::string keyInfo = std::string("WebPush: info\0", 14) + std::string(p256dh) + senderPublic;
  // The browser's key comes before the sender's in `keyInfo`; the receiver builds the same string,
  // so another order would give it another key.
  std::string ikm = hkdf(auth, *shared, keyInfo, 32);
  // The sender's public key travels as the key id, which is where the browser finds it for its
  // half of the ECDH. The header is thus 16 + 4 + 1 + 65 = 86 bytes, and a 100-byte payload makes
  // a body of 86 + 100 + 1 + 16 = 203 bytes.
  return sealRecord(ikm, salt, senderPublic, payload);
}

// Reduces the endpoint to its origin for the "aud" claim: scheme, host and a port if one is
// written. User information, path and query are left out.
Result<std::string> audience(std::string_view endpoint) {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || url->encoded_host().empty()) return Error("invalid push endpoint");
  std::string out(url->scheme());
  out += "://";
  out += url->encoded_host_and_port();
  return out;
}

// The "sub" claim has to be a URI, so a bare mail address gets the "mailto:" scheme.
std::string subject(std::string_view configured) {
  if (configured.starts_with("https:") || configured.starts_with("mailto:")) return std::string(configured);
  return "mailto:" + std::string(configured);
}

// Builds a JWT signed with ES256 and puts it in the header value with the public key. `expires` is
// in seconds since the Unix epoch, as "exp" requires. `publicKey` is copied as given into "k=", so
// it must be the base64url form of the point that belongs to `privateKey`.
Result<std::string> authorization(std::string_view aud, std::string_view sub, int64_t expires,
                                  std::string_view privateKey, std::string_view publicKey) {
  auto scalar = privateScalar(privateKey);
  if (!scalar.ok()) return scalar.error();
  // Signing needs only the scalar, so no public point is computed.
  auto key = p256Key(*scalar, {});
  if (!key.ok()) return Error("invalid VAPID private key");

  json::object claims;
  claims["aud"] = aud;
  claims["exp"] = expires;
  claims["sub"] = sub;
  // The signature covers exactly these characters, which is why the same string is signed and then
  // sent.
  std::string signingInput = base64URL(R"({"typ":"JWT","alg":"ES256"})") + "." + base64URL(json::encode(claims));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // The first EVP_DigestSign call returns an upper bound, the second the real length. A DER
  // signature varies in size, so the parser below gets `derLen` and not the buffer's size.
  size_t derLen = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &derLen, bytes(signingInput), signingInput.size()) != 1)
    return Error("VAPID signature failed");
  std::string der(derLen, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen, bytes(signingInput),
                     signingInput.size()) != 1)
    return Error("VAPID signature failed");
  // JWS wants the two numbers side by side, 32 bytes each, not DER.
  const unsigned char* p = bytes(der);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)),
                                                             ECDSA_SIG_free);
  if (!sig) return Error("VAPID signature failed");
  std::array<unsigned char, 64> raw{};
  // DER drops leading zeros and may add a sign byte, so each number is padded back to 32 bytes: r
  // fills bytes 0 to 31 and s bytes 32 to 63.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
    return Error("VAPID signature failed");
  std::string jwt = signingInput + "." + base64URL(std::string_view(reinterpret_cast<char*>(raw.data()), raw.size()));
  return "vapid t=" + jwt + ", k=" + std::string(publicKey);
}

}  // namespace velko::webpush
