// The send path over the real protocol: the order of its checks and their
// codes, replies and quotes, who is told of a new message, the
// contact-request rule of direct chats, and that a failure stores nothing.
#include <gtest/gtest.h>

#include "tests/harness/chat.h"
#include "tests/harness/databases.h"

namespace velko {
namespace {

using testing::ChatServer;
using testing::errorCode;
using testing::intOf;
using testing::stringOf;

json::object msg(const std::string& conv, std::string body) {
  json::object o;
  o["conversation_id"] = conv;
  o["body"] = std::move(body);
  return o;
}

json::object dataOf(const json::object& reply) {
  auto it = reply.find("data");
  return it != reply.end() && it->value().is_object() ? it->value().get_object() : json::object();
}

class Send : public ::testing::TestWithParam<db::Driver> {};

TEST_P(Send, ChecksInOrderWithTheirCodes) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto owner = srv.signUp("owner");
  auto member = srv.signUp("member");
  auto outsider = srv.signUp("outsider");
  ASSERT_TRUE(owner && member && outsider);
  std::string group = srv.makeConversation("group", {owner->uid, member->uid});
  std::string other = srv.makeConversation("group", {owner->uid, member->uid});
  std::string channel = srv.makeConversation("channel", {owner->uid, member->uid}, "News");
  std::string saved = srv.makeConversation("saved", {owner->uid, member->uid});
  // A membership row whose conversation is gone.
  std::string gone = "gone-conversation";
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(),
                                      "INSERT INTO conversation_members (conversation_id, user_id) VALUES (?, ?)"),
                            {gone, member->uid})
                  .ok());

  json::object elsewhere = member->request("send_message", msg(other, "in the other group"));
  ASSERT_EQ(elsewhere["ok"], json::value(true)) << json::encode(elsewhere);
  std::string elsewhereID = stringOf(dataOf(elsewhere), "id");
  json::object hiddenReply = member->request("send_message", msg(group, "hidden later"));
  std::string hiddenID = stringOf(dataOf(hiddenReply), "id");
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(),
                                      "INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)"),
                            {hiddenID, member->uid})
                  .ok());

  json::array eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(json::value("upload-" + std::to_string(i)));
  const std::string tooLarge(1048577, 'x');

  struct Case {
    const char* name;
    testing::ChatClient* sender;
    json::object fields;
    const char* code;
  };
  auto with = [](json::object o, std::string_view key, json::value v) {
    o[key] = std::move(v);
    return o;
  };
  std::vector<Case> cases = {
      // The size check comes before membership: a non-member's oversized
      // message to a conversation that does not exist names the size.
      {"too large", outsider.get(), msg("no-such-conversation", tooLarge),
       "invalid_conversation_id_or_message_too_large"},
      {"no conversation id", member.get(), msg("", "hello"), "invalid_conversation_id_or_message_too_large"},
      {"not a member, empty too", outsider.get(), msg(group, "  "), "not_a_conversation_member"},
      {"conversation gone", member.get(), msg(gone, "hello"), "conversation_unavailable"},
      {"saved of another", member.get(), msg(saved, "hello"), "conversation_unavailable"},
      {"channel member, empty too", member.get(), msg(channel, " "),
       "only_the_channel_owner_can_send_messages"},
      {"blank", member.get(), msg(group, " \t\n "), "message_or_attachment_required"},
      {"eleven attachments, bad reply too", member.get(),
       with(with(msg(group, "x"), "attachment_ids", eleven), "reply_to_id", json::value("nope")),
       "too_many_attachments"},
      {"reply to unknown", member.get(), with(msg(group, "x"), "reply_to_id", json::value("nope")),
       "reply_target_unavailable"},
      {"reply elsewhere", member.get(), with(msg(group, "x"), "reply_to_id", json::value(elsewhereID)),
       "reply_target_unavailable"},
      {"reply to hidden", member.get(), with(msg(group, "x"), "reply_to_id", json::value(hiddenID)),
       "reply_target_unavailable"},
  };
  for (const Case& c : cases) {
    json::object reply = c.sender->request("send_message", c.fields);
    EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << json::encode(reply);
  }

  // The largest body passes, and "message" is the same operation.
  json::object largest = member->request("message", msg(group, std::string(1048576, 'y')));
  EXPECT_EQ(largest["ok"], json::value(true)) << errorCode(largest);
  json::object post = owner->request("send_message", msg(channel, "news"));
  ASSERT_EQ(post["ok"], json::value(true)) << json::encode(post);
  EXPECT_EQ(stringOf(dataOf(post), "sender_name"), "News");
  EXPECT_EQ(intOf(dataOf(post), "comment_count"), 0);
  auto announced = member->event("message");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->at("data").as_object().at("body"), json::value("news"));
}

TEST_P(Send, ReplyQuotesTheTarget) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a = srv.signUp("anna");
  auto b = srv.signUp("boris");
  ASSERT_TRUE(a && b);
  std::string group = srv.makeConversation("group", {a->uid, b->uid});

  // Two-byte letters, so that the cut is made in code points, not bytes.
  std::string line(70 * 2, 0);
  for (size_t i = 0; i < line.size(); i += 2) line.replace(i, 2, "ж");
  std::string body = line + "\n" + line + "\n" + line;  // 212 code points
  std::string exact;
  for (int i = 0; i < 159; ++i) exact += "я";
  exact = "\n" + exact;  // 160 code points

  struct Case {
    const char* name;
    std::string target, quote, want;
  };
  std::string cut = line + " " + line + " ";
  for (int i = 0; i < 18; ++i) cut += "ж";
  std::vector<Case> cases = {
      {"long, over lines", body, "", cut},
      {"exactly 160", exact, "", " " + exact.substr(1)},
      {"carriage returns stay", "a\r\nb", "", "a\r b"},
      {"given quote kept", body, "my own\nquote", "my own\nquote"},
  };
  for (const Case& c : cases) {
    json::object target = a->request("send_message", msg(group, c.target));
    std::string targetID = stringOf(dataOf(target), "id");
    json::object req = msg(group, "reply");
    req["reply_to_id"] = targetID;
    if (!c.quote.empty()) req["quote_text"] = c.quote;
    json::object reply = b->request("send_message", req);
    ASSERT_EQ(reply["ok"], json::value(true)) << c.name << ": " << json::encode(reply);
    json::object item = dataOf(reply);
    EXPECT_EQ(stringOf(item, "quote_text"), c.want) << c.name;
    EXPECT_EQ(stringOf(item, "reply_to_id"), targetID) << c.name;
    EXPECT_EQ(stringOf(item, "quote_author"), "anna") << c.name;
    auto stored = srv.db().fetchRow(db::query(srv.db().driver(), "SELECT quote_text, reply_to_id FROM messages WHERE id = ?"),
                                    {stringOf(item, "id")});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ((*stored)[0].toText(), c.want) << c.name;
    EXPECT_EQ((*stored)[1].toText(), targetID) << c.name;
  }
}

TEST_P(Send, AnnouncesToMainConnectionsAndEveryMember) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a1 = srv.signUp("anna");
  auto b1 = srv.signUp("boris");
  auto c = srv.signUp("clara");
  ASSERT_TRUE(a1 && b1 && c);
  auto a2 = srv.signIn(*a1);
  auto b2 = srv.signIn(*b1);  // the newest connection is boris's main one
  ASSERT_TRUE(a2 && b2);
  int64_t claraID = c->uid;
  c.reset();  // clara has no open connection
  std::string group = srv.makeConversation("group", {a1->uid, b1->uid, claraID});

  json::object reply = a1->request("send_message", msg(group, "hello all"));
  ASSERT_EQ(reply["ok"], json::value(true)) << json::encode(reply);
  EXPECT_EQ(reply["type"], json::value("message_ack"));
  // `request` matched the reply by the request's own id, not the message's.
  json::object item = dataOf(reply);
  std::string id = stringOf(item, "id");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(intOf(item, "sender_id"), a1->uid);
  EXPECT_EQ(stringOf(item, "sender_name"), "anna");
  EXPECT_EQ(stringOf(item, "avatar_url"), "");
  EXPECT_TRUE(item["attachments"].is_array());
  EXPECT_FALSE(item.contains("comment_count"));

  auto onMain = b2->event("message");
  ASSERT_TRUE(onMain);
  EXPECT_EQ(onMain->at("data").as_object().at("id"), json::value(id));
  EXPECT_EQ(onMain->at("data").as_object().at("body"), json::value("hello all"));
  for (auto* client : {a1.get(), a2.get(), b1.get(), b2.get()}) {
    auto changed = client->drain("conversations_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_FALSE(changed[0].contains("data"));
  }
  EXPECT_TRUE(b1->drain("message").empty());  // not the main connection
  EXPECT_TRUE(a1->drain("message").empty());
  EXPECT_TRUE(a2->drain("message").empty());  // the sender's other connection
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {group}), 1);
}

TEST_P(Send, DirectChatAsksForContactFirst) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a = srv.signUp("anna");
  auto b = srv.signUp("boris");
  ASSERT_TRUE(a && b);
  std::string chat = srv.makeDirect(a->uid, b->uid);

  json::object first = a->request("send_message", msg(chat, "may I?"));
  ASSERT_EQ(first["ok"], json::value(true)) << json::encode(first);
  json::object item = dataOf(first);
  EXPECT_EQ(item["request_pending"], json::value(true));
  EXPECT_FALSE(item.contains("sender_name"));
  EXPECT_TRUE(b->event("contact_requests_changed"));
  EXPECT_TRUE(b->drain("message").empty());
  EXPECT_TRUE(b->drain("conversations_changed").empty());
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM contact_requests WHERE sender_id = ? AND recipient_id = ? AND message_id = ?",
                      {a->uid, b->uid, stringOf(item, "id")}),
            1);

  json::object second = a->request("send_message", msg(chat, "hello?"));
  EXPECT_EQ(errorCode(second), "request_sent_wait_for_contact_confirmation_message_was_not_sent");
  EXPECT_EQ(stringOf(second, "error"), "Wait for contact confirmation before sending another message");

  // boris holds anna as a contact: her messages take the normal path.
  srv.makeContact(b->uid, a->uid);
  json::object accepted = a->request("send_message", msg(chat, "thanks"));
  ASSERT_EQ(accepted["ok"], json::value(true)) << json::encode(accepted);
  EXPECT_FALSE(dataOf(accepted).contains("request_pending"));
  EXPECT_TRUE(b->event("message"));

  // A block in either direction refuses.
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(), "INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?)"),
                            {b->uid, a->uid})
                  .ok());
  EXPECT_EQ(errorCode(a->request("send_message", msg(chat, "?"))), "user_blocked_you_or_is_unavailable");
  EXPECT_EQ(errorCode(b->request("send_message", msg(chat, "?"))), "user_blocked_you_or_is_unavailable");
}

// Runs a statement on the test's database that the server will trip over.
void breakTable(ChatServer& srv, const std::string& sql) {
  auto done = srv.db().exec(sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
}

TEST_P(Send, NothingStoredWhenTheTransactionFails) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a = srv.signUp("anna");
  auto b = srv.signUp("boris");
  ASSERT_TRUE(a && b);
  // A direct chat where only anna is a member yet: a contact request adds
  // boris, after the message row is written.
  std::string chat = srv.makeConversation("direct", {a->uid}, "");
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(),
                                      "INSERT INTO direct_conversations (user_low, user_high, conversation_id) VALUES (?, ?, ?)"),
                            {std::min(a->uid, b->uid), std::max(a->uid, b->uid), chat})
                  .ok());
  // The request row fails after the message row went in.
  if (srv.db().driver() == db::Driver::SQLite) {
    breakTable(srv, "CREATE TRIGGER refuse BEFORE INSERT ON contact_requests BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    breakTable(srv, "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
    breakTable(srv, "CREATE TRIGGER refuse BEFORE INSERT ON contact_requests FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  EXPECT_EQ(errorCode(a->request("send_message", msg(chat, "may I?"))), "request_could_not_be_saved");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ?", {chat}), 1);
  EXPECT_TRUE(b->drain("contact_requests_changed").empty());
}

TEST_P(Send, UnreadableRulesRefuse) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto owner = srv.signUp("owner");
  auto reader = srv.signUp("reader");
  auto stranger = srv.signUp("stranger");
  ASSERT_TRUE(owner && reader && stranger);

  // A comment ban that cannot be read does not let a comment through.
  std::string channel = srv.makeConversation("channel", {owner->uid, reader->uid}, "News");
  json::object post = owner->request("send_message", msg(channel, "post"));
  std::string postID = stringOf(dataOf(post), "id");
  std::string discussion = srv.makeConversation("discussion", {owner->uid}, "Comments");
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(),
                                      "INSERT INTO channel_post_discussions (post_id, conversation_id) VALUES (?, ?)"),
                            {postID, discussion})
                  .ok());
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(),
                                      "INSERT INTO conversation_members (conversation_id, user_id) VALUES (?, ?)"),
                            {discussion, reader->uid})
                  .ok());
  json::object comment = reader->request("send_message", [&] {
    json::object o = msg(discussion, "first");
    o["reply_to_id"] = postID;  // a reply to the post is the comment itself
    return o;
  }());
  ASSERT_EQ(comment["ok"], json::value(true)) << json::encode(comment);
  EXPECT_FALSE(dataOf(comment).contains("reply_to_id"));
  EXPECT_EQ(intOf(dataOf(comment), "comment_count"), 1);

  breakTable(srv, "DROP TABLE discussion_comment_bans");
  EXPECT_EQ(errorCode(reader->request("send_message", msg(discussion, "second"))),
            "discussion_commenting_is_blocked");

  // A pair row that cannot be read does not skip the contact-request rule.
  std::string chat = srv.makeDirect(stranger->uid, owner->uid);
  breakTable(srv, "ALTER TABLE direct_conversations RENAME TO direct_conversations_away");
  EXPECT_EQ(errorCode(stranger->request("send_message", msg(chat, "hi"))), "conversation_unavailable");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {chat}), 0);
}

VELKO_ON_BOTH_DRIVERS(Send);

}  // namespace
}  // namespace velko
