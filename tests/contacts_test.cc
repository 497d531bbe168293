// Contacts, contact requests, blocks, people search and direct chats over
// the real protocol, on SQLite and PostgreSQL.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "tests/harness/protocol.h"

namespace velko::testing {
namespace {

// The reply's "data", expecting success with the given reply type.
json::value ok(Client& c, std::string_view type, std::string_view replyType, json::object fields = {}) {
  json::object reply = c.call(type, std::move(fields));
  EXPECT_EQ(reply["ok"], json::value(true)) << type << ": " << json::encode(reply);
  EXPECT_EQ(str(reply, "type"), replyType) << json::encode(reply);
  return reply.contains("data") ? reply["data"] : json::value();
}

// The error code of a refusal.
std::string refused(Client& c, std::string_view type, json::object fields = {}) {
  json::object reply = c.call(type, std::move(fields));
  EXPECT_EQ(reply["ok"], json::value(false)) << type << ": " << json::encode(reply);
  EXPECT_EQ(str(reply, "type"), "error");
  return str(reply, "error_code");
}

class Contacts : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    srv_ = &start();
    ASSERT_TRUE(srv_->started);
  }

  // A new user with the given display name (empty by default).
  std::unique_ptr<Client> registerUser(const std::string& email, const std::string& name = "") {
    auto c = srv_->user(email, name);
    EXPECT_TRUE(c && c->uid > 0) << email;
    return c;
  }

  static json::object user(int64_t id) { return {{"user_id", id}}; }
  static json::object email(std::string_view e) { return {{"email", e}}; }

  Instance* srv_ = nullptr;
};

using Strings = std::vector<std::string>;

TEST_P(Contacts, AddContactAndOpenDirect) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test", "Bob");
  auto eve = registerUser("eve@example.test", "Eve");

  // Nobody holds anybody yet.
  EXPECT_EQ(refused(*ann, "open_direct", user(bob->uid)), "contact_not_found");

  // By address (trimmed, any letter case); the other user is not told, the
  // adder's connections learn that wall access changed.
  ok(*ann, "add_contact", "contact_added", email("  BOB@Example.test "));
  EXPECT_EQ(ann->drainTypes(), Strings{"wall_access_changed"});
  EXPECT_EQ(bob->drainTypes(), Strings{});
  ok(*ann, "add_contact", "contact_added", user(bob->uid));  // twice is fine
  ann->drainTypes();

  // A non-zero user id wins over the address.
  ok(*ann, "add_contact", "contact_added", {{"user_id", eve->uid}, {"email", "nobody@example.test"}});
  ann->drainTypes();
  EXPECT_EQ(refused(*ann, "add_contact", email("nobody@example.test")), "user_not_found");
  EXPECT_EQ(refused(*ann, "add_contact", user(999999)), "user_not_found");
  EXPECT_EQ(refused(*ann, "add_contact", user(ann->uid)), "cannot_add_yourself");
  EXPECT_EQ(refused(*ann, "add_contact", email("ann@example.test")), "cannot_add_yourself");

  // Being held by Ann is not enough for Bob to open the chat.
  EXPECT_EQ(refused(*bob, "open_direct", user(ann->uid)), "contact_not_found");

  json::value chat = ok(*ann, "open_direct", "direct", user(bob->uid));
  EXPECT_EQ(json::encode(chat), json::encode(json::value{{"id", chat.at("id")},
                                                         {"kind", "direct"},
                                                         {"managed_bot", false},
                                                         {"system_bot", false}}));
  EXPECT_EQ(chat.at("id").as_string().size(), 64u);
  EXPECT_EQ(ann->drainTypes(), Strings{});
  EXPECT_EQ(bob->drainTypes(), Strings{});

  // The chat is made once and reused from either side.
  ok(*bob, "add_contact", "contact_added", user(ann->uid));
  EXPECT_EQ(ok(*bob, "open_direct", "direct", user(ann->uid)).at("id"), chat.at("id"));
  EXPECT_EQ(ok(*ann, "open_direct", "direct", user(bob->uid)).at("id"), chat.at("id"));
}

TEST_P(Contacts, ConcurrentOpensMakeOneChat) {
  auto ann = registerUser("ann@example.test");
  auto bob = registerUser("bob@example.test");
  ok(*ann, "add_contact", "contact_added", user(bob->uid));
  ok(*bob, "add_contact", "contact_added", user(ann->uid));
  std::string fromAnn, fromBob;
  std::thread t([&] { fromAnn = std::string(ok(*ann, "open_direct", "direct", user(bob->uid)).at("id").as_string()); });
  fromBob = std::string(ok(*bob, "open_direct", "direct", user(ann->uid)).at("id").as_string());
  t.join();
  EXPECT_FALSE(fromAnn.empty());
  EXPECT_EQ(fromAnn, fromBob);
}

TEST_P(Contacts, ListOrderNamesPresence) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto zed = registerUser("zed@example.test", "Aaron");
  auto nameless = registerUser("nameless@example.test");
  ok(*ann, "add_contact", "contact_added", user(zed->uid));
  ok(*ann, "add_contact", "contact_added", user(nameless->uid));
  ann->drainTypes();

  json::value list = ok(*ann, "contacts", "contacts");
  ASSERT_EQ(list.as_array().size(), 2u);
  // Contacts without a display name come first and show their address.
  const json::object& first = list.at(0).as_object();
  EXPECT_EQ(json::encode(first),
            json::encode(json::value{{"avatar_url", ""},
                                     {"email", "nameless@example.test"},
                                     {"id", nameless->uid},
                                     {"name", "nameless@example.test"},
                                     {"online", true},
                                     {"unread_count", 0}}));
  EXPECT_EQ(list.at(1).at("name"), "Aaron");
  EXPECT_FALSE(list.at(1).as_object().contains("system_bot"));

  // Presence reaches the contacts' main connections: Zed leaves and comes
  // back.
  // The server notices the end of a connection on its own time, and
  // announces a sign-in just after its reply, so both waits read the socket.
  zed->ws.drop();
  EXPECT_EQ(json::encode(ann->ws.receive()),
            json::encode(json::value{{"data", {{"online", false}, {"user_id", zed->uid}}},
                                     {"type", "presence_changed"}}));
  EXPECT_EQ(ann->drainTypes(), Strings{});
  list = ok(*ann, "contacts", "contacts");
  const json::object& gone = list.at(1).as_object();
  EXPECT_EQ(gone.at("online"), false);
  ASSERT_TRUE(gone.contains("last_seen_at"));
  EXPECT_TRUE(gone.at("last_seen_at").as_string().ends_with("Z")) << gone.at("last_seen_at");

  auto back = zed->second(srv_->port);
  ASSERT_TRUE(back);
  json::object presence = ann->ws.receive();
  EXPECT_EQ(str(presence, "type"), "presence_changed");
  EXPECT_EQ(presence["data"].at("online"), true);
  EXPECT_EQ(ann->drainTypes(), Strings{});
  EXPECT_EQ(ok(*ann, "contacts", "contacts").at(1).at("online"), true);

  // A user with no contacts gets an empty list, not null.
  EXPECT_EQ(json::encode(ok(*registerUser("new@example.test"), "contacts", "contacts")), "[]");
}

TEST_P(Contacts, BlockAndUnblock) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test");
  auto bobAgain = bob->second(srv_->port);  // Bob's main connection now
  ASSERT_TRUE(bobAgain);
  bobAgain->drain();  // a round trip: the connection is registered
  bob->drainTypes();
  EXPECT_EQ(json::encode(ok(*ann, "blocked_users", "blocked_users")), "[]");

  // No pending request is needed. The blocked user's main connection hears
  // that the requests changed; every connection of it hears about walls.
  EXPECT_TRUE(ok(*ann, "block_contact_request", "contact_request_blocked", user(bob->uid)).is_null());
  EXPECT_EQ(bobAgain->drainTypes(), (Strings{"contact_requests_changed", "wall_access_changed"}));
  EXPECT_EQ(bob->drainTypes(), Strings{"wall_access_changed"});
  EXPECT_EQ(ann->drainTypes(), Strings{});

  json::value blocked = ok(*ann, "blocked_users", "blocked_users");
  EXPECT_EQ(json::encode(blocked), json::encode(json::value{{{"avatar_url", ""},
                                                            {"email", "bob@example.test"},
                                                            {"id", bob->uid},
                                                            {"name", "bob@example.test"}}}));

  // A block hides each from the other's "add_contact" and mentions.
  EXPECT_EQ(refused(*ann, "add_contact", user(bob->uid)), "user_not_found");
  EXPECT_EQ(refused(*bob, "add_contact", email("ann@example.test")), "user_not_found");
  EXPECT_EQ(refused(*bob, "open_mentioned_user", email("ann@example.test")), "user_not_found");

  EXPECT_EQ(refused(*ann, "unblock_user", user(ann->uid)), "invalid_contact");
  EXPECT_EQ(refused(*ann, "unblock_user", user(0)), "invalid_contact");
  ok(*ann, "unblock_user", "user_unblocked", user(bob->uid));
  EXPECT_EQ(bob->drainTypes(), Strings{"wall_access_changed"});
  EXPECT_EQ(bobAgain->drainTypes(), Strings{"wall_access_changed"});
  EXPECT_EQ(json::encode(ok(*ann, "blocked_users", "blocked_users")), "[]");
  ok(*ann, "unblock_user", "user_unblocked", user(bob->uid));  // not blocked: still fine
  ok(*bob, "add_contact", "contact_added", email("ann@example.test"));
}

// Two strangers: the first message is a contact request, a second waits
// for the answer, and accepting makes both contacts.
TEST_P(Contacts, StrangerFlow) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test", "Bob");
  ok(*ann, "add_contact", "contact_added", user(bob->uid));
  std::string chat(ok(*ann, "open_direct", "direct", user(bob->uid)).at("id").as_string());
  ann->drainTypes();

  json::object sent = ann->call("send_message", {{"conversation_id", chat}, {"body", "hello"}});
  if (str(sent, "error_code") == "unknown_event_type") GTEST_SKIP() << "no send path in this build";
  ASSERT_EQ(str(sent, "type"), "message_ack") << json::encode(sent);
  json::value first = sent["data"];
  EXPECT_EQ(first.at("request_pending"), true);
  EXPECT_EQ(bob->drainTypes(), Strings{"contact_requests_changed"});
  EXPECT_EQ(refused(*ann, "send_message", {{"conversation_id", chat}, {"body", "again"}}),
            "request_sent_wait_for_contact_confirmation_message_was_not_sent");

  json::value requests = ok(*bob, "contact_requests", "contact_requests");
  ASSERT_EQ(requests.as_array().size(), 1u);
  const json::object& req = requests.at(0).as_object();
  EXPECT_EQ(req.at("id"), ann->uid);
  EXPECT_EQ(req.at("sender_id"), ann->uid);
  EXPECT_EQ(req.at("conversation_id"), json::value(chat));
  EXPECT_EQ(req.at("message_id"), first.at("id"));
  EXPECT_EQ(req.at("body"), "hello");
  EXPECT_EQ(req.at("name"), "Ann");
  EXPECT_EQ(req.at("email"), "ann@example.test");
  EXPECT_EQ(req.at("avatar_url"), "");
  EXPECT_FALSE(std::string(req.at("created_at").as_string()).empty());

  // The sender may open the chat while the request is pending.
  EXPECT_EQ(ok(*ann, "open_direct", "direct", user(bob->uid)).at("id"), json::value(chat));

  json::value accepted = ok(*bob, "accept_contact_request", "contact_request_accepted", user(ann->uid));
  EXPECT_EQ(json::encode(accepted), json::encode(json::value{{"conversation_id", chat}}));
  EXPECT_EQ(ann->drainTypes(), (Strings{"contact_requests_changed"}));
  EXPECT_EQ(bob->drainTypes(), Strings{});
  EXPECT_EQ(json::encode(ok(*bob, "contact_requests", "contact_requests")), "[]");
  EXPECT_EQ(refused(*bob, "accept_contact_request", user(ann->uid)), "request_unavailable");

  // Both hold each other; the request's message stays as an ordinary one.
  json::value bobs = ok(*bob, "contacts", "contacts");
  ASSERT_EQ(bobs.as_array().size(), 1u);
  EXPECT_EQ(bobs.at(0).at("id"), ann->uid);
  EXPECT_EQ(bobs.at(0).at("unread_count"), 1);
  EXPECT_EQ(bobs.at(0).at("last_message").at("id"), first.at("id"));
  EXPECT_EQ(bobs.at(0).at("last_message").at("body"), "hello");
  EXPECT_EQ(json::encode(bobs.at(0).at("last_message").at("attachments")), "[]");
  EXPECT_EQ(ok(*ann, "contacts", "contacts").at(0).at("id"), bob->uid);

  // Messages now flow both ways.
  auto messageBodies = [](Client& p) {
    Strings bodies;
    for (const json::object& e : p.drain())
      if (str(e, "type") == "message") bodies.push_back(std::string(e.at("data").at("body").as_string()));
    return bodies;
  };
  json::value second = ok(*ann, "send_message", "message_ack", {{"conversation_id", chat}, {"body", "second"}});
  EXPECT_EQ(messageBodies(*bob), Strings{"second"});
  json::value reply = ok(*bob, "send_message", "message_ack", {{"conversation_id", chat}, {"body", "hi Ann"}});
  EXPECT_FALSE(reply.as_object().contains("request_pending"));
  EXPECT_EQ(messageBodies(*ann), Strings{"hi Ann"});

  bobs = ok(*bob, "contacts", "contacts");
  EXPECT_EQ(bobs.at(0).at("unread_count"), 2);
  EXPECT_EQ(bobs.at(0).at("last_message").at("body"), "hi Ann");

  // The count starts after the reader's marker; what the reader hid counts
  // for neither the count nor the last message.
  ok(*bob, "mark_read", "mark_read", {{"conversation_id", chat}, {"read_message_id", first.at("id")}});
  EXPECT_EQ(ok(*bob, "contacts", "contacts").at(0).at("unread_count"), 1);
  for (const json::value* hidden : {&second, &reply})
    srv_->exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)",
               {std::string(hidden->at("id").as_string()), bob->uid});
  bobs = ok(*bob, "contacts", "contacts");
  EXPECT_EQ(bobs.at(0).at("unread_count"), 0);
  EXPECT_EQ(bobs.at(0).at("last_message").at("body"), "hello");
}

// Blocking a pending request removes it and closes the chat both ways.
TEST_P(Contacts, BlockPendingRequest) {
  auto ann = registerUser("ann@example.test");
  auto bob = registerUser("bob@example.test");
  ok(*ann, "add_contact", "contact_added", user(bob->uid));
  std::string chat(ok(*ann, "open_direct", "direct", user(bob->uid)).at("id").as_string());
  json::object sent = ann->call("send_message", {{"conversation_id", chat}, {"body", "buy now"}});
  if (str(sent, "error_code") == "unknown_event_type") GTEST_SKIP() << "no send path in this build";
  ASSERT_EQ(str(sent, "type"), "message_ack") << json::encode(sent);
  EXPECT_EQ(bob->drainTypes(), Strings{"contact_requests_changed"});
  ann->drainTypes();

  ok(*bob, "block_contact_request", "contact_request_blocked", user(ann->uid));
  EXPECT_EQ(ann->drainTypes(), (Strings{"contact_requests_changed", "wall_access_changed"}));
  EXPECT_EQ(json::encode(ok(*bob, "contact_requests", "contact_requests")), "[]");
  EXPECT_EQ(refused(*bob, "accept_contact_request", user(ann->uid)), "request_unavailable");
  EXPECT_EQ(refused(*ann, "send_message", {{"conversation_id", chat}, {"body", "hello?"}}),
            "user_blocked_you_or_is_unavailable");
  EXPECT_EQ(ok(*bob, "blocked_users", "blocked_users").at(0).at("id"), ann->uid);
}

TEST_P(Contacts, AcceptWithoutRequest) {
  auto ann = registerUser("ann@example.test");
  auto bob = registerUser("bob@example.test");
  EXPECT_EQ(refused(*ann, "accept_contact_request", user(bob->uid)), "request_unavailable");
  EXPECT_EQ(json::encode(ok(*ann, "contact_requests", "contact_requests")), "[]");
}

TEST_P(Contacts, SearchUsers) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto unnamed = registerUser("quiet@example.test");
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < 12; i++)
    many.push_back(registerUser("member" + std::to_string(100 + i) + "@club.test", "Club Member"));
  auto exact = registerUser("zz@club.test", "Other");
  auto near = registerUser("azz@club.test", "Other");

  auto emails = [&](std::string_view query) {
    Strings out;
    json::value found = ok(*ann, "search_users", "users", email(query));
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
  EXPECT_EQ(club.front(), "member100@club.test");
  EXPECT_EQ(club.back(), "member109@club.test");
  EXPECT_EQ(emails("ZZ@club.test"), (Strings{"zz@club.test", "azz@club.test"}));
  Strings all = emails("@club.test");
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), "azz@club.test");
  EXPECT_EQ(all.back(), "member108@club.test");

  // Items carry the stored name unchanged, empty or not, and the bot flag.
  json::value found = ok(*ann, "search_users", "users", email("quiet@"));
  EXPECT_EQ(json::encode(found), json::encode(json::value{{{"email", "quiet@example.test"},
                                                          {"id", unnamed->uid},
                                                          {"name", ""},
                                                          {"system_bot", false}}}));
  found = ok(*exact, "search_users", "users", email("member100@club.test"));
  ASSERT_EQ(found.as_array().size(), 1u);
  EXPECT_EQ(found.at(0).at("name"), "Club Member");
}

TEST_P(Contacts, OpenMentionedUser) {
  auto ann = registerUser("ann@example.test", "Ann");
  auto bob = registerUser("bob@example.test", "Bob");
  auto quiet = registerUser("quiet@example.test");

  // A person who is not a contact gets a preview; nothing is created.
  json::value preview = ok(*ann, "open_mentioned_user", "direct", email(" BOB@example.test"));
  EXPECT_EQ(json::encode(preview),
            json::encode(json::value{{"contact_id", bob->uid},
                                     {"contact_preview", true},
                                     {"email", "bob@example.test"},
                                     {"id", "contact-preview:" + std::to_string(bob->uid)},
                                     {"kind", "direct"},
                                     {"name", "Bob"}}));
  EXPECT_EQ(ok(*ann, "open_mentioned_user", "direct", email("quiet@example.test")).at("name"),
            "quiet@example.test");
  // Any letter case finds the address, beyond ASCII too.
  auto asa = registerUser("åsa@example.test", "Åsa");
  EXPECT_EQ(ok(*ann, "open_mentioned_user", "direct", email("ÅSA@Example.test")).at("contact_id"), asa->uid);
  EXPECT_EQ(json::encode(ok(*ann, "contacts", "contacts")), "[]");
  EXPECT_EQ(refused(*ann, "open_direct", user(bob->uid)), "contact_not_found");

  EXPECT_EQ(refused(*ann, "open_mentioned_user", email("ann@example.test")), "user_not_found");
  EXPECT_EQ(refused(*ann, "open_mentioned_user", email("ghost@example.test")), "user_not_found");

  // A contact opens the real chat, with the contact's details added.
  ok(*ann, "add_contact", "contact_added", user(bob->uid));
  json::value chat = ok(*ann, "open_mentioned_user", "direct", email("bob@example.test"));
  json::value direct = ok(*ann, "open_direct", "direct", user(bob->uid));
  EXPECT_EQ(json::encode(chat), json::encode(json::value{{"contact_id", bob->uid},
                                                         {"email", "bob@example.test"},
                                                         {"id", direct.at("id")},
                                                         {"kind", "direct"},
                                                         {"managed_bot", false},
                                                         {"name", "Bob"},
                                                         {"system_bot", false}}));
  EXPECT_EQ(bob->drainTypes(), Strings{});
}

VELKO_ON_BOTH_DRIVERS(Contacts);

}  // namespace
}  // namespace velko::testing
