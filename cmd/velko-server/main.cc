#include <cstdio>
#include <cstdlib>

#include "internal/platform/log.h"
#include "internal/release/release.h"

int main(int argc, char** argv) {
  if (velko::Error err = velko::release::Load()) {
    velko::logLine(err.message());
    return 1;
  }
  velko::logLine("server mode is not available yet");
  return 1;
}
