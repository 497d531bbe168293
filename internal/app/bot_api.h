// What every family of the bot HTTP interface shares: the token's form and
// digest, the answer envelopes and the reader of JSON request bodies.
//
// A family handler is a method of `Server` taking the exchange and the bot's
// handle (found by the gateway, `botGetMe`); it writes the whole answer
// itself, a success through `botOK` and a failure through `botFailure`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/json.h"
#include "internal/platform/result.h"

namespace velko::app {

// Every token begins with this prefix, followed by 64 lowercase hexadecimal
// characters.
inline constexpr std::string_view kBotTokenPrefix = "vb_";
// JSON request bodies are read up to this many bytes.
inline constexpr size_t kBotBodyBytes = 65536;

// SHA-256 of the text as 64 lowercase hexadecimal characters: the stored
// form of tokens, send fingerprints and uploaded file bytes.
std::string botDigest(std::string_view text);

// The current Unix second: the clock of the rate, the stamps and the
// activity counters.
int64_t unixNow();

// A new token from 32 random bytes; fails only when the secure random
// source does.
Result<std::string> newBotToken();

// The token of a well-formed "Authorization" header ("Bearer", in any
// letter case, and a text beginning with the prefix, split at runs of white
// space); empty when the header is malformed.
std::string_view bearerToken(std::string_view authorization);

// {"description": ..., "error_code": status, "ok": false} and a line feed.
std::string botErrorBody(int status, std::string_view description);

// The default description of a failure status; empty for a status without
// one. `uploadLimitMiB` fills the text of 413.
std::string botDescription(int status, int64_t uploadLimitMiB);

// The fingerprint of a send for its Idempotency-Key: the digest of the
// JSON array of the values.
std::string sendFingerprint(const json::array& values);

// A bot's JSON request body as one object: at most `kBotBodyBytes` bytes are
// read, one JSON value is decoded (a JSON null reads as an empty object) and
// keys other than `known` (letter case ignored) are refused. An error for
// anything else.
Result<json::object> readBotBody(std::string_view body, std::initializer_list<std::string_view> known);

// Whether the path is one of the four upload methods, whose multipart
// bodies the handler reads as they arrive.
bool botUploadPath(std::string_view path);

// "^[a-z][a-z0-9_]{2,31}$": a bot handle, also the tail of group and channel
// slugs.
bool validBotHandle(std::string_view handle);

}  // namespace velko::app
