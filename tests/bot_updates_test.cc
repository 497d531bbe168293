// The bot update queue over the real protocol: what is queued for which
// bot, getUpdates with its offsets, limit and long wait, the rights of bots
// in groups and channels, dialogs switched off and on, and retention.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/platform/text.h"
#include "tests/harness/bots.h"

namespace velko {
namespace {

using namespace velko::testing;
using std::chrono::steady_clock;

using BotUpdates = BotTest;

TEST_P(BotUpdates, DirectUpdatesOffsetsAndLimit) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "echo_bot");
  std::string chat = chatWith(*bob, "echo_bot");
  EXPECT_EQ(poll(token).body, "{\"ok\":true,\"updates\":[]}\n");

  std::string first = sent(*bob, chat, "hi <there>");
  HttpResult r = poll(token);
  int64_t id = srv.count("SELECT id FROM bot_updates WHERE message_id=?", {first});
  EXPECT_EQ(r.body, cat(R"({"ok":true,"updates":[{"chat_id":")", chat, R"(","chat_type":"direct","message_id":")", first,
                        R"(","text":"hi \u003cthere\u003e","update_id":)", id, R"(,"user_id":)", bob->uid, "}]}\n"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND required_mode='direct' AND version=''",
                      {first}),
            1);

  struct Case {
    std::string query;
    int status;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"offset=-1", 400, "offset must be a non-negative integer"},
      {"offset=ten", 400, "offset must be a non-negative integer"},
      {"offset=", 200, ""},
      {"timeout=31", 400, "timeout must be an integer from 0 to 30 seconds"},
      {"timeout=-1", 400, "timeout must be an integer from 0 to 30 seconds"},
      {"timeout=", 400, "timeout must be an integer from 0 to 30 seconds"},
      {"timeout=0", 200, ""},
  };
  for (const Case& c : cases) {
    HttpResult got = poll(token, c.query);
    EXPECT_EQ(got.status, c.status) << c.query;
    if (c.status == 400)
      EXPECT_EQ(got.body, cat(R"({"description":")", c.description, R"(","error_code":400,"ok":false})", "\n"))
          << c.query;
  }
  // Reading changes nothing; a higher offset moves on.
  EXPECT_EQ(updates(token, cat("offset=", id)).size(), 1u);
  EXPECT_EQ(updates(token, cat("offset=", id)).size(), 1u);
  EXPECT_EQ(updates(token, cat("offset=", id + 1)).size(), 0u);

  for (int i = 0; i < 59; ++i) sent(*bob, chat, cat("m", i));
  json::array page = updates(token);
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(num(page.front().as_object(), "update_id"), id);
  EXPECT_EQ(str(page.back().as_object(), "text"), "m48");
  EXPECT_EQ(updates(token, cat("offset=", num(page.back().as_object(), "update_id") + 1)).size(), 10u);

  // Another bot's token sees nothing of these; a replaced token nothing at all.
  std::string other = makeBot(*root, "other_bot");
  EXPECT_EQ(updates(other).size(), 0u);
}

TEST_P(BotUpdates, AWaitingPollIsAnsweredSoonAfterAMessage) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "wait_bot");
  std::string chat = chatWith(*bob, "wait_bot");

  // Nothing comes: the answer waits out its timeout and is empty.
  auto t0 = steady_clock::now();
  EXPECT_EQ(poll(token, "timeout=1").body, "{\"ok\":true,\"updates\":[]}\n");
  EXPECT_GE(steady_clock::now() - t0, std::chrono::milliseconds(950));

  // Many polls wait at once without holding the server up; a message ends
  // them within about half a second.
  std::vector<std::future<HttpResult>> waiting;
  for (int i = 0; i < 20; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return httpRequest(srv.port, "GET", "/bot/getUpdates?timeout=20", {{"Authorization", "Bearer " + token}});
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(http_->get("/health").status, 200);
  auto sentAt = steady_clock::now();
  std::string id = sent(*bob, chat, "wake up");
  for (auto& w : waiting) {
    HttpResult r = w.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(id), std::string::npos) << r.body;
  }
  EXPECT_LT(steady_clock::now() - sentAt, std::chrono::milliseconds(1500));

  // A client that goes away while waiting leaves the server serving.
  {
    RawClient raw;
    ASSERT_TRUE(raw.connect(srv.port));
    raw.write("GET /bot/getUpdates?timeout=20&offset=999999 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
             "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(updates(token).size(), 1u);
}

TEST_P(BotUpdates, GroupReadModesAndRights) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string tokenA = makeBot(*root, "bot_a"), tokenB = makeBot(*root, "bot_b");
  const int64_t a = botID("bot_a"), b = botID("bot_b");
  std::string group = room(*root, {bob.get()});
  for (const char* handle : {"@bot_a", "@bot_b"})
    ASSERT_TRUE(flag(root->call("add_member", {{"conversation_id", group}, {"email", handle}}), "ok"));

  EXPECT_EQ(dataOf(root->call("chat_bots", {{"conversation_id", group}})),
            cat(R"([{"id":)", a, R"(,"tag":"@bot_a","name":"bot_a","rights":{"read":"off","send":false,"delete":false,"remove":false}},)",
                R"({"id":)", b, R"(,"tag":"@bot_b","name":"bot_b","rights":{"read":"off","send":false,"delete":false,"remove":false}}])"));
  auto rights = [](const char* read, bool send = false) {
    return json::object{{"read", read}, {"send", send}, {"delete", false}, {"remove", false}};
  };
  auto set = [&](Client& who, const std::string& chat, int64_t bot, json::object r) {
    return errorCode(who.call("set_bot_rights", {{"conversation_id", chat}, {"user_id", bot}, {"rights", std::move(r)}}));
  };
  EXPECT_EQ(set(*root, group, a, rights("commands")), "");
  EXPECT_EQ(set(*root, group, b, rights("all", true)), "");

  struct Line {
    std::string body;
    std::string modeA, modeB;  // "" when not queued
  };
  const std::vector<Line> lines = {
      {"/help", "commands", "commands"},
      {"Привет, @Bot_A!", "commands", "all"},
      {"/start@bot_a now", "commands", "all"},
      {"/start@bot_b", "", "commands"},
      {"plain text", "", "all"},
      {"word@bot_a glued", "", "all"},
  };
  std::vector<std::string> ids;
  for (const Line& l : lines) ids.push_back(sent(*bob, group, l.body));
  auto mode = [&](const std::string& message, const char* handle) -> std::string {
    auto row = srv.database().fetchRow(
        db::query(srv.database().driver(), "SELECT required_mode FROM bot_updates WHERE message_id=? AND handle=?"),
        {message, handle});
    return row.ok() ? (*row)[0].toText() : "";
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(mode(ids[i], "bot_a"), lines[i].modeA) << lines[i].body;
    EXPECT_EQ(mode(ids[i], "bot_b"), lines[i].modeB) << lines[i].body;
  }
  EXPECT_EQ(texts(updates(tokenA)), (Texts{"/help", "Привет, @Bot_A!", "/start@bot_a now"}));
  json::array seenB = updates(tokenB);
  ASSERT_EQ(seenB.size(), lines.size());
  EXPECT_EQ(str(seenB[0].as_object(), "chat_type"), "group");
  EXPECT_EQ(num(seenB[0].as_object(), "user_id"), bob->uid);

  // Lowering B to "commands" keeps what was queued for its commands only;
  // "off" drops everything of A.
  EXPECT_EQ(set(*root, group, b, rights("commands", true)), "");
  EXPECT_EQ(texts(updates(tokenB)), (Texts{"/help", "/start@bot_b"}));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_updates WHERE handle='bot_b'"), 2);
  EXPECT_EQ(set(*root, group, a, rights("off")), "");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_updates WHERE handle='bot_a'"), 0);

  // Refusals change nothing.
  std::string channel = room(*root, {}, "channel", "News");
  ASSERT_TRUE(flag(root->call("add_member", {{"conversation_id", channel}, {"email", "@bot_a"}}), "ok"));
  EXPECT_EQ(set(*root, channel, a, rights("commands")), "invalid_bot_rights");
  EXPECT_EQ(set(*root, channel, a, rights("sometimes")), "invalid_bot_rights");
  EXPECT_EQ(errorCode(root->call("set_bot_rights", {{"conversation_id", channel}, {"user_id", a}})), "invalid_bot_rights");
  EXPECT_EQ(set(*root, channel, bob->uid, rights("all")), "bot_unavailable");  // a person
  EXPECT_EQ(set(*root, channel, b, rights("all")), "bot_unavailable");         // not a member
  EXPECT_EQ(set(*bob, group, b, rights("all")), "not_chat_owner");
  EXPECT_EQ(errorCode(bob->call("chat_bots", {{"conversation_id", group}})), "not_chat_owner");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_rights WHERE chat_id=?", {channel}), 0);

  // Channel updates are delivered only while the social network is on.
  EXPECT_EQ(set(*root, channel, a, rights("all")), "");
  sent(*root, channel, "news");
  EXPECT_EQ(texts(updates(tokenA)), (Texts{"news"}));
  setSocial(*root, false);
  EXPECT_EQ(updates(tokenA).size(), 0u);
  setSocial(*root, true);
  EXPECT_EQ(texts(updates(tokenA)), (Texts{"news"}));
}

TEST_P(BotUpdates, DialogsSwitchedOffAndOn) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "talk_bot");
  const int64_t id = botID("talk_bot");
  EXPECT_TRUE(flag(root->call("bot_commands_save", {{"name", "talk_bot"},
                                                    {"commands", json::array{{{"command", "/go"}, {"description", "Go"}}}}}),
                   "ok"));
  std::string chat = chatWith(*bob, "talk_bot");
  auto dialog = [&](const char* type = "bot_dialog") { return bob->call(type, {{"conversation_id", chat}}); };
  EXPECT_EQ(dataOf(dialog()), cat(R"({"about":"","blocked":false,"bot_id":)", id,
                                  R"(,"commands":[{"command":"/go","description":"Go"}],"enabled":false,)"
                                  R"("greeting":"","tag":"@talk_bot"})"));
  sent(*bob, chat, "hello");
  EXPECT_TRUE(flag(obj(dialog(), "data"), "enabled"));

  // Off: the queue of the chat goes, messages are refused, "/start" turns
  // it on again.
  EXPECT_FALSE(flag(obj(dialog("bot_disable"), "data"), "enabled"));
  EXPECT_EQ(updates(token).size(), 0u);
  int64_t before = srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id=?", {chat});
  EXPECT_EQ(errorCode(send(*bob, chat, "are you there?")), "bot_disabled");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE conversation_id=?", {chat}), before);
  sent(*bob, chat, "  /start \t");
  EXPECT_TRUE(flag(obj(dialog(), "data"), "enabled"));
  EXPECT_EQ(texts(updates(token)), (Texts{"  /start \t"}));

  // A block stops delivery while it stands.
  srv.exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?)", {id, bob->uid});
  EXPECT_EQ(updates(token).size(), 0u);
  srv.exec("DELETE FROM user_blocks WHERE blocker_id=?", {id});
  EXPECT_EQ(updates(token).size(), 1u);

  json::object blocked = obj(dialog("bot_block"), "data");
  EXPECT_TRUE(flag(blocked, "blocked"));
  EXPECT_FALSE(flag(blocked, "enabled"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_updates WHERE handle='talk_bot'"), 0);
  EXPECT_NE(errorCode(send(*bob, chat, "/start")), "");
  EXPECT_EQ(str(bob->call("unblock_user", {{"user_id", id}}), "type"), "user_unblocked");
  EXPECT_EQ(errorCode(send(*bob, chat, "again")), "bot_disabled");
  sent(*bob, chat, "/start");
  EXPECT_EQ(texts(updates(token)), (Texts{"/start"}));

  // Stopped bots get nothing; a chat that is no bot chat has no dialog.
  EXPECT_EQ(say(*root, "/stop talk_bot"), "Готово: @talk_bot");
  EXPECT_EQ(errorCode(send(*bob, chat, "hello?")), "bot_unavailable");
  std::string people = direct(bob->uid, root->uid);
  EXPECT_EQ(errorCode(bob->call("bot_dialog", {{"conversation_id", people}})), "bot_unavailable");
}

TEST_P(BotUpdates, RetentionAtItsBoundary) {
  Instance& first = boot({{"bot_update_hours", 1}});
  auto root = admin();
  auto bob = first.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  std::string token = makeBot(*root, "old_bot");
  std::string chat = chatWith(*bob, "old_bot");
  std::string expired = sent(*bob, chat, "expired"), kept = sent(*bob, chat, "kept");
  const int64_t bot = botID("old_bot");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // At the cutoff (one hour back) a row is expired; a second later it is not.
  first.exec("UPDATE bot_updates SET queued_at=? WHERE message_id=?", {now - 3600, expired});
  first.exec("UPDATE bot_updates SET queued_at=? WHERE message_id=?", {now - 3600 + 30, kept});
  EXPECT_EQ(texts(updates(token)), (Texts{"kept"}));
  first.exec("INSERT INTO bot_sends(bot_id,request_key,fingerprint,message_id,file_id,created) VALUES(?,?,?,?,?,?)",
             {bot, "old", "f", expired, "", now - 604800});
  first.exec("INSERT INTO bot_sends(bot_id,request_key,fingerprint,message_id,file_id,created) VALUES(?,?,?,?,?,?)",
             {bot, "new", "f", kept, "", now - 604800 + 30});

  // The cleaner's first run, at start, removes what expired.
  instance_.reset();
  Instance& second = boot({{"bot_update_hours", 1}});
  // It runs beside the serving, so it is waited for.
  for (auto until = steady_clock::now() + std::chrono::seconds(5);
       second.count("SELECT COUNT(*) FROM bot_sends WHERE request_key='old'") != 0 && steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second.count("SELECT COUNT(*) FROM bot_updates WHERE message_id=?", {expired}), 0);
  EXPECT_EQ(second.count("SELECT COUNT(*) FROM bot_updates WHERE message_id=?", {kept}), 1);
  EXPECT_EQ(second.count("SELECT COUNT(*) FROM bot_sends WHERE request_key='old'"), 0);
  EXPECT_EQ(second.count("SELECT COUNT(*) FROM bot_sends WHERE request_key='new'"), 1);
}

VELKO_ON_BOTH_DRIVERS(BotUpdates);

}  // namespace
}  // namespace velko
