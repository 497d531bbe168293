// Zip archives as restore reads them: every entry listed and read to its
// end, which must come at its declared size or be an error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/platform/zip.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  {
    auto zr = zip::Reader::open("/proc/self/fd/" + std::to_string(fd));
    if (zr.ok()) {
      zip::Reader& r = **zr;
      char buf[4096];
      for (uint64_t i = 0; i < r.count() && i < 64; ++i) {
        auto e = r.entry(i);
        if (!e.ok()) continue;
        auto in = r.read(i);
        if (!in.ok()) continue;
        uint64_t got = 0;
        for (;;) {
          auto n = (*in)->read(buf, sizeof buf);
          if (!n.ok()) break;
          if (*n == 0) {
            if (got != e->size) std::abort();  // ended short of its declared size
            break;
          }
          got += *n;
          if (got > e->size) std::abort();  // more than it declared
          if (got > (1u << 20)) break;
        }
      }
    }
  }
  ::close(fd);
  return 0;
}
