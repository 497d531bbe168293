// The platform's address parser and command-line parser.
#include <cstdio>

#include <gtest/gtest.h>

#include "internal/platform/flags.h"
#include "internal/platform/mail.h"

namespace velko {
namespace {

// Bare means that the whole text is the address: a display name, angle brackets, a comment, a
// leading space or a second address each rule it out. The domain may be a single label or a
// bracketed IP address, but neither side of the @ may be empty, and dots may not lead, trail or
// double.
TEST(MailAddress, BareAddressOnly) {
  struct Case {
    const char* text;
    bool bare;
  } cases[] = {
      {"admin@example.com", true},
      {"first.last+tag@sub.example.org", true},
      {"o'hara!#$%&*/=?^_`{|}~-@example.com", true},
      {"user@[192.0.2.1]", true},
      {"a@b", true},
      {"Admin <admin@example.com>", false},
      {"<admin@example.com>", false},
      {"\"Admin\" <admin@example.com>", false},
      {"\"a b\"@example.com", false},  // the bare form drops the quotes
      {"admin@example.com (office)", false},
      {" admin@example.com", false},
      {"admin@example.com,b@example.com", false},
      {"admin", false},
      {"@example.com", false},
      {"admin@", false},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"a@example..com", false},
      {"a@@example.com", false},
      {"a b@example.com", false},
      {"адмін@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::isBareAddress(c.text), c.bare) << c.text;
}

TEST(MailAddress, ParsesMailboxForms) {
  // The escaped quotes inside the name are undone, and the comment "(boss)" goes into neither the
  // name nor the address.
  auto named = mail::parseAddress("\"Ann \\\"A\\\" Lee\" (boss) <ann@example.com>");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->name, "Ann \"A\" Lee");
  EXPECT_EQ(named->address, "ann@example.com");

  auto quoted = mail::parseAddress("\"a b\"@example.com");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->address, "a b@example.com");

  // An unclosed angle bracket, an unclosed comment and the group form are errors, not partial
  // results.
  EXPECT_FALSE(mail::parseAddress("Ann <ann@example.com").ok());
  EXPECT_FALSE(mail::parseAddress("a@example.com (open").ok());
  EXPECT_FALSE(mail::parseAddress("Group: a@example.com;").ok());
}

// Holds copies of what one parse produced, so a test can look at them after the FlagSet is gone.
// The set field counts flags named in the arguments, even when the value given equals the default.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool backup;
  size_t set;
  std::vector<std::string> rest;
  std::string err;
};

Parsed parseFlags(std::vector<std::string> args) {
  FlagSet flags("velko-server");
  std::string* config = flags.text("config", "config.json", "server config path");
  bool* backup = flags.boolean("backup", false, "create backup");
  std::FILE* err = std::tmpfile();
  // The braces matter: their items are evaluated from left to right, so parse has run before
  // config, backup and the counts are read.
  Parsed p{flags.parse(args, err), *config, *backup, flags.flagsSet(), flags.args(), ""};
  // The file was just written, so the position has to go back to the start before reading; up to
  // 4096 bytes of the output are kept.
  std::rewind(err);
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, err);
  p.err.assign(buf, n);
  std::fclose(err);
  return p;
}

// Parsing stops at the first argument that is not a flag, and the rest is passed on untouched,
// even if it looks like flags. A lone "-" is such an argument and stays in the rest, while "--"
// ends the flags and is dropped.
TEST(Flags, Forms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    bool backup;
    size_t set;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::Ok, "config.json", false, 0, {}},
      {{"-config", "a.json"}, O::Ok, "a.json", false, 1, {}},
      {{"--config=b.json"}, O::Ok, "b.json", false, 1, {}},
      {{"-config="}, O::Ok, "", false, 1, {}},
      {{"-config", "config.json"}, O::Ok, "config.json", false, 1, {}},  // named, though the default
      {{"-config", "-backup"}, O::Ok, "-backup", false, 1, {}},          // a text flag takes the next argument
      {{"--backup"}, O::Ok, "config.json", true, 1, {}},
      {{"-backup=false"}, O::Ok, "config.json", false, 1, {}},
      {{"-backup=T"}, O::Ok, "config.json", true, 1, {}},
      {{"-backup", "false"}, O::Ok, "config.json", true, 1, {"false"}},  // booleans never take the next one
      {{"extra"}, O::Ok, "config.json", false, 0, {"extra"}},
      {{"-", "-backup"}, O::Ok, "config.json", false, 0, {"-", "-backup"}},
      {{"--", "-backup"}, O::Ok, "config.json", false, 0, {"-backup"}},
      {{"-backup", "x", "-config", "c"}, O::Ok, "config.json", true, 1, {"x", "-config", "c"}},
      {{"-nope"}, O::Bad, "config.json", false, 0, {}},
      {{"-config"}, O::Bad, "config.json", false, 0, {}},
      {{"-backup=maybe"}, O::Bad, "config.json", false, 0, {}},
      {{"---config=x"}, O::Bad, "config.json", false, 0, {}},
      {{"-help"}, O::Help, "config.json", false, 0, {}},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Parsed p = parseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    // For Bad and Help only the outcome and the usage text are checked, so the values in those
    // rows have no effect.
    if (c.outcome != O::Ok) {
      EXPECT_NE(p.err.find("Usage of velko-server:"), std::string::npos) << label;
      continue;
    }
    EXPECT_EQ(p.config, c.config) << label;
    EXPECT_EQ(p.backup, c.backup) << label;
    EXPECT_EQ(p.set, c.set) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// The error line comes first and names the flag with one dash and without its value, so "--nope=1"
// is reported as "-nope".
TEST(Flags, Messages) {
  EXPECT_EQ(parseFlags({"--nope=1"}).err.rfind("flag provided but not defined: -nope\n", 0), 0u);
  EXPECT_EQ(parseFlags({"-config"}).err.rfind("flag needs an argument: -config\n", 0), 0u);
  // Help output is compared whole. Flags are listed by name, not in the order they were
  // registered, and the false default of backup is not printed.
  EXPECT_EQ(parseFlags({"-h"}).err,
            "Usage of velko-server:\n"
            "  -backup\n    \tcreate backup\n"
            "  -config string\n    \tserver config path (default \"config.json\")\n");
}

}  // namespace
}  // namespace velko
