// The server's start and its HTTP surface: the IP filter, the media CORS
// layer, "/health", the first administrator and the stored options.
#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "internal/platform/netaddr.h"
#include "tests/harness/protocol.h"

namespace velko {
namespace {

using namespace velko::testing;

// Asks the filter directly, on a server object that is built but not started in this test. The
// deny list is applied in every mode. After it, "local" admits loopback, private and link-local
// peers, "allowlist" admits listed ones only, and "any" and "denylist" admit the rest.
TEST(IPFilter, ModesAndLists) {
  struct Case {
    const char* mode;
    std::vector<std::string> allow, deny;
    // The peer is given as host:port, with IPv6 in brackets. Text that does not have this form,
    // such as "garbage", is refused in local mode.
    const char* peer;
    bool admitted;
  } cases[] = {
      {"local", {}, {}, "127.0.0.1:1", true},
      {"local", {}, {}, "10.1.2.3:1", true},
      {"local", {}, {}, "192.168.0.5:1", true},
      {"local", {}, {}, "169.254.1.1:1", true},
      {"local", {}, {}, "[::1]:1", true},
      {"local", {}, {}, "[fd00::1]:1", true},
      {"local", {}, {}, "[fe80::1]:1", true},
      {"local", {}, {}, "8.8.8.8:1", false},
      {"local", {}, {}, "garbage", false},
      {"any", {}, {"10.0.0.0/8"}, "10.2.3.4:1", false},
      {"any", {}, {"10.0.0.0/8"}, "11.0.0.1:1", true},
      {"any", {}, {"10.0.0.0/8"}, "[::ffff:10.2.3.4]:1", false},
      {"allowlist", {"192.168.1.10", "not an address"}, {}, "192.168.1.10:1", true},
      {"allowlist", {"192.168.1.10", "not an address"}, {}, "192.168.1.11:1", false},
      {"allowlist", {"::ffff:192.168.1.10"}, {}, "192.168.1.10:1", true},
      {"allowlist", {"2001:db8::/32"}, {}, "[2001:db8::5]:1", true},
      {"allowlist", {" 192.168.1.10"}, {}, "192.168.1.10:1", false},  // entries are not trimmed
      {"allowlist", {}, {}, "127.0.0.1:1", false},
      {"denylist", {}, {}, "8.8.8.8:1", true},
      {"denylist", {}, {"8.8.8.8", "bad/prefix"}, "8.8.8.8:1", false},
      // The deny list overrides every mode.
      {"local", {}, {"127.0.0.0/8"}, "127.0.0.1:1", false},
      {"allowlist", {"127.0.0.1"}, {"127.0.0.1"}, "127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.IPMode = c.mode;
    cfg.IPAllowlist = c.allow;
    cfg.IPDenylist = c.deny;
    cfg.MaxConnections = 1;
    app::Server s(cfg, nullptr);
    EXPECT_EQ(s.ipAllowed(c.peer), c.admitted) << c.mode << " " << c.peer;
  }
}

// Tests of this fixture start whole server processes. Those that start more than one keep the same
// database between starts unless they change it themselves.
class ServerStart : public ProtocolTest {};
VELKO_ON_BOTH_DRIVERS(ServerStart);

TEST_P(ServerStart, FilterEndToEndFromLoopback) {
  struct Case {
    json::object overrides;
    int status;
  } cases[] = {
      {{{"ip_mode", "local"}}, 200},
      {{{"ip_mode", "allowlist"}, {"ip_allowlist", json::array{"127.0.0.1"}}}, 200},
      {{{"ip_mode", "allowlist"}, {"ip_allowlist", json::array{"10.0.0.1"}}}, 403},
      {{{"ip_mode", "any"}, {"ip_denylist", json::array{"127.0.0.0/8"}}}, 403},
  };
  for (const Case& c : cases) {
    Instance& in = start(c.overrides);
    auto r = HttpClient(in.port).get("/health");
    EXPECT_EQ(r.status, c.status) << json::encode(c.overrides);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "IP address is not allowed\n");
    }
    // Ends this server before the next row starts another; the reference taken above is invalid
    // from here on.
    instance_.reset();
  }
}

TEST_P(ServerStart, HealthAndRouterReplies) {
  Instance& in = start();
  HttpClient http(in.port);
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    auto r = http.request(method, "/health");
    EXPECT_EQ(r.status, 200) << method;
    // A reply to HEAD carries no body in HTTP, so only its status is compared.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(r.body, "ok");
    }
  }
  auto r = http.get("/nothing/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

// Two CORS rules are at work. Uploads, avatars and single media files answer any origin with "*",
// while backups name only the desktop client's origin. Preflight requests end with 204 and list
// the methods that fit the path.
TEST_P(ServerStart, MediaCORS) {
  Instance& in = start();
  HttpClient http(in.port);
  auto upload = http.request("OPTIONS", "/media/upload");
  EXPECT_EQ(upload.status, 204);
  EXPECT_EQ(upload.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(upload.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(upload.header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, X-File-Name, X-File-Name-Base64");
  auto avatar = http.request("OPTIONS", "/media/avatar/5");
  EXPECT_EQ(avatar.status, 204);
  EXPECT_EQ(avatar.header("Access-Control-Allow-Methods"), "GET, HEAD");
  auto single = http.request("OPTIONS", "/media/abc");
  EXPECT_EQ(single.status, 204);
  EXPECT_EQ(single.header("Access-Control-Allow-Origin"), "*");
  // The open rule covers one path segment after /media/, so a deeper path gets neither the
  // preflight answer nor the header.
  auto nested = http.request("OPTIONS", "/media/uploads/a/b");
  EXPECT_NE(nested.status, 204);
  EXPECT_FALSE(nested.hasHeader("Access-Control-Allow-Origin"));

  // The answer for backups depends on the Origin header, so Vary is sent even when the origin is
  // refused or absent. Without it a cache could hand one origin's answer to another.
  auto foreign = http.request("GET", "/media/backups/x.zip", {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(foreign.header("Vary"), "Origin");
  EXPECT_FALSE(foreign.hasHeader("Access-Control-Allow-Origin"));
  auto desktop = http.request("OPTIONS", "/media/backups/x.zip", {{"Origin", "velko://app"}});
  EXPECT_EQ(desktop.status, 204);
  EXPECT_EQ(desktop.header("Access-Control-Allow-Origin"), "velko://app");
  EXPECT_EQ(desktop.header("Access-Control-Allow-Methods"), "GET, HEAD");
  EXPECT_EQ(desktop.header("Vary"), "Origin");
  auto none = http.request("OPTIONS", "/media/backups/x.zip");
  EXPECT_EQ(none.header("Vary"), "Origin");
  EXPECT_FALSE(none.hasHeader("Access-Control-Allow-Origin"));
}

TEST_P(ServerStart, ConfiguredAdministratorAndStoredOptions) {
  Instance& in = start({{"admin_email", " Boss@Example.com "}, {"admin_name", ""},
                        {"max_groups_per_user", 3}, {"registration_enabled", true}});
  ASSERT_TRUE(in.started);
  auto row = in.database().fetchRow("SELECT email, display_name, role, password_hash FROM users");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ((*row)[0].toText(), "boss@example.com");
  EXPECT_EQ((*row)[1].toText(), "Administrator");
  EXPECT_EQ((*row)[2].toText(), "admin");
  // The prefix is that of a bcrypt hash with cost 10, so the stored value is not the password
  // itself.
  EXPECT_TRUE((*row)[3].toText().starts_with("$2b$10$"));
  auto settings = in.database().fetchRow("SELECT instance, options FROM server_settings WHERE singleton = 1");
  ASSERT_TRUE(settings.ok());
  std::string instance = (*settings)[0].toText();
  EXPECT_EQ(instance.size(), 36u);
  // In the 36-character text form of a UUID, index 14 follows two groups and their hyphens (8 + 1
  // + 4 + 1) and holds the version digit, here 4 for a random one.
  EXPECT_EQ(instance[14], '4');
  std::string options = (*settings)[1].toText();
  EXPECT_NE(options.find("\"max_groups_per_user\":3"), std::string::npos) << options;
  EXPECT_NE(options.find("\"registration_enabled\":true"), std::string::npos) << options;
  // The administrator's address is blanked in the stored options, although the configuration gave
  // one.
  EXPECT_NE(options.find("\"admin_email\":\"\""), std::string::npos) << options;
  // The strings read above are copies and outlive the instance, so they can be compared after the
  // restart.
  instance_.reset();

  // The file's runtime options count only at the first start.
  Instance& again = start({{"admin_email", "boss@example.com"}, {"registration_enabled", false},
                           {"max_groups_per_user", 0}});
  auto after = again.database().fetchRow("SELECT instance, options FROM server_settings WHERE singleton = 1");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)[0].toText(), instance);
  // The second start passes other values for both options, so an unchanged text shows that the
  // database wins over the file.
  EXPECT_EQ((*after)[1].toText(), options);
  // Registration is still open, as stored.
  EXPECT_TRUE(Client::registerUser(again.port, "new@example.com"));
}

// With no administrator in the database a start must be able to create one or end with status 1.
// The rows with "long-enough" leave only the missing address as the reason, and an address of
// blanks counts as missing. An empty password leads to the console dialogue instead, which has no
// terminal here and so gives a different last line.
TEST_P(ServerStart, FirstStartRefusals) {
  struct Case {
    json::object overrides;
    const char* lastLine;
  } cases[] = {
      {{{"admin_password", "7-bytes"}}, "initial administrator required"},
      {{{"admin_email", ""}, {"admin_password", "long-enough"}}, "initial administrator required"},
      {{{"admin_email", "   "}, {"admin_password", "long-enough"}}, "initial administrator required"},
      {{{"admin_password", ""}}, "задайте email и пароль первого администратора в интерактивном терминале"},
  };
  for (const Case& c : cases) {
    // The instance is built directly because the process is expected to end by itself, where the
    // other tests go on to use a running server.
    instance_ = std::make_unique<Instance>(*fresh_, c.overrides);
    ASSERT_TRUE(instance_->server);
    auto status = instance_->server->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(instance_->server->lastLogLine(), c.lastLine) << instance_->server->log();
    instance_.reset();
  }
}

// An address that already belongs to somebody who is not an administrator
// creates nobody; the log says so rather than leaving the server without an
// administrator in silence.
TEST_P(ServerStart, AdministratorAddressTakenByAUser) {
  Instance& first = start({{"admin_email", "boss@example.com"}});
  ASSERT_TRUE(Client::registerUser(first.port, "someone@example.com"));
  // A start looks for an administrator in the database, so this row has to go before the next
  // start will try to create one. The registered user stays and holds the address.
  first.exec("DELETE FROM users WHERE role = 'admin'");
  instance_.reset();
  Instance& in = start({{"admin_email", "someone@example.com"}});
  EXPECT_NE(in.server->log().find("WARNING: admin email someone@example.com belongs to an existing account"),
            std::string::npos)
      << in.server->log();
  // The existing account is not promoted either: no row has the admin role after the start.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 0);

  instance_.reset();
  // The start before left no administrator, so creation is tried again here and this time meets a
  // reserved name. The server only warns and keeps running.
  Instance& reserved = start({{"admin_email", "@BotMaster"}});
  EXPECT_NE(reserved.server->log().find(
                "WARNING: admin email conflicts with @BotMaster. Skipping admin creation until a different email is configured."),
            std::string::npos);
}

}  // namespace
}  // namespace velko
