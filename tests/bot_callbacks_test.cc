// Presses of bot callback buttons over the real protocol: once per stamped
// version in a direct chat, once per member in a group, form answers, and
// the rules that make a button unavailable.
#include <gtest/gtest.h>

#include <map>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

const std::string kVersion = "0123456789abcdef0123456789abcdef";

class BotCallbacks : public MessagingTest {
 protected:
  // A server with one active bot, made through the master bot by the
  // administrator; its user id.
  int64_t bootWithBot(const std::string& handle) {
    Instance& srv = start();
    auto root = Client::login(srv.port, "admin@example.com", "admin-password");
    EXPECT_TRUE(root);
    json::object opened = root->call("open_mentioned_user", {{"email", "@BotMaster"}});
    json::object ack = send(*root, str(obj(opened, "data"), "id"), "/new " + handle);
    EXPECT_TRUE(flag(ack, "ok")) << json::encode(ack);
    handle_ = handle;
    return srv.count("SELECT id FROM users WHERE email=? AND role='managed_bot'", {"@" + handle});
  }
  // A bot message carrying the layout, written straight into the database.
  std::string botMessage(const std::string& chat, int64_t bot, const std::string& layout) {
    std::string id = "m" + std::to_string(++messages_);
    insertMessage(*instance_, id, chat, bot, messages_);
    instance_->exec("INSERT INTO message_keyboards(message_id,layout) VALUES(?,?)", {id, layout});
    return id;
  }
  // The direct chat of a user and the bot, with the bot's dialog on.
  std::string dialog(int64_t uid, int64_t bot) {
    std::string chat = direct(uid, bot);
    instance_->exec("INSERT INTO bot_dialogs(handle,chat_id,enabled) VALUES(?,?,1)", {handle_, chat});
    return chat;
  }
  json::object press(Client& who, const std::string& chat, const std::string& message, const std::string& callback,
                     const std::string& version = kVersion, std::optional<json::value> form = std::nullopt) {
    json::object fields{{"conversation_id", chat}, {"message_id", message}, {"body", callback}, {"name", version}};
    if (form) fields["form_data"] = *form;
    return who.call("bot_callback", std::move(fields));
  }
  int64_t presses(const std::string& message) {
    return instance_->count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND callback<>''", {message});
  }

  std::string handle_;
  int messages_ = 0;
};

const std::string kButtons = R"([[{"callback":"yes","version":")" + kVersion +
                             R"(","label":"Yes","command":""},{"label":"Help","command":"/help"}]])";

TEST_P(BotCallbacks, DirectChatOncePerVersion) {
  int64_t bot = bootWithBot("pressbot");
  auto ann = instance_->user("ann@example.org");
  auto eve = instance_->user("eve@example.org");
  ASSERT_TRUE(ann && eve && bot > 0);
  const std::string chat = dialog(ann->uid, bot);
  const std::string m = botMessage(chat, bot, kButtons);

  // Refusals first: nothing is queued by any of them.
  struct Refusal {
    const char* what;
    std::string chat, message, callback, version;
    std::optional<json::value> form;
    std::string code;
  } refusals[] = {
      {"no version", chat, m, "yes", "", std::nullopt, "button_unavailable"},
      {"no callback data", chat, m, "", kVersion, std::nullopt, "button_unavailable"},
      {"another version", chat, m, "yes", std::string(32, 'f'), std::nullopt, "button_unavailable"},
      {"a command button", chat, m, "/help", kVersion, std::nullopt, "button_unavailable"},
      {"unknown message", chat, "m404", "yes", kVersion, std::nullopt, "button_unavailable"},
      {"answers on a plain button", chat, m, "yes", kVersion, json::object(), "invalid_form"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(errorCode(press(*ann, r.chat, r.message, r.callback, r.version, r.form)), r.code) << r.what;
  EXPECT_EQ(errorCode(press(*eve, chat, m, "yes")), "button_unavailable");  // not her chat
  EXPECT_EQ(presses(m), 0);

  json::object ok = press(*ann, chat, m, "yes");
  EXPECT_EQ(str(ok, "type"), "bot_callback");
  EXPECT_TRUE(flag(ok, "ok")) << json::encode(ok);
  EXPECT_EQ(errorCode(press(*ann, chat, m, "yes")), "button_unavailable");
  EXPECT_EQ(presses(m), 1);
  EXPECT_EQ(instance_->count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND version=? AND actor_id=? "
                             "AND handle=? AND form_data='' AND required_mode='direct'",
                             {m, kVersion, ann->uid, handle_}),
            1);
  EXPECT_EQ(instance_->count("SELECT clicks FROM bot_activity WHERE bot_id=? AND user_id=?", {bot, ann->uid}), 1);

  // A new keyboard (as an edit stamps one) takes presses again; the old
  // version is gone with it.
  const std::string next(32, 'e');
  instance_->exec("UPDATE message_keyboards SET layout=? WHERE message_id=?",
                  {R"([[{"callback":"yes","version":")" + next + R"(","label":"Yes","command":""}]])", m});
  EXPECT_TRUE(flag(press(*ann, chat, m, "yes", next), "ok"));
  EXPECT_EQ(presses(m), 2);

  // A switched-off dialog, a block, a stopped bot, a hidden message: gone.
  const std::string third(32, 'd');
  instance_->exec("UPDATE message_keyboards SET layout=? WHERE message_id=?",
                  {R"([[{"callback":"yes","version":")" + third + R"(","label":"Yes","command":""}]])", m});
  struct Lost {
    const char* what;
    std::string apply, undo;
  } lost[] = {
      {"dialog off", "UPDATE bot_dialogs SET enabled=0", "UPDATE bot_dialogs SET enabled=1"},
      {"user blocks bot", "INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(" + std::to_string(ann->uid) + "," +
                              std::to_string(bot) + ")",
       "DELETE FROM user_blocks"},
      {"bot stopped", "UPDATE managed_bots SET status='stopped'", "UPDATE managed_bots SET status='active'"},
      {"hidden", "INSERT INTO message_hidden(message_id,user_id) VALUES('" + m + "'," + std::to_string(ann->uid) + ")",
       "DELETE FROM message_hidden"},
  };
  for (const Lost& l : lost) {
    instance_->exec(l.apply);
    EXPECT_EQ(errorCode(press(*ann, chat, m, "yes", third)), "button_unavailable") << l.what;
    instance_->exec(l.undo);
  }
  EXPECT_EQ(presses(m), 2);
  EXPECT_TRUE(flag(press(*ann, chat, m, "yes", third), "ok"));
}

TEST_P(BotCallbacks, GroupOncePerMember) {
  int64_t bot = bootWithBot("groupbot");
  auto ann = instance_->user("ann@example.org");
  auto bob = instance_->user("bob@example.org");
  auto eve = instance_->user("eve@example.org");
  ASSERT_TRUE(ann && bob && eve && bot > 0);
  const std::string group = insertConversation("group", {ann->uid, bob->uid, bot});
  instance_->exec("INSERT INTO bot_rights(chat_id,bot_id,read_mode,can_send,can_delete,can_remove) "
                  "VALUES(?,?,'off',?,?,?)",
                  {group, bot, true, false, false});
  const std::string m = botMessage(group, bot, kButtons);

  EXPECT_TRUE(flag(press(*ann, group, m, "yes"), "ok"));
  EXPECT_EQ(errorCode(press(*ann, group, m, "yes")), "button_unavailable");
  EXPECT_TRUE(flag(press(*bob, group, m, "yes"), "ok"));
  EXPECT_EQ(errorCode(press(*eve, group, m, "yes")), "button_unavailable");  // not a member
  EXPECT_EQ(presses(m), 2);
  EXPECT_EQ(instance_->count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND version IN (?,?)",
                             {m, kVersion + "/" + std::to_string(ann->uid), kVersion + "/" + std::to_string(bob->uid)}),
            2);
  // Clicks are counted in direct chats only.
  EXPECT_EQ(instance_->count("SELECT COUNT(*) FROM bot_activity WHERE bot_id=? AND clicks>0", {bot}), 0);

  // Without the send right the bot's buttons are gone.
  auto carl = instance_->user("carl@example.org");
  ASSERT_TRUE(carl);
  instance_->exec("INSERT INTO conversation_members(conversation_id,user_id,role) VALUES(?,?,'member')",
                  {group, carl->uid});
  instance_->exec("UPDATE bot_rights SET can_send=? WHERE chat_id=?", {false, group});
  EXPECT_EQ(errorCode(press(*carl, group, m, "yes")), "button_unavailable");
  instance_->exec("UPDATE bot_rights SET can_send=? WHERE chat_id=?", {true, group});
  EXPECT_TRUE(flag(press(*carl, group, m, "yes"), "ok"));
}

TEST_P(BotCallbacks, FormAnswers) {
  int64_t bot = bootWithBot("formbot");
  auto ann = instance_->user("ann@example.org");
  ASSERT_TRUE(ann && bot > 0);
  const std::string chat = dialog(ann->uid, bot);
  const std::string m = botMessage(
      chat, bot,
      R"([[{"components":[{"type":"card","label":"Hi","text":"Book"},{"type":"date","label":"Day","name":"day","required":true},)"
      R"({"type":"select","label":"Room","name":"room","options":["a","b"]}],"callback":"book","version":")" +
          kVersion + R"(","label":"Book","command":""}]])");

  EXPECT_EQ(errorCode(press(*ann, chat, m, "book")), "invalid_form");  // a form needs answers
  for (const char* bad : {R"({"day":"2026-02-30","room":"a"})", R"({"day":"2026-03-01","room":"c"})",
                          R"({"day":"2026-03-01"})", R"({"day":"2026-03-01","room":"a","extra":"x"})",
                          R"({"day":"","room":"a"})"})
    EXPECT_EQ(errorCode(press(*ann, chat, m, "book", kVersion, json::parse(bad).value())), "invalid_form") << bad;
  EXPECT_EQ(presses(m), 0);

  json::object ok = press(*ann, chat, m, "book", kVersion, json::parse(R"({"room":null,"day":"2026-03-01"})").value());
  EXPECT_TRUE(flag(ok, "ok")) << json::encode(ok);
  auto row = instance_->database().fetchRow(
      db::query(instance_->database().driver(), "SELECT form_data FROM bot_updates WHERE message_id=?"), {m});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ((*row)[0].toText(), R"({"day":"2026-03-01","room":""})");
}

VELKO_ON_BOTH_DRIVERS(BotCallbacks);

}  // namespace
}  // namespace velko
