// Shared between the files of the HTTP layer only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/http.h"

namespace velko::http {

std::string percentDecode(std::string_view s);

struct ServeControlAccess {
  // False when stop() came first.
  static bool attach(ServeControl& c, std::function<void()> fn);
  static void detach(ServeControl& c);
};

// Sizes the worker pool on the first serve() (later calls change nothing).
void configureWorkers(int base, int cap);

}  // namespace velko::http
