// History pages, delivery and read receipts, and reactions over the real
// protocol.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/harness/chat.h"
#include "tests/harness/databases.h"

namespace velko {
namespace {

using testing::ChatClient;
using testing::ChatServer;
using testing::errorCode;
using testing::intOf;
using testing::stringOf;

json::object fields(std::initializer_list<std::pair<std::string_view, json::value>> kv) {
  json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

json::array listOf(const json::object& reply) {
  auto it = reply.find("data");
  return it != reply.end() && it->value().is_array() ? it->value().get_array() : json::array();
}

json::object dataOf(const json::object& reply) {
  auto it = reply.find("data");
  return it != reply.end() && it->value().is_object() ? it->value().get_object() : json::object();
}

std::vector<std::string> idsOf(const json::object& reply) {
  std::vector<std::string> ids;
  for (const json::value& v : listOf(reply)) ids.push_back(std::string(v.as_object().at("id").as_string()));
  return ids;
}

std::string mid(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "m%03d", i);
  return buf;
}

// Messages m(from) ... m(to - 1), newest first.
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = to - 1; i >= from; --i) out.push_back(mid(i));
  return out;
}

class History : public ::testing::TestWithParam<db::Driver> {};

TEST_P(History, PagesByBeforeIDAndReadPosition) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a = srv.signUp("anna");
  auto b = srv.signUp("boris");
  auto c = srv.signUp("clara");
  ASSERT_TRUE(a && b && c);
  std::string group = srv.makeConversation("group", {a->uid, b->uid});
  std::string other = srv.makeConversation("group", {a->uid});
  {
    auto tx = srv.db().begin();
    ASSERT_TRUE(tx.ok());
    db::Time base = db::now() - std::chrono::hours(24);
    for (int i = 0; i < 250; ++i) {
      // Five messages share one time: the id orders them.
      int second = i >= 40 && i < 45 ? 40 : i;
      auto ins = (*tx)->exec(db::query(srv.db().driver(), "INSERT INTO messages (id, conversation_id, sender_id, body, created_at) VALUES (?, ?, ?, ?, ?)"),
                             {mid(i), group, i % 2 ? a->uid : b->uid, "body " + std::to_string(i),
                              base + std::chrono::seconds(second)});
      ASSERT_TRUE(ins.ok()) << ins.error().message();
    }
    ASSERT_TRUE((*tx)->exec(db::query(srv.db().driver(), "INSERT INTO messages (id, conversation_id, sender_id, body) VALUES ('x1', ?, ?, 'elsewhere')"),
                            {other, a->uid})
                    .ok());
    ASSERT_FALSE((*tx)->commit());
  }

  auto page = [&](json::object f) {
    f["conversation_id"] = group;
    json::object reply = a->request("history", f);
    EXPECT_EQ(reply["type"], json::value("history")) << json::encode(reply);
    return idsOf(reply);
  };
  EXPECT_EQ(page({}), range(150, 250));
  EXPECT_EQ(page(fields({{"before_id", json::value(mid(150))}})), range(50, 150));
  EXPECT_EQ(page(fields({{"before_id", json::value(mid(50))}})), range(0, 50));
  EXPECT_EQ(page(fields({{"before_id", json::value(mid(0))}})), std::vector<std::string>{});
  EXPECT_EQ(page(fields({{"before_id", json::value(mid(43))}})), range(0, 43));
  // An unknown anchor, or one of another conversation, gives an empty page.
  EXPECT_EQ(page(fields({{"before_id", json::value("nope")}})), std::vector<std::string>{});
  EXPECT_EQ(page(fields({{"before_id", json::value("x1")}})), std::vector<std::string>{});
  // From the read position, oldest first, the anchor included.
  std::vector<std::string> forward = range(120, 220);
  std::reverse(forward.begin(), forward.end());
  EXPECT_EQ(page(fields({{"read_message_id", json::value(mid(120))}})), forward);
  EXPECT_EQ(page(fields({{"read_message_id", json::value(mid(120))}, {"before_id", json::value(mid(3))}})),
            range(0, 3));

  // What the reader hid is left out of the reader's pages only.
  ASSERT_TRUE(srv.db().exec(db::query(srv.db().driver(), "INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)"),
                            {mid(249), b->uid})
                  .ok());
  std::vector<std::string> mine = idsOf(b->request("history", fields({{"conversation_id", json::value(group)}})));
  ASSERT_EQ(mine.size(), 100u);
  EXPECT_EQ(mine[0], mid(248));
  EXPECT_EQ(page({})[0], mid(249));

  EXPECT_EQ(errorCode(c->request("history", fields({{"conversation_id", json::value(group)}}))),
            "not_a_conversation_member");
  EXPECT_EQ(errorCode(c->request("history", fields({{"conversation_id", json::value("nope")}}))),
            "not_a_conversation_member");
}

TEST_P(History, ItemsCarryTheirDetails) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a = srv.signUp("anna");
  auto b = srv.signUp("boris");
  ASSERT_TRUE(a && b);
  std::string chat = srv.makeDirect(a->uid, b->uid);
  srv.makeContact(a->uid, b->uid);
  srv.makeContact(b->uid, a->uid);
  std::string first = stringOf(dataOf(a->request("send_message", fields({{"conversation_id", json::value(chat)}, {"body", json::value("first")}}))), "id");
  std::string answer = stringOf(dataOf(b->request("send_message", fields({{"conversation_id", json::value(chat)}, {"body", json::value("answer")}, {"reply_to_id", json::value(first)}}))), "id");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(answer.empty());
  const db::Time uploaded = db::now();  // one time for both: the id orders them
  for (const char* id : {"att-2", "att-1"}) {
    auto ins = srv.db().exec(db::query(srv.db().driver(), "INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key, created_at) VALUES (?, ?, ?, 'text/plain', 5, ?, ?)"),
                             {id, first, std::string(id) + ".txt", id, uploaded});
    ASSERT_TRUE(ins.ok()) << ins.error().message();
  }
  ASSERT_EQ(b->request("toggle_message_reaction", fields({{"message_id", json::value(first)}, {"emoji", json::value("\U0001F44D")}}))["ok"],
            json::value(true));
  ASSERT_EQ(b->request("message_delivered", fields({{"message_id", json::value(first)}}))["type"], json::value("delivery_ack"));
  ASSERT_EQ(b->request("mark_read", fields({{"conversation_id", json::value(chat)}, {"read_message_id", json::value(first)}}))["type"],
            json::value("mark_read"));

  json::array items = listOf(a->request("history", fields({{"conversation_id", json::value(chat)}})));
  ASSERT_EQ(items.size(), 2u);
  const json::object& reply = items[0].as_object();
  const json::object& original = items[1].as_object();
  EXPECT_EQ(stringOf(reply, "id"), answer);
  EXPECT_EQ(stringOf(reply, "reply_to_id"), first);
  EXPECT_EQ(stringOf(reply, "quote_author"), "anna");
  EXPECT_EQ(stringOf(reply, "quote_text"), "first");
  EXPECT_EQ(reply.at("delivered"), json::value(false));
  EXPECT_EQ(reply.at("read"), json::value(false));
  EXPECT_EQ(reply.at("reactions").as_array().size(), 0u);
  EXPECT_EQ(reply.at("attachments").as_array().size(), 0u);

  EXPECT_EQ(stringOf(original, "sender_name"), "anna");
  EXPECT_EQ(original.at("delivered"), json::value(true));
  EXPECT_EQ(original.at("read"), json::value(true));
  EXPECT_FALSE(original.contains("reply_to_id"));
  EXPECT_FALSE(original.contains("edited_at"));
  EXPECT_FALSE(original.contains("comment_count"));
  const json::array& files = original.at("attachments").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(json::encode(files[0]),
            R"({"id":"att-1","file_name":"att-1.txt","mime_type":"text/plain","size_bytes":5,"url":"/media/att-1"})");
  EXPECT_EQ(json::encode(original.at("reactions")), "[{\"emoji\":\"\U0001F44D\",\"count\":1,\"mine\":false}]");
}

TEST_P(History, ReceiptsReachTheSender) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a1 = srv.signUp("anna");
  auto b = srv.signUp("boris");
  auto c = srv.signUp("clara");
  ASSERT_TRUE(a1 && b && c);
  auto a2 = srv.signIn(*a1);
  ASSERT_TRUE(a2);
  std::string chat = srv.makeDirect(a1->uid, b->uid);
  srv.makeContact(a1->uid, b->uid);
  srv.makeContact(b->uid, a1->uid);
  auto send = [&](ChatClient& who, const std::string& conv, const char* body) {
    json::object r = who.request("send_message", fields({{"conversation_id", json::value(conv)}, {"body", json::value(body)}}));
    EXPECT_EQ(r["ok"], json::value(true)) << json::encode(r);
    return stringOf(dataOf(r), "id");
  };
  std::string m1 = send(*a1, chat, "one");
  std::string m2 = send(*a1, chat, "two");
  std::string own = send(*b, chat, "mine");
  a1->drain("conversations_changed");
  a2->drain("conversations_changed");

  // Delivery: the author's every connection hears of the first receipt.
  auto delivered = [&](ChatClient& who, const std::string& id) {
    return who.request("message_delivered", fields({{"message_id", json::value(id)}}));
  };
  EXPECT_EQ(delivered(*b, m1)["type"], json::value("delivery_ack"));
  for (ChatClient* conn : {a1.get(), a2.get()}) {
    auto events = conn->drain("message_delivered");
    ASSERT_EQ(events.size(), 1u);
    const json::object& d = events[0].at("data").as_object();
    EXPECT_EQ(stringOf(d, "message_id"), m1);
    EXPECT_EQ(stringOf(d, "conversation_id"), chat);
    EXPECT_EQ(intOf(d, "user_id"), b->uid);
  }
  EXPECT_EQ(delivered(*b, m1)["type"], json::value("delivery_ack"));
  EXPECT_TRUE(a1->drain("message_delivered").empty());
  EXPECT_EQ(errorCode(delivered(*a1, m1)), "message_unavailable");  // one's own message
  EXPECT_EQ(errorCode(delivered(*c, m1)), "message_unavailable");   // not a member
  // Groups keep the receipt and tell nobody.
  std::string group = srv.makeConversation("group", {a1->uid, b->uid});
  std::string g1 = send(*a1, group, "group");
  EXPECT_EQ(delivered(*b, g1)["type"], json::value("delivery_ack"));
  EXPECT_TRUE(a1->drain("message_delivered").empty());
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM message_deliveries WHERE message_id = ?", {g1}), 1);

  // Reading: one event per earlier message of the other party.
  auto markRead = [&](ChatClient& who, const std::string& conv, const std::string& id) {
    return who.request("mark_read", fields({{"conversation_id", json::value(conv)}, {"read_message_id", json::value(id)}}));
  };
  a1->drain("conversations_changed");
  a2->drain("conversations_changed");
  EXPECT_EQ(markRead(*b, chat, m2)["type"], json::value("mark_read"));
  for (ChatClient* conn : {a1.get(), a2.get()}) {
    std::vector<std::string> read;
    for (const auto& e : conn->drain("message_read")) read.push_back(stringOf(e.at("data").as_object(), "message_id"));
    std::sort(read.begin(), read.end());
    std::vector<std::string> want{m1, m2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(read, want);
    EXPECT_EQ(conn->drain("conversations_changed").size(), 1u);
  }
  EXPECT_TRUE(b->drain("message_read").empty());  // its own message is not reported
  auto marker = [&](int64_t uid) {
    auto row = srv.db().fetchRow(db::query(srv.db().driver(), "SELECT message_id FROM conversation_reads WHERE conversation_id = ? AND user_id = ?"),
                                 {chat, uid});
    return row.ok() ? (*row)[0].toText() : "";
  };
  EXPECT_EQ(marker(b->uid), m2);
  // An older position is answered, leaves the marker, and reports again.
  EXPECT_EQ(markRead(*b, chat, m1)["type"], json::value("mark_read"));
  EXPECT_EQ(marker(b->uid), m2);
  auto again = a1->drain("message_read");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(stringOf(again[0].at("data").as_object(), "message_id"), m1);
  EXPECT_EQ(markRead(*b, chat, own)["type"], json::value("mark_read"));
  EXPECT_EQ(marker(b->uid), own);
  EXPECT_EQ(a1->drain("message_read").size(), 2u);  // bounded by the position, not the sender

  EXPECT_EQ(errorCode(markRead(*b, chat, "")), "invalid_read_position");
  EXPECT_EQ(errorCode(markRead(*b, "", m1)), "invalid_read_position");
  EXPECT_EQ(errorCode(markRead(*b, chat, "nope")), "message_unavailable");
  EXPECT_EQ(errorCode(markRead(*c, chat, m1)), "message_unavailable");
  EXPECT_EQ(errorCode(markRead(*b, group, m1)), "message_unavailable");  // another conversation's
  // Groups move the marker without events.
  EXPECT_EQ(markRead(*b, group, g1)["type"], json::value("mark_read"));
  EXPECT_TRUE(a1->drain("message_read").empty());
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_reads WHERE conversation_id = ? AND user_id = ? AND message_id = ?",
                      {group, b->uid, g1}),
            1);
}

TEST_P(History, OneReactionPerUser) {
  ChatServer srv(GetParam());
  if (!srv.ok()) return;
  auto a = srv.signUp("anna");
  auto b = srv.signUp("boris");
  auto c = srv.signUp("clara");
  ASSERT_TRUE(a && b && c);
  std::string group = srv.makeConversation("group", {a->uid, b->uid});
  json::object sent = a->request("send_message", fields({{"conversation_id", json::value(group)}, {"body", json::value("react")}}));
  std::string id = stringOf(dataOf(sent), "id");
  ASSERT_FALSE(id.empty());
  const std::string thumbs = "\U0001F44D", fire = "\U0001F525", heart = "\U00002665\U0000FE0F";
  auto react = [&](ChatClient& who, const std::string& message, const std::string& emoji) {
    return who.request("toggle_message_reaction", fields({{"message_id", json::value(message)}, {"emoji", json::value(emoji)}}));
  };
  auto reactions = [](const json::object& reply) { return json::encode(dataOf(reply)["reactions"]); };
  auto item = [](const std::string& emoji, int count, bool mine) {
    return "{\"emoji\":\"" + emoji + "\",\"count\":" + std::to_string(count) + ",\"mine\":" + (mine ? "true" : "false") + "}";
  };

  json::object on = react(*a, id, thumbs);
  EXPECT_EQ(on["type"], json::value("message_reactions_changed"));
  EXPECT_EQ(stringOf(dataOf(on), "message_id"), id);
  EXPECT_EQ(stringOf(dataOf(on), "conversation_id"), group);
  EXPECT_EQ(reactions(on), "[" + item(thumbs, 1, true) + "]");
  auto seen = b->event("message_reactions_changed");
  ASSERT_TRUE(seen);
  EXPECT_EQ(json::encode(seen->at("data").as_object().at("reactions")), "[" + item(thumbs, 1, false) + "]");
  auto self = a->event("message_reactions_changed");
  ASSERT_TRUE(self);
  EXPECT_EQ(json::encode(self->at("data").as_object().at("reactions")), "[" + item(thumbs, 1, true) + "]");

  // Another emoji replaces the first; lists are ordered by emoji.
  EXPECT_EQ(reactions(react(*a, id, fire)), "[" + item(fire, 1, true) + "]");
  std::vector<std::pair<std::string, bool>> both = {{fire, false}, {thumbs, true}};
  std::sort(both.begin(), both.end());
  json::object twoReply = react(*b, id, thumbs);
  EXPECT_EQ(reactions(twoReply), "[" + item(both[0].first, 1, both[0].second) + "," + item(both[1].first, 1, both[1].second) + "]");
  // The same emoji again takes it back.
  EXPECT_EQ(reactions(react(*a, id, fire)), "[" + item(thumbs, 1, false) + "]");
  EXPECT_EQ(reactions(react(*b, id, thumbs)), "[]");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM message_reactions WHERE message_id = ?", {id}), 0);

  EXPECT_EQ(reactions(react(*b, id, heart)), "[" + item(heart, 1, true) + "]");
  EXPECT_EQ(errorCode(react(*b, id, "\U00002665")), "unsupported_reaction");
  EXPECT_EQ(errorCode(react(*b, id, "ok")), "unsupported_reaction");
  EXPECT_EQ(errorCode(react(*c, id, thumbs)), "message_unavailable");  // not a reader
  EXPECT_EQ(errorCode(react(*c, id, "ok")), "message_unavailable");    // access comes first
  EXPECT_EQ(errorCode(react(*b, "nope", thumbs)), "message_unavailable");
  EXPECT_TRUE(c->drain("message_reactions_changed").empty());
}

VELKO_ON_BOTH_DRIVERS(History);

}  // namespace
}  // namespace velko
