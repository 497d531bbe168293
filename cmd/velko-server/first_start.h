// Loading the configuration at start and the first-start dialogue on the
// console: a local-only configuration when none exists yet, and the first
// administrator's address and password.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "internal/app/run.h"
#include "internal/config/config.h"
#include "internal/platform/result.h"

namespace velko::cli {

// Loads the configuration; an interactive start without the file on a
// console writes a local-only one first.
Result<config::Config> loadServerConfig(const std::string& path, bool interactive);

// Writes the local-only configuration at `path` (never over an existing
// file, never next to an existing database) and loads it.
Result<config::Config> createLocalConfig(const std::string& path);

// The first administrator, asked on the console; `defaultEmail` is the
// configured address, possibly empty.
Result<app::AdminCredentials> promptAdmin(const std::string& defaultEmail);

// Asks for the administrator's address until it is one bare address.
Result<std::string> readAdminEmail(std::istream& in, std::ostream& out, const std::string& defaultEmail);

// Asks on the console, without echo, for a password and its repetition
// until `validPassword` accepts them.
Result<std::string> promptPassword();

bool validPassword(const std::string& first, const std::string& second);

// The text of the local-only configuration.
extern const char kLocalConfig[];

}  // namespace velko::cli
