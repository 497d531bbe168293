// The send path over the real protocol: the order of its checks and their
// codes, replies and quotes, who is told of a new message, the
// contact-request rule of direct chats, and that a failure stores nothing.
#include <gtest/gtest.h>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Each TEST_P below takes its database driver from the parameter that VELKO_ON_BOTH_DRIVERS
// supplies at the end of the suite, so a test must not assume one SQL dialect.
class Send : public MessagingTest {};

// Several cases break two rules at once, and the code that comes back shows which check ran first.
// For example, a channel member who sends " " gets the channel-owner code and not
// message_or_attachment_required, so the right to post is decided before the body is looked at.
// Reordering the checks in the send path changes these codes.
TEST_P(Send, ChecksInOrderWithTheirCodes) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto owner = srv.user("owner@example.org");
  auto member = srv.user("member@example.org");
  auto outsider = srv.user("outsider@example.org");
  ASSERT_TRUE(owner && member && outsider);
  std::string group = room(*owner, {member.get()});
  std::string other = room(*owner, {member.get()});
  std::string channel = room(*owner, {member.get()}, "channel", "News");
  // The member is listed here too, so the refusal expected for "saved of another" comes from a
  // rule after membership; without the row the answer would be not_a_conversation_member.
  std::string saved = insertConversation("saved", {owner->uid, member->uid});
  // A membership row whose conversation is gone.
  srv.exec("INSERT INTO conversation_members (conversation_id, user_id) VALUES ('gone', ?)", {member->uid});

  // This message and the next are real, stored messages. One lies in a conversation other than the
  // one replied from, the other is hidden for the replying user, and both must give the same code
  // as an id that does not exist.
  std::string elsewhere = sent(*member, other, "in the other group");
  std::string hidden = sent(*member, group, "hidden later");
  srv.exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)", {hidden, member->uid});

  // The ids name no uploads, and the case also carries a bad reply id. The expected
  // too_many_attachments therefore shows that the number of ids is checked before the reply
  // target.
  json::array eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(json::value("upload-" + std::to_string(i)));
  struct Case {
    const char* name;
    // A borrowed pointer: the clients created above own the connections and must outlive the
    // table.
    Client* sender;
    std::string conv, body;
    json::object extra;
    const char* code;
  };
  std::vector<Case> cases = {
      // The size comes before membership: a non-member's oversized message
      // to a conversation that does not exist is refused for its size.
      {"too large", outsider.get(), "no-such-conversation", std::string(1048577, 'x'), {},
       "invalid_conversation_id_or_message_too_large"},
      {"no conversation id", member.get(), "", "hello", {}, "invalid_conversation_id_or_message_too_large"},
      {"not a member, empty too", outsider.get(), group, "  ", {}, "not_a_conversation_member"},
      {"conversation gone", member.get(), "gone", "hello", {}, "conversation_unavailable"},
      {"saved of another", member.get(), saved, "hello", {}, "conversation_unavailable"},
      {"channel member, empty too", member.get(), channel, " ", {}, "only_the_channel_owner_can_send_messages"},
      {"blank", member.get(), group, " \t\n ", {}, "message_or_attachment_required"},
      {"eleven attachments, bad reply too", member.get(), group, "x",
       {{"attachment_ids", eleven}, {"reply_to_id", "nope"}}, "too_many_attachments"},
      {"reply to unknown", member.get(), group, "x", {{"reply_to_id", "nope"}}, "reply_target_unavailable"},
      {"reply elsewhere", member.get(), group, "x", {{"reply_to_id", elsewhere}}, "reply_target_unavailable"},
      {"reply to hidden", member.get(), group, "x", {{"reply_to_id", hidden}}, "reply_target_unavailable"},
  };
  // All cases share one instance and run in order. That is possible because a refused message
  // leaves nothing behind for the next case.
  for (const Case& c : cases) {
    json::object reply = send(*c.sender, c.conv, c.body, c.extra);
    EXPECT_EQ(errorCode(reply), c.code) << c.name << ": " << json::encode(reply);
  }
  // The two rows are the ones stored as reply targets above; a larger count would mean that a
  // refused case had been written.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages"), 2);

  // The largest body passes, and "message" is the same operation.
  json::object largest = member->call("message", {{"conversation_id", group}, {"body", std::string(1048576, 'y')}});
  // 1048576 bytes is 1024 * 1024 and still passes, while the table's first case is one byte longer
  // and is refused, so the limit is inclusive.
  EXPECT_TRUE(flag(largest, "ok")) << errorCode(largest);

  // In a channel its owner posts, under the channel's name.
  member->drain();
  // The member's queue is emptied just before this send, so the single event counted below can
  // only belong to this post.
  json::object post = send(*owner, channel, "news");
  ASSERT_TRUE(flag(post, "ok")) << json::encode(post);
  EXPECT_EQ(str(obj(post, "data"), "sender_name"), "News");
  // A channel post carries its comment count even at zero; a group message has no such key, which
  // the announcement test checks.
  EXPECT_EQ(num(obj(post, "data"), "comment_count"), 0);
  auto announced = ofType(member->drain(), "message");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(str(obj(announced[0], "data"), "body"), "news");
}

// Without a quote from the client the server makes one from the target: line feeds become spaces
// and the text is cut to 160 code points. A quote that the client gives is stored unchanged, line
// feed included.
TEST_P(Send, ReplyQuotesTheTarget) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  ASSERT_TRUE(a && b);
  std::string group = room(*a, {b.get()});

  // Two-byte letters, so that the cut is counted in code points.
  std::string line;
  for (int i = 0; i < 70; ++i) line += "ж";
  std::string exact;
  for (int i = 0; i < 159; ++i) exact += "я";
  // The expected quote is 70 + 1 + 70 + 1 + 18 = 160 code points out of the target's 70 + 1 + 70 +
  // 1 + 70 = 212. The letters take two bytes each, so a cut at 160 bytes would end inside the
  // second line.
  std::string cut = line + " " + line + " ";
  for (int i = 0; i < 18; ++i) cut += "ж";
  struct Case {
    const char* name;
    std::string target, quote, want;
  };
  std::vector<Case> cases = {
      {"212 over three lines", line + "\n" + line + "\n" + line, "", cut},
      {"exactly 160", "\n" + exact, "", " " + exact},
      {"carriage returns stay", "a\r\nb", "", "a\r b"},
      {"a given quote is kept", line, "my own\nquote", "my own\nquote"},
  };
  // Every case sends its own target first, so the id and the quote compared below cannot come from
  // an earlier round.
  for (const Case& c : cases) {
    std::string target = sent(*a, group, c.target);
    json::object extra{{"reply_to_id", target}};
    // An empty quote in the table leaves the key out of the request altogether, which is what
    // makes the server derive one.
    if (!c.quote.empty()) extra["quote_text"] = c.quote;
    json::object reply = send(*b, group, "reply", extra);
    ASSERT_TRUE(flag(reply, "ok")) << c.name << ": " << json::encode(reply);
    json::object item = obj(reply, "data");
    EXPECT_EQ(str(item, "quote_text"), c.want) << c.name;
    EXPECT_EQ(str(item, "reply_to_id"), target) << c.name;
    // The reply comes from boris, so "anna" shows that the name is taken from the target's sender
    // and not from the one who replies.
    EXPECT_EQ(str(item, "quote_author"), "anna") << c.name;
    // The reply's data and the stored row are checked separately: the id returned to the sender
    // must lead to a row with the same quote and the same target.
    EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE id = ? AND quote_text = ? AND reply_to_id = ?",
                        {str(item, "id"), c.want, target}),
              1)
        << c.name;
  }
}

// A new message reaches only the main connection of a recipient, while conversations_changed
// reaches every open connection of the members, the sender's included. A member without a
// connection must not disturb the send.
TEST_P(Send, AnnouncesToMainConnectionsAndEveryMember) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a1 = srv.user("anna@example.org");
  auto b1 = srv.user("boris@example.org");
  auto c = srv.user("clara@example.org");
  ASSERT_TRUE(a1 && b1 && c);
  std::string group = room(*a1, {b1.get(), c.get()});
  c.reset();  // clara has no open connection
  // This is anna's newest connection, yet the table below expects no message on it: the sender's
  // own devices learn of the message from conversations_changed alone.
  auto a2 = a1->second(srv.port);
  auto b2 = b1->second(srv.port);  // the newest connection is boris's main one
  ASSERT_TRUE(a2 && b2);

  // Both second connections must be open before this line, since the main connection is looked for
  // when the message goes out.
  json::object reply = send(*a1, group, "hello all");
  ASSERT_TRUE(flag(reply, "ok")) << json::encode(reply);
  EXPECT_EQ(str(reply, "type"), "message_ack");  // under the request's own id (checked by `call`)
  json::object item = obj(reply, "data");
  std::string id = str(item, "id");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(num(item, "sender_id"), a1->uid);
  EXPECT_EQ(str(item, "sender_name"), "anna");
  EXPECT_EQ(str(item, "avatar_url"), "");
  EXPECT_TRUE(item.contains("created_at"));
  EXPECT_EQ(list(item, "attachments").size(), 0u);
  EXPECT_FALSE(item.contains("comment_count"));

  struct Want {
    const char* name;
    Client* conn;
    size_t messages;
  };
  for (const Want& w : std::vector<Want>{{"boris main", b2.get(), 1},
                                         {"boris other", b1.get(), 0},
                                         {"anna sending", a1.get(), 0},
                                         {"anna other", a2.get(), 0}}) {
    // One drain serves both checks below; a second one would no longer find the events taken here.
    auto events = w.conn->drain();
    auto messages = ofType(events, "message");
    ASSERT_EQ(messages.size(), w.messages) << w.name;
    if (w.messages) {
      // The recipient's copy must equal the data in the sender's acknowledgement, compared as
      // encoded JSON, so a field added to one side only fails here.
      EXPECT_EQ(json::encode(obj(messages[0], "data")), json::encode(item)) << w.name;
    }
    auto changed = ofType(events, "conversations_changed");
    ASSERT_EQ(changed.size(), 1u) << w.name;
    // The event is a bare signal that carries no data of its own.
    EXPECT_FALSE(changed[0].contains("data")) << w.name;
  }
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {group}), 1);
}

// The first message to someone who has not accepted the sender becomes a contact request, and
// further ones are refused until the recipient adds the sender. The steps build on one another, so
// their order matters.
TEST_P(Send, DirectChatAsksForContactFirst) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  ASSERT_TRUE(a && b);
  std::string chat = direct(a->uid, b->uid, false);

  json::object first = send(*a, chat, "may I?");
  ASSERT_TRUE(flag(first, "ok")) << json::encode(first);
  json::object item = obj(first, "data");
  EXPECT_TRUE(flag(item, "request_pending"));
  EXPECT_FALSE(item.contains("sender_name"));
  // The full key set is compared, so any field added to the pending reply fails here, not only the
  // sender's name.
  EXPECT_EQ(keys(item), (Texts{"attachments", "body", "conversation_id", "created_at", "id", "request_pending", "sender_id"}));
  // The recipient is told that requests changed and gets no message event while the request is
  // open.
  EXPECT_EQ(b->drainTypes(), Texts{"contact_requests_changed"});
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM contact_requests WHERE sender_id = ? AND recipient_id = ? AND message_id = ?",
                      {a->uid, b->uid, str(item, "id")}),
            1);
  // The request makes boris a member. The chat starts with one membership row, anna's, as the
  // count after the rolled-back request in the next test shows.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ? AND user_id = ?", {chat, b->uid}), 1);

  json::object second = send(*a, chat, "hello?");
  EXPECT_EQ(errorCode(second), "request_sent_wait_for_contact_confirmation_message_was_not_sent");
  EXPECT_EQ(str(second, "error"), "Wait for contact confirmation before sending another message");

  // boris holds anna as a contact: her messages take the normal path.
  contact(b->uid, a->uid);
  json::object accepted = send(*a, chat, "thanks");
  ASSERT_TRUE(flag(accepted, "ok")) << json::encode(accepted);
  EXPECT_FALSE(obj(accepted, "data").contains("request_pending"));
  // The list is exact, so it also shows that the refused second message left no event waiting for
  // boris.
  EXPECT_EQ(b->drainTypes(), (Texts{"message", "conversations_changed"}));

  // A block in either direction refuses.
  srv.exec("INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?)", {b->uid, a->uid});
  // The contact row is still there, so a block outweighs it. The single row from boris to anna
  // stops her messages and, on the next line, his own as well.
  EXPECT_EQ(errorCode(send(*a, chat, "?")), "user_blocked_you_or_is_unavailable");
  EXPECT_EQ(errorCode(send(*b, chat, "?")), "user_blocked_you_or_is_unavailable");
}

TEST_P(Send, NothingStoredWhenTheTransactionFails) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  ASSERT_TRUE(a && b);
  // A contact request writes the message row first, then the request row,
  // which a trigger refuses.
  std::string chat = direct(a->uid, b->uid, false);
  if (fresh_->driver() == db::Driver::SQLite) {
    // In SQLite, ABORT undoes only the failing INSERT and leaves the transaction open. The message
    // row written before it disappears only if the server rolls the transaction back.
    srv.exec("CREATE TRIGGER refuse BEFORE INSERT ON contact_requests BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    // A PostgreSQL trigger can only call a function, so the function has to exist before the
    // trigger that names it.
    srv.exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
    srv.exec("CREATE TRIGGER refuse BEFORE INSERT ON contact_requests FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  EXPECT_EQ(errorCode(send(*a, chat, "may I?")), "request_could_not_be_saved");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages"), 0);
  // The one row is the sender's, present from the start; the recipient's membership must vanish
  // together with the request.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ?", {chat}), 1);
  // No event may go out for a message that was rolled back.
  EXPECT_TRUE(b->drain().empty());
}

// Checks that read the database before the transaction: when their table
// cannot be read, the message is refused rather than let through.
TEST_P(Send, UnreadableRulesRefuse) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto owner = srv.user("owner@example.org");
  auto reader = srv.user("reader@example.org");
  auto stranger = srv.user("stranger@example.org");
  ASSERT_TRUE(owner && reader && stranger);

  std::string channel = room(*owner, {reader.get()}, "channel", "News");
  std::string post = sent(*owner, channel, "post");
  std::string discussion = insertConversation("discussion", {owner->uid}, "Comments");
  // This row ties the discussion to the channel post. With it the post is accepted as a reply
  // target although it lies in another conversation, which the first test sees refused for
  // ordinary groups.
  srv.exec("INSERT INTO channel_post_discussions (post_id, conversation_id) VALUES (?, ?)", {post, discussion});
  srv.exec("INSERT INTO conversation_members (conversation_id, user_id) VALUES (?, ?)", {discussion, reader->uid});
  json::object comment = send(*reader, discussion, "first", {{"reply_to_id", post}});
  ASSERT_TRUE(flag(comment, "ok")) << json::encode(comment);
  EXPECT_FALSE(obj(comment, "data").contains("reply_to_id"));  // a reply to the post is the comment itself
  EXPECT_EQ(num(obj(comment, "data"), "comment_count"), 1);
  srv.exec("INSERT INTO discussion_comment_bans (conversation_id, user_id) VALUES (?, ?)", {discussion, stranger->uid});
  // The ban table can still be read here and holds a row, so the refusal after the DROP comes from
  // the missing table and not from a ban on the reader.
  EXPECT_TRUE(flag(send(*reader, discussion, "second"), "ok"));  // another user's ban

  srv.exec("DROP TABLE discussion_comment_bans");
  EXPECT_EQ(errorCode(send(*reader, discussion, "third")), "discussion_commenting_is_blocked");

  // Without its pair row a direct chat has no peer and takes the normal
  // path; a pair table that cannot be read must not skip the peer's rules.
  std::string chat = direct(stranger->uid, owner->uid);
  // The rename comes after the chat was created, so its pair row exists but cannot be reached. The
  // server must tell this failed read apart from a read that finds no row.
  srv.exec("ALTER TABLE direct_conversations RENAME TO direct_conversations_away");
  EXPECT_EQ(errorCode(send(*stranger, chat, "hi")), "conversation_unavailable");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {chat}), 0);
}

VELKO_ON_BOTH_DRIVERS(Send);

}  // namespace
}  // namespace velko
