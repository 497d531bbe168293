// Presses of bot callback buttons over the real protocol: once per stamped
// version in a direct chat, once per member in a group, form answers, the
// rules that make a button unavailable, and a press from a keyboard that a
// bot sent to the bot's answer.
#include <gtest/gtest.h>

#include <map>

#include "internal/platform/text.h"
#include "tests/harness/bots.h"

namespace velko {
namespace {

using namespace velko::testing;

// The fixture writes keyboards straight into the database, so the test picks the version itself.
// It has 32 characters, the same length that the server's own stamps have in BotPresses below.
const std::string kVersion = "0123456789abcdef0123456789abcdef";

// Sets up bots, chats and messages, mostly by direct inserts, and presses over the client
// protocol. bootWithBot has to run first, because the other helpers use the running instance and
// dialog also needs handle_.
class BotCallbacks : public MessagingTest {
 protected:
  // A server with one active bot, made through the master bot by the
  // administrator; its user id.
  int64_t bootWithBot(const std::string& handle) {
    Instance& srv = start();
    auto root = Client::login(srv.port, "admin@example.com", "admin-password");
    EXPECT_TRUE(root);
    json::object opened = root->call("open_mentioned_user", {{"email", "@BotMaster"}});
    // The bot is created by a chat command: the administrator opens the chat with the master bot
    // and sends "/new" and the handle there. The id of that chat comes from the answer to
    // open_mentioned_user.
    json::object ack = send(*root, str(obj(opened, "data"), "id"), "/new " + handle);
    EXPECT_TRUE(flag(ack, "ok")) << json::encode(ack);
    handle_ = handle;
    // A bot is a row in users whose email is "@" and the handle. The count helper just reads one
    // integer, here the id, and the tests check that it is above zero before they go on.
    return srv.count("SELECT id FROM users WHERE email=? AND role='managed_bot'", {"@" + handle});
  }
  // A bot message carrying the layout, written straight into the database.
  std::string botMessage(const std::string& chat, int64_t bot, const std::string& layout) {
    // One counter supplies both the id, "m1" for the first message, and the last argument of
    // insertMessage, so two messages of one test share neither.
    std::string id = "m" + std::to_string(++messages_);
    insertMessage(*instance_, id, chat, bot, messages_);
    instance_->exec("INSERT INTO message_keyboards(message_id,layout) VALUES(?,?)", {id, layout});
    return id;
  }
  // The direct chat of a user and the bot, with the bot's dialog on.
  std::string dialog(int64_t uid, int64_t bot) {
    // The bot_dialogs row is keyed by the handle and not by the bot's id, so handle_ must already
    // be set. The group test needs no such row and works with bot_rights instead.
    std::string chat = direct(uid, bot);
    instance_->exec("INSERT INTO bot_dialogs(handle,chat_id,enabled) VALUES(?,?,1)", {handle_, chat});
    return chat;
  }
  json::object press(Client& who, const std::string& chat, const std::string& message, const std::string& callback,
                     const std::string& version = kVersion, std::optional<json::value> form = std::nullopt) {
    // The protocol reuses general fields: the callback data travels as "body" and the button's
    // version as "name".
    json::object fields{{"conversation_id", chat}, {"message_id", message}, {"body", callback}, {"name", version}};
    // Without a form the field is left out altogether. That differs from sending an empty object,
    // which a plain button refuses as invalid_form.
    if (form) fields["form_data"] = *form;
    return who.call("bot_callback", std::move(fields));
  }
  // Counts the queued presses of one message. The callback condition keeps out updates that are
  // not presses, so the numbers in the tests stay exact.
  int64_t presses(const std::string& message) {
    return instance_->count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND callback<>''", {message});
  }

  std::string handle_;
  int messages_ = 0;
};

// One row with two buttons: "Yes" has callback data and a version, "Help" has a command and
// neither of the two. The second one is there to show that a command cannot be sent as callback
// data.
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
    // Used as the failure text, so a broken expectation names its row of the table.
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
  // Each row departs from the valid press in one respect, so a refusal can be pinned to that
  // respect. The last row is the one that expects invalid_form: the button exists, but it has no
  // form to answer.
  for (const Refusal& r : refusals)
    EXPECT_EQ(errorCode(press(*ann, r.chat, r.message, r.callback, r.version, r.form)), r.code) << r.what;
  // An existing user outside the chat gets the same code as a press on an unknown message.
  EXPECT_EQ(errorCode(press(*eve, chat, m, "yes")), "button_unavailable");  // not her chat
  EXPECT_EQ(presses(m), 0);

  // The same press that the table varied now succeeds, so none of the refusals before it used up
  // the version.
  json::object ok = press(*ann, chat, m, "yes");
  EXPECT_EQ(str(ok, "type"), "bot_callback");
  EXPECT_TRUE(flag(ok, "ok")) << json::encode(ok);
  EXPECT_EQ(errorCode(press(*ann, chat, m, "yes")), "button_unavailable");
  EXPECT_EQ(presses(m), 1);
  // In a direct chat the version is stored as it is, while a group press has the member's id added
  // to it. A press without a form stores an empty string in form_data.
  EXPECT_EQ(instance_->count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND version=? AND actor_id=? "
                             "AND handle=? AND form_data='' AND required_mode='direct'",
                             {m, kVersion, ann->uid, handle_}),
            1);
  // One click after two presses of the same button: the refused repeat is not counted, and neither
  // are the refusals before it.
  EXPECT_EQ(instance_->count("SELECT clicks FROM bot_activity WHERE bot_id=? AND user_id=?", {bot, ann->uid}), 1);

  // A new keyboard (as an edit stamps one) takes presses again; the old
  // version is gone with it.
  const std::string next(32, 'e');
  // The message id and the callback "yes" stay the same and just the version changes, so the new
  // version alone makes the button pressable again.
  instance_->exec("UPDATE message_keyboards SET layout=? WHERE message_id=?",
                  {R"([[{"callback":"yes","version":")" + next + R"(","label":"Yes","command":""}]])", m});
  EXPECT_TRUE(flag(press(*ann, chat, m, "yes", next), "ok"));
  // The row of the first press is still there, so the count goes from 1 to 2 and does not start
  // again.
  EXPECT_EQ(presses(m), 2);

  // A switched-off dialog, a block, a stopped bot, a hidden message: gone.
  const std::string third(32, 'd');
  // The version before this one has already been pressed and would be refused in any case. A
  // third, unpressed version makes sure that the refusals below come from the changed state.
  instance_->exec("UPDATE message_keyboards SET layout=? WHERE message_id=?",
                  {R"([[{"callback":"yes","version":")" + third + R"(","label":"Yes","command":""}]])", m});
  // A pair of statements for each state: apply takes the button away and undo brings it back. Undo
  // has to restore the state completely, or the next row would be refused for the wrong reason.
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
  // Still the two presses from before the loop. The successful press after it shows that the third
  // version was not used up and that the undo statements worked.
  EXPECT_EQ(presses(m), 2);
  EXPECT_TRUE(flag(press(*ann, chat, m, "yes", third), "ok"));
}

TEST_P(BotCallbacks, GroupOncePerMember) {
  int64_t bot = bootWithBot("groupbot");
  auto ann = instance_->user("ann@example.org");
  auto bob = instance_->user("bob@example.org");
  auto eve = instance_->user("eve@example.org");
  ASSERT_TRUE(ann && bob && eve && bot > 0);
  // The bot is a member of the group like the two users. Eve is left out on purpose, for the press
  // from outside.
  const std::string group = insertConversation("group", {ann->uid, bob->uid, bot});
  // Reading is "off" and sending is allowed, so the presses below show that buttons depend on the
  // send right and not on what the bot may read.
  instance_->exec("INSERT INTO bot_rights(chat_id,bot_id,read_mode,can_send,can_delete,can_remove) "
                  "VALUES(?,?,'off',?,?,?)",
                  {group, bot, true, false, false});
  const std::string m = botMessage(group, bot, kButtons);

  EXPECT_TRUE(flag(press(*ann, group, m, "yes"), "ok"));
  EXPECT_EQ(errorCode(press(*ann, group, m, "yes")), "button_unavailable");
  // Bob presses the very version that Ann has just used up for herself, and it still counts for
  // him.
  EXPECT_TRUE(flag(press(*bob, group, m, "yes"), "ok"));
  EXPECT_EQ(errorCode(press(*eve, group, m, "yes")), "button_unavailable");  // not a member
  EXPECT_EQ(presses(m), 2);
  // The stored version is the stamp, a slash and the user id, so user 7 would get
  // "0123456789abcdef0123456789abcdef/7". This lets two members press one version without their
  // rows being the same.
  EXPECT_EQ(instance_->count("SELECT COUNT(*) FROM bot_updates WHERE message_id=? AND version IN (?,?)",
                             {m, kVersion + "/" + std::to_string(ann->uid), kVersion + "/" + std::to_string(bob->uid)}),
            2);
  // Clicks are counted in direct chats only.
  EXPECT_EQ(instance_->count("SELECT COUNT(*) FROM bot_activity WHERE bot_id=? AND clicks>0", {bot}), 0);

  // Without the send right the bot's buttons are gone.
  auto carl = instance_->user("carl@example.org");
  // Carl has not pressed yet. Ann or Bob would be refused as repeat pressers, which would hide
  // whether the missing send right has any effect.
  ASSERT_TRUE(carl);
  instance_->exec("INSERT INTO conversation_members(conversation_id,user_id,role) VALUES(?,?,'member')",
                  {group, carl->uid});
  instance_->exec("UPDATE bot_rights SET can_send=? WHERE chat_id=?", {false, group});
  EXPECT_EQ(errorCode(press(*carl, group, m, "yes")), "button_unavailable");
  instance_->exec("UPDATE bot_rights SET can_send=? WHERE chat_id=?", {true, group});
  // Once the right is back the same press goes through, so the refusal did not count as Carl's one
  // press.
  EXPECT_TRUE(flag(press(*carl, group, m, "yes"), "ok"));
}

TEST_P(BotCallbacks, FormAnswers) {
  int64_t bot = bootWithBot("formbot");
  auto ann = instance_->user("ann@example.org");
  ASSERT_TRUE(ann && bot > 0);
  const std::string chat = dialog(ann->uid, bot);
  // The card has no name and takes no answer. The date is required; the select has no required
  // mark and offers two options.
  const std::string m = botMessage(
      chat, bot,
      R"([[{"components":[{"type":"card","label":"Hi","text":"Book"},{"type":"date","label":"Day","name":"day","required":true},)"
      R"({"type":"select","label":"Room","name":"room","options":["a","b"]}],"callback":"book","version":")" +
          kVersion + R"(","label":"Book","command":""}]])");

  EXPECT_EQ(errorCode(press(*ann, chat, m, "book")), "invalid_form");  // a form needs answers
  // In order: a day that does not exist, an option that is not offered, a missing name, an unknown
  // name, and an empty required date. The third shows that even the optional "room" must be
  // present in the answers.
  for (const char* bad : {R"({"day":"2026-02-30","room":"a"})", R"({"day":"2026-03-01","room":"c"})",
                          R"({"day":"2026-03-01"})", R"({"day":"2026-03-01","room":"a","extra":"x"})",
                          R"({"day":"","room":"a"})"})
    EXPECT_EQ(errorCode(press(*ann, chat, m, "book", kVersion, json::parse(bad).value())), "invalid_form") << bad;
  EXPECT_EQ(presses(m), 0);

  // The optional field may be null as long as its name is there. The names are sent in the
  // opposite order to the form's, to see what order is stored.
  json::object ok = press(*ann, chat, m, "book", kVersion, json::parse(R"({"room":null,"day":"2026-03-01"})").value());
  EXPECT_TRUE(flag(ok, "ok")) << json::encode(ok);
  auto row = instance_->database().fetchRow(
      db::query(instance_->database().driver(), "SELECT form_data FROM bot_updates WHERE message_id=?"), {m});
  ASSERT_TRUE(row.ok());
  // The null has become an empty string and "day" comes first although it was sent second, so the
  // bot gets the same shape whichever way a client writes its answers.
  EXPECT_EQ((*row)[0].toText(), R"({"day":"2026-03-01","room":""})");
}

VELKO_ON_BOTH_DRIVERS(BotCallbacks);

// The whole road of a press: a bot's keyboard as clients receive it, the
// press, its update for the bot and the bot's answer on every connection of
// the presser.
class BotPresses : public BotTest {
 protected:
  // Calls a bot method as the bot would, with its token in the Authorization header and the
  // arguments as a JSON body. The raw result is returned, so callers can check the status.
  HttpResult call(const std::string& token, const std::string& method, const json::object& body) {
    return http_->request("POST", "/bot/" + method,
                          {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                          json::encode(body));
  }
};

TEST_P(BotPresses, KeyboardPressUpdateAndAnswer) {
  Instance& srv = boot();
  auto root = admin();
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(root && bob);
  const std::string token = makeBot(*root, "press_bot");
  const std::string chat = chatWith(*bob, "press_bot");
  sent(*bob, chat, "hi");
  auto phone = bob->second(srv.port);  // now bob's main connection
  ASSERT_TRUE(phone);
  // Clears what has piled up on this connection, so that later checks see just what the steps
  // below cause.
  bob->drain();

  // The bot sends no version with its button. The server adds one, and the test has to read it
  // from the message that clients receive.
  json::object form{{"label", "Book"},
                    {"callback", "book"},
                    {"components", json::parse(R"([{"name":"who","label":"Name","type":"text","required":true}])").value()}};
  HttpResult sentKeys = call(token, "sendMessage",
                             {{"chat_id", chat}, {"text", "Who?"}, {"keyboard", keyboard(form)}});
  ASSERT_EQ(sentKeys.status, 200) << sentKeys.body;
  auto messages = ofType(phone->drain(), "message");
  ASSERT_EQ(messages.size(), 1u);
  json::object item = obj(messages[0], "data");
  const std::string message = str(item, "id");
  json::array rows = list(item, "keyboard");
  ASSERT_EQ(rows.size(), 1u);
  const std::string version = str(rows[0].as_array()[0].as_object(), "version");
  ASSERT_EQ(version.size(), 32u);
  // The stamp cannot be known beforehand, so it is put into the expected text. The rest is fixed:
  // the order of the fields, and a "command" that the bot never sent and that comes out empty.
  EXPECT_EQ(json::encode(rows), R"([[{"components":[{"type":"text","label":"Name","name":"who","required":true}],)"
                                R"("callback":"book","version":")" + version + R"(","label":"Book","command":""}]])");
  // History shows the same keyboard.
  json::array page = list(bob->call("history", {{"conversation_id", chat}}), "data");
  // Stays false if the message is not in the page at all, so a missing message fails the check as
  // a different keyboard does.
  bool shown = false;
  for (const auto& m : page)
    if (str(m.as_object(), "id") == message) shown = json::encode(m.as_object().at("keyboard")) == json::encode(rows);
  EXPECT_TRUE(shown) << json::encode(page);

  auto press = [&](const std::string& v, json::object answers) {
    return bob->call("bot_callback", {{"conversation_id", chat}, {"message_id", message}, {"body", "book"},
                                      {"name", v}, {"form_data", std::move(answers)}});
  };
  // A single space does not fill a required text field. The next press uses the same version and
  // succeeds, so a wrong answer leaves the button usable.
  EXPECT_EQ(errorCode(press(version, {{"who", " "}})), "invalid_form");
  EXPECT_TRUE(flag(press(version, {{"who", "Ann"}}), "ok"));
  EXPECT_EQ(errorCode(press(version, {{"who", "Ann"}})), "button_unavailable");

  json::array got = updates(token);
  ASSERT_FALSE(got.empty());
  // The press is the newest update, so the last element is taken; Bob's earlier "hi" may come
  // before it in the list.
  json::object update = got.back().as_object();
  EXPECT_EQ(str(update, "callback"), "book");
  // Both names hold the same number, which is why the test can pass update_id as the callback_id
  // of answerCallback below.
  EXPECT_EQ(num(update, "callback_id"), num(update, "update_id"));
  EXPECT_EQ(num(update, "user_id"), bob->uid);
  EXPECT_EQ(str(update, "chat_type"), "direct");
  EXPECT_EQ(json::encode(update.at("form_data")), R"({"who":"Ann"})");

  // Both connections are emptied before the bot answers, so the loop below can ask for exactly one
  // answer on each.
  bob->drain();
  phone->drain();
  HttpResult answered = call(token, "answerCallback",
                             {{"chat_id", chat}, {"callback_id", num(update, "update_id")}, {"text", "Booked"}});
  EXPECT_EQ(answered.status, 200) << answered.body;
  // The press went through one connection, but the answer must reach the phone as well.
  for (Client* c : {bob.get(), phone.get()}) {
    auto answers = ofType(c->drain(), "bot_callback_answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(json::encode(answers[0].at("data")), cat(R"({"conversation_id":")", chat, R"(","text":"Booked"})"));
  }

  // A new keyboard stamps a new version: the old buttons are gone.
  json::object plain{{"label", "Again"}, {"callback", "book"}};
  ASSERT_EQ(call(token, "editMessageKeyboard",
                 {{"chat_id", chat}, {"message_id", message}, {"keyboard", keyboard(plain)}})
                .status,
            200);
  auto edited = ofType(phone->drain(), "message_edited");
  ASSERT_EQ(edited.size(), 1u);
  // Read from the edit event on the phone: a client learns the new version from there and needs no
  // new history.
  const std::string fresh = str(list(obj(edited[0], "data"), "keyboard").at(0).as_array()[0].as_object(), "version");
  EXPECT_NE(fresh, version);
  // Leaves form_data out, because the new button has no components and would refuse answers.
  auto pressPlain = [&](const std::string& v) {
    return bob->call("bot_callback", {{"conversation_id", chat}, {"message_id", message}, {"body", "book"}, {"name", v}});
  };
  // Both keyboards use the callback "book", so the version is what tells the old button from the
  // new one.
  EXPECT_EQ(errorCode(pressPlain(version)), "button_unavailable");
  EXPECT_TRUE(flag(pressPlain(fresh), "ok"));
}

VELKO_ON_BOTH_DRIVERS(BotPresses);

}  // namespace
}  // namespace velko
