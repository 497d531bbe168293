// Client updates over real HTTP and WebSocket, on SQLite and PostgreSQL:
// the console's listing and policy, the update check's offers, the "/ws"
// gate, and package downloads, with packages signed by the test release key.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/console.h"
#include "tests/harness/release_key.h"

namespace velko::testing {
namespace {

// Overriding binary() is what makes packages from writePackage acceptable here: this program
// trusts the test key, while ShippedKey below keeps the default program and sees the same kind of
// package refused.
class Updates : public ConsoleTest {
 protected:
  std::string binary() const override { return kTestKeyBinary; }
  std::string folder() const { return srv_->folder() + "/updates/client"; }
  // A body that does not parse to a JSON object comes back as an empty object, so a broken reply
  // shows up as failed expectations in offer() instead of ending the test. Status and headers are
  // checked on each call, whatever the query.
  json::object check(const std::string& query) {
    HttpResult r = httpRequest(srv_->port, "GET", "/media/updates?" + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto v = json::parse(r.body);
    return v.ok() && v->is_object() ? v->get_object() : json::object();
  }
  // The offered package's name, "" for none, and whether the update is
  // required, as one text.
  std::string offer(const std::string& query) {
    json::object info = check(query);
    EXPECT_EQ(str(info, "server"), "1.0.5");
    EXPECT_EQ(num(info, "protocol"), 1);
    // Anything but an object under "update" counts as no offer and leaves the name empty.
    std::string name = info["update"].is_object() ? str(info["update"].get_object(), "Name") : "";
    // The leading space stays when there is no name, so a required update without a package reads
    // " required", as in the protocol=2 row below.
    return name + (flag(info, "required") ? " required" : "");
  }
  // 101 is the HTTP status of an accepted WebSocket upgrade, so accepted and refused connections
  // can be compared as one number.
  int gate(const std::string& query) {
    WsClient ws;
    if (ws.connect(srv_->port, "/ws?" + query)) return 101;
    return ws.refusedStatus();
  }
};

TEST_P(Updates, ListingOffersAndTheGate) {
  // 1.0.9 and 1.0.10 tell a numeric comparison of versions from a textual one: as text "1.0.10"
  // sorts before "1.0.9", yet it must be offered as the newer.
  writePackage(folder(), "talvoro-1.0.9-p1-linux-amd64.deb", "deb 1.0.9");
  writePackage(folder(), "talvoro-1.0.10-p1-linux-amd64.deb", "deb 1.0.10");
  // The fourth argument names another package, and the listing reports this one as having no valid
  // signature. As 2.0.0 it would win the linux-amd64 offers if the signature were not looked at.
  writePackage(folder(), "talvoro-2.0.0-p1-linux-amd64.deb", "tampered", "talvoro-1.0.9-p1-linux-amd64.deb");
  // The p2 in the name differs from the server's protocol 1, so this package is listed with a
  // problem and offered to nobody, not even to a client that sends protocol=2.
  writePackage(folder(), "talvoro-3.0.0-p2-linux-amd64.deb", "next protocol");
  // Both Android packages carry the same version, so only the platform can decide:
  // android-universal gets this one, android-arm64 gets the plain one.
  writePackage(folder(), "talvoro-1.0.7-p1-android-universal.apk", "universal");
  writePackage(folder(), "talvoro-1.0.7-p1-android.apk", "plain");

  json::value listing = ok({{"Action", "updates"}});
  EXPECT_EQ(listing.at("server"), "1.0.5");
  EXPECT_EQ(listing.at("protocol"), 1);
  EXPECT_EQ(listing.at("mandatory"), false);
  EXPECT_EQ(listing.at("configured"), true);
  std::vector<std::string> problems;
  for (const auto& f : listing.at("files").as_array())
    problems.push_back(std::string(f.at("Name").as_string()) + ": " + std::string(f.at("Problem").as_string()));
  // Rejected packages stay in the listing with their reason, and usable ones have an empty text
  // after the colon. The order is that of the names as text, which puts 1.0.10 ahead of 1.0.9.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "talvoro-1.0.10-p1-linux-amd64.deb: ",
                          "talvoro-1.0.7-p1-android-universal.apk: ",
                          "talvoro-1.0.7-p1-android.apk: ",
                          "talvoro-1.0.9-p1-linux-amd64.deb: ",
                          "talvoro-2.0.0-p1-linux-amd64.deb: Нет действительной подписи",
                          "talvoro-3.0.0-p2-linux-amd64.deb: Другой протокол",
                      }));

  // While the policy is optional, only the protocol makes an update required. Version 1.0.9 with
  // protocol 1 gets a plain offer, but protocol 0 gets "required" even at the newest version
  // 1.0.10. The short version 1.0 counts as older than 1.0.10.
  struct Case {
    const char* query;
    const char* offer;
  } optional[] = {
      {"platform=linux-amd64&protocol=1&version=1.0.9", "talvoro-1.0.10-p1-linux-amd64.deb"},
      {"platform=linux-amd64&protocol=1&version=1.0.10", ""},
      {"platform=linux-amd64&protocol=1&version=1.0", "talvoro-1.0.10-p1-linux-amd64.deb"},
      {"platform=android-arm64&protocol=1&version=1.0.0", "talvoro-1.0.7-p1-android.apk"},
      {"platform=android-universal&protocol=1", "talvoro-1.0.7-p1-android-universal.apk"},
      {"platform=linux-amd64&protocol=0&version=1.0.10", "talvoro-1.0.10-p1-linux-amd64.deb required"},
      {"platform=linux-amd64&protocol=2&version=1.0.0", " required"},
      {"platform=linux-amd64", "talvoro-1.0.10-p1-linux-amd64.deb required"},  // no protocol: 0
  };
  for (const Case& c : optional) EXPECT_EQ(offer(c.query), c.offer) << c.query;
  // 426 is "Upgrade Required". A protocol that is not a number is refused like a different one.
  EXPECT_EQ(gate("protocol=2"), 426);
  EXPECT_EQ(gate("protocol=abc"), 426);
  EXPECT_EQ(gate("protocol=1&platform=linux-amd64&version=1.0.9"), 101);
  // Without a protocol the gate lets the client in, although the update check above treats the
  // missing value as 0 and calls the update required.
  EXPECT_EQ(gate(""), 101);

  // A mandatory policy: an outdated client must update, an up-to-date one
  // need not.
  for (const char* bad : {"true", "2", ""}) EXPECT_EQ(refused({{"Action", "saveUpdates"}, {"Value", bad}}), "admin_operation_failed");
  // The new policy holds from the next request on: the queries below are the ones from the
  // optional part, now with other answers.
  EXPECT_EQ(ok({{"Action", "saveUpdates"}, {"Value", "1"}}).at("mandatory"), true);
  EXPECT_EQ(offer("platform=linux-amd64&protocol=1&version=1.0.9"), "talvoro-1.0.10-p1-linux-amd64.deb required");
  EXPECT_EQ(offer("platform=linux-amd64&protocol=1&version=1.0.10"), "");
  // The protocol matches here, so the refusal comes from the version alone; the next line passes
  // with 1.0.10.
  EXPECT_EQ(gate("protocol=1&platform=linux-amd64&version=1.0.9"), 426);
  EXPECT_EQ(gate("protocol=1&platform=linux-amd64&version=1.0.10"), 101);
  EXPECT_EQ(ok({{"Action", "saveUpdates"}, {"Value", "0"}}).at("mandatory"), false);
  // The first letter is left out of the pattern because LIKE minds case on PostgreSQL: '%pdates'
  // matches both "updates" and "saveUpdates" on either database. Neither reading nor saving the
  // policy may leave a log entry.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log WHERE action LIKE '%pdates'"), 0);
}

TEST_P(Updates, Downloads) {
  const std::string name = "talvoro-1.0.9-p1-linux-amd64.deb";
  // Ten bytes whose values equal their offsets make the ranges easy to read: bytes=2-4 includes
  // both ends and gives "234", while a start at 20 lies past the end and gives 416.
  writePackage(folder(), name, "0123456789");
  HttpResult whole = httpRequest(srv_->port, "GET", "/media/updates/" + name);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  HttpResult part = httpRequest(srv_->port, "GET", "/media/updates/" + name, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(httpRequest(srv_->port, "GET", "/media/updates/" + name, {{"Range", "bytes=20-"}}).status, 416);

  // Unknown names, names outside the pattern and a file changed after its
  // signature was made are not served.
  for (std::string bad : {std::string("talvoro-1.0.8-p1-linux-amd64.deb"), name + ".sig", std::string("..%2Fconfig.json")})
    EXPECT_EQ(httpRequest(srv_->port, "GET", "/media/updates/" + bad).status, 404) << bad;
  // The new content has the same length as the old, so a size comparison would not notice it. The
  // temporary stream closes at the end of the statement, so the file is complete before the next
  // request.
  std::ofstream(folder() + "/" + name, std::ios::binary) << "9876543210";
  HttpResult swapped = httpRequest(srv_->port, "GET", "/media/updates/" + name);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(swapped.body, "404 page not found\n");
}

VELKO_ON_BOTH_DRIVERS(Updates);

// The shipped program verifies with its own release key only: a package
// signed with any other key is never offered.
class ShippedKey : public ConsoleTest {};

TEST_P(ShippedKey, RefusesOtherKeys) {
  const std::string folder = srv_->folder() + "/updates/client";
  writePackage(folder, "talvoro-1.0.9-p1-linux-amd64.deb", "deb 1.0.9");
  json::value listing = ok({{"Action", "updates"}});
  // The package must still be listed, and the assertion guards the at(0) on the next line.
  ASSERT_EQ(listing.at("files").as_array().size(), 1u);
  EXPECT_EQ(listing.at("files").at(0).at("Problem"), "Нет действительной подписи");
  EXPECT_EQ(httpRequest(srv_->port, "GET", "/media/updates/talvoro-1.0.9-p1-linux-amd64.deb").status, 404);
}

VELKO_ON_BOTH_DRIVERS(ShippedKey);

}  // namespace
}  // namespace velko::testing
