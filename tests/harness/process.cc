/*
 * Gives tests temporary folders, ports that can be bound, a ready configuration file and child
 * processes to drive. `start` and `startFunction` differ only in what the child runs; both go
 * through `launch`, which wires up the descriptors, forks and starts a reader thread. That thread
 * alone reads the child's output, appending to two buffers under `mu_` and signalling `changed_`,
 * while the waiting methods search those buffers. `reap` is the one place that collects the exit
 * status, so `wait`, `stop` and the destructor can follow each other in any order.
 */
#include "tests/harness/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace velko::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velko-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer.
  // On failure `path_` stays empty, and the destructor then removes nothing.
  if (!::mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // Resolved, so that paths compare equal to what the process sees as its
  // working folder.
  path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders made with restrictive modes by the code under test are still
  // ours to remove.
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempDir::write(std::string_view name, std::string_view text) const {
  fs::path p = file(name);
  std::error_code ec;
  // The error code is dropped here because a missing folder makes the open below fail, and the
  // stream check reports that.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << "cannot write " << p;
}

std::string TempDir::read(std::string_view name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(std::string_view name) const {
  std::error_code ec;
  // `symlink_status` does not follow links, so a link whose target is gone still counts as
  // existing.
  return fs::exists(fs::symlink_status(file(name), ec));
}

namespace {

// Whether nothing listens on or holds 127.0.0.1:port right now.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the system hands out to outgoing connections.
int firstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  in >> low;
  // When the file is absent or does not parse, `low` is 0 and the usual Linux default stands in.
  return low > 0 ? low : 32768;
}

}  // namespace

// A port below the system's ephemeral range, chosen at random: a port that
// the kernel chose (bind to port 0) is one it may hand to the next outgoing
// connection of any test running beside this one, before the server that
// was meant to listen on it has bound it.
int freePort() {
  // One generator for the whole test binary, with the process id mixed into the seed so that
  // binaries running side by side draw different ports.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int high = firstEphemeralPort();
  const int low = high > 12000 ? 10000 : 1024;
  // With a range that starts at 32768 this picks from 10000 to 32767. If it starts at 1024, `high
  // - 1` would be 1023, below `low`; the max keeps the bounds in order, as the distribution
  // requires.
  std::uniform_int_distribution<int> pick(low, std::max(low, high - 1));
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    if (bindable(port)) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

int writeConfig(const std::string& dir, const json::object& overrides) {
  int port = freePort();
  json::object cfg;
  cfg["listen"] = "127.0.0.1:" + std::to_string(port);
  json::object db;
  db["driver"] = "sqlite";
  db["sqlite_path"] = dir + "/data/server.db";
  cfg["database"] = std::move(db);
  json::object media;
  media["driver"] = "local";
  media["local_path"] = dir + "/data/media";
  cfg["media"] = std::move(media);
  // Overrides replace whole top-level values and are not merged: passing "database" drops both
  // default keys of that section. An overridden "listen" does not change the returned port, which
  // is still the one picked above.
  for (const auto& kv : overrides) cfg[kv.key()] = kv.value();
  std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
  out << json::encodeIndentedSorted(cfg) << "\n";
  if (!out) ADD_FAILURE() << "cannot write " << dir << "/config.json";
  return port;
}

namespace {

// Resetting to -1 makes a second call harmless; closing the old number again could hit an
// unrelated descriptor that has since been given the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write to process: " << std::strerror(errno);
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<Process> Process::start(const StartOptions& options) {
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(options.binary.empty() ? std::string(VELKO_SERVER_BINARY) : options.binary);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The closure owns a copy of the words, so the pointers gathered in the child stay valid up to
  // the exec. A failed exec still yields a `Process`: the message arrives in its log and its exit
  // status is 127.
  return launch(
      [argv] {
        std::vector<char*> raw;
        for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        std::fprintf(stderr, "exec %s: %s\n", raw[0], std::strerror(errno));
        ::_exit(127);
      },
      options);
}

std::unique_ptr<Process> Process::startFunction(std::function<int()> body, const StartOptions& options) {
  return launch(
      [body] {
        int code = body();
        // `_exit` does not flush stdio, so buffered output of the body would be lost without this.
        // It also skips the exit handlers inherited from the test binary.
        std::fflush(nullptr);
        ::_exit(code);
      },
      options);
}

std::unique_ptr<Process> Process::launch(const std::function<void()>& childBody, const StartOptions& options) {
  std::unique_ptr<Process> p(new Process());
  int errPipe[2], outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other programs the tests start; a stray write end
  // there would hold back the end of file. The `dup2` copies in the child lack the flag, so
  // descriptors 0 to 2 survive the exec.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  std::fflush(nullptr);  // the child must not repeat our buffered output
  pid_t pid;
  if (options.input == Input::Terminal) {
    int master = -1;
    termios tio{};
    cfmakeraw(&tio);
    // A sane cooked terminal: line editing, echo, CR to LF on input.
    tio.c_iflag = ICRNL | IXON;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    tio.c_cflag = CS8 | CREAD;
    // These keys matter to callers: byte 4 is what `closeInput` types, and with ISIG set, writing
    // byte 3 sends SIGINT to the foreground process.
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VERASE] = 0x7f;
    tio.c_cc[VINTR] = 3;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    winsize ws{24, 80, 0, 0};
    pid = ::forkpty(&master, nullptr, &tio, &ws);
    if (pid > 0) {
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      p->inputFd_ = master;
      // A second descriptor for the same terminal lets the reader close its own while `inputFd_`
      // is closed separately, so neither is closed twice.
      p->outputFd_ = ::dup(master);
      ::fcntl(p->outputFd_, F_SETFD, FD_CLOEXEC);
      p->terminal_ = true;
    }
  } else {
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (options.input == Input::Pipe && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return nullptr;
    }
    pid = ::fork();
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // The child: only async-signal-safe work until the body runs.
    ::dup2(errPipe[1], STDERR_FILENO);
    if (options.input != Input::Terminal) {
      ::dup2(outPipe[1], STDOUT_FILENO);
      if (options.input == Input::Pipe) {
        ::dup2(inPipe[0], STDIN_FILENO);
      } else {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
      }
    }
    // Setup failures show up only as exit codes: 126 for the working folder, 125 for the limit on
    // open files.
    if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (options.openFiles) {
      rlimit l{options.openFiles->first, options.openFiles->second};
      if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(125);
    }
    childBody();
    ::_exit(127);
  }
  // From here the parent drops its copies of the child's pipe ends. While it held a write end, the
  // reader would never see the end of the output.
  p->pid_ = pid;
  ::close(errPipe[1]);
  p->logFd_ = errPipe[0];
  if (options.input != Input::Terminal) {
    ::close(outPipe[1]);
    p->outputFd_ = outPipe[0];
    if (options.input == Input::Pipe) {
      ::close(inPipe[0]);
      p->inputFd_ = inPipe[1];
    }
  }
  // Started last, once the descriptors are set. The raw pointer stays valid because the destructor
  // joins the thread before the members go away.
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return p;
}

void Process::readLoop() {
  int fds[2] = {outputFd_, logFd_};
  std::string* bufs[2] = {&out_, &err_};
  for (;;) {
    pollfd pfd[2];
    // `map` leads from a poll slot back to the stream. Once standard output has closed, the log
    // sits in slot 0 and `map[0]` is 1.
    int n = 0, map[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfd[n] = {fds[i], POLLIN, 0};
      map[n++] = i;
    }
    if (n == 0 || stopping_) break;
    // The 100 ms limit lets the loop notice `stopping_` even when nothing is written.
    if (::poll(pfd, n, 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = map[k];
      char buf[4096];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got <= 0) {
        // End of the pipe, or EIO on a terminal whose last user closed it.
        closeFd(fds[i]);
      } else {
        bufs[i]->append(buf, static_cast<size_t>(got));
      }
      changed_.notify_all();
    }
  }
  for (int& fd : fds) closeFd(fd);
  std::lock_guard lock(mu_);
  outputFd_ = -1;
  logFd_ = -1;
  readerDone_ = true;
  changed_.notify_all();
}

bool Process::waitFor(std::string Process::*buffer, std::string_view text,
                      std::chrono::milliseconds timeout, size_t from) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    const std::string& buf = this->*buffer;
    // The whole buffer from `from` on is searched each time, so a text that came in two reads,
    // "list" and then "ening", is still found.
    if (buf.size() >= from && buf.find(text, from) != std::string::npos) return true;
    if (readerDone_) return false;
    // A process that ended but left its output open to a grandchild still
    // counts as ended once it is reaped.
    lock.unlock();
    bool ended = reap(false);
    lock.lock();
    // The reader may have added its last bytes while the lock was released for `reap`, which takes
    // `mu_` itself. Search once more before giving up.
    if (ended && readerDone_) continue;
    if (Clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

bool Process::waitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(&Process::err_, text, timeout, 0);
}

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds timeout, size_t from) {
  return waitFor(&Process::out_, text, timeout, from);
}

std::string Process::log() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

// A line "2026/12/21 09:11:46 ready" comes back as "ready". Lines without slashes at 4 and 7 and a
// colon at 13 are returned whole.
std::string Process::lastLogLine() const {
  std::string all = log();
  while (!all.empty() && all.back() == '\n') all.pop_back();
  auto nl = all.rfind('\n');
  std::string line = nl == std::string::npos ? all : all.substr(nl + 1);
  // "2026/12/21 09:11:46 " is 20 bytes.
  if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') line.erase(0, 20);
  return line;
}

void Process::write(std::string_view text) {
  if (inputFd_ < 0) {
    ADD_FAILURE() << "the process has no input to write to";
    return;
  }
  writeAll(inputFd_, text);
}

void Process::closeInput() {
  // `outputFd_` also holds the terminal open, so closing `inputFd_` would not end the child's
  // input; the key does, and the terminal stays usable.
  if (terminal_) {
    // The end-of-file key acts only at the start of a line.
    if (inputFd_ >= 0) writeAll(inputFd_, "\x04");
    return;
  }
  closeFd(inputFd_);
}

bool Process::reap(bool block) {
  std::lock_guard lock(mu_);
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // Exit code 3 is stored as 3, and death by SIGTERM as -15. Once set, the status is kept and the
  // process is not waited for again.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
  return true;
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The status is checked before the deadline, so a zero time-out still notices a process that has
  // already ended.
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader take what the process wrote just before it ended.
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return readerDone_; });
  return status_;
}

ExitStatus Process::stop() {
  // A process that has already been reaped returns here, so no signal goes to a process id the
  // system may have reused.
  if (auto st = wait(std::chrono::milliseconds(0))) return *st;
  ::kill(pid_, SIGTERM);
  if (auto st = wait(std::chrono::seconds(5))) return *st;
  ::kill(pid_, SIGKILL);
  reap(true);
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return readerDone_; });
  return status_.value_or(-SIGKILL);
}

Process::~Process() {
  if (pid_ > 0) stop();
  closeFd(inputFd_);
  // The reader ends when both outputs close, which they do once the process
  // is gone; should something else hold them open, it gives up when told.
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

size_t peakResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

}  // namespace velko::testing
