// Small file-system helpers whose failures read like the rest of our errors
// ("open config.json: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/result.h"

namespace velko {

// An error for a failed system call on a path: "op path: reason". A missing
// file or folder has the kind FileNotFound.
Error osError(std::string_view op, std::string_view path, int errnum);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

}  // namespace velko
