// Pins over the real protocol: which modes each caller may use, what the
// lists show to whom, hiding a shared pin until it is pinned anew, and who
// hears of each change.
#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Helpers that send pin requests and turn replies and events into plain ids and text, which the
// tests compare whole.
class Pins : public MessagingTest {
 protected:
  static std::string pin(Client& who, std::string_view type, const std::string& conv, const std::string& message,
                         std::string_view mode = "") {
    // Serves the unpin requests and get_pins as well, since they take the same fields; message and
    // mode stay empty where they do not matter. The result is "" on success.
    return errorCode(who.call(type, {{"conversation_id", conv}, {"message_id", message}, {"mode", mode}}));
  }
  // The ids of the caller's visible pins, newest first.
  static Texts pinned(Client& who, const std::string& conv) {
    json::object reply = who.call("get_pins", {{"conversation_id", conv}});
    // A refusal fails here with the whole reply in the output, so it cannot pass for an empty
    // list.
    EXPECT_EQ(str(reply, "type"), "pins") << json::encode(reply);
    Texts ids;
    for (const auto& v : list(reply, "data")) ids.push_back(str(v.as_object(), "id"));
    return ids;
  }
  // Reads the list anew for each call, so the item is the one this caller sees now. An id that is
  // not listed gives an empty object.
  static json::object pinItem(Client& who, const std::string& conv, const std::string& id) {
    for (const auto& v : list(who.call("get_pins", {{"conversation_id", conv}}), "data"))
      if (str(v.as_object(), "id") == id) return v.as_object();
    return {};
  }
  // The events are compared as text, so the order of the keys counts, and "notify" has to be
  // absent, not false, when nobody is to be notified.
  static std::string changed(const std::string& conv, bool notify) {
    json::object data{{"conversation_id", conv}};
    if (notify) data["notify"] = true;
    return json::encode(json::object{{"data", data}, {"type", "pin_changed"}});
  }
  static Texts encoded(const std::vector<json::object>& events) {
    Texts out;
    for (const auto& e : events) out.push_back(json::encode(e));
    return out;
  }
};

TEST_P(Pins, ModesAndRights) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto member = in.user("member@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(owner && member && outsider);
  std::string g = room(*owner, {member.get()});
  std::string other = room(*owner, {member.get()});
  std::string m1 = sent(*owner, g, "first");
  std::string m2 = sent(*member, g, "second");
  // The owner may pin in both rooms, so a refusal of this message in g can come only from its
  // being in the other one.
  std::string elsewhere = sent(*owner, other, "elsewhere");
  std::string hidden = sent(*owner, g, "hidden");
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES(?,?)", {hidden, owner->uid});
  // Drops the events of the setup, so that what is drained later comes from pin requests alone.
  owner->drain();
  member->drain();

  // The codes show the order of the checks. A member's "SHARED" gives pin_failed, not
  // pin_forbidden, so an unknown mode is refused before the right is looked at; a member's "both"
  // on an unpinned chat gives pin_forbidden, so the right comes before the search for a pin. An
  // empty mode needs the same right as "shared".
  struct Case {
    Client* who;
    const char* type;
    std::string message;
    const char* mode;
    const char* code;
  } cases[] = {
      {member.get(), "pin_message", m1, "", "pin_forbidden"},
      {member.get(), "pin_message", m1, "shared", "pin_forbidden"},
      {member.get(), "pin_message", m1, "both", "pin_forbidden"},
      {member.get(), "unpin_all", "", "both", "pin_forbidden"},
      {owner.get(), "pin_message", m1, "both", "pin_failed"},
      {owner.get(), "pin_message", m1, "hide", "pin_failed"},
      {member.get(), "pin_message", m1, "hide", "pin_failed"},
      {owner.get(), "pin_message", m1, "sideways", "pin_failed"},
      {member.get(), "unpin_message", m1, "sideways", "pin_failed"},
      {member.get(), "unpin_all", "", "SHARED", "pin_failed"},
      {owner.get(), "pin_message", "nope", "", "pin_failed"},
      {owner.get(), "pin_message", elsewhere, "", "pin_failed"},
      {owner.get(), "pin_message", hidden, "", "pin_failed"},
      {owner.get(), "pin_message", hidden, "personal", "pin_failed"},
      {owner.get(), "unpin_message", m1, "", "pin_failed"},        // nothing pinned
      {member.get(), "unpin_message", m1, "personal", "pin_failed"},
      {outsider.get(), "pin_message", m1, "personal", "conversation_unavailable"},
      {outsider.get(), "get_pins", "", "", "conversation_unavailable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pin(*c.who, c.type, g, c.message, c.mode), c.code) << c.who->email << " " << c.type << " " << c.mode;
  // Checked once after the whole table: no refusal may leave a row behind or send an event.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM chat_pins"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM pin_hidden"), 0);
  EXPECT_TRUE(owner->drain().empty());
  EXPECT_TRUE(member->drain().empty());

  // What succeeds without a pin to act on still tells its audience.
  EXPECT_EQ(pin(*member, "unpin_message", g, m1, "hide"), "");
  EXPECT_EQ(pin(*owner, "unpin_all", g, ""), "");
  // Hiding where no shared pin exists succeeds but stores nothing.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM pin_hidden"), 0);
  // The member gets two events, one for its own hide and one for the owner's unpin_all. The owner
  // gets one, because a hide is told to the hider alone.
  EXPECT_EQ(encoded(member->drain()), (Texts{changed(g, false), changed(g, false)}));
  EXPECT_EQ(encoded(owner->drain()), (Texts{changed(g, false)}));

  // A personal pin needs no right and is told to its owner alone, on every
  // connection.
  auto memberAgain = member->second(in.port);
  ASSERT_TRUE(memberAgain);
  EXPECT_EQ(pin(*member, "pin_message", g, m2, "personal"), "");
  EXPECT_EQ(encoded(member->drain()), (Texts{changed(g, false)}));
  EXPECT_EQ(encoded(memberAgain->drain()), (Texts{changed(g, false)}));
  EXPECT_TRUE(owner->drain().empty());
  EXPECT_EQ(pinned(*member, g), (Texts{m2}));
  EXPECT_EQ(pinned(*owner, g), Texts{});

  // Walls, saved messages and discussions have no pins.
  for (const char* kind : {"wall", "saved", "discussion"}) {
    std::string conv = insertConversation(kind, {owner->uid});
    insertMessage(in, std::string(kind) + "-post", conv, owner->uid, 1);
    // "personal" needs no right in a chat that has pins, so the refusal must come from the kind of
    // conversation.
    EXPECT_EQ(pin(*owner, "pin_message", conv, std::string(kind) + "-post", "personal"), "conversation_unavailable")
        << kind;
    EXPECT_EQ(pin(*owner, "get_pins", conv, ""), "conversation_unavailable") << kind;
  }

  // In a direct chat both users hold the shared pins, while no request waits
  // on the chat and no block stands between them.
  std::string chat = direct(owner->uid, outsider->uid);
  std::string said = sent(*owner, chat, "hello");  // a contact request: the other holds no contact
  ASSERT_EQ(in.count("SELECT COUNT(*) FROM contact_requests WHERE conversation_id=?", {chat}), 1);
  // The waiting request stops shared pins for sender and receiver alike, while both may still pin
  // for themselves.
  for (Client* c : {owner.get(), outsider.get()}) {
    EXPECT_EQ(pin(*c, "pin_message", chat, said), "pin_forbidden") << c->email;
    EXPECT_EQ(pin(*c, "pin_message", chat, said, "personal"), "") << c->email;
  }
  // Removes the request without making the two contacts: the pin that follows shows that a missing
  // contact alone does not take the right away.
  in.exec("DELETE FROM contact_requests");
  EXPECT_EQ(pin(*outsider, "pin_message", chat, said), "");
  in.exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?)", {outsider->uid, owner->uid});
  // The one who was blocked loses the right too, and "both" needs it because it includes the
  // shared pin.
  EXPECT_EQ(pin(*owner, "unpin_message", chat, said, "both"), "pin_forbidden");
  // Succeeds because the loop above left the owner a personal pin on this message; without one it
  // would be pin_failed, as in the table.
  EXPECT_EQ(pin(*owner, "unpin_message", chat, said, "personal"), "");
}

TEST_P(Pins, ListsHidingAndRepinning) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  // An empty name, so that the items below show whether the server puts anything in its place.
  auto member = in.user("member@example.com", "");
  auto viewer = in.user("viewer@example.com");
  ASSERT_TRUE(owner && member && viewer);
  // Created over the protocol and not by room(), because the viewer later needs the slug from this
  // reply.
  json::object made = owner->call("create_conversation", {{"kind", "group"}, {"name", "Club"}});
  std::string g = str(obj(made, "data"), "id");
  ASSERT_EQ(errorCode(owner->call("add_member", {{"conversation_id", g}, {"email", member->email}})), "");
  std::string m1 = sent(*owner, g, "first");
  std::string m2 = sent(*member, g, "second");
  std::string lines;
  // Ten lines of 7 characters and twenty of 8 make 230, more than the 160 that the preview keeps,
  // with line breaks that it must lose.
  for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + "\n";  // 230 code points
  std::string reply = sent(*member, g, lines, {{"reply_to_id", m1}});
  insertMessage(in, "file", g, owner->uid, 1);
  insertMessage(in, "bare", g, owner->uid, 2);
  // With empty bodies the preview has to come from somewhere else: from an attachment for "file",
  // from a fixed word for "bare", which has none.
  in.exec("UPDATE messages SET body='' WHERE id IN ('file','bare')");
  in.exec("INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key) VALUES"
          "('a1','file','report.pdf','application/pdf',3,'a1.pdf'),('a2','file','later.png','image/png',3,'a2.png')");
  owner->drain();
  member->drain();

  EXPECT_EQ(pin(*owner, "get_pin", g, ""), "");
  json::object none = owner->call("get_pin", {{"conversation_id", g}});
  // With nothing pinned the reply is a success that has no data member at all. Its id differs from
  // request to request, so it is taken from the reply itself.
  EXPECT_EQ(json::encode(none), R"({"type":"pin","ok":true,"id":")" + str(none, "id") + R"("})");

  // A shared pin tells the others to notice it, the pinner not.
  EXPECT_EQ(pin(*owner, "pin_message", g, m1), "");
  EXPECT_EQ(encoded(member->drain()), (Texts{changed(g, true)}));
  EXPECT_EQ(encoded(owner->drain()), (Texts{changed(g, false)}));
  // Pinned one after the other, so the list below has them in reverse, with m1 from before at the
  // end.
  for (const std::string& id : {m2, reply, std::string("file"), std::string("bare")})
    ASSERT_EQ(pin(*owner, "pin_message", g, id), "") << id;
  EXPECT_EQ(pinned(*member, g), (Texts{"bare", "file", reply, m2, m1}));
  // Pinning again renews the one row and brings it to the top.
  EXPECT_EQ(pin(*owner, "pin_message", g, m2), "");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM chat_pins WHERE message_id=?", {m2}), 1);
  EXPECT_EQ(pinned(*member, g), (Texts{m2, "bare", "file", reply, m1}));
  json::object top = obj(member->call("get_pin", {{"conversation_id", g}}), "data");
  EXPECT_EQ(str(top, "id"), m2);

  // The items.
  json::object item = pinItem(*member, g, reply);
  // The whole set of keys is compared, so a field added to the items or dropped from them fails
  // here.
  EXPECT_EQ(keys(item), (Texts{"attachments", "avatar_url", "body", "created_at", "id", "personal", "preview",
                               "quote_author", "quote_text", "reply_to_id", "sender_id", "sender_name", "shared"}));
  EXPECT_EQ(str(item, "body"), lines);
  // The cut is the server's own for quotes. The text is ASCII, so 160 bytes are also 160 code
  // points.
  EXPECT_EQ(str(item, "preview"), app::truncateQuote(lines));
  EXPECT_EQ(str(item, "preview").size(), 160u);
  EXPECT_EQ(str(item, "preview").find('\n'), std::string::npos);
  EXPECT_EQ(str(item, "reply_to_id"), m1);
  EXPECT_EQ(str(item, "quote_author"), "owner");
  EXPECT_EQ(str(item, "quote_text"), "first");
  EXPECT_EQ(str(item, "sender_name"), "");
  EXPECT_EQ(num(item, "sender_id"), member->uid);
  EXPECT_TRUE(flag(item, "shared"));
  EXPECT_FALSE(flag(item, "personal"));
  EXPECT_TRUE(db::parseTime(str(item, "created_at")).ok());
  json::object first = pinItem(*member, g, m1);
  // For a message that is no reply these three fields are present and null, not left out.
  EXPECT_TRUE(first.at("reply_to_id").is_null());
  EXPECT_TRUE(first.at("quote_author").is_null());
  EXPECT_TRUE(first.at("quote_text").is_null());
  EXPECT_EQ(str(first, "sender_name"), "owner");
  json::object file = pinItem(*member, g, "file");
  // Of the two attachments the first gives the preview, though the item lists both.
  EXPECT_EQ(str(file, "preview"), "report.pdf");
  EXPECT_EQ(list(file, "attachments").size(), 2u);
  EXPECT_EQ(str(pinItem(*member, g, "bare"), "preview"), "\u0412\u043b\u043e\u0436\u0435\u043d\u0438\u0435");
  // A reply whose target went has no author to show.
  ASSERT_EQ(errorCode(owner->call("delete_message", {{"message_id", m1}, {"mode", "everyone"}})), "");
  // The reply stays pinned while its quote loses the author. The pin of m1 went with the message,
  // so no list below has it.
  EXPECT_TRUE(pinItem(*member, g, reply).at("quote_author").is_null());
  member->drain();
  owner->drain();

  // A personal pin beside a shared one: one item, both flags, for its owner.
  EXPECT_EQ(pin(*member, "pin_message", g, reply, "personal"), "");
  // The item takes the place of its newest pin: the personal one lifts the reply from the end to
  // the top, for this member alone.
  EXPECT_EQ(pinned(*member, g), (Texts{reply, m2, "bare", "file"}));
  EXPECT_TRUE(flag(pinItem(*member, g, reply), "personal"));
  EXPECT_TRUE(flag(pinItem(*member, g, reply), "shared"));
  EXPECT_FALSE(flag(pinItem(*owner, g, reply), "personal"));

  // Hiding a shared pin is the hider's own, until the message is pinned anew.
  EXPECT_EQ(pin(*member, "unpin_message", g, m2, "hide"), "");
  EXPECT_EQ(pinned(*member, g), (Texts{reply, "bare", "file"}));
  EXPECT_EQ(pinned(*owner, g), (Texts{m2, "bare", "file", reply}));
  // Two events, one for the personal pin and one for the hide; the owner hears of neither.
  EXPECT_EQ(encoded(member->drain()), (Texts{changed(g, false), changed(g, false)}));
  EXPECT_TRUE(owner->drain().empty());
  EXPECT_EQ(pin(*member, "unpin_all", g, "", "hide"), "");
  EXPECT_EQ(pinned(*member, g), (Texts{reply}));  // only the personal pin is left to see
  EXPECT_FALSE(flag(pinItem(*member, g, reply), "shared"));
  EXPECT_EQ(pin(*owner, "pin_message", g, m2), "");
  EXPECT_EQ(pinned(*member, g), (Texts{m2, reply}));
  // The hides of m2, reply, "file" and "bare" make 4. Pinning m2 again left its hide in place, so
  // the list has to tell a hide older than the pin from one that still holds.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM pin_hidden WHERE user_id=?", {member->uid}), 4);

  // "both" takes the caller's personal pin and the shared one.
  EXPECT_EQ(pin(*owner, "pin_message", g, "file", "personal"), "");
  EXPECT_EQ(pin(*owner, "unpin_message", g, "file", "both"), "");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM chat_pins WHERE message_id='file'"), 0);
  EXPECT_EQ(pin(*owner, "unpin_message", g, reply, "both"), "");
  // The owner has no personal pin on the reply, and "both" succeeds with the shared one alone. The
  // member's personal pin must survive it.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM chat_pins WHERE message_id=? AND scope_user=?", {reply, member->uid}), 1);
  EXPECT_EQ(pin(*owner, "unpin_message", g, "bare", "shared"), "");
  EXPECT_EQ(pinned(*owner, g), (Texts{m2}));
  // A message the reader hid takes its pins out of the reader's list.
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES(?,?)", {m2, owner->uid});
  EXPECT_EQ(pinned(*owner, g), Texts{});
  // The message was hidden for the owner only, so the member's list is unchanged.
  EXPECT_EQ(pinned(*member, g), (Texts{m2, reply}));

  // A viewer of the public preview reads the pins and changes none.
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", str(obj(made, "data"), "slug")}}), "type"),
            "conversation");
  // The viewer gets the shared pin but not the reply, which is now pinned only for the member.
  EXPECT_EQ(pinned(*viewer, g), (Texts{m2}));
  EXPECT_EQ(pin(*viewer, "pin_message", g, m2, "personal"), "conversation_unavailable");
  EXPECT_EQ(pin(*viewer, "unpin_message", g, m2, "hide"), "conversation_unavailable");
  viewer->call("close_preview", {{"conversation_id", g}});
  // Reading hangs on the open preview: once it is closed, the same request is refused although the
  // group has not changed.
  EXPECT_EQ(pin(*viewer, "get_pins", g, ""), "conversation_unavailable");
}

TEST_P(Pins, ChannelPinsSpeakInTheChannelsName) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto reader = in.user("reader@example.com");
  ASSERT_TRUE(owner && reader);
  std::string channel = room(*owner, {reader.get()}, "channel", "News");
  std::string post = sent(*owner, channel, "post");
  std::string answer = sent(*owner, channel, "answer", {{"reply_to_id", post}});
  ASSERT_EQ(pin(*owner, "pin_message", channel, answer), "");
  // A channel's reader lacks the right to shared pins but may pin for itself, as a group member
  // may.
  EXPECT_EQ(pin(*reader, "pin_message", channel, post), "pin_forbidden");
  EXPECT_EQ(pin(*reader, "pin_message", channel, post, "personal"), "");
  json::object item = pinItem(*reader, channel, answer);
  // The owner wrote both posts, yet the item and its quote carry the channel's name.
  EXPECT_EQ(str(item, "sender_name"), "News");
  EXPECT_EQ(str(item, "quote_author"), "News");
  // Shared and personal pins form one list in order of pinning, so the later personal one comes
  // first.
  EXPECT_EQ(pinned(*reader, channel), (Texts{post, answer}));
}

// TEST_P bodies run only when instantiated; this runs those above on both database drivers.
VELKO_ON_BOTH_DRIVERS(Pins);

}  // namespace
}  // namespace velko
