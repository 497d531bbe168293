// History pages, delivery and read receipts, and reactions over the real
// protocol.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Keeps the order of the reply, so comparing two lists checks the paging order as well. A reply
// without "data" gives an empty list, the same as an empty page.
Texts idsOf(const json::object& reply) {
  Texts ids;
  for (const json::value& v : list(reply, "data")) ids.push_back(str(v.as_object(), "id"));
  return ids;
}

// Zero-padded to three digits, so ids sort as text the way their numbers do: m009 comes before
// m010. The tie-breaking checks depend on this, and it holds up to 999.
std::string mid(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "m%03d", i);
  return buf;
}

// Messages m(from) ... m(to - 1), newest first.
Texts newestFirst(int from, int to) {
  Texts out;
  for (int i = to - 1; i >= from; --i) out.push_back(mid(i));
  return out;
}

class History : public MessagingTest {};

// Fills one conversation with 250 messages and walks it in both directions. A page holds 100, so
// the anchors are picked to give full pages, short ones and an empty one.
TEST_P(History, PagesByBeforeIDAndReadPosition) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  auto c = srv.user("clara@example.org");
  ASSERT_TRUE(a && b && c);
  std::string group = room(*a, {b.get()});
  // Holds x1 below, an existing message that is a wrong anchor for the group.
  std::string other = room(*a, {});
  {
    // Rows go in through the test's own database handle, in one transaction that must be committed
    // before the first history call for the server to see them.
    auto tx = srv.database().begin();
    ASSERT_TRUE(tx.ok());
    db::Time base = db::now() - std::chrono::hours(24);
    for (int k = 0; k < 250; ++k) {
      // Five messages share one time: their ids order them, not the order
      // they were stored in (here the reverse).
      int i = k >= 40 && k < 45 ? 84 - k : k;
      // For k = 40 the id is 84 - 40 = 44, and for k = 44 it is 40, so m044 is stored first and
      // m040 last, all at second 40. Sorting by insertion order would turn these five around.
      int second = i >= 40 && i < 45 ? 40 : i;
      // Odd numbers are written by anna and even ones by boris, so the pages mix both authors.
      auto ins = (*tx)->exec(db::query(fresh_->driver(), "INSERT INTO messages (id, conversation_id, sender_id, body, created_at) VALUES (?, ?, ?, ?, ?)"),
                             {mid(i), group, i % 2 ? a->uid : b->uid, "body " + std::to_string(i),
                              base + std::chrono::seconds(second)});
      ASSERT_TRUE(ins.ok()) << ins.error().message();
    }
    // commit() returns an error value that is false on success.
    ASSERT_FALSE((*tx)->commit());
  }
  srv.exec("INSERT INTO messages (id, conversation_id, sender_id, body) VALUES ('x1', ?, ?, 'elsewhere')", {other, a->uid});

  // Asks as anna and fills in the group. The expectation on the type prints the whole reply if the
  // request was refused, which the ids alone could show as an empty page.
  auto page = [&](json::object f) {
    f["conversation_id"] = group;
    json::object reply = a->call("history", f);
    EXPECT_EQ(str(reply, "type"), "history") << json::encode(reply);
    return idsOf(reply);
  };
  // Without an anchor the newest 100 come, m249 down to m150. The next anchor is the last id of
  // this page and is itself left out, so pages join without a gap or a repeat.
  EXPECT_EQ(page({}), newestFirst(150, 250));
  EXPECT_EQ(page({{"before_id", mid(150)}}), newestFirst(50, 150));
  EXPECT_EQ(page({{"before_id", mid(50)}}), newestFirst(0, 50));
  EXPECT_EQ(page({{"before_id", mid(0)}}), Texts{});
  // m043 shares its time with the rest of m040 to m044: the ids put m042, m041 and m040 on the
  // page and keep m044 off.
  EXPECT_EQ(page({{"before_id", mid(43)}}), newestFirst(0, 43));
  // The page ends among the messages of one time: the ids decide which of
  // them are on it.
  EXPECT_EQ(page({{"before_id", mid(144)}}), newestFirst(44, 144));
  // An unknown anchor, or one of another conversation, gives an empty page.
  json::object unknown = a->call("history", {{"conversation_id", group}, {"before_id", "nope"}});
  EXPECT_TRUE(flag(unknown, "ok"));
  // Checked as text because idsOf gives an empty list for a missing "data" as well.
  EXPECT_EQ(json::encode(unknown.at("data")), "[]");
  EXPECT_EQ(page({{"before_id", "x1"}}), Texts{});
  // From the read position, oldest first, the anchor included; before_id
  // wins when both are given.
  Texts forward = newestFirst(120, 220);
  std::reverse(forward.begin(), forward.end());
  // One hundred ids counted upwards from the anchor, m120 to m219.
  EXPECT_EQ(page({{"read_message_id", mid(120)}}), forward);
  forward = newestFirst(30, 130);
  std::reverse(forward.begin(), forward.end());
  // m030 to m129 crosses the five messages of one time, which have to come in id order here too.
  EXPECT_EQ(page({{"read_message_id", mid(30)}}), forward);
  EXPECT_EQ(page({{"read_message_id", mid(120)}, {"before_id", mid(3)}}), newestFirst(0, 3));

  // What the reader hid is left out of the reader's pages only.
  srv.exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)", {mid(249), b->uid});
  Texts mine = idsOf(b->call("history", {{"conversation_id", group}}));
  // Still a full page, m248 down to m149: the hidden message does not use up one of the 100
  // places.
  ASSERT_EQ(mine.size(), 100u);
  EXPECT_EQ(mine[0], mid(248));
  EXPECT_EQ(page({})[0], mid(249));

  EXPECT_EQ(errorCode(c->call("history", {{"conversation_id", group}})), "not_a_conversation_member");
  EXPECT_EQ(errorCode(c->call("history", {{"conversation_id", "nope"}})), "not_a_conversation_member");
}

TEST_P(History, ItemsCarryTheirDetails) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  ASSERT_TRUE(a && b);
  std::string chat = direct(a->uid, b->uid);
  contact(a->uid, b->uid);
  contact(b->uid, a->uid);
  std::string first = sent(*a, chat, "first");
  std::string answer = sent(*b, chat, "answer", {{"reply_to_id", first}});
  const db::Time uploaded = db::now();  // one time for both: their ids order them
  // Stored in the reverse of the expected order, so att-1 can come first only by its id.
  for (const char* id : {"att-2", "att-1"})
    srv.exec("INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key, created_at) VALUES (?, ?, ?, 'text/plain', 5, ?, ?)",
             {id, first, std::string(id) + ".txt", id, uploaded});
  // Boris reacts to, receives and reads the first message only, so the two items differ in each of
  // these details.
  ASSERT_TRUE(flag(b->call("toggle_message_reaction", {{"message_id", first}, {"emoji", "\U0001F44D"}}), "ok"));
  ASSERT_EQ(str(b->call("message_delivered", {{"message_id", first}}), "type"), "delivery_ack");
  ASSERT_EQ(str(b->call("mark_read", {{"conversation_id", chat}, {"read_message_id", first}}), "type"), "mark_read");

  json::array items = list(a->call("history", {{"conversation_id", chat}}), "data");
  ASSERT_EQ(items.size(), 2u);
  const json::object& reply = items[0].as_object();
  const json::object& original = items[1].as_object();
  // keys() does not sort, so this fixes the order of the fields as well as the set; a new field in
  // an item has to be added here.
  EXPECT_EQ(keys(reply), (Texts{"attachments", "avatar_url", "body", "conversation_id", "created_at", "delivered", "id",
                                "quote_author", "quote_text", "reactions", "read", "reply_to_id", "sender_id", "sender_name"}));
  EXPECT_EQ(str(reply, "id"), answer);
  EXPECT_EQ(str(reply, "reply_to_id"), first);
  EXPECT_EQ(str(reply, "quote_author"), "anna");
  EXPECT_EQ(str(reply, "quote_text"), "first");
  // flag() is false for a missing key too; the list of keys above shows that both are present.
  EXPECT_FALSE(flag(reply, "delivered"));
  EXPECT_FALSE(flag(reply, "read"));

  EXPECT_EQ(str(original, "sender_name"), "anna");
  EXPECT_TRUE(flag(original, "delivered"));
  EXPECT_TRUE(flag(original, "read"));
  // A message that answers nothing leaves the key out instead of sending it empty.
  EXPECT_FALSE(original.contains("reply_to_id"));
  json::array files = list(original, "attachments");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(json::encode(files[0]),
            R"({"id":"att-1","file_name":"att-1.txt","mime_type":"text/plain","size_bytes":5,"url":"/media/att-1"})");
  // "mine" is false because anna asks and boris reacted.
  EXPECT_EQ(json::encode(original.at("reactions")), "[{\"emoji\":\"\U0001F44D\",\"count\":1,\"mine\":false}]");
}

TEST_P(History, ReceiptsReachTheSender) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a1 = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  auto c = srv.user("clara@example.org");
  ASSERT_TRUE(a1 && b && c);
  auto a2 = a1->second(srv.port);
  ASSERT_TRUE(a2);
  std::string chat = direct(a1->uid, b->uid);
  contact(a1->uid, b->uid);
  contact(b->uid, a1->uid);
  std::string group = room(*a1, {b.get()});
  std::string m1 = sent(*a1, chat, "one");
  std::string m2 = sent(*a1, chat, "two");
  std::string own = sent(*b, chat, "mine");
  std::string g1 = sent(*a1, group, "group");
  // Clears what the set-up caused, so the exact event counts below cover receipts only.
  a1->drain();
  a2->drain();
  b->drain();

  // Delivery: every connection of the author hears of the first receipt.
  auto delivered = [&](Client& who, const std::string& id) { return who.call("message_delivered", {{"message_id", id}}); };
  EXPECT_EQ(str(delivered(*b, m1), "type"), "delivery_ack");
  for (Client* conn : {a1.get(), a2.get()}) {
    auto events = conn->drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::encode(events[0]), json::encode(json::object{
        {"data", {{"conversation_id", chat}, {"message_id", m1}, {"user_id", b->uid}}}, {"type", "message_delivered"}}));
  }
  EXPECT_EQ(str(delivered(*b, m1), "type"), "delivery_ack");  // again: no event
  EXPECT_TRUE(a1->drain().empty());
  EXPECT_EQ(errorCode(delivered(*a1, m1)), "message_unavailable");  // one's own message
  EXPECT_EQ(errorCode(delivered(*c, m1)), "message_unavailable");   // not a member
  // Groups keep the receipt and tell nobody.
  EXPECT_EQ(str(delivered(*b, g1), "type"), "delivery_ack");
  EXPECT_TRUE(a1->drain().empty());
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM message_deliveries WHERE message_id = ?", {g1}), 1);

  auto markRead = [&](Client& who, const std::string& conv, const std::string& id) {
    return who.call("mark_read", {{"conversation_id", conv}, {"read_message_id", id}});
  };
  // Collects the message_read ids sorted, as the order of the events is not part of the check.
  // Each use empties the queue and also expects exactly one conversations_changed, so it fits only
  // after a single mark_read.
  auto readIDs = [&](Client& conn) {
    auto events = conn.drain();
    Texts ids;
    for (const auto& e : ofType(events, "message_read")) ids.push_back(str(obj(e, "data"), "message_id"));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ofType(events, "conversations_changed").size(), 1u);
    return ids;
  };
  auto sorted = [](Texts t) {
    std::sort(t.begin(), t.end());
    return t;
  };
  auto marker = [&](const std::string& conv) {
    auto row = srv.database().fetchRow(db::query(fresh_->driver(), "SELECT message_id FROM conversation_reads WHERE conversation_id = ? AND user_id = ?"),
                                       {conv, b->uid});
    return row.ok() ? (*row)[0].toText() : "";
  };
  auto unread = [&](Client& who, const std::string& conv) {
    for (const json::value& v : list(who.call("conversations"), "data"))
      if (str(v.as_object(), "id") == conv) return num(v.as_object(), "unread_count");
    // -1 means the conversation is not in the list. The cast matches the int64_t of num(), since
    // the returns of a lambda must deduce to one type.
    return int64_t(-1);
  };
  EXPECT_EQ(unread(*b, group), 1);

  // Reading: one event per earlier message of the other party, on every
  // connection of its author.
  EXPECT_EQ(str(markRead(*b, chat, m1), "type"), "mark_read");
  EXPECT_EQ(readIDs(*a1), Texts{m1});
  EXPECT_EQ(readIDs(*a2), Texts{m1});
  EXPECT_EQ(str(markRead(*b, chat, m2), "type"), "mark_read");
  // m1 is reported again along with m2: the events cover the messages up to the position, not just
  // the newly read.
  EXPECT_EQ(readIDs(*a1), sorted({m1, m2}));
  EXPECT_EQ(readIDs(*a2), sorted({m1, m2}));
  EXPECT_EQ(ofType(b->drain(), "message_read").size(), 0u);  // its own messages are not reported
  EXPECT_EQ(marker(chat), m2);
  // An older position is answered, keeps the marker, and reports again.
  EXPECT_EQ(str(markRead(*b, chat, m1), "type"), "mark_read");
  EXPECT_EQ(marker(chat), m2);
  EXPECT_EQ(readIDs(*a1), Texts{m1});
  // Bounded by the position, whoever wrote it.
  EXPECT_EQ(str(markRead(*b, chat, own), "type"), "mark_read");
  // Boris's own message comes after m2, so the marker moves to it and both of anna's messages are
  // reported.
  EXPECT_EQ(marker(chat), own);
  EXPECT_EQ(readIDs(*a1), sorted({m1, m2}));

  // An empty part is refused with its own code; a filled-in one that cannot be reached is
  // message_unavailable.
  EXPECT_EQ(errorCode(markRead(*b, chat, "")), "invalid_read_position");
  EXPECT_EQ(errorCode(markRead(*b, "", m1)), "invalid_read_position");
  EXPECT_EQ(errorCode(markRead(*b, chat, "nope")), "message_unavailable");
  EXPECT_EQ(errorCode(markRead(*c, chat, m1)), "message_unavailable");
  EXPECT_EQ(errorCode(markRead(*b, group, m1)), "message_unavailable");  // another conversation's
  // Groups move the marker without events; the unread count follows it.
  EXPECT_EQ(str(markRead(*b, group, g1), "type"), "mark_read");
  EXPECT_TRUE(a1->drain().empty());
  EXPECT_EQ(marker(group), g1);
  EXPECT_EQ(unread(*b, group), 0);
  sent(*a1, group, "later");
  // "later" comes after the marker at g1, so the count goes from 0 to 1.
  EXPECT_EQ(unread(*b, group), 1);
}

TEST_P(History, OneReactionPerUser) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto a = srv.user("anna@example.org");
  auto b = srv.user("boris@example.org");
  auto c = srv.user("clara@example.org");
  ASSERT_TRUE(a && b && c);
  std::string group = room(*a, {b.get()});
  std::string id = sent(*a, group, "react");
  b->drain();
  const std::string thumbs = "\U0001F44D", fire = "\U0001F525", heart = "\U00002665\U0000FE0F";
  auto react = [&](Client& who, const std::string& message, const std::string& emoji) {
    return who.call("toggle_message_reaction", {{"message_id", message}, {"emoji", emoji}});
  };
  auto reactions = [](const json::object& reply) { return json::encode(obj(reply, "data")["reactions"]); };
  // Expected text of one reaction; the key order has to match the server's.
  auto item = [](const std::string& emoji, int count, bool mine) {
    return "{\"emoji\":\"" + emoji + "\",\"count\":" + std::to_string(count) + ",\"mine\":" + (mine ? "true" : "false") + "}";
  };

  json::object on = react(*a, id, thumbs);
  EXPECT_EQ(str(on, "type"), "message_reactions_changed");
  EXPECT_EQ(keys(obj(on, "data")), (Texts{"conversation_id", "message_id", "reactions"}));
  EXPECT_EQ(str(obj(on, "data"), "message_id"), id);
  EXPECT_EQ(str(obj(on, "data"), "conversation_id"), group);
  EXPECT_EQ(reactions(on), "[" + item(thumbs, 1, true) + "]");
  // Every reader is told, each with its own "mine".
  auto seen = ofType(b->drain(), "message_reactions_changed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(reactions(seen[0]), "[" + item(thumbs, 1, false) + "]");
  // Anna gets the event on top of the reply to her own request.
  auto self = ofType(a->drain(), "message_reactions_changed");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(reactions(self[0]), "[" + item(thumbs, 1, true) + "]");

  // Another emoji replaces the first; lists are ordered by emoji.
  EXPECT_EQ(reactions(react(*a, id, fire)), "[" + item(fire, 1, true) + "]");
  // Seen by boris, fire is anna's and thumbs his own. Sorting by bytes puts U+1F44D (F0 9F 91 8D)
  // before U+1F525 (F0 9F 94 A5), so thumbs is listed first.
  std::vector<std::pair<std::string, bool>> both = {{fire, false}, {thumbs, true}};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(reactions(react(*b, id, thumbs)),
            "[" + item(both[0].first, 1, both[0].second) + "," + item(both[1].first, 1, both[1].second) + "]");
  // The same emoji again takes it back.
  EXPECT_EQ(reactions(react(*a, id, fire)), "[" + item(thumbs, 1, false) + "]");
  EXPECT_EQ(reactions(react(*b, id, thumbs)), "[]");
  // Taking a reaction back removes its row; nothing is kept with a zero count.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM message_reactions WHERE message_id = ?", {id}), 0);

  EXPECT_EQ(reactions(react(*b, id, heart)), "[" + item(heart, 1, true) + "]");
  EXPECT_EQ(errorCode(react(*b, id, "\U00002665")), "unsupported_reaction");  // the heart needs U+FE0F
  EXPECT_EQ(errorCode(react(*b, id, "ok")), "unsupported_reaction");
  EXPECT_EQ(errorCode(react(*c, id, thumbs)), "message_unavailable");  // not a reader
  EXPECT_EQ(errorCode(react(*c, id, "ok")), "message_unavailable");    // access comes first
  EXPECT_EQ(errorCode(react(*b, "nope", thumbs)), "message_unavailable");
  EXPECT_TRUE(c->drain().empty());
}

// Looking on without joining: a public group's history reads, reacting does
// not, and the viewer hears of new messages and reactions. A discussion is
// read by whoever reads its post's channel, membership or not.
TEST_P(History, PreviewersAndDiscussionReaders) {
  Instance& srv = start();
  ASSERT_TRUE(srv.started);
  auto owner = srv.user("owner@example.org");
  auto viewer = srv.user("viewer@example.org");
  auto reader = srv.user("reader@example.org");
  ASSERT_TRUE(owner && viewer && reader);
  json::object made = owner->call("create_conversation", {{"kind", "group"}, {"name", "Club"}});
  std::string group = str(obj(made, "data"), "id");
  // Opening the group by its slug gives the viewer a preview without a membership, and the
  // preview_changed events below rely on it.
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", str(obj(made, "data"), "slug")}}), "type"),
            "conversation");

  std::string id = sent(*owner, group, "hello");
  // The event names the message but carries none of its text, so the viewer has to ask for the
  // history.
  auto previewChanged = [&](const char* kind) {
    return json::encode(json::object{
        {"data", {{"conversation_id", group}, {"kind", kind}, {"message_id", id}}}, {"type", "preview_changed"}});
  };
  auto seen = viewer->drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::encode(seen[0]), previewChanged("message"));
  EXPECT_EQ(idsOf(viewer->call("history", {{"conversation_id", group}})), Texts{id});
  EXPECT_EQ(errorCode(viewer->call("toggle_message_reaction", {{"message_id", id}, {"emoji", "\U0001F44D"}})),
            "message_unavailable");
  ASSERT_TRUE(flag(owner->call("toggle_message_reaction", {{"message_id", id}, {"emoji", "\U0001F44D"}}), "ok"));
  seen = viewer->drain();
  // The refused attempt sent nothing: the one event is the owner's.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::encode(seen[0]), previewChanged("reaction"));

  std::string channel = room(*owner, {reader.get()}, "channel", "News");
  std::string post = sent(*owner, channel, "post");
  std::string discussion = insertConversation("discussion", {owner->uid}, "Comments");
  srv.exec("INSERT INTO channel_post_discussions (post_id, conversation_id) VALUES (?, ?)", {post, discussion});
  // The viewer is a member of the discussion but not of the channel, and the reader the other way
  // round, so the two history requests below show which of them counts.
  srv.exec("INSERT INTO conversation_members (conversation_id, user_id) VALUES (?, ?)", {discussion, viewer->uid});
  std::string comment = sent(*owner, discussion, "first comment");
  EXPECT_EQ(idsOf(reader->call("history", {{"conversation_id", discussion}})), Texts{comment});
  EXPECT_EQ(errorCode(viewer->call("history", {{"conversation_id", discussion}})), "not_a_channel_subscriber");
  // The channel's page counts the post's comments.
  json::array posts = list(reader->call("history", {{"conversation_id", channel}}), "data");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(num(posts[0].as_object(), "comment_count"), 1);
  EXPECT_EQ(str(posts[0].as_object(), "source_kind"), "channel");
  // A channel post carries the channel's name; the owner's would be "owner".
  EXPECT_EQ(str(posts[0].as_object(), "sender_name"), "News");
}

// A TEST_P has no runs until its suite is instantiated; a new History test is covered by this
// line.
VELKO_ON_BOTH_DRIVERS(History);

}  // namespace
}  // namespace velko
