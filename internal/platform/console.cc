#include "internal/platform/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <termios.h>
#include <unistd.h>

#include "internal/platform/text.h"

namespace velko::console {

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> readHiddenLine(std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0)
    return Error(cat("console: ", std::strerror(errno)));
  termios hidden = saved;
  // Keep canonical input (line editing by the terminal) and the line feed
  // echo off with the rest, so that nothing of the secret shows.
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0)
    return Error(cat("console: ", std::strerror(errno)));

  std::fflush(stdout);
  for (size_t done = 0; done < prompt.size();) {
    ssize_t n = ::write(STDOUT_FILENO, prompt.data() + done, prompt.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a lost prompt does not stop the answer from being read
    done += static_cast<size_t>(n);
  }

  std::string line;
  Error err;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error(cat("console: ", std::strerror(errno)));
      break;
    }
    if (n == 0) {
      if (line.empty()) err = Error("EOF", ErrorKind::Closed);
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (err) return err;
  return line;
}

}  // namespace velko::console
