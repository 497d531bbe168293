// The console's settings and branding over real connections, on SQLite and
// PostgreSQL, and the public branding page; the branding rules as a table.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "tests/harness/console.h"

namespace velko::testing {
namespace {

// Rows name the field they set through designated initialisers, so a refused row can be put down
// to that one field.
TEST(Branding, Rules) {
  struct Case {
    const char* what;
    config::Branding b;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"mixed-case accent", {.Accent = "#A1b2C3"}, true},
      {"five digits", {.Accent = "#a1b2c"}, false},
      {"colour name", {.Accent = "red"}, false},
      {"https logo", {.Logo = "https://example.com/logo.png?x=1"}, true},
      {"http logo", {.Logo = "http://example.com/logo.png"}, false},
      {"user name", {.Logo = "https://user@example.com/logo.png"}, false},
      {"blank", {.Terms = "https://example.com/a b"}, false},
      {"quote", {.Privacy = "https://example.com/\"x"}, false},
      {"no host", {.Icon = "https:///logo.png"}, false},
      {"not a link", {.Background = "logo.png"}, false},
      {"80 Cyrillic letters", {.Name = std::string(80 * 2, '\0')}, true},
      {"81 Cyrillic letters", {.Name = std::string(81 * 2, '\0')}, false},
      {"long welcome", {.Welcome = std::string(241, 'w')}, false},
      {"support of 160", {.Support = std::string(160, 's')}, true},
  };
  // The loop takes rows by reference because it rewrites the name in place before the check.
  for (Case& c : cases) {
    // Name rows carry just a byte length, two bytes per letter. The zero bytes become size / 2
    // copies of a two-byte letter: 160 bytes give 80 letters and pass, 162 give 81 and fail. The
    // limit therefore counts characters; counted in bytes, 80 would not pass where 81 fails.
    if (!c.b.Name.empty()) {
      std::string letters;
      for (size_t i = 0; i < c.b.Name.size() / 2; ++i) letters += "ж";
      c.b.Name = letters;
    }
    EXPECT_EQ(app::validBranding(c.b), c.valid) << c.what;
  }
}

class ConsoleSettings : public ConsoleTest {
 protected:
  // Sends a new request on each call, so two results can be compared to see whether the settings
  // moved in between.
  json::value home() { return ok({{"Action", "home"}}); }
};

// Refusals come first, while the log is empty and ann has heard nothing. The accepted change and
// the partial change after it build on each other.
TEST_P(ConsoleSettings, SettingsChangeTheStoredOptions) {
  auto ann = srv_->user("ann@example.test");
  // Read after ann has signed in: the answer also carries counts of people and connections, which
  // have to be the same in the later comparison.
  json::value before = home();

  // Each refusal changes nothing, logs nothing and tells nobody.
  json::object refusals[] = {
      {{"Action", "settings"}},
      {{"Action", "settings"}, {"Emoji", "apple"}},
      {{"Action", "settings"}, {"Emoji", "noto"}, {"UploadMiB", 0}},
      {{"Action", "settings"}, {"Emoji", "noto"}, {"UploadMiB", 513}},
      {{"Action", "settings"}, {"Emoji", "noto"}, {"Limits", {{"Groups", -1}}}},
      {{"Action", "settings"}, {"Emoji", "noto"}, {"Limits", {{"Creation", "everybody"}}}},
  };
  // The rows leave out the emoji set, name an unknown one, or put one value out of range. 513 is
  // refused here and 512 accepted below, which fixes the upper bound; a group limit of -1 is
  // refused while 0 passes.
  for (const auto& r : refusals) EXPECT_EQ(refused(r), "admin_operation_failed") << json::encode(r);
  EXPECT_EQ(home(), before);
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log"), 0);
  // Has to come before the accepted change, which sends ann this very event.
  EXPECT_TRUE(ofType(ann->drain(), "server_changed").empty());

  // Registration and the limit for bots are left out on purpose: the first reads back as off, the
  // second as null.
  ok({{"Action", "settings"}, {"Emoji", "fluent"}, {"Social", false}, {"UploadMiB", 512},
      {"Limits", {{"Groups", 3}, {"Channels", 0}, {"Creation", "admin"}}}});
  json::value after = home();
  EXPECT_EQ(after.at("emoji"), "fluent");
  EXPECT_EQ(after.at("registration"), false);  // absent means off
  EXPECT_EQ(after.at("social"), false);
  EXPECT_EQ(after.at("uploadMiB"), 512);
  // Channels keeps its 0 while the missing Bots is null, so "none allowed" and "no limit" stay
  // different values.
  EXPECT_EQ(after.at("limits"), json::parse(R"({"Groups":3,"Channels":0,"Bots":null,"Creation":"admin"})").value());
  EXPECT_EQ(lastSubject("settings"), "");
  // Everybody hears of it, the administrator too.
  auto changed = [](Client& c) {
    // The event arrives some time after the reply, so the client is drained up to 50 times, 20 ms
    // apart, about a second. An empty drain at i = 49 is the one way to false; a drain that finds
    // the event ends the loop.
    for (int i = 0; i < 50 && ofType(c.drain(), "server_changed").empty(); ++i) {
      if (i == 49) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  EXPECT_TRUE(changed(*ann));
  EXPECT_TRUE(changed(*root_));
  // Registration is closed now.
  WsClient bob;
  // A bare connection is used because bob has no account to sign in with.
  ASSERT_TRUE(bob.connect(srv_->port));
  bob.sendJSON({{"type", "register"}, {"id", "r"}, {"email", "bob@example.test"}, {"password", "password1"}, {"name", "Bob"}});
  EXPECT_FALSE(flag(bob.receive(), "ok"));

  // Without an upload limit the stored one stays; limits without numbers
  // remove all three.
  ok({{"Action", "settings"}, {"Emoji", "noto"}, {"Registration", true}, {"Social", true},
      {"Limits", {{"Creation", "approval"}}}});
  after = home();
  // An absent upload limit keeps 512, unlike the two switches, where absence means off. That is
  // why the request above spells out both switches.
  EXPECT_EQ(after.at("uploadMiB"), 512);
  EXPECT_EQ(after.at("registration"), true);
  EXPECT_EQ(after.at("limits"), json::parse(R"({"Groups":null,"Channels":null,"Bots":null,"Creation":"approval"})").value());
  // The stored options are what a restart reads.
  EXPECT_NE(srv_->count("SELECT count(*) FROM server_settings WHERE options LIKE '%\"upload_mib\":512%'"), 0);
}

TEST_P(ConsoleSettings, BrandingIsStoredAndServed) {
  // Reads the page without credentials and checks status and headers on each read, so the checks
  // after a refusal cover them as well.
  auto served = [&] {
    HttpResult r = httpRequest(srv_->port, "GET", "/branding");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Date, Expires");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return r.body;
  };
  const std::string empty =
      R"({"name":"","welcome":"","logo":"","icon":"","background":"","accent":"","support":"","privacy":"","terms":""})";
  // The comparison is on the exact text: a new server lists all nine keys as empty strings, in
  // this order.
  EXPECT_EQ(served(), empty);

  // A missing branding object is refused, although an empty one is valid by the rules above; taken
  // as empty, it would wipe what is stored.
  EXPECT_EQ(refused({{"Action", "branding"}}), "invalid_branding");
  EXPECT_EQ(refused({{"Action", "branding"}, {"Branding", {{"logo", "http://example.com/a.png"}}}}),
            "invalid_branding");
  EXPECT_EQ(served(), empty);

  ok({{"Action", "branding"},
      {"Branding", {{"name", "Велко"}, {"accent", "#00AAff"}, {"terms", "https://example.com/terms"}}}});
  // Fields left out of the request are served empty, and the accent keeps the letter case it was
  // sent in.
  EXPECT_EQ(served(),
            R"({"name":"Велко","welcome":"","logo":"","icon":"","background":"","accent":"#00AAff","support":"","privacy":"","terms":"https://example.com/terms"})");
  EXPECT_EQ(home().at("branding").at("name"), "Велко");
  // One row for three requests: the two refused ones were not logged.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log WHERE action='branding'"), 1);
}

TEST_P(ConsoleSettings, BackupsFromTheConsole) {
  json::value listing = ok({{"Action", "backups"}});
  EXPECT_EQ(listing.at("items").as_array().size(), 0u);
  EXPECT_EQ(listing.at("running"), false);

  // The request returns before the archive is done. The wait below polls up to 300 times, 50 ms
  // apart, about 15 seconds, and stores each answer in the listing, so the checks after it see the
  // last one.
  ok({{"Action", "createBackup"}});
  // The archive is written in the background; the list tells when.
  for (int i = 0; i < 300 && (listing = ok({{"Action", "backups"}})).at("running") == true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(listing.at("running"), false);
  EXPECT_EQ(listing.at("failed"), false);
  // Fatal when it fails, because the next line reads item 0.
  ASSERT_EQ(listing.at("items").as_array().size(), 1u);
  std::string name(listing.at("items").at(0).at("Name").as_string());
  EXPECT_TRUE(name.starts_with("talvoro-1.0.5-p1-")) << name;

  // Removal: names outside the pattern are refused and logged nowhere; a
  // removal is logged although the console's transaction is over.
  for (const char* bad : {"../config.json", "talvoro-1.0.5-p1-2026-01-01_0000.zip.tmp", ""})
    EXPECT_EQ(refused({{"Action", "deleteBackup"}, {"Key", bad}}), "admin_operation_failed") << bad;
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log WHERE action='deleteBackup'"), 0);
  // A removal answers with the new listing, empty here as the sole archive is gone.
  EXPECT_EQ(ok({{"Action", "deleteBackup"}, {"Key", name}}).at("items").as_array().size(), 0u);
  EXPECT_EQ(lastSubject("deleteBackup"), name);
  // The same name again is refused, since the file no longer exists.
  EXPECT_EQ(refused({{"Action", "deleteBackup"}, {"Key", name}}), "admin_operation_failed");

  // The plan: read, refused when empty or invalid, stored when valid.
  json::value plan = ok({{"Action", "backupPlan"}});
  // With no plan saved yet, the answer is a disabled one.
  EXPECT_EQ(plan.at("plan").at("Enabled"), false);
  EXPECT_EQ(refused({{"Action", "saveBackupPlan"}}), "admin_operation_failed");
  EXPECT_EQ(refused({{"Action", "saveBackupPlan"}, {"Value", R"({"Enabled":true,"Frequency":"hourly"})"}}),
            "admin_operation_failed");
  plan = ok({{"Action", "saveBackupPlan"},
             {"Value", R"({"Enabled":true,"Frequency":"daily","Clock":"04:30","Days":[1],"Day":1,"Keep":3})"}});
  EXPECT_EQ(plan.at("plan").at("Clock"), "04:30");
  // Read back by a separate request, so the value comes from what was stored and not from the
  // reply to the save.
  EXPECT_EQ(ok({{"Action", "backupPlan"}}).at("plan").at("Keep"), 3);
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log WHERE action IN ('backups','createBackup','backupPlan','saveBackupPlan')"), 0);
}

// A TEST_P suite runs nothing until it is instantiated, so this line is what makes the tests above
// run.
VELKO_ON_BOTH_DRIVERS(ConsoleSettings);

}  // namespace
}  // namespace velko::testing
