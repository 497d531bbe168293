// Contacts, contact requests, blocks, people search and direct chats over
// the real protocol, on SQLite and PostgreSQL.
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "tests/harness/databases.h"
#include "tests/harness/net.h"
#include "tests/harness/process.h"

namespace velko::testing {
namespace {

using namespace std::chrono_literals;

// Long enough that an event the server meant to send has arrived.
constexpr milliseconds kQuiet{400};

// Gives "" for a missing key as well as for a value that is not a string, so a malformed frame
// ends in a failed comparison instead of an exception.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// One signed-in client. Replies carry "ok"; events do not, and every event
// that arrives while waiting for a reply is kept in order for the test to
// read.
class Peer {
 public:
  // Signs in through roundTrip rather than call, because there is no token to attach yet. A
  // refused sign-in is reported as a test failure but does not stop the constructor: gtest's fatal
  // checks cannot be used here, so id may stay 0 and token empty.
  Peer(int port, json::object signIn) {
    EXPECT_TRUE(ws_.connect(port));
    signIn["id"] = "sign-in";
    json::object auth = roundTrip(std::move(signIn));
    EXPECT_EQ(str(auth, "type"), "auth") << json::encode(auth);
    if (auth.contains("user_id")) id = auth["user_id"].to_number<int64_t>();
    token = str(auth, "token");
  }

  // Sends one request and returns its reply.
  json::object call(std::string_view type, json::object fields = {}) {
    fields["type"] = type;
    fields["id"] = std::to_string(++next_);
    fields["token"] = token;
    return roundTrip(std::move(fields));
  }

  // The reply's "data", expecting success with the given reply type.
  json::value ok(std::string_view type, std::string_view replyType, json::object fields = {}) {
    json::object reply = call(type, std::move(fields));
    EXPECT_EQ(reply["ok"], json::value(true)) << type << ": " << json::encode(reply);
    EXPECT_EQ(str(reply, "type"), replyType) << json::encode(reply);
    return reply.contains("data") ? reply["data"] : json::value();
  }

  // The error code of a refusal.
  std::string refused(std::string_view type, json::object fields = {}) {
    json::object reply = call(type, std::move(fields));
    EXPECT_EQ(reply["ok"], json::value(false)) << type << ": " << json::encode(reply);
    EXPECT_EQ(str(reply, "type"), "error");
    return str(reply, "error_code");
  }

  // The types of the events that arrive within the quiet time, in order.
  std::vector<std::string> events(milliseconds quiet = kQuiet) {
    std::vector<std::string> types;
    // Queued events are taken first without waiting; then each further frame gets a fresh `quiet`
    // interval, and the loop ends when receiveText returns nothing. A call that expects no events
    // therefore waits the interval out.
    for (;;) {
      if (pending_.empty()) {
        auto text = ws_.receiveText(quiet);
        if (!text) break;
        auto v = json::parse(*text);
        if (!v.ok() || !v->is_object()) {
          ADD_FAILURE() << "not an object: " << *text;
          break;
        }
        pending_.push_back(v->as_object());
      }
      // Added to, not replaced: the list is emptied when the next request is sent, so two `events`
      // calls with no request between them add up, and at(0) is then the first of both.
      lastEvents_.push_back(pending_.front());
      types.push_back(str(pending_.front(), "type"));
      pending_.pop_front();
    }
    return types;
  }
  // The events read by the last `events`, with their data.
  const std::vector<json::object>& lastEvents() const { return lastEvents_; }

  void drop() { ws_.drop(); }

  int64_t id = 0;
  std::string token;

 private:
  json::object roundTrip(json::object request) {
    lastEvents_.clear();
    EXPECT_TRUE(ws_.sendJSON(request));
    for (;;) {
      json::object frame = ws_.receive();
      // The reply is recognized by its "ok" key and not by its id, so a Peer can have only one
      // request under way and must not be shared between threads. An empty frame also ends the
      // wait; the caller's check of the type then fails.
      if (frame.empty() || frame.contains("ok")) return frame;
      pending_.push_back(std::move(frame));
    }
  }

  WsClient ws_;
  int next_ = 0;
  std::deque<json::object> pending_;
  std::vector<json::object> lastEvents_;
};

// Starts a real server process for each test on the database that DatabaseTest provides, with open
// registration, and gives helpers that connect users to it.
class Contacts : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before the server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    // The server is a separate process and gets the test's database through its config file, so
    // the settings are copied there.
    json::object db;
    db["driver"] = cfg().database.Driver;
    db["sqlite_path"] = cfg().database.SQLitePath;
    db["postgres_dsn"] = cfg().database.PostgresDSN;
    json::object overrides;
    overrides["database"] = std::move(db);
    overrides["registration_enabled"] = true;
    overrides["admin_email"] = "admin@example.test";
    overrides["admin_password"] = "admin-password";
    port_ = writeConfig(folder(), overrides);
    server_ = Process::start({.workdir = folder()});
    ASSERT_TRUE(server_);
    // Users may connect only once the server is listening. The wait depends on this log text, so
    // changing the server's message breaks each test of this fixture.
    ASSERT_TRUE(server_->waitForLog("сервер слушает")) << server_->log();
  }

  void TearDown() override {
    // The server stops before the base class ends its part, so it no longer uses the database
    // then; server_ is null when SetUp returned early.
    if (server_) server_->stop();
    DatabaseTest::TearDown();
  }

  // An empty name registers a user with no display name, which several tests rely on. The password
  // is the one signIn uses.
  std::unique_ptr<Peer> registerUser(const std::string& email, const std::string& name = "") {
    json::object r;
    r["type"] = "register";
    r["email"] = email;
    r["password"] = "password-123";
    r["name"] = name;
    auto p = std::make_unique<Peer>(port_, std::move(r));
    EXPECT_NE(p->id, 0) << email;
    return p;
  }
  // A second connection of an existing user.
  std::unique_ptr<Peer> signIn(const std::string& email) {
    json::object r;
    r["type"] = "login";
    r["email"] = email;
    r["password"] = "password-123";
    return std::make_unique<Peer>(port_, std::move(r));
  }

  static json::object user(int64_t id) { return {{"user_id", id}}; }
  static json::object email(std::string_view e) { return {{"email", e}}; }

  int port_ = 0;
  std::unique_ptr<Process> server_;
};

using Strings = std::vector<std::string>;

// Adding a contact is one-sided: it lets the adder open the chat and does not let the other user
// do so. The chat itself is shared, so once Bob has added Ann too, both get the same id.
TEST_P(Contacts, AddContactAndOpenDirect) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test", "Bob");
  auto eve = registerUser("eve@example.test", "Eve");

  // Nobody holds anybody yet.
  EXPECT_EQ(ann->refused("open_direct", user(bob->id)), "contact_not_found");

  // By address (trimmed, any letter case); the other user is not told, the
  // adder's connections learn that wall access changed.
  ann->ok("add_contact", "contact_added", email("  BOB@Example.test "));
  EXPECT_EQ(ann->events(), Strings{"wall_access_changed"});
  EXPECT_EQ(bob->events(), Strings{});
  ann->ok("add_contact", "contact_added", user(bob->id));  // twice is fine
  // Drains whatever the repeated add caused, so that the later check for no events sees only what
  // open_direct brings.
  ann->events();

  // A non-zero user id wins over the address.
  ann->ok("add_contact", "contact_added", {{"user_id", eve->id}, {"email", "nobody@example.test"}});
  ann->events();
  EXPECT_EQ(ann->refused("add_contact", email("nobody@example.test")), "user_not_found");
  EXPECT_EQ(ann->refused("add_contact", user(999999)), "user_not_found");
  EXPECT_EQ(ann->refused("add_contact", user(ann->id)), "cannot_add_yourself");
  EXPECT_EQ(ann->refused("add_contact", email("ann@example.test")), "cannot_add_yourself");

  // Being held by Ann is not enough for Bob to open the chat.
  EXPECT_EQ(bob->refused("open_direct", user(ann->id)), "contact_not_found");

  json::value chat = ann->ok("open_direct", "direct", user(bob->id));
  // Comparing the encoded text catches extra keys as well as wrong values. The id is taken from
  // the reply itself, so this line does not test it; its length is checked next.
  EXPECT_EQ(json::encode(chat), json::encode(json::value{{"id", chat.at("id")},
                                                         {"kind", "direct"},
                                                         {"managed_bot", false},
                                                         {"system_bot", false}}));
  EXPECT_EQ(chat.at("id").as_string().size(), 64u);
  EXPECT_EQ(ann->events(), Strings{});
  EXPECT_EQ(bob->events(), Strings{});

  // The chat is made once and reused from either side.
  bob->ok("add_contact", "contact_added", user(ann->id));
  EXPECT_EQ(bob->ok("open_direct", "direct", user(ann->id)).at("id"), chat.at("id"));
  EXPECT_EQ(ann->ok("open_direct", "direct", user(bob->id)).at("id"), chat.at("id"));
}

// Both sides must hold each other first, since open_direct demands a contact; the two opens then
// race to create the same chat.
TEST_P(Contacts, ConcurrentOpensMakeOneChat) {
  auto ann = registerUser("ann@example.test");
  auto bob = registerUser("bob@example.test");
  ann->ok("add_contact", "contact_added", user(bob->id));
  bob->ok("add_contact", "contact_added", user(ann->id));
  std::string fromAnn, fromBob;
  // Each thread uses its own Peer and writes its own string, and join comes before either string
  // is compared, so the test needs no lock.
  std::thread t([&] { fromAnn = std::string(ann->ok("open_direct", "direct", user(bob->id)).at("id").as_string()); });
  fromBob = std::string(bob->ok("open_direct", "direct", user(ann->id)).at("id").as_string());
  t.join();
  EXPECT_FALSE(fromAnn.empty());
  EXPECT_EQ(fromAnn, fromBob);
}

TEST_P(Contacts, ListOrderNamesPresence) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto zed = registerUser("zed@example.test", "Aaron");
  auto nameless = registerUser("nameless@example.test");
  ann->ok("add_contact", "contact_added", user(zed->id));
  ann->ok("add_contact", "contact_added", user(nameless->id));
  ann->events();

  json::value list = ann->ok("contacts", "contacts");
  ASSERT_EQ(list.as_array().size(), 2u);
  // Contacts without a display name come first and show their address.
  const json::object& first = list.at(0).as_object();
  EXPECT_EQ(json::encode(first),
            json::encode(json::value{{"avatar_url", ""},
                                     {"email", "nameless@example.test"},
                                     {"id", nameless->id},
                                     {"name", "nameless@example.test"},
                                     {"online", true},
                                     {"unread_count", 0}}));
  EXPECT_EQ(list.at(1).at("name"), "Aaron");
  // The key is left out for an ordinary person here rather than sent as false, unlike in search
  // results.
  EXPECT_FALSE(list.at(1).as_object().contains("system_bot"));

  // Presence reaches the contacts' main connections: Zed leaves and comes
  // back.
  zed->drop();
  // The earlier `events` call emptied Ann's queue, so the single entry here comes from Zed's
  // leaving; lastEvents was cleared by the "contacts" request.
  EXPECT_EQ(ann->events(), Strings{"presence_changed"});
  EXPECT_EQ(json::encode(ann->lastEvents().at(0)),
            json::encode(json::value{{"data", {{"online", false}, {"user_id", zed->id}}},
                                     {"type", "presence_changed"}}));
  // Assigning to `list` destroys what `first` refers to, so `first` must not be used from here on.
  list = ann->ok("contacts", "contacts");
  const json::object& gone = list.at(1).as_object();
  EXPECT_EQ(gone.at("online"), false);
  ASSERT_TRUE(gone.contains("last_seen_at"));
  EXPECT_TRUE(gone.at("last_seen_at").as_string().ends_with("Z")) << gone.at("last_seen_at");

  // Held in a variable so that the Peer lives through the online checks that follow.
  auto back = signIn("zed@example.test");
  EXPECT_EQ(ann->events(), Strings{"presence_changed"});
  EXPECT_EQ(ann->lastEvents().at(0).at("data").at("online"), true);
  EXPECT_EQ(ann->ok("contacts", "contacts").at(1).at("online"), true);

  // A user with no contacts gets an empty list, not null.
  EXPECT_EQ(json::encode(registerUser("new@example.test")->ok("contacts", "contacts")), "[]");
}

// Bob has two connections so that the test can tell events sent to the newest, main one from
// events sent to all of them.
TEST_P(Contacts, BlockAndUnblock) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test");
  auto bobAgain = signIn("bob@example.test");  // Bob's main connection now
  bob->events();
  EXPECT_EQ(json::encode(ann->ok("blocked_users", "blocked_users")), "[]");

  // No pending request is needed. The blocked user's main connection hears
  // that the requests changed; every connection of it hears about walls.
  EXPECT_TRUE(ann->ok("block_contact_request", "contact_request_blocked", user(bob->id)).is_null());
  EXPECT_EQ(bobAgain->events(), (Strings{"contact_requests_changed", "wall_access_changed"}));
  EXPECT_EQ(bob->events(), Strings{"wall_access_changed"});
  EXPECT_EQ(ann->events(), Strings{});

  json::value blocked = ann->ok("blocked_users", "blocked_users");
  // The extra pair of braces makes this a list holding one object. The missing display name is
  // replaced by the address, as in the contact list.
  EXPECT_EQ(json::encode(blocked), json::encode(json::value{{{"avatar_url", ""},
                                                            {"email", "bob@example.test"},
                                                            {"id", bob->id},
                                                            {"name", "bob@example.test"}}}));

  // A block hides each from the other's "add_contact" and mentions.
  EXPECT_EQ(ann->refused("add_contact", user(bob->id)), "user_not_found");
  EXPECT_EQ(bob->refused("add_contact", email("ann@example.test")), "user_not_found");
  EXPECT_EQ(bob->refused("open_mentioned_user", email("ann@example.test")), "user_not_found");

  EXPECT_EQ(ann->refused("unblock_user", user(ann->id)), "invalid_contact");
  EXPECT_EQ(ann->refused("unblock_user", user(0)), "invalid_contact");
  ann->ok("unblock_user", "user_unblocked", user(bob->id));
  EXPECT_EQ(bob->events(), Strings{"wall_access_changed"});
  EXPECT_EQ(bobAgain->events(), Strings{"wall_access_changed"});
  EXPECT_EQ(json::encode(ann->ok("blocked_users", "blocked_users")), "[]");
  ann->ok("unblock_user", "user_unblocked", user(bob->id));  // not blocked: still fine
  // Refused with "user_not_found" while the block stood, so success shows that unblocking lifted
  // it.
  bob->ok("add_contact", "contact_added", email("ann@example.test"));
}

// Two strangers: the first message is a contact request, a second waits
// for the answer, and accepting makes both contacts.
TEST_P(Contacts, StrangerFlow) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test", "Bob");
  // Ann needs Bob as a contact to open the chat, but Bob does not hold Ann, and that makes her
  // message a request.
  ann->ok("add_contact", "contact_added", user(bob->id));
  std::string chat(ann->ok("open_direct", "direct", user(bob->id)).at("id").as_string());
  ann->events();

  // `call` is used because `ok` would record a failure before the test could skip itself on an
  // unknown request type.
  json::object sent = ann->call("send_message", {{"conversation_id", chat}, {"body", "hello"}});
  if (str(sent, "error_code") == "unknown_event_type") GTEST_SKIP() << "no send path in this build";
  ASSERT_EQ(str(sent, "type"), "message_ack") << json::encode(sent);
  json::value first = sent["data"];
  EXPECT_EQ(first.at("request_pending"), true);
  EXPECT_EQ(bob->events(), Strings{"contact_requests_changed"});
  // The refused message does not reach Bob's unread count, which is later 1, for "hello" alone.
  EXPECT_EQ(ann->refused("send_message", {{"conversation_id", chat}, {"body", "again"}}),
            "request_sent_wait_for_contact_confirmation_message_was_not_sent");

  json::value requests = bob->ok("contact_requests", "contact_requests");
  ASSERT_EQ(requests.as_array().size(), 1u);
  const json::object& req = requests.at(0).as_object();
  // The request is listed under its sender: both id and sender_id are Ann's user id, and
  // accept_contact_request takes that id.
  EXPECT_EQ(req.at("id"), ann->id);
  EXPECT_EQ(req.at("sender_id"), ann->id);
  EXPECT_EQ(req.at("conversation_id"), json::value(chat));
  EXPECT_EQ(req.at("message_id"), first.at("id"));
  EXPECT_EQ(req.at("body"), "hello");
  EXPECT_EQ(req.at("name"), "Ann");
  EXPECT_EQ(req.at("email"), "ann@example.test");
  EXPECT_EQ(req.at("avatar_url"), "");
  EXPECT_FALSE(std::string(req.at("created_at").as_string()).empty());

  // The sender may open the chat while the request is pending.
  EXPECT_EQ(ann->ok("open_direct", "direct", user(bob->id)).at("id"), json::value(chat));

  json::value accepted = bob->ok("accept_contact_request", "contact_request_accepted", user(ann->id));
  EXPECT_EQ(json::encode(accepted), json::encode(json::value{{"conversation_id", chat}}));
  // Ann's requests since the last drain would have queued any event, so this also shows that her
  // own sends and the second open_direct brought her none.
  EXPECT_EQ(ann->events(), (Strings{"contact_requests_changed"}));
  EXPECT_EQ(bob->events(), Strings{});
  EXPECT_EQ(json::encode(bob->ok("contact_requests", "contact_requests")), "[]");
  EXPECT_EQ(bob->refused("accept_contact_request", user(ann->id)), "request_unavailable");

  // Both hold each other; the request's message stays as an ordinary one.
  json::value bobs = bob->ok("contacts", "contacts");
  ASSERT_EQ(bobs.as_array().size(), 1u);
  EXPECT_EQ(bobs.at(0).at("id"), ann->id);
  EXPECT_EQ(bobs.at(0).at("unread_count"), 1);
  EXPECT_EQ(bobs.at(0).at("last_message").at("id"), first.at("id"));
  EXPECT_EQ(bobs.at(0).at("last_message").at("body"), "hello");
  EXPECT_EQ(json::encode(bobs.at(0).at("last_message").at("attachments")), "[]");
  EXPECT_EQ(ann->ok("contacts", "contacts").at(0).at("id"), bob->id);

  // Messages now flow both ways.
  auto messageBodies = [](Peer& p) {
    // Keeps only "message" events, so other kinds arriving alongside do not disturb the
    // comparison. It reads lastEvents, so the Peer must have sent a request since its previous
    // `events` call.
    Strings bodies;
    p.events();
    for (const json::object& e : p.lastEvents())
      if (str(e, "type") == "message") bodies.push_back(std::string(e.at("data").at("body").as_string()));
    return bodies;
  };
  ann->ok("send_message", "message_ack", {{"conversation_id", chat}, {"body", "second"}});
  EXPECT_EQ(messageBodies(*bob), Strings{"second"});
  json::value reply = bob->ok("send_message", "message_ack", {{"conversation_id", chat}, {"body", "hi Ann"}});
  EXPECT_FALSE(reply.as_object().contains("request_pending"));
  EXPECT_EQ(messageBodies(*ann), Strings{"hi Ann"});

  bobs = bob->ok("contacts", "contacts");
  // "hello" and "second" make 2; Bob's own "hi Ann" becomes the last message without counting as
  // unread for him.
  EXPECT_EQ(bobs.at(0).at("unread_count"), 2);
  EXPECT_EQ(bobs.at(0).at("last_message").at("body"), "hi Ann");
}

// Blocking a pending request removes it and closes the chat both ways.
TEST_P(Contacts, BlockPendingRequest) {
  auto ann = registerUser("ann@example.test");
  auto bob = registerUser("bob@example.test");
  ann->ok("add_contact", "contact_added", user(bob->id));
  std::string chat(ann->ok("open_direct", "direct", user(bob->id)).at("id").as_string());
  json::object sent = ann->call("send_message", {{"conversation_id", chat}, {"body", "buy now"}});
  if (str(sent, "error_code") == "unknown_event_type") GTEST_SKIP() << "no send path in this build";
  ASSERT_EQ(str(sent, "type"), "message_ack") << json::encode(sent);
  EXPECT_EQ(bob->events(), Strings{"contact_requests_changed"});
  ann->events();

  bob->ok("block_contact_request", "contact_request_blocked", user(ann->id));
  // Ann has a single connection, which is therefore her main one and hears both events.
  EXPECT_EQ(ann->events(), (Strings{"contact_requests_changed", "wall_access_changed"}));
  EXPECT_EQ(json::encode(bob->ok("contact_requests", "contact_requests")), "[]");
  EXPECT_EQ(bob->refused("accept_contact_request", user(ann->id)), "request_unavailable");
  EXPECT_EQ(ann->refused("send_message", {{"conversation_id", chat}, {"body", "hello?"}}),
            "user_blocked_you_or_is_unavailable");
  EXPECT_EQ(bob->ok("blocked_users", "blocked_users").at(0).at("id"), ann->id);
}

TEST_P(Contacts, AcceptWithoutRequest) {
  auto ann = registerUser("ann@example.test");
  auto bob = registerUser("bob@example.test");
  EXPECT_EQ(ann->refused("accept_contact_request", user(bob->id)), "request_unavailable");
  EXPECT_EQ(json::encode(ann->ok("contact_requests", "contact_requests")), "[]");
}

TEST_P(Contacts, SearchUsers) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto unnamed = registerUser("quiet@example.test");
  // Twelve users share a name, two more than a search returns. Starting at 100 keeps every number
  // at three digits, so text order and numeric order agree.
  std::vector<std::unique_ptr<Peer>> many;
  for (int i = 0; i < 12; i++)
    many.push_back(registerUser("member" + std::to_string(100 + i) + "@club.test", "Club Member"));
  auto exact = registerUser("zz@club.test", "Other");
  auto near = registerUser("azz@club.test", "Other");

  // The search text goes in the "email" field even when it is meant to match a name. `ok` expects
  // success, so the short and overlong queries below must give an empty list and not an error.
  auto emails = [&](std::string_view query) {
    Strings out;
    json::value found = ann->ok("search_users", "users", email(query));
    for (const json::value& u : found.as_array())
      out.push_back(std::string(u.at("email").as_string()));
    return out;
  };
  EXPECT_EQ(emails("a"), Strings{});      // too short
  EXPECT_EQ(emails(" n "), Strings{});    // trimmed, then too short
  EXPECT_EQ(emails(std::string(255, 'a')), Strings{});
  EXPECT_EQ(emails("ann"), Strings{});    // never the caller
  EXPECT_EQ(emails("QUIET"), Strings{"quiet@example.test"});

  // Name matches, at most ten, by address; the exact address comes first.
  Strings club = emails("club member");
  ASSERT_EQ(club.size(), 10u);
  // Twelve match and ten are returned, so the list runs from member100 to member109.
  EXPECT_EQ(club.front(), "member100@club.test");
  EXPECT_EQ(club.back(), "member109@club.test");
  EXPECT_EQ(emails("ZZ@club.test"), (Strings{"zz@club.test", "azz@club.test"}));
  Strings all = emails("@club.test");
  ASSERT_EQ(all.size(), 10u);
  // Fourteen addresses match here: azz, twelve members and zz. With no exact match the list is
  // purely by address, so azz and member100 to member108 fill the ten places.
  EXPECT_EQ(all.front(), "azz@club.test");
  EXPECT_EQ(all.back(), "member108@club.test");

  // Items carry the stored name unchanged, empty or not, and the bot flag.
  json::value found = ann->ok("search_users", "users", email("quiet@"));
  EXPECT_EQ(json::encode(found), json::encode(json::value{{{"email", "quiet@example.test"},
                                                          {"id", unnamed->id},
                                                          {"name", ""},
                                                          {"system_bot", false}}}));
  found = exact->ok("search_users", "users", email("member100@club.test"));
  ASSERT_EQ(found.as_array().size(), 1u);
  EXPECT_EQ(found.at(0).at("name"), "Club Member");
}

TEST_P(Contacts, OpenMentionedUser) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test", "Bob");
  auto quiet = registerUser("quiet@example.test");

  // A person who is not a contact gets a preview; nothing is created.
  json::value preview = ann->ok("open_mentioned_user", "direct", email(" BOB@example.test"));
  // The preview's id is a marker built from the user id and not a chat id; the checks after it
  // show that Bob did not become a contact.
  EXPECT_EQ(json::encode(preview),
            json::encode(json::value{{"contact_id", bob->id},
                                     {"contact_preview", true},
                                     {"email", "bob@example.test"},
                                     {"id", "contact-preview:" + std::to_string(bob->id)},
                                     {"kind", "direct"},
                                     {"name", "Bob"}}));
  EXPECT_EQ(ann->ok("open_mentioned_user", "direct", email("quiet@example.test")).at("name"),
            "quiet@example.test");
  EXPECT_EQ(json::encode(ann->ok("contacts", "contacts")), "[]");
  EXPECT_EQ(ann->refused("open_direct", user(bob->id)), "contact_not_found");

  EXPECT_EQ(ann->refused("open_mentioned_user", email("ann@example.test")), "user_not_found");
  EXPECT_EQ(ann->refused("open_mentioned_user", email("ghost@example.test")), "user_not_found");

  // A contact opens the real chat, with the contact's details added.
  ann->ok("add_contact", "contact_added", user(bob->id));
  // This call comes before open_direct, so it is the one that creates the chat; open_direct must
  // then return the same id.
  json::value chat = ann->ok("open_mentioned_user", "direct", email("bob@example.test"));
  json::value direct = ann->ok("open_direct", "direct", user(bob->id));
  EXPECT_EQ(json::encode(chat), json::encode(json::value{{"contact_id", bob->id},
                                                         {"email", "bob@example.test"},
                                                         {"id", direct.at("id")},
                                                         {"kind", "direct"},
                                                         {"managed_bot", false},
                                                         {"name", "Bob"},
                                                         {"system_bot", false}}));
  // Bob's queue has not been read since he registered, so this covers the previews, the add and
  // the opened chat alike.
  EXPECT_EQ(bob->events(), Strings{});
}

// TEST_P only defines the tests; they run through this instantiation, once for each database
// driver.
VELKO_ON_BOTH_DRIVERS(Contacts);

}  // namespace
}  // namespace velko::testing
