// The release identity built into the program: which server release this is,
// which client protocol it speaks, and the key that verifies client packages.
#pragma once

#include <string>

#include "internal/platform/result.h"

namespace velko::release {

struct Info {
  std::string Server;     // "1.0.5"
  int Protocol = 0;       // the client protocol number, at least 1
  std::string PublicKey;  // Ed25519 public key, standard padded Base64
};

// Decodes the built-in "release.json"; "invalid release.json" when it does
// not decode, names no server version or a protocol below 1. Called once at
// start before any other task runs.
Error Load();
// Decodes a release document (the built-in one, or one a test hands in).
Result<Info> Decode(std::string_view document);

// The identity read by Load; only read after start.
const Info& Current();

// "1.0.5-p1": the server version, "-p" and the protocol number.
std::string Label();

}  // namespace velko::release
