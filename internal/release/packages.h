// Client update packages: the signed installers an administrator drops into
// the package folder, their verification against the release key, and the
// choice of the package to offer a client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/result.h"
#include "internal/release/release.h"

namespace velko::release {

// The package folder, relative to the working directory.
inline constexpr const char* kPackageFolder = "updates/client";

// One listed package file. "Problem" is empty when the package may be
// offered, else the reason in Russian.
struct Package {
  std::string Name, Version, Platform, Signature, Problem;
  int64_t Protocol = 0;
  int64_t Size = 0;
};

// The JSON object of a package, under its field names.
json::object packageJSON(const Package& p);

// Whether a version text is three dot-separated numbers of 1 to 8 digits.
bool Valid(std::string_view version);
// Negative, 0 or positive as `a` is older than, equal to or newer than `b`;
// parts compare as integers, a part that is no number counts as 0.
int Compare(std::string_view a, std::string_view b);

// The package to offer a client on `platform` among a listing in file-name
// order: the newest compatible one without a problem and with the server's
// protocol.
std::optional<Package> Best(const std::vector<Package>& packages, std::string_view platform, int64_t protocol);

// The package folder and its verification cache. A package is hashed only
// when its name, size, modification time, file identity or signature text
// changed since it was last checked, and never under the lock that listings
// take: while a changed file is being verified, listings show what was last
// verified for its name.
class Packages {
 public:
  Packages(std::string folder, Info identity);
  ~Packages();
  Packages(const Packages&) = delete;
  Packages& operator=(const Packages&) = delete;

  // Every package file of the folder, in file-name order, with its problem.
  std::vector<Package> Scan();
  // The named package, listed without a problem and verified once more (a
  // file swapped since the listing is refused), as an open descriptor at its
  // start; the caller closes it. An error of kind FileNotFound otherwise.
  Result<int> Open(std::string_view name);

  const Info& identity() const;

  struct State;  // the folder, the identity and the cache; in packages.cc

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velko::release
