/*
 * Reads whole files and turns errno values into errors that name the operation and the path;
 * readFile reports its failures through osError.
 */
#include "internal/platform/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "internal/platform/text.h"

namespace velko {

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // Lowers "No such file" to "no such file", but leaves a reason that opens with two capitals,
  // such as an acronym, as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(cat(op, " ", path, ": ", reason),
               errnum == ENOENT ? ErrorKind::FileNotFound : ErrorKind::Generic);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value from read is kept first.
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velko
