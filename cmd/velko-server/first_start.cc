/*
 * Takes a server from an empty folder to a loaded config and the credentials of its first
 * administrator. loadServerConfig falls back to createLocalConfig only if the config is missing,
 * the run is interactive and a terminal is attached. promptAdmin asks for an address, then a
 * password, and repeats each question until the entry passes, input ends or reading fails.
 * Outcomes travel as Result or Error values; a default Error means success and one that tests true
 * is a failure.
 */
#include "cmd/velko-server/first_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/console.h"
#include "internal/platform/file.h"
#include "internal/platform/mail.h"
#include "internal/platform/text.h"

namespace velko::cli {

// The ./data paths must stay in step with those createLocalConfig checks and creates.
const char kLocalConfig[] =
    "{\n"
    "  \"listen\": \"127.0.0.1:7474\",\n"
    "  \"registration_enabled\": false,\n"
    "  \"bot_creation\": \"approval\",\n"
    "  \"database\": {\"driver\": \"sqlite\", \"sqlite_path\": \"./data/server.db\"},\n"
    "  \"media\": {\"driver\": \"local\", \"local_path\": \"./data/media\"}\n"
    "}\n";

namespace {

constexpr size_t kMaxLine = 65536;
const char kCancelled[] = "ввод отменён";

// Creates `path` and its missing parents with the given permission bits.
Error makeFolders(const std::string& path, mode_t mode) {
  // Walks the path one slash at a time: "data/media" makes "data", then "data/media". A leading
  // slash yields an empty prefix, which is skipped.
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == ".") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", prefix, errno);
    struct stat st{};
    // EEXIST is also what mkdir reports for a plain file of that name, so the type is checked.
    // stat follows links, so a link to a folder is accepted.
    if (::stat(prefix.c_str(), &st) != 0) return osError("stat", prefix, errno);
    if (!S_ISDIR(st.st_mode)) return osError("mkdir", prefix, ENOTDIR);
  }
  return {};
}

void writeOut(std::string_view text) {
  std::cout << text;
  std::cout.flush();
}

}  // namespace

Result<config::Config> loadServerConfig(const std::string& path, bool interactive) {
  auto loaded = config::Load(path);
  if (!loaded.ok() && interactive && loaded.error().is(ErrorKind::FileNotFound)) {
    if (console::stdinIsTerminal()) return createLocalConfig(path);
    // Keeps the FileNotFound kind, so the caller can still tell a missing config from a broken
    // one.
    return Error(cat(loaded.error().message(), ": для первого запуска откройте терминал в каталоге сервера"),
                 ErrorKind::FileNotFound);
  }
  return loaded;
}

Result<config::Config> createLocalConfig(const std::string& path) {
  struct stat st{};
  // Only a definite ENOENT lets setup go on; a database without its config, or a failed lookup,
  // stops it. lstat also counts a dangling link as present.
  if (::lstat("data/server.db", &st) == 0 || errno != ENOENT)
    return Error("проверьте data/server.db: перед запуском восстановите исходный config.json");
  if (Error err = makeFolders("data/media", 0700)) return err;

  // O_EXCL makes open fail if the path already exists, so an existing config is not overwritten.
  // Mode 0600 limits the file to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  std::string_view text = kLocalConfig;
  Error writeErr;
  // write may take only part of the text or be interrupted by a signal, so the loop continues from
  // `done`.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = osError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error; an earlier error takes precedence.
  if (::close(fd) != 0 && !writeErr) writeErr = osError("close", path, errno);
  if (writeErr) {
    // A partial file would block the dialogue at the next start.
    ::unlink(path.c_str());
    return writeErr;
  }
  writeOut("Создан config.json. Доступ только с этого компьютера.\n");
  return config::Load(path);
}

Result<app::AdminCredentials> promptAdmin(const std::string& defaultEmail) {
  if (!console::stdinIsTerminal())
    return Error("задайте email и пароль первого администратора в интерактивном терминале");
  writeOut("Первоначальная настройка сервера Talvoro\n");
  auto email = readAdminEmail(std::cin, std::cout, defaultEmail);
  if (!email.ok()) return email.error();
  auto password = promptPassword();
  if (!password.ok()) return password.error();
  return app::AdminCredentials{*email, *password};
}

// Returns the address trimmed and in lower case. Enter alone takes the default, which must pass
// the same check, so an unusable default leads to another prompt.
Result<std::string> readAdminEmail(std::istream& in, std::ostream& out, const std::string& defaultEmail) {
  std::string def = trimSpace(defaultEmail);
  for (;;) {
    out << "Введите email администратора (логин)";
    if (!def.empty()) out << " [" << def << "]";
    out << ": ";
    out.flush();

    std::string line;
    bool any = false, ended = false;
    for (;;) {
      // Reading byte by byte applies the length cap while the line grows: 65536 bytes are
      // accepted, one more is an error.
      int c = in.get();
      if (c == std::char_traits<char>::eof()) {
        ended = true;
        break;
      }
      any = true;
      if (c == '\n') break;
      if (line.size() >= kMaxLine) return Error("input line too long");
      line.push_back(static_cast<char>(c));
    }
    // A last line without a newline is still used; input counts as cancelled only when it ends
    // before any byte.
    if (ended && !any) {
      if (in.bad()) return Error("read error on standard input");
      return Error(kCancelled);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();

    std::string email = trimSpace(line);
    if (email.empty()) email = def;
    email = asciiLower(email);
    if (email.size() <= 254 && mail::isBareAddress(email)) return email;
    out << "Введите адрес почты без имени, например admin@example.com.\n";
    out.flush();
  }
}

Result<std::string> promptPassword() {
  auto readEntry = [](std::string_view prompt) -> Result<std::string> {
    std::cout.flush();
    auto entry = console::readHiddenLine(prompt);
    writeOut("\n");
    // The end of input at this prompt cancels as it does at the address
    // prompt, rather than ending with a bare "EOF".
    if (!entry.ok() && entry.error().is(ErrorKind::Closed)) return Error(kCancelled);
    return entry;
  };
  for (;;) {
    auto first = readEntry("Придумайте пароль (от 12 символов, до 72 байт; ввод скрыт): ");
    if (!first.ok()) return first.error();
    // Empty input cancels only at the first prompt. An empty repetition is a mismatch and starts
    // both prompts again.
    if (first->empty()) return Error(kCancelled);
    auto second = readEntry("Повторите пароль: ");
    if (!second.ok()) return second.error();
    if (validPassword(*first, *second)) return *first;
    writeOut("Пароли не совпадают, содержат крайние пробелы или не подходят по длине.\n");
  }
}

// The minimum counts characters and the maximum counts bytes: 12 Cyrillic letters take 24 bytes in
// UTF-8, and 36 reach the limit of 72. UTF-8 is checked before code points are counted. Outer
// spaces are refused, not silently stripped.
bool validPassword(const std::string& first, const std::string& second) {
  return first == second && trimSpace(first) == first && validUTF8(first) &&
         codePoints(first) >= 12 && first.size() <= 72;
}

}  // namespace velko::cli
