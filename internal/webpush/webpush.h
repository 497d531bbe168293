// Web Push messages as a push service takes them: the application key pair,
// the "aes128gcm" encryption of a payload for one browser subscription, and
// the VAPID token that proves who sends it. Nothing here touches the network
// (sender.h delivers) or the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/result.h"

namespace velko::webpush {

// Unpadded base64url (RFC 4648, section 5), the form of every key in the
// configuration and in browser subscriptions.
std::string base64URL(std::string_view bytes);
// Reads base64url or standard base64, with or without "=" padding (browsers
// and client libraries send either); an error for any other text.
Result<std::string> decodeBase64(std::string_view text);

// A P-256 key pair: the private scalar (32 bytes) and the uncompressed
// public point (65 bytes), both as unpadded base64url.
struct KeyPair {
  std::string privateKey, publicKey;
};
Result<KeyPair> generateKeys();

// Records are this large: a payload must fit in one of them, with its
// delimiter and tag, and push services take bodies up to this size.
inline constexpr uint32_t kRecordSize = 4096;

// One "aes128gcm" content-coded record: the header (salt, record size, key
// id) and the sealed plaintext with its last-record delimiter. `ikm` is the
// input keying material, `salt` 16 bytes.
Result<std::string> sealRecord(std::string_view ikm, std::string_view salt, std::string_view keyID,
                               std::string_view plaintext, uint32_t recordSize = kRecordSize);

// The body of a push message for one subscription: the payload encrypted to
// the browser's P-256 key (`p256dh`, 65 bytes) and authentication secret
// (`auth`, 16 bytes), given raw. A fresh sender key and salt are made for
// every message unless the caller passes them (a 32-byte private scalar and
// a 16-byte salt).
Result<std::string> encrypt(std::string_view payload, std::string_view p256dh, std::string_view auth,
                            std::string_view senderPrivate = {}, std::string_view salt = {});

// The audience of the token for a push endpoint: its scheme and host (with
// the port when the endpoint names one), as in "https://push.example.net".
Result<std::string> audience(std::string_view endpoint);
// The token's subject: the configured contact as it is when it is an
// "https:" or "mailto:" URI, else with "mailto:" put in front.
std::string subject(std::string_view configured);

// The "Authorization" header value for one request: "vapid t=<JWT>,
// k=<public key>", the JWT signed with ES256 by the application's private
// key and holding "aud", "exp" (Unix seconds) and "sub".
Result<std::string> authorization(std::string_view audience, std::string_view subject, int64_t expires,
                                  std::string_view privateKey, std::string_view publicKey);

}  // namespace velko::webpush
