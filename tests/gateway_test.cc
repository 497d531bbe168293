// The WebSocket gateway over real connections to the real binary: sign-in,
// the token check, malformed frames, admission limits, the registry's main
// connection and presence, and the wire form of replies and events.
#include <gtest/gtest.h>

#include "tests/harness/protocol.h"

namespace velko {
namespace {

using namespace velko::testing;

class Gateway : public ProtocolTest {
 protected:
  // A raw connection: frames are sent and read as text.
  std::unique_ptr<WsClient> connect() {
    auto ws = std::make_unique<WsClient>();
    EXPECT_TRUE(ws->connect(instance_->port));
    return ws;
  }
  json::object send(WsClient& ws, const json::object& req) {
    EXPECT_TRUE(ws.sendJSON(req));
    return ws.receive();
  }
};
VELKO_ON_BOTH_DRIVERS(Gateway);

TEST_P(Gateway, SignInRulesAndTheTokenCheck) {
  Instance& in = start();
  auto alice = Client::registerUser(in.port, "alice@example.com");
  ASSERT_TRUE(alice);

  auto ws = connect();
  // Nothing but sign-in before signing in; the connection stays open.
  json::object r = send(*ws, {{"type", "profile"}, {"id", "p1"}});
  EXPECT_EQ(errorCode(r), "authenticate_first");
  EXPECT_EQ(str(r, "id"), "p1");
  EXPECT_EQ(str(r, "type"), "error");
  EXPECT_EQ(str(r, "error"), "authenticate first");

  r = send(*ws, {{"type", "login"}, {"id", "l1"}, {"email", "ALICE@example.com"}, {"password", "wrong-pass"}});
  EXPECT_EQ(errorCode(r), "invalid_credentials");
  r = send(*ws, {{"type", "authenticate"}, {"id", "a1"}, {"token", std::string(64, 'a')}});
  EXPECT_EQ(errorCode(r), "invalid_or_expired_session");
  r = send(*ws, {{"type", "login"}, {"id", "l2"}, {"email", "ALICE@example.com"}, {"password", "password1"}});
  EXPECT_EQ(str(r, "type"), "auth");
  EXPECT_EQ(num(r, "user_id"), alice->uid);
  EXPECT_EQ(str(r, "token").size(), 64u);
  std::string own = str(r, "token");
  EXPECT_NE(own, alice->token);

  // Another session's token of the same user does not pass on this
  // connection; its own does.
  r = send(*ws, {{"type", "nothing"}, {"id", "x"}, {"token", alice->token}});
  EXPECT_EQ(errorCode(r), "authenticate_first");
  r = send(*ws, {{"type", "nothing"}, {"id", "y"}, {"token", own}});
  EXPECT_EQ(errorCode(r), "unknown_event_type");

  // A second sign-in on a signed-in connection ends it without a reply.
  ws->sendJSON({{"type", "authenticate"}, {"id", "again"}, {"token", alice->token}});
  EXPECT_TRUE(ws->expectClosed());
}

TEST_P(Gateway, UnknownTypesAndExpiredSessions) {
  Instance& in = start();
  auto alice = Client::registerUser(in.port, "alice@example.com");
  ASSERT_TRUE(alice);
  json::object r = alice->call("no_such_request");
  EXPECT_EQ(errorCode(r), "unknown_event_type");

  in.exec("UPDATE sessions SET expires_at = ? WHERE token = ?",
          {db::now() - std::chrono::hours(1), alice->token});
  auto ws = connect();
  r = send(*ws, {{"type", "authenticate"}, {"id", "a"}, {"token", alice->token}});
  EXPECT_EQ(errorCode(r), "invalid_or_expired_session");
  // Still signed out, and a login on the same connection works.
  r = send(*ws, {{"type", "login"}, {"id", "l"}, {"email", "alice@example.com"}, {"password", "password1"}});
  EXPECT_EQ(str(r, "type"), "auth");
}

TEST_P(Gateway, MalformedFramesEndTheConnection) {
  Instance& in = start();
  auto alice = Client::registerUser(in.port, "alice@example.com");
  ASSERT_TRUE(alice);
  const char* frames[] = {
      "not json",
      "[1,2]",
      R"({"type":"profile","user_id":"7"})",
      R"({"type":"profile","attachment_ids":"x"})",
      R"({"type":"profile","subscription":[]})",
  };
  for (const char* frame : frames) {
    auto ws = connect();
    ASSERT_TRUE(ws->sendText(frame));
    EXPECT_TRUE(ws->expectClosed()) << frame;
  }
  // A JSON null is an empty request: answered, not fatal.
  auto ws = connect();
  ASSERT_TRUE(ws->sendText("null"));
  json::object r = ws->receive();
  EXPECT_EQ(errorCode(r), "authenticate_first");
  // Keys match without regard to letter case.
  r = send(*ws, {{"TYPE", "login"}, {"Id", "L"}, {"EMAIL", "alice@example.com"}, {"Password", "password1"}});
  EXPECT_EQ(str(r, "type"), "auth");
  EXPECT_EQ(str(r, "id"), "L");
}

TEST_P(Gateway, RegistrationClosedRefusesEveryAddress) {
  start({{"registration_enabled", false}});
  auto ws = connect();
  for (const char* email : {"@botmaster", "someone@example.com", "x"}) {
    json::object r = send(*ws, {{"type", "register"}, {"id", "r"}, {"email", email}, {"password", "x"}});
    EXPECT_EQ(errorCode(r), "registration_is_disabled") << email;
  }
}

TEST_P(Gateway, RegisterRefusals) {
  Instance& in = start();
  ASSERT_TRUE(Client::registerUser(in.port, "taken@example.com"));
  struct Case {
    const char* email;
    std::string password;
    const char* code;
  } cases[] = {
      {"BotMaster", "password1", "reserved_system_address"},
      {" @botmaster ", "password1", "reserved_system_address"},
      {"@someone", "password1", "reserved_system_address"},
      {"no-at-sign", "password1", "valid_email_and_password_8_chars_required"},
      {"short@example.com", std::string(7, 'p'), "valid_email_and_password_8_chars_required"},
      {"long@example.com", std::string(73, 'p'), "valid_email_and_password_8_chars_required"},
      // bcrypt would read only up to the NUL: refused by the password rule.
      {"nul@example.com", std::string("pass\0word1", 10), "valid_email_and_password_8_chars_required"},
      {"TAKEN@example.com", "password1", "registration_failed"},
  };
  auto ws = connect();
  for (const Case& c : cases) {
    json::object r = send(*ws, {{"type", "register"}, {"id", "r"}, {"email", c.email}, {"password", c.password}});
    EXPECT_EQ(errorCode(r), c.code) << c.email;
  }
  json::object r = send(*ws, {{"type", "register"}, {"id", "r"}, {"email", "edge@example.com"},
                             {"password", std::string(72, 'p')}});
  EXPECT_EQ(str(r, "type"), "auth");
}

TEST_P(Gateway, AdmissionChecks) {
  Instance& in = start({{"max_connections", 1}});
  // Another protocol number, and one that is no number (read as 0).
  for (const char* target : {"/ws?protocol=2&platform=linux&version=1.0.0", "/ws?protocol=", "/ws?protocol",
                             "/ws?protocol=1x", "/ws?protocol=%201"}) {
    WsClient outdated;
    EXPECT_FALSE(outdated.connect(in.port, target)) << target;
    EXPECT_EQ(outdated.refusedStatus(), 426) << target;
    EXPECT_EQ(outdated.refusedBody(), "update required\n") << target;
  }

  // The protocol is a number: "+01" is ours.
  auto first = std::make_unique<WsClient>();
  ASSERT_TRUE(first->connect(in.port, "/ws?protocol=%2B01"));
  WsClient second;
  EXPECT_FALSE(second.connect(in.port));
  EXPECT_EQ(second.refusedStatus(), 503);
  EXPECT_EQ(second.refusedBody(), "connection limit reached\n");
  first->close();
  first.reset();
  // The slot comes back once the server has seen the close.
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    WsClient again;
    admitted = again.connect(in.port);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(admitted);
}

// Presence goes to the main connection of each contact; the main connection
// moves to the user's older connection when the newest ends, and the last
// close records the last-seen time and tells the contacts.
TEST_P(Gateway, MainConnectionAndPresence) {
  Instance& in = start();
  auto alice = Client::registerUser(in.port, "alice@example.com");
  auto bob = Client::registerUser(in.port, "bob@example.com");
  ASSERT_TRUE(alice && bob);
  in.exec("INSERT INTO contacts (user_id, contact_id) VALUES (?, ?)", {alice->uid, bob->uid});
  auto bobOld = bob->second(in.port);  // bob's newest connection is now bobOld
  ASSERT_TRUE(bobOld);
  bob->drain();
  bobOld->drain();

  auto alice2 = alice->second(in.port);
  ASSERT_TRUE(alice2);
  // Presence is announced just after the "auth" reply, so wait for it.
  auto presence = bobOld->ws.receiveText();
  ASSERT_TRUE(presence);
  auto event = json::parse(*presence);
  ASSERT_TRUE(event.ok() && event->is_object()) << *presence;
  EXPECT_EQ(json::encode(event->get_object()),
            json::encode(json::object{{"data", {{"online", true}, {"user_id", alice->uid}}},
                                      {"type", "presence_changed"}}));
  EXPECT_TRUE(bobOld->drain().empty());
  EXPECT_TRUE(bob->drain().empty());

  // Closing alice's main connection hands over to the older one: no change.
  alice2->ws.close();
  alice2.reset();
  alice->call("no_such_request");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(bobOld->drain().empty());
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM user_presence WHERE user_id = ?", {alice->uid}), 0);

  alice->ws.close();
  json::object e = bobOld->ws.receive();
  EXPECT_EQ(str(e, "type"), "presence_changed");
  EXPECT_FALSE(flag(obj(e, "data"), "online"));
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM user_presence WHERE user_id = ?", {alice->uid}), 1);
}

TEST_P(Gateway, WireForm) {
  Instance& in = start();
  auto ws = connect();
  ASSERT_TRUE(ws->sendJSON({{"type", "profile"}, {"id", "<a&b>"}}));
  auto text = ws->receiveText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"type":"error","ok":false,"error":"authenticate first","error_code":"authenticate_first","id":"\u003ca\u0026b\u003e"})"
            "\n");
  auto alice = Client::registerUser(in.port, "alice@example.com");
  ASSERT_TRUE(alice);
  ASSERT_TRUE(alice->ws.sendJSON({{"type", "webpush_config"}, {"id", "w"}, {"token", alice->token}}));
  text = alice->ws.receiveText();
  ASSERT_TRUE(text);
  auto config = json::parse(*text);
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_EQ(str(config->get_object(), "type"), "webpush_config");
  json::object r = alice->call("close_preview", {{"conversation_id", "nothing"}});
  EXPECT_TRUE(flag(r, "ok"));
  EXPECT_EQ(str(r, "type"), "close_preview");
}

// "close_preview" ends the preview only of the conversation it names; any
// other (or none) is answered and leaves the preview standing.
TEST_P(Gateway, ClosePreviewEndsOnlyTheNamedPreview) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto viewer = in.user("viewer@example.com");
  ASSERT_TRUE(owner && viewer);
  json::object g = obj(owner->call("create_conversation", {{"kind", "group"}, {"name", "Club"}}), "data");
  std::string gid = str(g, "id");
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", str(g, "slug")}}), "type"), "conversation");

  for (json::object other : {json::object{}, json::object{{"conversation_id", ""}},
                             json::object{{"conversation_id", "elsewhere"}}}) {
    json::object r = viewer->call("close_preview", other);
    EXPECT_EQ(str(r, "type"), "close_preview");
    EXPECT_TRUE(flag(r, "ok"));
  }
  auto joiner = in.user("joiner@example.com");
  ASSERT_TRUE(joiner);
  ASSERT_EQ(errorCode(joiner->call("join_conversation", {{"name", str(g, "slug")}})), "");
  EXPECT_EQ(viewer->drainTypes(), (Texts{"preview_changed"}));

  EXPECT_TRUE(flag(viewer->call("close_preview", {{"conversation_id", gid}}), "ok"));
  ASSERT_EQ(errorCode(joiner->call("leave_conversation", {{"conversation_id", gid}})), "");
  EXPECT_TRUE(viewer->drain().empty());
}

// A session that cannot be stored must not be handed out.
TEST_P(Gateway, FailedSessionInsertIsReported) {
  Instance& in = start();
  ASSERT_TRUE(Client::registerUser(in.port, "alice@example.com"));
  if (driver() == db::Driver::SQLite) {
    in.exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
  } else {
    in.exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no'; END $$ LANGUAGE plpgsql");
    in.exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  auto ws = connect();
  json::object r = send(*ws, {{"type", "login"}, {"id", "l"}, {"email", "alice@example.com"}, {"password", "password1"}});
  EXPECT_EQ(errorCode(r), "session_unavailable");
  EXPECT_TRUE(str(r, "token").empty());
  r = send(*ws, {{"type", "profile"}, {"id", "p"}});
  EXPECT_EQ(errorCode(r), "authenticate_first");
}

}  // namespace
}  // namespace velko
