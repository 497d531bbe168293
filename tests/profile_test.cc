// Profiles over the real protocol: "profile" and "update_profile" with
// every rule and code, avatars from uploads and their announcement, and a
// password change that ends the account's other sessions. Also the one
// test of the master bot's reserved address that sign-up, profiles and the
// first administrator share.
#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "tests/harness/protocol.h"

namespace velko {
namespace {

using namespace velko::testing;

TEST(ReservedSystemAddress, TrimsOneAtSignAndFoldsCase) {
  struct Case {
    std::string address;
    bool reserved;
  } cases[] = {
      {"botmaster", true},
      {"@botmaster", true},
      {"  @BOTMASTER \t", true},
      {"BotMaster", true},
      {"botmaſter", true},        // long s folds to s
      {"@BOTMAſTER", true},
      {"\u3000botmaster\u00A0", true},  // Unicode blanks are trimmed too
      {"@@botmaster", false},     // only one "@" is dropped
      {"bot master", false},
      {"botmaster@example.com", false},
      {"botmasters", false},
      {"ｂｏｔｍａｓｔｅｒ", false},  // full-width letters are other letters
      {"", false},
      {"@", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::reservedSystemAddress(c.address), c.reserved) << c.address;
}

}  // namespace
}  // namespace velko
