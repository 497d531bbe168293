// The program's start: command line, choice of mode, the local-only
// configuration written at a first start, and the console dialogue for the
// first administrator.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/velko-server/first_start.h"
#include "internal/platform/json.h"
#include "tests/harness/process.h"

namespace velko {
namespace {

using testing::Input;
using testing::Process;
using testing::TempDir;

// Reads the entry itself through lstat, so a symbolic link reports its own mode and not its
// target's. A path that can't be read gives 0, which differs from the 0600 and 0700 the tests
// expect, so a missing file fails the comparison without a separate existence check. The mask
// drops the file-type bits and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Compared in two ways: byte for byte against what createLocalConfig writes, and as parsed JSON
// against the file of a running server, which has been rewritten with extra keys by then. A change
// of spacing or key order breaks the first comparison but not the second.
const char kLocalConfigText[] =
    "{\n"
    "  \"listen\": \"127.0.0.1:7474\",\n"
    "  \"registration_enabled\": false,\n"
    "  \"bot_creation\": \"approval\",\n"
    "  \"database\": {\"driver\": \"sqlite\", \"sqlite_path\": \"./data/server.db\"},\n"
    "  \"media\": {\"driver\": \"local\", \"local_path\": \"./data/media\"}\n"
    "}\n";

TEST(FirstStart, WritesLocalConfigOnConsole) {
  TempDir dir;
  // A terminal together with an empty argument list is what leads to the first-start path; the
  // StartCases table shows that a lone argument or redirected input ends with status 1 in the same
  // empty folder.
  auto server = Process::start({.workdir = dir.path(), .args = {}, .input = Input::Terminal, .env = {}});
  ASSERT_TRUE(server);
  // The terminal turns the line feed into "\r\n", so the expected text has to carry both
  // characters.
  ASSERT_TRUE(server->waitForOutput("Создан config.json. Доступ только с этого компьютера.\r\n"))
      << server->output() << server->log();
  EXPECT_EQ(modeOf(dir.file("data")), 0700u);
  EXPECT_EQ(modeOf(dir.file("data/media")), 0700u);
  // Then the server runs from the new file, adds its Web Push keys to it
  // and asks for the first administrator on the same console.
  ASSERT_TRUE(server->waitForOutput("Введите email администратора (логин): ")) << server->output();
  // Read after the address prompt has appeared, because the keys are in the file by then. Reading
  // right after the "created" message could catch the file before they were added.
  auto written = json::parse(dir.read("config.json"));
  auto local = json::parse(kLocalConfigText);
  ASSERT_TRUE(written.ok() && written->is_object() && local.ok()) << dir.read("config.json");
  json::object settings = written->as_object();
  // A missing or wrongly typed "web_push" becomes an empty object here, so the test fails at the
  // key check below and prints the file.
  json::object keys = settings.contains("web_push") && settings["web_push"].is_object()
                          ? settings["web_push"].as_object()
                          : json::object();
  settings.erase("web_push");
  // With "web_push" taken out, the rest must equal the local text exactly, so a setting that the
  // rewrite added, dropped or changed would show up here.
  EXPECT_EQ(json::value(settings), *local);
  EXPECT_TRUE(keys.contains("vapid_public_key") && keys.contains("vapid_private_key")) << dir.read("config.json");
  // Checked after the keys were added, so the rewrite must keep the private key's file at
  // owner-only access as well.
  EXPECT_EQ(modeOf(dir.file("config.json")), 0600u);
  // Typed in mixed case on purpose: the closing message below must show the login in lower case.
  server->write("Owner@Example.com\n");
  ASSERT_TRUE(server->waitForOutput("Придумайте пароль")) << server->output();
  server->write("a-long-password\n");
  ASSERT_TRUE(server->waitForOutput("Повторите пароль: ")) << server->output();
  server->write("a-long-password\n");
  ASSERT_TRUE(server->waitForOutput("Администратор успешно создан. Логин: owner@example.com"))
      << server->output() << server->log();
  // The listener may find the fixed port taken on a busy machine; either way
  // the address line is written first.
  EXPECT_TRUE(server->waitForLog("Talvoro · сервер слушает 127.0.0.1:7474")) << server->log();
  server->stop();
}

TEST(FirstStart, LocalConfigText) {
  TempDir dir;
  // The function runs in a child whose working directory is the temporary folder, so the relative
  // name "config.json" lands there. Its result comes back as printed text: "RESULT[]" means
  // success, and anything between the brackets is the error message.
  auto child = Process::startFunction(
      [] {
        auto got = cli::createLocalConfig("config.json");
        std::printf("RESULT[%s]\n", got.ok() ? "" : got.error().message().c_str());
        return 0;
      },
      {.workdir = dir.path(), .args = {}, .input = Input::Null, .env = {}});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->waitForOutput("RESULT[]")) << child->output();
  EXPECT_EQ(child->wait(), 0);
  std::string text = dir.read("config.json");
  EXPECT_EQ(text, kLocalConfigText);
  // Pins the length that the next test relies on: its limit of 100 bytes must stay below the size
  // of this text, or the write would no longer fail part-way.
  EXPECT_EQ(text.size(), 229u);
  EXPECT_EQ(modeOf(dir.file("config.json")), 0600u);
}

TEST(FirstStart, PartlyWrittenConfigIsRemoved) {
  // A file-size limit below the 229 bytes makes the write fail half-way.
  TempDir dir;
  auto child = Process::startFunction(
      [] {
        // By default SIGXFSZ ends the process when a write passes the file-size limit. Ignored, it
        // lets the write fail with an error that createLocalConfig can report and clean up after.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 100 bytes, so the file can take the start of the 229-byte
        // text but not the rest. The limit is set inside the child and leaves the test process
        // alone.
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto got = cli::createLocalConfig("config.json");
        std::printf("RESULT[%s]\n", got.ok() ? "" : got.error().message().c_str());
        return 0;
      },
      {.workdir = dir.path(), .args = {}, .input = Input::Null, .env = {}});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->waitForOutput("RESULT[write config.json: file too large]")) << child->output();
  EXPECT_EQ(child->wait(), 0);
  // A truncated file left behind would count as an existing configuration, and the next start
  // would end with a JSON error as in the BrokenConfig case, without offering the first start
  // again.
  EXPECT_FALSE(dir.exists("config.json"));
}

// One run of the server: how the folder is prepared, the arguments and input it gets, and the exit
// status and log line it must end with. PrintTo makes the test framework show the case's name in
// its messages.
struct StartCase {
  const char* name;
  std::vector<std::string> args;
  Input input;
  // A further value, "dblink", makes data/server.db a symbolic link to a target that doesn't
  // exist.
  const char* setup;  // "": empty folder; "config": a valid config; "db": data/server.db; "broken": bad JSON
  int status;
  // For status 2 this text may stand anywhere in the log; for the other statuses it must be the
  // whole last line.
  const char* lastLog;  // with "%c" standing for "open config.json: no such file or directory"
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class StartCases : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartCases, EndsAsExpected) {
  const StartCase& c = GetParam();
  TempDir dir;
  std::string setup = c.setup;
  if (setup == "config") testing::writeConfig(dir.path());
  if (setup == "broken") dir.write("config.json", "{\"listen\": ");
  if (setup == "db") dir.write("data/server.db", "");
  // A check that follows links would report no database here and go on to write a new
  // configuration. The case expects the same refusal as for a real file, so the link itself has to
  // count.
  if (setup == "dblink") {
    ::mkdir(dir.file("data").c_str(), 0700);
    ASSERT_EQ(::symlink("/nonexistent/server.db", dir.file("data/server.db").c_str()), 0);
  }
  auto server = Process::start({.workdir = dir.path(), .args = c.args, .input = c.input, .env = {}});
  ASSERT_TRUE(server);
  // The server must end by itself in each case. Even the one that goes on to run the server stops,
  // because it has no administrator and no terminal to ask for one.
  auto status = server->wait();
  ASSERT_TRUE(status.has_value()) << server->log();
  EXPECT_EQ(*status, c.status) << server->log();
  std::string want = c.lastLog;
  // Replaces the two characters of the placeholder and keeps what follows, so "%c: text" becomes
  // "open config.json: no such file or directory: text".
  if (auto at = want.find("%c"); at != std::string::npos)
    want.replace(at, 2, "open config.json: no such file or directory");
  // A command-line error also prints the usage text, so the message is searched for in the whole
  // log and the usage heading is required next to it.
  if (c.status == 2) {
    EXPECT_NE(server->log().find(want), std::string::npos) << server->log();
    EXPECT_NE(server->log().find("Usage of "), std::string::npos) << server->log();
  } else {
    EXPECT_EQ(server->lastLogLine(), want) << server->log();
  }
  // Where the folder had no configuration, the run must not have created one, nor the media
  // folder: a refused start or a listing leaves no first-start files behind.
  if (setup != "config" && setup != "broken") {
    EXPECT_FALSE(dir.exists("config.json"));
    EXPECT_FALSE(dir.exists("data/media"));
  }
}

// Each row gives name, arguments, input, setup, status and last log line. The names become part of
// the test names, so they must be unique and hold just letters and digits. Some rows pin finer
// rules: "--restore" is reported as "-restore", since one or two dashes mean the same flag;
// "Postgres" is refused because the target is compared with its case; "-backup=false" counts as no
// backup and goes on to the normal server start.
INSTANTIATE_TEST_SUITE_P(
    Table, StartCases,
    ::testing::Values(
        StartCase{"RedirectedInput", {}, Input::Null, "", 1,
                  "%c: для первого запуска откройте терминал в каталоге сервера"},
        // Naming a flag, even with its default value, is not an interactive start.
        StartCase{"ConfigFlagOnConsole", {"-config", "config.json"}, Input::Terminal, "", 1, "%c"},
        StartCase{"ArgumentOnConsole", {"extra"}, Input::Terminal, "", 1, "%c"},
        StartCase{"DatabaseWithoutConfig", {}, Input::Terminal, "db", 1,
                  "проверьте data/server.db: перед запуском восстановите исходный config.json"},
        StartCase{"DanglingDatabaseLink", {}, Input::Terminal, "dblink", 1,
                  "проверьте data/server.db: перед запуском восстановите исходный config.json"},
        StartCase{"UnknownFlag", {"-verbose"}, Input::Null, "", 2, "flag provided but not defined: -verbose"},
        StartCase{"MissingValue", {"--restore"}, Input::Null, "", 2, "flag needs an argument: -restore"},
        StartCase{"BrokenConfig", {"-backup"}, Input::Null, "broken", 1, "json: incomplete JSON"},
        // Listing needs no configuration and wins over every other mode.
        StartCase{"ListNeedsNoConfig", {"-backup-list", "-config", "missing.json", "-backup"}, Input::Null, "", 0, ""},
        StartCase{"ListIgnoresBrokenConfig", {"--backup-list"}, Input::Null, "broken", 0, ""},
        // A backup wins over a restore, a restore over a copy.
        StartCase{"BackupBeforeRestore", {"-restore", "a.zip", "-backup"}, Input::Null, "config", 0, ""},
        StartCase{"RestoreBeforeMigrate", {"-migrate=sqlite", "-restore=a.zip"}, Input::Null, "config", 1,
                  "open a.zip: no such file or directory"},
        StartCase{"MigrateTargetInOtherCase", {"-migrate", "Postgres", "-target-postgres-dsn", "host=x"}, Input::Null,
                  "config", 1, "target must be sqlite or postgres"},
        StartCase{"BackupFalseRunsServer", {"-backup=false"}, Input::Null, "config", 1,
                  "задайте email и пароль первого администратора в интерактивном терминале"}),
    [](const auto& info) { return std::string(info.param.name); });

// The dialogue functions run in a forked child whose console is a
// pseudo-terminal; the child prints what they returned.
std::unique_ptr<Process> runPromptAdmin(const TempDir& dir, std::string defaultEmail, Input input = Input::Terminal) {
  // The default address is captured by value, so the child has its own copy. Input can be set to
  // something other than a terminal to test the refusal.
  return Process::startFunction(
      [defaultEmail] {
        auto got = cli::promptAdmin(defaultEmail);
        std::ostringstream hex;
        if (got.ok()) {
          // The password is printed as hex digits, because the tests search the output to prove
          // that typed passwords were not echoed, and a plain copy in the result would spoil that
          // check. The unsigned type keeps bytes above 127 from turning negative, and printing
          // each half byte on its own keeps leading zeros.
          for (unsigned char ch : got->password) hex << std::hex << int(ch >> 4) << int(ch & 15);
        }
        // The fields are address, password in hex and error. Success leaves the third empty,
        // failure the first two. The leading line feed puts the result on a line of its own after
        // an unfinished prompt.
        std::fprintf(stdout, "\nRESULT[%s|%s|%s]\n", got.ok() ? got->email.c_str() : "",
                     hex.str().c_str(), got.ok() ? "" : got.error().message().c_str());
        return 0;
      },
      {.workdir = dir.path(), .args = {}, .input = input, .env = {}});
}

// Must encode exactly as the child in runPromptAdmin does, as the two strings are compared. For
// example "я", the bytes D1 8F, gives "d18f".
std::string hexOf(std::string_view s) {
  std::ostringstream hex;
  for (unsigned char ch : s) hex << std::hex << int(ch >> 4) << int(ch & 15);
  return hex.str();
}

TEST(AdminDialogue, AsksUntilAddressAndPasswordsAreAcceptable) {
  TempDir dir;
  auto child = runPromptAdmin(dir, "  Boss@Example.ORG ");
  ASSERT_TRUE(child);
  // The default is offered without its outer blanks but with its capitals; lower case appears only
  // in the returned address.
  const std::string emailPrompt = "Введите email администратора (логин) [Boss@Example.ORG]: ";
  ASSERT_TRUE(child->waitForOutput("Первоначальная настройка сервера Talvoro\r\n")) << child->output();
  ASSERT_TRUE(child->waitForOutput(emailPrompt)) << child->output();

  const std::string retry = "Введите адрес почты без имени, например admin@example.com.\r\n";
  // A display name and bare angle brackets are refused, and so is an address of 243 + 12 = 255
  // bytes. The AdminEmail table accepts one of 254.
  for (std::string bad : {std::string("Boss <boss@example.org>"), std::string("<boss@example.org>"),
                          std::string(243, 'a') + "@example.org"}) {  // 255 bytes
    // The output keeps growing and the same prompt comes back many times. Searching from the
    // length noted before the write stops an earlier prompt from satisfying the wait.
    size_t mark = child->output().size();
    child->write(bad + "\n");
    ASSERT_TRUE(child->waitForOutput(retry + emailPrompt, testing::kWait, mark)) << child->output();
  }
  size_t mark = child->output().size();
  child->write("\n");  // the default, lower-cased

  const std::string first = "Придумайте пароль (от 12 символов, до 72 байт; ввод скрыт): ";
  const std::string again = "Повторите пароль: ";
  const std::string mismatch =
      "Пароли не совпадают, содержат крайние пробелы или не подходят по длине.\r\n";
  ASSERT_TRUE(child->waitForOutput(first, testing::kWait, mark)) << child->output();
  struct Pair {
    std::string a, b;
  } refused[] = {
      {"abcdefghijk", "abcdefghijk"},      // 11 characters
      {"abcdefghijkl ", "abcdefghijkl "},  // trailing blank
      {"abcdefghijkl", "abcdefghijkm"},    // different
      {std::string(73, 'x'), std::string(73, 'x')},
  };
  // Both passwords are asked for before the pair is judged, even if the first is already too
  // short. Each refusal gives the same message and returns to the first password prompt, not to
  // the address.
  for (const auto& p : refused) {
    mark = child->output().size();
    child->write(p.a + "\n");
    ASSERT_TRUE(child->waitForOutput(again, testing::kWait, mark)) << child->output();
    mark = child->output().size();
    child->write(p.b + "\n");
    ASSERT_TRUE(child->waitForOutput(mismatch + first, testing::kWait, mark)) << child->output();
  }
  const std::string good = "абвгдежзийкл";  // 12 characters, 24 bytes
  // Each answer waits for its own prompt: typed while the terminal echoes
  // between two prompts, it would show.
  mark = child->output().size();
  child->write(good + "\n");
  ASSERT_TRUE(child->waitForOutput(again, testing::kWait, mark)) << child->output();
  mark = child->output().size();
  child->write(good + "\n");
  ASSERT_TRUE(child->waitForOutput("RESULT[", testing::kWait, mark)) << child->output();
  EXPECT_TRUE(child->waitForOutput("RESULT[boss@example.org|" + hexOf(good) + "|]")) << child->output();
  // Nothing typed at the password prompts was shown.
  EXPECT_EQ(child->output().find("abcdefghijk"), std::string::npos) << child->output();
  EXPECT_EQ(child->output().find(good), std::string::npos);
  EXPECT_EQ(child->wait(), 0);
}

// Three ways to give up lead to the same error. The terminal turns the "\x04" character into end
// of input when it comes at the start of a line. An empty password cancels the dialogue, whereas
// one that is too short is asked for again.
TEST(AdminDialogue, CancelsOnEndOfInputAndEmptyPassword) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // "\x04" ends input
  } cases[] = {
      {"end at address", {"\x04"}},
      {"empty password", {"admin@example.com\n", "\n"}},
      {"end at password", {"admin@example.com\n", "\x04"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto child = runPromptAdmin(dir, "");
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitForOutput("Введите email администратора (логин): ")) << c.name << child->output();
    for (size_t i = 0; i < c.typed.size(); ++i) {
      // The first answer follows the address prompt awaited above; a second one must wait for the
      // password prompt, or it would be typed before the dialogue is ready for it.
      if (i > 0) {
        ASSERT_TRUE(child->waitForOutput("ввод скрыт): ")) << c.name << child->output();
      }
      child->write(c.typed[i]);
    }
    EXPECT_TRUE(child->waitForOutput("RESULT[||ввод отменён]")) << c.name << child->output();
    EXPECT_EQ(child->wait(), 0);
  }
}

TEST(AdminDialogue, RefusedWithoutConsole) {
  TempDir dir;
  auto child = runPromptAdmin(dir, "a@b.c", Input::Null);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->waitForOutput(
      "RESULT[||задайте email и пароль первого администратора в интерактивном терминале]"))
      << child->output();
  // The refusal must come before the heading is printed, and a default address doesn't get round
  // the need for a terminal.
  EXPECT_EQ(child->output().find("Первоначальная"), std::string::npos);
  EXPECT_EQ(child->wait(), 0);
}

TEST(AdminEmail, ReadsLines) {
  struct Case {
    std::string input, def, result, error;
    int prompts;
  } cases[] = {
      {"Admin@Example.com\n", "", "admin@example.com", "", 1},
      {"  \n", " Root@Host.Example ", "root@host.example", "", 1},
      {"\nb@c.d\n", "", "b@c.d", "", 2},  // no default: an empty line is asked again
      {"x <b@c.d>\nb@c.d", "", "b@c.d", "", 2},  // a last line without line feed counts
      {std::string(242, 'a') + "@example.org\n", "", std::string(242, 'a') + "@example.org", "", 1},
      {"bad\n", "", "", "ввод отменён", 2},
      {"", "d@e.f", "", "ввод отменён", 1},
      {std::string(65537, 'a') + "\n", "", "", "input line too long", 1},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto got = cli::readAdminEmail(in, out, c.def);
    std::string label = c.input.substr(0, 40);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << label << got.error().message();
      EXPECT_EQ(*got, c.result) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
    std::string text = out.str();
    int prompts = 0;
    // Counts the prompts by moving one byte past each match. The retry message begins with
    // "Введите адрес" and so isn't counted.
    for (size_t at = text.find("Введите email"); at != std::string::npos; at = text.find("Введите email", at + 1))
      ++prompts;
    EXPECT_EQ(prompts, c.prompts) << label << text;
  }
  std::ostringstream out;
  std::istringstream in("a@b.c\n");
  ASSERT_TRUE(cli::readAdminEmail(in, out, "  X@Y.z ").ok());
  EXPECT_EQ(out.str(), "Введите email администратора (логин) [X@Y.z]: ");
}

TEST(AdminPassword, Rules) {
  // The rows probe each rule at its edge: at least 12 characters, at most 72 bytes, both entries
  // equal with case counted, no blank or tab at either end, and valid UTF-8. Blanks inside are
  // allowed.
  struct Case {
    std::string a, b;
    bool ok;
  } cases[] = {
      {"abcdefghijkl", "abcdefghijkl", true},
      {"абвгдежзийкл", "абвгдежзийкл", true},  // 12 characters in 24 bytes
      {"абвгдежзийк", "абвгдежзийк", false},   // 11 characters in 22 bytes
      {"abcdefghijk", "abcdefghijk", false},
      {std::string(72, 'x'), std::string(72, 'x'), true},
      {std::string(73, 'x'), std::string(73, 'x'), false},
      {"abcdefghijkl", "abcdefghijkL", false},
      {" abcdefghijkl", " abcdefghijkl", false},
      {"abcdefghijkl\t", "abcdefghijkl\t", false},
      {"abcdefghij\xff\xfe", "abcdefghij\xff\xfe", false},  // not UTF-8
      {"abc def ghi jkl", "abc def ghi jkl", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::validPassword(c.a, c.b), c.ok) << c.a;
}

}  // namespace
}  // namespace velko
