// Web Push over the real protocol: subscriptions and mutes with their codes,
// notifications to offline members as a push service sees them (decrypted
// with the browser's keys, the VAPID token checked), what the push
// service's answers do to a subscription, and the application key pair
// made at the first start and kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "internal/platform/json.h"
#include "internal/webpush/webpush.h"
#include "tests/harness/messaging.h"
#include "tests/harness/push_service.h"

namespace velko {
namespace {

using namespace velko::testing;
using namespace std::chrono_literals;

// Drives a running server through its client calls and compares replies, database rows, log lines
// and the requests a local push service receives. The fixture owns that push service, and a test
// that needs deliveries starts the server through the fixture so that it trusts the service's
// certificate. Users subscribe and mute while connected, then go offline, because a connected user
// gets no push here. A received request is matched to its browser keys by the last part of its
// path. The key pair test stands apart and runs the server as a process, twice over one folder.
json::object subscription(const std::string& endpoint, const json::object& keys) {
  return {{"endpoint", endpoint}, {"keys", keys}};
}

// The configuration file of a folder, parsed.
json::object configOf(const std::string& folder) {
  std::ifstream in(folder + "/config.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok() && parsed->is_object()) << text;
  // A file that is absent or does not parse fails the expectation above but does not stop the
  // test; the caller gets an empty object to go on with.
  return parsed.ok() && parsed->is_object() ? parsed->as_object() : json::object();
}

// Waits until `done` holds (the server's work after a reply is not ordered
// with the test's next step).
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The deadline is looked at after the condition, so `done` runs at least once even with a zero
    // timeout, and the wait may overrun by about one 20 ms sleep.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The push service is a member, so it is constructed before a test body runs and exists by the
// time the server starts; its own start() comes afterwards.
class WebPush : public MessagingTest {
 protected:
  // The server in a child of this binary, so that it trusts the push
  // service's authority; no keys configured, so it makes its own.
  Instance& startTrusting() {
    Instance& srv = start({}, runServerInProcess);
    push_.start();
    return srv;
  }
  // Signs the user out by closing its only connection, and waits until the
  // server counts it offline.
  void goOffline(Instance& srv, std::unique_ptr<Client>& c) {
    // Copied first, because the client is destroyed two lines below and the query still needs the
    // id.
    int64_t uid = c->uid;
    c->ws.close();
    // Leaves the caller's pointer null, so whatever the user has to do over the connection must
    // come before this call.
    c.reset();
    // One row in user_presence is taken as the sign that the server has noticed the closed
    // connection. Sending a message earlier could still find the user online.
    EXPECT_TRUE(eventually([&] { return srv.count("SELECT COUNT(*) FROM user_presence WHERE user_id = ?", {uid}) == 1; }));
  }

  // Must stay declared before push_: members are built in order and destroyed in reverse, so the
  // folder exists for as long as the service that is given it.
  TempDir dir_;
  TestPushService push_{dir_};
};

// The steps build on each other: refusals leave the table empty, one subscription is saved, moves
// to another account and is removed, and the mutes follow.
TEST_P(WebPush, SubscriptionsAndMutesFollowTheirRules) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto anna = srv.user("anna@example.org");
  auto boris = srv.user("boris@example.org");
  ASSERT_TRUE(anna && boris);
  // Two browsers give two key sets for one endpoint, so a subscription that moves without taking
  // the new keys would show.
  Browser browser = Browser::make(), renewed = Browser::make();
  json::object keys = browser.keys();
  const std::string endpoint = "https://push.example.net/send/abc";

  struct Case {
    const char* name;
    json::object fields;
  };
  // A field left out and a field present but empty are separate cases; both must be refused.
  json::object noAuth{{"p256dh", keys.at("p256dh")}}, emptyDH{{"p256dh", ""}, {"auth", keys.at("auth")}};
  // Apart from the first entry, which sends no subscription, each entry spoils one part and keeps
  // the rest valid, so a wrong answer points to one rule.
  std::vector<Case> refused = {
      {"no subscription", {}},
      {"http endpoint", {{"subscription", subscription("http://push.example.net/send/abc", keys)}}},
      {"no host", {{"subscription", subscription("https:///send/abc", keys)}}},
      {"not a URL", {{"subscription", subscription("push service", keys)}}},
      {"endpoint not text", {{"subscription", json::object{{"endpoint", 7}, {"keys", keys}}}}},
      {"no auth", {{"subscription", subscription(endpoint, noAuth)}}},
      {"empty p256dh", {{"subscription", subscription(endpoint, emptyDH)}}},
      {"keys not an object", {{"subscription", json::object{{"endpoint", endpoint}, {"keys", "x"}}}}},
  };
  for (const Case& c : refused)
    EXPECT_EQ(errorCode(anna->call("webpush_subscribe", c.fields)), "invalid_push_subscription") << c.name;
  // The error code alone would not show that a refused subscription was left unsaved.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM web_push_subscriptions"), 0);

  json::object saved = anna->call("webpush_subscribe", {{"subscription", subscription(endpoint, keys)}});
  ASSERT_TRUE(flag(saved, "ok")) << json::encode(saved);
  EXPECT_EQ(str(saved, "type"), "webpush_subscribe");
  // Reads the row anew at each call. Without a row it returns an empty id, owner 0 and an empty
  // key, so the comparisons below fail instead of reading a missing result.
  auto idOf = [&] {
    auto row = srv.database().fetchRow(
        db::query(srv.database().driver(), "SELECT id, user_id, p256dh FROM web_push_subscriptions WHERE endpoint = ?"),
        {endpoint});
    return row.ok() ? std::tuple{(*row)[0].toText(), (*row)[1].toInt(), (*row)[2].toText()}
                    : std::tuple{std::string(), int64_t{0}, std::string()};
  };
  auto [firstID, firstOwner, firstKey] = idOf();
  EXPECT_EQ(firstID.size(), 64u);
  EXPECT_EQ(firstOwner, anna->uid);

  // The same browser endpoint subscribed from another account moves there,
  // with the new keys and the old id.
  ASSERT_TRUE(flag(boris->call("webpush_subscribe", {{"subscription", subscription(endpoint, renewed.keys())}}), "ok"));
  auto [movedID, movedOwner, movedKey] = idOf();
  EXPECT_EQ(movedID, firstID);
  EXPECT_EQ(movedOwner, boris->uid);
  EXPECT_EQ(movedKey, str(renewed.keys(), "p256dh"));
  // Still one row: the endpoint was moved, not stored a second time for the new owner.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM web_push_subscriptions"), 1);

  // Unsubscribing names the endpoint and removes only the caller's.
  EXPECT_EQ(errorCode(boris->call("webpush_unsubscribe", {})), "invalid_push_subscription");
  // By now the endpoint belongs to boris. The call from anna is answered ok but deletes nothing,
  // which the count below shows. Note that "subscription_id" carries the endpoint, not the id
  // column.
  json::object notMine = anna->call("webpush_unsubscribe", {{"subscription_id", endpoint}});
  EXPECT_TRUE(flag(notMine, "ok")) << json::encode(notMine);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM web_push_subscriptions"), 1);
  json::object removed = boris->call("webpush_unsubscribe", {{"subscription_id", endpoint}});
  EXPECT_TRUE(flag(removed, "ok"));
  EXPECT_EQ(str(removed, "type"), "webpush_unsubscribe");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM web_push_subscriptions"), 0);

  // Mutes: only groups and channels the caller belongs to.
  std::string group = room(*anna, {boris.get()});
  std::string channel = room(*anna, {boris.get()}, "channel", "News");
  std::string others = room(*anna, {});
  std::string chat = direct(anna->uid, boris->uid);
  std::string wall = insertConversation("wall", {boris->uid});
  // boris is a member of the direct chat and the wall, so those two are refused for their kind;
  // `others` is refused because he is not in it. Unknown and empty ids get the same code.
  for (const std::string& conv : {others, chat, wall, std::string("no-such-conversation"), std::string()})
    for (const char* type : {"mute_conversation", "unmute_conversation"})
      EXPECT_EQ(errorCode(boris->call(type, {{"conversation_id", conv}})), "conversation_unavailable")
          << type << " " << conv;
  // The second round mutes what is already muted: it must answer ok and add no row, so the count
  // below is 2 and not 4.
  for (int i = 0; i < 2; ++i) {
    for (const std::string& conv : {group, channel}) {
      json::object muted = boris->call("mute_conversation", {{"conversation_id", conv}});
      EXPECT_TRUE(flag(muted, "ok")) << json::encode(muted);
      EXPECT_EQ(str(muted, "type"), "mute_conversation");
    }
  }
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_push_mutes WHERE user_id = ?", {boris->uid}), 2);
  for (const json::value& item : list(boris->call("conversations"), "data")) {
    const json::object& c = item.as_object();
    if (str(c, "id") == group || str(c, "id") == channel) EXPECT_TRUE(flag(c, "push_muted")) << str(c, "id");
  }
  // The second pass finds no mute left and must still answer ok.
  for (int i = 0; i < 2; ++i) {
    json::object unmuted = boris->call("unmute_conversation", {{"conversation_id", group}});
    EXPECT_TRUE(flag(unmuted, "ok")) << json::encode(unmuted);
    EXPECT_EQ(str(unmuted, "type"), "unmute_conversation");
  }
  // Two mutes less the group's leaves the channel's, which the next step needs.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_push_mutes WHERE user_id = ?", {boris->uid}), 1);
  // A mute goes with the membership.
  srv.exec("DELETE FROM conversation_members WHERE conversation_id = ? AND user_id = ?", {channel, boris->uid});
  // The membership was deleted by SQL, not through a request, so the mute has to disappear without
  // any call that asks for it.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_push_mutes WHERE user_id = ?", {boris->uid}), 0);
}

TEST_P(WebPush, OfflineMembersGetOneNotificationPerMessage) {
  Instance& srv = startTrusting();
  ASSERT_TRUE(srv.started);
  // Read after the start, because the server writes the keys it makes into this file. The public
  // key is later used to check the token of each delivery.
  json::object cfg = configOf(folder());
  const std::string publicKey = str(obj(cfg, "web_push"), "vapid_public_key");
  ASSERT_FALSE(publicKey.empty()) << json::encode(cfg);

  auto owner = srv.user("owner@example.org");
  auto online = srv.user("online@example.org");
  auto offline = srv.user("offline@example.org");
  auto muting = srv.user("muting@example.org");
  auto gone = srv.user("gone@example.org");
  auto broken = srv.user("broken@example.org");
  ASSERT_TRUE(owner && online && offline && muting && gone && broken);

  json::object config = owner->call("webpush_config");
  EXPECT_TRUE(flag(obj(config, "data"), "enabled"));
  EXPECT_EQ(str(obj(config, "data"), "public_key"), publicKey);

  // Each endpoint has its own browser keys; the offline user has two.
  std::map<std::string, Browser> browsers;
  // The name serves both as the last part of the endpoint and as the key into `browsers`; the
  // loops below rely on this to pick the keys for decryption.
  auto subscribe = [&](Client& c, const std::string& name) {
    browsers[name] = Browser::make();
    json::object r = c.call("webpush_subscribe", {{"subscription", subscription(push_.endpoint(name), browsers[name].keys())}});
    EXPECT_TRUE(flag(r, "ok")) << json::encode(r);
  };
  subscribe(*online, "online");
  subscribe(*offline, "offline-1");
  subscribe(*offline, "offline-2");
  subscribe(*muting, "muting");
  subscribe(*gone, "gone");
  subscribe(*broken, "broken");
  push_.answer("gone", 410);
  push_.answer("broken", 500);

  std::string group = room(*owner, {online.get(), offline.get(), muting.get(), gone.get(), broken.get()});
  std::string elsewhere = room(*owner, {muting.get()}, "group", "Elsewhere");
  // Has to come before goOffline, which closes the connection this call uses.
  ASSERT_TRUE(flag(muting->call("mute_conversation", {{"conversation_id", group}}), "ok"));
  // owner and online stay connected. The other four pointers are null from here on.
  for (auto* c : {&offline, &muting, &gone, &broken}) goOffline(srv, *c);
  auto subscriptionID = [&](const std::string& name) {
    auto row = srv.database().fetchRow(
        db::query(srv.database().driver(), "SELECT id FROM web_push_subscriptions WHERE endpoint = ?"),
        {push_.endpoint(name)});
    return row.ok() ? (*row)[0].toText() : std::string();
  };
  // Noted before the first message, since the row of "gone" is deleted after its 410 and the log
  // lines are looked up by id.
  const std::string goneID = subscriptionID("gone"), brokenID = subscriptionID("broken");
  ASSERT_FALSE(goneID.empty() || brokenID.empty());

  sent(*owner, group, "hello");
  // Four are offline-1, offline-2, gone and broken. The online user and the one who muted the
  // group add none.
  ASSERT_TRUE(push_.waitFor(4)) << srv.server->log();
  // The muting user still hears of other conversations.
  sent(*owner, elsewhere, "over here");
  ASSERT_TRUE(push_.waitFor(5)) << srv.server->log();
  std::this_thread::sleep_for(500ms);  // nothing more comes

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::map<std::string, int> per;
  for (const PushRequest& r : push_.received()) {
    std::string name = r.path.substr(std::string("/push/").size());
    ++per[name];
    EXPECT_EQ(r.method, "POST");
    // at() throws on a missing key, so an absent header is turned into an empty string and fails
    // as a plain mismatch.
    EXPECT_EQ(r.headers.count("ttl") ? r.headers.at("ttl") : "", "60") << name;
    EXPECT_EQ(r.headers.count("content-encoding") ? r.headers.at("content-encoding") : "", "aes128gcm") << name;
    EXPECT_FALSE(r.headers.count("urgency") || r.headers.count("topic")) << name;
    // One record of 4096 bytes, as the header of the body says.
    ASSERT_GE(r.body.size(), 21u);
    // The record size follows the 16 bytes of salt, highest byte first: 00 00 10 00 is 0x1000, or
    // 4096. The explicit length 4 is needed because the literal starts with a zero byte, which
    // would otherwise end the string at once.
    EXPECT_EQ(r.body.substr(16, 4), std::string("\0\0\x10\0", 4)) << name;
    auto plain = browsers[name].decrypt(r.body);
    ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().message();
    // The text names the sender but holds nothing of the message, so "hello" and "over here" give
    // the same notification and one comparison serves both conversations.
    EXPECT_EQ(*plain, R"({"body":"owner отправил(а) вам сообщение","title":"Новое сообщение"})") << name;

    auto claims = verifyVAPID(r.headers.count("authorization") ? r.headers.at("authorization") : "", publicKey);
    ASSERT_TRUE(claims.ok()) << name << ": " << claims.error().message();
    // The audience is the endpoint cut off before "/push/", which leaves the scheme, host and
    // port.
    EXPECT_EQ(str(*claims, "aud"), push_.endpoint("").substr(0, push_.endpoint("").find("/push/")));
    EXPECT_EQ(str(*claims, "sub"), config::kDefaultVAPIDSubject);
    // Twelve hours are 43200 seconds. The 120 seconds of tolerance cover the time between signing
    // and this check, including the pause above.
    EXPECT_NEAR(static_cast<double>(num(*claims, "exp")), static_cast<double>(now + 12 * 3600), 120.0);
  }
  // A name enters the map when a request for it arrives, so comparing whole maps also proves that
  // "online" got nothing.
  EXPECT_EQ(per, (std::map<std::string, int>{{"offline-1", 1}, {"offline-2", 1}, {"gone", 1}, {"broken", 1}, {"muting", 1}}));

  // 410 removes its subscription; 500 keeps it and is logged.
  EXPECT_TRUE(eventually([&] { return subscriptionID("gone").empty(); }));
  EXPECT_TRUE(srv.server->waitForLog("Web Push service returned HTTP 410 for subscription " + goneID));
  EXPECT_TRUE(srv.server->waitForLog("Web Push service returned HTTP 500 for subscription " + brokenID));
  EXPECT_EQ(subscriptionID("broken"), brokenID);

  // Two messages in a row are two notifications, though their texts match.
  sent(*owner, group, "again");
  std::string last = sent(*owner, group, "and again");
  // Five so far, plus two messages to each of the three subscriptions left in the group
  // (offline-1, offline-2, broken): 5 + 2 * 3 = 11.
  ASSERT_TRUE(push_.waitFor(11)) << srv.server->log();
  // A shared pin is a notification of its own, muted like the messages.
  json::object pinned = owner->call("pin_message", {{"conversation_id", group}, {"message_id", last}});
  ASSERT_TRUE(flag(pinned, "ok")) << json::encode(pinned);
  // The pin adds one for each of the same three: 11 + 3 = 14.
  ASSERT_TRUE(push_.waitFor(14)) << srv.server->log();
  std::this_thread::sleep_for(500ms);
  // received() still holds the earlier requests, so the count starts from zero and covers the
  // whole test.
  per.clear();
  std::map<std::string, int> pins;
  for (const PushRequest& r : push_.received()) {
    std::string name = r.path.substr(std::string("/push/").size());
    ++per[name];
    auto plain = browsers[name].decrypt(r.body);
    if (plain.ok() && *plain == R"({"body":"В чате закреплено сообщение","title":"Закреплённое сообщение"})") ++pins[name];
  }
  // Four are "hello", "again", "and again" and the pin. "gone" stays at the one that removed it,
  // and "muting" at the one from the other group; 4 + 4 + 1 + 4 + 1 = 14.
  EXPECT_EQ(per, (std::map<std::string, int>{{"offline-1", 4}, {"offline-2", 4}, {"gone", 1}, {"broken", 4}, {"muting", 1}}));
  EXPECT_EQ(pins, (std::map<std::string, int>{{"offline-1", 1}, {"offline-2", 1}, {"broken", 1}}));
  // Connections to the push service are kept and reused.
  EXPECT_LT(push_.connections(), 14);
}

// Tests written with TEST_P run only once their suite is instantiated with parameters, which
// happens here for the fixture above.
VELKO_ON_BOTH_DRIVERS(WebPush);

// The key pair is made at the first start, written into the configuration
// file in place of its "web_push" object alone, and used from then on.
TEST(WebPushKeys, MadeAtFirstStartAndKept) {
  TempDir dir;
  int port = freePort();
  // Written by hand with uneven line breaks and with members on both sides of "web_push", so that
  // parsing and rewriting the whole file would show as a difference. The object has a subject but
  // no keys, which makes the server generate them.
  const std::string before = "{\n  \"listen\": \"127.0.0.1:" + std::to_string(port) +
                             "\",\n"
                             "  \"database\": {\"driver\": \"sqlite\", \"sqlite_path\": \"" +
                             dir.file("data/server.db") +
                             "\"},\n"
                             "  \"web_push\": {\n"
                             "    \"vapid_subject\": \"ops@example.org\"\n"
                             "  },\n"
                             "  \"media\": {\"driver\": \"local\", \"local_path\": \"" +
                             dir.file("data/media") +
                             "\"},\n"
                             "  \"admin_email\": \"admin@example.com\", \"admin_password\": \"admin-password\",\n"
                             "  \"registration_enabled\": true\n"
                             "}\n";
  dir.write("config.json", before);
  auto first = Process::start({.workdir = dir.path()});
  ASSERT_TRUE(first && first->waitForLog("сервер слушает")) << (first ? first->log() : "");
  EXPECT_TRUE(first->waitForLog("Generated VAPID keys and saved them to server configuration"));
  first->stop();

  const std::string after = dir.read("config.json");
  json::object cfg = configOf(dir.path());
  json::object keys = obj(cfg, "web_push");
  auto priv = webpush::decodeBase64(str(keys, "vapid_private_key"));
  auto pub = webpush::decodeBase64(str(keys, "vapid_public_key"));
  ASSERT_TRUE(priv.ok() && pub.ok()) << after;
  EXPECT_EQ(priv->size(), 32u);
  // An uncompressed P-256 point is the marker byte 0x04 and two coordinates of 32 bytes: 1 + 32 +
  // 32 = 65.
  ASSERT_EQ(pub->size(), 65u);
  EXPECT_EQ((*pub)[0], '\x04');
  // The key is stored as base64 without padding.
  EXPECT_EQ(str(keys, "vapid_private_key").find('='), std::string::npos);
  // The subject set beforehand must survive when the keys are added to its object.
  EXPECT_EQ(str(keys, "vapid_subject"), "ops@example.org");
  // Every byte around the object stays; the object stands on one line.
  const std::string compact = json::encode(json::value(keys));
  // Points at the opening brace of the "web_push" value, because the searched text begins with it.
  size_t at = before.find("{\n    \"vapid_subject\"");
  // The first closing brace after that ends the object, which holds as long as the object has no
  // nested one. Adding 1 includes the brace in what is replaced.
  size_t end = before.find("}", at) + 1;
  // The expected file has one newline more than the replaced text: `before` already ends in one,
  // and another follows.
  EXPECT_EQ(after, before.substr(0, at) + compact + before.substr(end) + "\n");

  // Same folder, so this start finds the keys that the first one saved.
  auto second = Process::start({.workdir = dir.path()});
  ASSERT_TRUE(second && second->waitForLog("сервер слушает")) << (second ? second->log() : "");
  EXPECT_EQ(second->log().find("Generated VAPID keys"), std::string::npos);
  // The second start must leave the file as it is, byte for byte.
  EXPECT_EQ(dir.read("config.json"), after);
  auto user = Client::registerUser(port, "user@example.org");
  ASSERT_TRUE(user) << second->log();
  json::object reply = user->call("webpush_config");
  EXPECT_TRUE(flag(obj(reply, "data"), "enabled")) << json::encode(reply);
  // Browsers are given the key from the file, so subscriptions made with it remain valid across a
  // restart.
  EXPECT_EQ(str(obj(reply, "data"), "public_key"), str(keys, "vapid_public_key"));
  second->stop();
}

}  // namespace
}  // namespace velko
