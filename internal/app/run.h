// Turns a loaded configuration into a running server.
#pragma once

#include <functional>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/result.h"

namespace velko::app {

struct AdminCredentials {
  std::string email;
  std::string password;
};

// Asks for the first administrator; takes the configured address as default.
using AdminPrompt = std::function<Result<AdminCredentials>(const std::string& defaultEmail)>;

// Runs the server; returns only when it stops, with the error that stopped it.
Error Run(AdminPrompt prompt, config::Config cfg);

}  // namespace velko::app
