// Running the real server binary from tests.
//
// Each test makes its own `TempDir`, writes a configuration into it with
// `writeConfig` (a free loopback port chosen here, the SQLite database and
// the media folder inside the folder) and starts the binary there:
//
//   TempDir dir;
//   int port = writeConfig(dir.path());
//   auto server = Process::start({.workdir = dir.path()});
//   ASSERT_TRUE(server->waitForLog("listening")) << server->log();
//   ... speak to 127.0.0.1:port ...
//   server->stop();
//
// Standard error (the log) and standard output are captured separately by a
// reader thread, so a chatty process never blocks on a full pipe. With
// `Input::Terminal` the process runs under a pseudo-terminal: its standard
// input and output are the terminal (what `write` sends is typed on it, and
// the terminal's echo shows in `output()`), while standard error stays a
// pipe so the log is kept apart from the dialogue.
//
// Every wait has a time-out; a `Process` that goes out of scope is stopped
// (SIGTERM, then SIGKILL) and reaped, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/json.h"

namespace velko::testing {

// Generous bound for every wait: the binary may start slowly under load.
inline constexpr std::chrono::milliseconds kWait{20000};

// Whether this is the AddressSanitizer build, where memory figures mean
// nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The peak resident memory of a process so far, in bytes (0 when unknown).
size_t peakResident(pid_t pid);

// A fresh folder of its own, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const;
  // Writes a file (its folders made as needed), replacing what was there.
  void write(std::string_view name, std::string_view text) const;
  // The content of a file; empty when it cannot be read.
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Writes "config.json" into `dir`: "listen" on 127.0.0.1 and a free port,
// the SQLite database at dir/data/server.db and the media at dir/data/media,
// then every key of `overrides` replacing or adding a top-level key. Returns
// the port.
int writeConfig(const std::string& dir, const json::object& overrides = {});

enum class Input {
  Null,      // standard input reads from /dev/null
  Pipe,      // `write` feeds standard input; `closeInput` ends it
  Terminal,  // a pseudo-terminal is standard input and standard output
};

struct StartOptions {
  std::string workdir;            // the working folder of the process
  std::vector<std::string> args;  // arguments after the program's name
  Input input = Input::Null;
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  // When set, the process starts with these soft and hard limits on open
  // files.
  std::optional<std::pair<unsigned, unsigned>> openFiles;
  // Command words that run the binary ("ip netns exec NAME"), found on PATH.
  std::vector<std::string> wrapper;
  std::string binary;  // the program; the server binary when empty
};

// Exit status as a number: the exit code, or minus the signal that ended it.
using ExitStatus = int;

class Process {
 public:
  // Starts the server binary. Fails the calling test (and returns nullptr)
  // when it cannot be started.
  static std::unique_ptr<Process> start(const StartOptions& options);
  // Runs `body` in a forked child set up like the binary (working folder,
  // input, captured output) and exits with its result: for driving
  // functions of the program in-process, such as console prompts.
  static std::unique_ptr<Process> startFunction(std::function<int()> body, const StartOptions& options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the log (standard error) contains `text`, or the process
  // has ended and its output is read; true when the text appeared.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = kWait);
  // The same on standard output (the terminal's output with Input::Terminal).
  // `from` skips that many bytes of the output first, so a prompt shown
  // again can be told from its first showing.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = kWait, size_t from = 0);

  std::string log() const;
  std::string output() const;
  // The last line of the log, without its date and time.
  std::string lastLogLine() const;

  // Types or pipes text into standard input (Input::Pipe or Terminal).
  void write(std::string_view text);
  // Ends standard input: closes the pipe, or types the end-of-file key on
  // an empty terminal line.
  void closeInput();

  // Waits for the process to end and reaps it; nullopt on time-out.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = kWait);
  // Sends SIGTERM, waits a little, then SIGKILL; reaps it; returns the status.
  ExitStatus stop();

 private:
  Process() = default;
  static std::unique_ptr<Process> launch(const std::function<void()>& childBody, const StartOptions& options);
  void readLoop();
  bool waitFor(std::string Process::*buffer, std::string_view text,
               std::chrono::milliseconds timeout, size_t from);
  bool reap(bool block);

  pid_t pid_ = -1;
  int inputFd_ = -1;   // pipe or terminal master we write to
  int outputFd_ = -1;  // pipe or terminal master we read from
  int logFd_ = -1;     // standard error pipe
  bool terminal_ = false;
  std::optional<ExitStatus> status_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool readerDone_ = false;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace velko::testing
