// Bot sends over the real protocol: sendMessage with its refusals and
// keyboards, repeated sends with an Idempotency-Key, edits and deletes with
// their events, answers to presses and member removal.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "internal/platform/text.h"
#include "tests/harness/bots.h"

namespace velko {
namespace {

using namespace velko::testing;

class BotSends : public BotTest {
 protected:
  HttpResult call(const std::string& token, const std::string& method, json::object body, std::string key = "") {
    HeaderList headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (!key.empty()) headers.push_back({"Idempotency-Key", key});
    return http_->request("POST", "/bot/" + method, headers, json::encode(body));
  }
  // A send that must succeed; its message id.
  std::string sendText(const std::string& token, const std::string& chat, const std::string& text,
                       json::object extra = {}) {
    extra["chat_id"] = chat;
    extra["text"] = text;
    HttpResult r = call(token, "sendMessage", std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v.ok() && v->is_object() ? str(v->get_object(), "message_id") : "";
  }
  static json::array button(const std::string& label, const std::string& callback) {
    return json::array{json::object{{"label", label}, {"callback", callback}}};
  }
};

TEST_P(BotSends, SendMessageRulesAndKeyboards) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "send_bot");
  std::string chat = chatWith(*bob, "send_bot");
  // The bot may write only once the user has opened the dialog.
  EXPECT_EQ(call(token, "sendMessage", {{"chat_id", chat}, {"text", "early"}}).status, 403);
  sent(*bob, chat, "hi");
  bob->drain();

  struct Case {
    std::string what;
    json::object body;
    int status;
  };
  json::array eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(button("b", "c"));
  const std::vector<Case> cases = {
      {"blank text", {{"chat_id", chat}, {"text", " \t "}}, 400},
      {"text of 16,385 bytes", {{"chat_id", chat}, {"text", std::string(16385, 'x')}}, 400},
      {"no chat", {{"text", "x"}}, 400},
      {"unknown key", {{"chat_id", chat}, {"text", "x"}, {"silent", true}}, 400},
      {"eleven rows", {{"chat_id", chat}, {"text", "x"}, {"keyboard", eleven}}, 400},
      {"empty row", {{"chat_id", chat}, {"text", "x"}, {"keyboard", keyboard({json::array{}})}}, 400},
      {"command and callback",
       {{"chat_id", chat}, {"text", "x"},
        {"keyboard", keyboard({json::array{json::object{{"label", "l"}, {"command", "/a"}, {"callback", "c"}}}})}},
       400},
      {"own version",
       {{"chat_id", chat}, {"text", "x"},
        {"keyboard", keyboard({json::array{json::object{{"label", "l"}, {"callback", "c"}, {"version", "v"}}}})}},
       400},
      {"command without slash",
       {{"chat_id", chat}, {"text", "x"}, {"keyboard", keyboard({json::array{json::object{{"label", "l"}, {"command", "a"}}}})}},
       400},
      {"another chat", {{"chat_id", "nowhere"}, {"text", "x"}}, 403},
  };
  for (const Case& c : cases) EXPECT_EQ(call(token, "sendMessage", c.body).status, c.status) << c.what;
  HttpResult form = call(token, "sendMessage",
                         {{"chat_id", chat},
                          {"text", "x"},
                          {"keyboard", keyboard({json::array{json::object{{"label", "l"}, {"callback", "c"},
                                                                    {"components", json::array{}}}}})}});
  EXPECT_EQ(form.body, "{\"description\":\"invalid form components\",\"error_code\":400,\"ok\":false}\n");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id=?", {chat}), 1);

  // The longest text passes; callback buttons get one version per request.
  std::string id = sendText(token, chat, std::string(16384, 'y'));
  EXPECT_FALSE(id.empty());
  std::string withKeys = sendText(
      token, chat, "choose",
      {{"keyboard", json::array{json::array{json::object{{"label", "A"}, {"callback", "a"}},
                                            json::object{{"label", "B"}, {"callback", "b"}, {"style", "primary"}}},
                                json::array{json::object{{"label", "Help"}, {"command", "/help"}}}}}});
  auto messages = ofType(bob->drain(), "message");
  ASSERT_EQ(messages.size(), 2u);
  json::object item = obj(messages[1], "data");
  EXPECT_EQ(str(item, "id"), withKeys);
  json::array rows = list(item, "keyboard");
  ASSERT_EQ(rows.size(), 2u);
  std::string version = str(rows[0].as_array()[0].as_object(), "version");
  EXPECT_EQ(version.size(), 32u);
  EXPECT_EQ(str(rows[0].as_array()[1].as_object(), "version"), version);
  EXPECT_FALSE(rows[1].as_array()[0].as_object().contains("version"));
  EXPECT_EQ(srv.count("SELECT sent FROM bot_activity WHERE bot_id=? AND user_id=?", {botID("send_bot"), bob->uid}), 2);
}

TEST_P(BotSends, RepeatedSendsWithAKey) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "once_bot");
  std::string chat = chatWith(*bob, "once_bot");
  sent(*bob, chat, "hi");
  auto count = [&] { return srv.count("SELECT COUNT(*) FROM messages WHERE sender_id=?", {botID("once_bot")}); };

  json::object body{{"chat_id", chat}, {"text", "only once"}};
  HttpResult first = call(token, "sendMessage", body, "key-1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(call(token, "sendMessage", body, "key-1").body, first.body);
  EXPECT_EQ(count(), 1);
  HttpResult other = call(token, "sendMessage", {{"chat_id", chat}, {"text", "something else"}}, "key-1");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "{\"description\":\"Idempotency-Key was already used with a different request\","
                        "\"error_code\":409,\"ok\":false}\n");
  EXPECT_EQ(call(token, "sendMessage", body, std::string(129, 'k')).status, 400);
  EXPECT_EQ(call(token, "sendMessage", body, std::string(128, 'k')).status, 200);
  EXPECT_EQ(count(), 2);

  // Concurrent sends with one key store one message and all answer it.
  std::vector<std::future<HttpResult>> racing;
  for (int i = 0; i < 8; ++i)
    racing.push_back(std::async(std::launch::async, [&] {
      return httpRequest(srv.port, "POST", "/bot/sendMessage",
                         {{"Authorization", "Bearer " + token}, {"Idempotency-Key", "race"}},
                         json::encode(json::object{{"chat_id", chat}, {"text", "race"}}));
    }));
  std::set<std::string> answers;
  for (auto& r : racing) {
    HttpResult got = r.get();
    EXPECT_EQ(got.status, 200) << got.body;
    answers.insert(got.body);
  }
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(count(), 3);
}

TEST_P(BotSends, EditsAndDeletes) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "edit_bot");
  std::string chat = chatWith(*bob, "edit_bot");
  std::string mine = sent(*bob, chat, "hi");
  std::string id = sendText(token, chat, "draft", {{"keyboard", keyboard({button("Go", "go")})}});
  bob->drain();

  HttpResult edited = call(token, "editMessageText",
                           {{"chat_id", chat}, {"message_id", id}, {"text", "final"},
                            {"keyboard", keyboard({button("Again", "again")})}});
  EXPECT_EQ(edited.body, "{\"ok\":true}\n");
  auto events = ofType(bob->drain(), "message_edited");
  ASSERT_EQ(events.size(), 1u);
  json::object data = obj(events[0], "data");
  EXPECT_EQ(str(data, "body"), "final");
  EXPECT_TRUE(data.contains("link_preview") && data.contains("edited_at"));
  EXPECT_EQ(str(list(data, "keyboard")[0].as_array()[0].as_object(), "label"), "Again");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE id=? AND body='final'", {id}), 1);

  EXPECT_EQ(call(token, "editMessageKeyboard", {{"chat_id", chat}, {"message_id", id}}).status, 400);
  EXPECT_EQ(call(token, "editMessageKeyboard", {{"chat_id", chat}, {"message_id", id}, {"keyboard", nullptr}}).status,
            400);
  EXPECT_EQ(call(token, "editMessageKeyboard", {{"chat_id", chat}, {"message_id", id}, {"keyboard", json::array{}}}).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM message_keyboards WHERE message_id=? AND layout='[]'", {id}), 1);
  events = ofType(bob->drain(), "message_edited");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(str(obj(events[0], "data"), "body"), "final");

  // Somebody else's message can be neither edited nor deleted.
  EXPECT_EQ(call(token, "editMessageText", {{"chat_id", chat}, {"message_id", mine}, {"text", "x"}}).status, 403);
  EXPECT_EQ(call(token, "deleteMessage", {{"chat_id", chat}, {"message_id", mine}}).status, 403);
  EXPECT_EQ(call(token, "deleteMessage", {{"chat_id", chat}, {"message_id", id}}).body, "{\"ok\":true}\n");
  EXPECT_EQ(ofType(bob->drain(), "message_deleted").size(), 1u);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE id=?", {id}), 0);
}

TEST_P(BotSends, ChannelPostsAndMembers) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  auto eve = srv.user("eve@example.org");
  ASSERT_TRUE(root && bob && eve);
  std::string token = makeBot(*root, "news_bot");
  std::string other = makeBot(*root, "other_bot");
  const int64_t bot = botID("news_bot");
  std::string channel = room(*root, {bob.get()}, "channel", "News");
  std::string group = room(*root, {bob.get(), eve.get()});
  for (const std::string& chat : {channel, group})
    for (const char* handle : {"@news_bot", "@other_bot"})
      ASSERT_TRUE(flag(root->call("add_member", {{"conversation_id", chat}, {"email", handle}}), "ok"));
  auto rights = [&](const std::string& chat, bool send, bool remove) {
    json::object reply = root->call(
        "set_bot_rights", {{"conversation_id", chat},
                           {"user_id", bot},
                           {"rights", json::object{{"read", "off"}, {"send", send}, {"delete", false}, {"remove", remove}}}});
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
  };
  // Without the send right nothing is posted.
  EXPECT_EQ(call(token, "sendMessage", {{"chat_id", channel}, {"text", "#early"}}).status, 403);
  rights(channel, true, false);
  std::string post = sendText(token, channel, "Today #Weather");
  auto tags = [&] {
    auto rows = srv.database().fetch(db::query(srv.database().driver(), "SELECT tag FROM post_tags WHERE message_id=?"),
                                     {post});
    Texts out;
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r[0].toText());
    return out;
  };
  EXPECT_EQ(tags(), (Texts{"weather"}));
  // An edited post is indexed again with its new tags.
  EXPECT_EQ(call(token, "editMessageText", {{"chat_id", channel}, {"message_id", post}, {"text", "Tomorrow #rain"}}).status,
            200);
  EXPECT_EQ(tags(), (Texts{"rain"}));
  // While the social network is off, channels are closed to bots.
  setSocial(*root, false);
  EXPECT_EQ(call(token, "sendMessage", {{"chat_id", channel}, {"text", "x"}}).status, 403);
  setSocial(*root, true);

  // Removing members needs the right, and takes only ordinary members.
  EXPECT_EQ(call(token, "removeChatMember", {{"chat_id", group}, {"user_id", bob->uid}}).status, 403);
  rights(group, false, true);
  for (int64_t uid : {root->uid, botID("other_bot")})
    EXPECT_EQ(call(token, "removeChatMember", {{"chat_id", group}, {"user_id", uid}}).status, 403) << uid;
  bob->drain();
  eve->drain();
  EXPECT_EQ(call(token, "removeChatMember", {{"chat_id", group}, {"user_id", bob->uid}}).body, "{\"ok\":true}\n");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=? AND user_id=?", {group, bob->uid}),
            0);
  EXPECT_FALSE(ofType(bob->drain(), "conversations_changed").empty());
  EXPECT_FALSE(ofType(eve->drain(), "conversations_changed").empty());
  (void)other;
}

TEST_P(BotSends, AnswersToPresses) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "press_bot");
  std::string chat = chatWith(*bob, "press_bot");
  sent(*bob, chat, "hi");
  std::string id = sendText(token, chat, "press", {{"keyboard", keyboard({button("Go", "go")})}});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // A press as the button's request records it.
  srv.exec("INSERT INTO bot_updates(handle,chat_id,message_id,callback,version,queued_at,actor_id) "
           "VALUES('press_bot',?,?,'go','v1',?,?)",
           {chat, id, now, bob->uid});
  const int64_t press = srv.count("SELECT id FROM bot_updates WHERE version='v1'");
  bob->drain();
  json::object answer{{"chat_id", chat}, {"callback_id", press}, {"text", ""}};
  EXPECT_EQ(call(token, "answerCallback", answer).body, "{\"ok\":true}\n");
  auto events = ofType(bob->drain(), "bot_callback_answer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::encode(events[0]["data"]), cat(R"({"conversation_id":")", chat, R"(","text":""})"));
  EXPECT_EQ(call(token, "answerCallback", answer).status, 403);
  EXPECT_EQ(call(token, "answerCallback", {{"chat_id", chat}, {"callback_id", press}, {"text", std::string(513, 'a')}})
                .status,
            400);
  // An answered press is still offered until the offset passes it.
  json::array offered = updates(token, cat("offset=", press));
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(num(offered[0].as_object(), "callback_id"), press);
}

TEST_P(BotSends, PollsOfBots) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "poll_bot");
  std::string chat = chatWith(*bob, "poll_bot");
  sent(*bob, chat, "hi");
  json::object definition{{"question", " Lunch? "}, {"options", json::array{"Soup", "Salad"}}};
  struct Case {
    std::string what, method;
    json::object body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no poll", "sendPoll", {{"chat_id", chat}}, 400},
      {"one option", "sendPoll", {{"chat_id", chat}, {"poll", json::object{{"question", "Q"}, {"options", json::array{"a"}}}}},
       400},
      {"unknown poll key", "sendPoll",
       {{"chat_id", chat}, {"poll", json::object{{"question", "Q"}, {"options", json::array{"a", "b"}}, {"colour", "red"}}}},
       400},
      {"no chat", "sendPoll", {{"poll", definition}}, 400},
      {"no message", "getPoll", {{"chat_id", chat}}, 400},
      {"another chat", "sendPoll", {{"chat_id", "nowhere"}, {"poll", definition}}, 403},
  };
  for (const Case& c : cases) EXPECT_EQ(call(token, c.method, c.body).status, c.status) << c.what;

  HttpResult made = call(token, "sendPoll", {{"chat_id", chat}, {"poll", definition}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = str(json::parse(made.body)->as_object(), "message_id");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE id=? AND body=?", {id, "Lunch?"}), 1);
  HttpResult read = call(token, "getPoll", {{"chat_id", chat}, {"message_id", id}});
  ASSERT_EQ(read.status, 200) << read.body;
  json::object data = obj(json::parse(read.body)->as_object(), "data");
  EXPECT_EQ(str(obj(data, "poll"), "question"), "Lunch?");
  EXPECT_FALSE(flag(data, "closed"));
  EXPECT_EQ(call(token, "closePoll", {{"chat_id", chat}, {"message_id", id}}).body, "{\"ok\":true}\n");
  read = call(token, "getPoll", {{"chat_id", chat}, {"message_id", id}});
  EXPECT_TRUE(flag(obj(json::parse(read.body)->as_object(), "data"), "closed")) << read.body;

  // A poll of somebody else is out of reach, and so is editing a poll.
  std::string group = room(*root, {bob.get()});
  ASSERT_TRUE(flag(root->call("add_member", {{"conversation_id", group}, {"email", "@poll_bot"}}), "ok"));
  ASSERT_TRUE(flag(root->call("set_bot_rights", {{"conversation_id", group},
                                                 {"user_id", botID("poll_bot")},
                                                 {"rights", json::object{{"read", "off"}, {"send", true},
                                                                         {"delete", false}, {"remove", false}}}}),
                   "ok"));
  std::string theirs = sent(*bob, group, "", {{"poll", definition}});
  EXPECT_EQ(call(token, "getPoll", {{"chat_id", group}, {"message_id", theirs}}).status, 403);
  EXPECT_EQ(call(token, "editMessageText", {{"chat_id", chat}, {"message_id", id}, {"text", "x"}}).status, 403);
}

VELKO_ON_BOTH_DRIVERS(BotSends);

}  // namespace
}  // namespace velko
