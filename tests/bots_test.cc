// The bot platform over the real protocol: the master bot's dialogue, the
// bot HTTP gateway (tokens, routes, rate, stamp), the owner's panels and
// tokens, and command lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "internal/platform/text.h"
#include "tests/harness/bots.h"

namespace velko {
namespace {

using namespace velko::testing;

// Replies are compared with these texts whole, so a changed word or line break in the bot's help
// breaks every expectation built on them. The master bot also sends this text when it cannot make
// sense of a message, such as "hello" or "/new two words".
const std::string kHelp =
    "BotMaster этого сервера.\n/new имя — зарегистрировать бота\n/my — мои боты\n/cancel имя — отозвать заявку\n"
    "/stop имя и /resume имя — остановить и возобновить";
// Built from the user help so that a change there carries over. An administrator sees the same
// lines first and the decision commands after them.
const std::string kAdminHelp = kHelp + "\n/pending — заявки\n/approve имя, /reject имя, /block имя — решение администратора";
// One answer covers a name that is too short ("ab"), one that starts with a digit ("1bot") and a
// reserved one ("BotMaster", "group_team").
const std::string kInvalid = "Недопустимый или зарезервированный адрес.";
// The same answer serves a bot in the wrong state and a bot of somebody else, so the reply does
// not tell the two apart.
const std::string kNoBot = "Нет доступного бота в нужном состоянии.";

using Bots = BotTest;

// The labels and commands of a keyboard, row by row: "label>command".
std::vector<Texts> buttons(const json::object& message) {
  // Style and prompt are dropped here. Two keyboards that compare equal through this helper agree
  // in rows, labels and commands only, which is why MasterKeyboards also checks one button as full
  // JSON.
  std::vector<Texts> out;
  for (const auto& row : list(message, "keyboard")) {
    Texts labels;
    for (const auto& b : row.as_array()) labels.push_back(str(b.as_object(), "label") + ">" + str(b.as_object(), "command"));
    out.push_back(labels);
  }
  return out;
}

// Runs one long conversation against a single database: each line finds the state that the lines
// before it left behind. Inserting, removing or moving a line can therefore change the replies
// expected further down.
TEST_P(Bots, MasterDialogueWithApproval) {
  Instance& srv = boot({{"bot_creation", "approval"}, {"max_bots_per_user", 2}});
  auto ann = srv.user("ann@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && root);

  // The pointer is borrowed from ann or root, which live to the end of the test and so outlast the
  // transcript.
  struct Line {
    Client* who;
    std::string text, reply;
  };
  // The limit of two can be followed through the rows. Ann's mybot and second_bot fill it, so
  // third_bot is refused. Rejecting second_bot frees a place and third_bot is accepted. With mybot
  // blocked and third_bot pending the count is two again, so fourth_bot is refused. The rows also
  // fix the parsing: commands work in any letter case, "@" before a name is optional, and "MyBot"
  // is stored as mybot.
  const std::vector<Line> transcript = {
      {ann.get(), "/start", "Здравствуйте! Я помогу управлять ботами.\n" + kHelp},
      {ann.get(), "/my", "Список пуст."},
      {ann.get(), "/NEW MyBot", "Заявка отправлена администратору."},
      {ann.get(), "/new @mybot", "Адрес уже занят."},
      {ann.get(), "/new ab", kInvalid},
      {ann.get(), "/new 1bot", kInvalid},
      {ann.get(), "/new BotMaster", kInvalid},
      {ann.get(), "/new group_team", kInvalid},
      {ann.get(), "/new", kHelp},
      {ann.get(), "/start xy", kInvalid},
      {ann.get(), "/start word", kHelp},
      {ann.get(), "/my word", kHelp},
      {ann.get(), "/new two words", kHelp},
      {ann.get(), "hello", kHelp},
      {ann.get(), "/stop mybot", kNoBot},
      {ann.get(), "/pending", "Только для администратора."},
      {ann.get(), "/approve mybot", "Только для администратора."},
      {ann.get(), "/new second_bot", "Заявка отправлена администратору."},
      {ann.get(), "/new third_bot", "Лимит ботов: 2."},
      {ann.get(), "/my", "@mybot — pending\n@second_bot — pending"},
      {root.get(), "/start", "Здравствуйте! Я помогу управлять ботами.\n" + kAdminHelp},
      {root.get(), "/pending", "@mybot — pending\n@second_bot — pending"},
      {root.get(), "/APPROVE @MyBot", "Готово: @mybot"},
      {root.get(), "/approve mybot", kNoBot},
      {root.get(), "/reject second_bot", "Готово: @second_bot"},
      {root.get(), "/pending", "Список пуст."},
      {ann.get(), "/cancel mybot", kNoBot},
      {ann.get(), "/stop mybot", "Готово: @mybot"},
      {ann.get(), "/stop mybot", kNoBot},
      {ann.get(), "/resume mybot", "Готово: @mybot"},
      {root.get(), "/stop mybot", kNoBot},  // not the owner
      {root.get(), "/block mybot", "Готово: @mybot"},
      {root.get(), "/block mybot", "Готово: @mybot"},
      {ann.get(), "/new third_bot", "Заявка отправлена администратору."},
      {ann.get(), "/new fourth_bot", "Лимит ботов: 2."},  // a blocked bot counts too
      {root.get(), "/new adminbot", "Бот зарегистрирован: @adminbot"},
      {ann.get(), "/my", "@mybot — blocked\n@third_bot — pending"},
  };
  // A wrong reply does not stop the loop, and because the state carries over it can make later
  // lines fail as well. The first line reported is the one to look at; the message sent is printed
  // with it.
  for (const Line& l : transcript) EXPECT_EQ(say(*l.who, l.text), l.reply) << l.text;

  // Approval and an administrator's bot gave each its account; the rejected
  // bot is gone.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE email='@mybot' AND display_name='@mybot' AND "
                      "role='managed_bot' AND password_hash='!'"),
            1);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE email='@adminbot' AND role='managed_bot'"), 1);
  // Rejection deletes the row instead of giving it a status. That is what gave Ann a free place
  // for third_bot in the transcript.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM managed_bots WHERE handle='second_bot'"), 0);
}

// The keyboard under a reply depends on who asks and on how many bots wait for a decision. The
// test moves from no pending bot to one and then two, and compares the rows each time.
TEST_P(Bots, MasterKeyboards) {
  Instance& srv = boot();
  auto ann = srv.user("ann@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && root);
  const std::vector<Texts> userRows = {{"Создать бота>/new"}, {"Мои боты>/my"}};
  json::object reply = ask(*ann, "/start");
  EXPECT_EQ(buttons(reply), userRows);
  // count() hands back the number the query selects, so it also serves to fetch an id. The reply
  // must come from the master bot's own system account.
  EXPECT_EQ(num(reply, "sender_id"), srv.count("SELECT id FROM users WHERE email='@botmaster' AND role='system_botmaster'"));
  // The button is compared as encoded text, with the style and prompt that buttons() leaves out.
  // The prompt belongs to a command that still needs an argument, here the name for /new.
  auto create = list(reply, "keyboard")[0].as_array()[0].as_object();
  EXPECT_EQ(json::encode(create),
            R"({"style":"primary","label":"Создать бота","command":"/new","prompt":"Введите имя бота"})");

  // With nothing pending these rows are the administrator's whole keyboard. Pending bots put their
  // rows in front of them, so the expectations below are built by appending this tail.
  const std::vector<Texts> adminTail = {{"Создать бота>/new"}, {"Мои боты>/my", "Заявки>/pending"},
                                        {"Заблокировать>/block"}};
  EXPECT_EQ(buttons(ask(*root, "/pending")), adminTail);
  EXPECT_EQ(say(*ann, "/new first_bot"), "Заявка отправлена администратору.");
  // A single pending bot gets plain labels, and only the command carries its handle. From two on
  // the label names the bot too, as in "Одобрить @first_bot", since otherwise the rows would look
  // alike.
  std::vector<Texts> one = {{"Одобрить>/approve @first_bot", "Отклонить>/reject @first_bot"}};
  one.insert(one.end(), adminTail.begin(), adminTail.end());
  EXPECT_EQ(buttons(ask(*root, "/Pending")), one);
  EXPECT_EQ(say(*ann, "/new second_bot"), "Заявка отправлена администратору.");
  std::vector<Texts> two = {{"Одобрить @first_bot>/approve @first_bot", "Отклонить @first_bot>/reject @first_bot"},
                            {"Одобрить @second_bot>/approve @second_bot", "Отклонить @second_bot>/reject @second_bot"}};
  two.insert(two.end(), adminTail.begin(), adminTail.end());
  EXPECT_EQ(buttons(ask(*root, "/pending")), two);

  // The reply is an ordinary message of the chat, its keyboard kept with it.
  std::string chat = chats_[ann.get()];
  json::object page = ann->call("history", {{"conversation_id", chat}});
  size_t withKeyboard = 0;
  for (const auto& item : list(page, "data"))
    if (buttons(item.as_object()) == userRows) ++withKeyboard;
  // Ann wrote three messages in this chat: /start and two /new. Each reply carried the user
  // keyboard. Root's replies belong to another conversation and are not in this page.
  EXPECT_EQ(withKeyboard, 3u) << json::encode(page);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM message_keyboards k JOIN messages m ON m.id=k.message_id "
                      "WHERE m.conversation_id=?",
                      {chat}),
            3);
}

// Checks who may create bots under each mode, and whether the bot is registered at once or waits.
// The administrator's bot is registered at once in all the cases; only the answer to an ordinary
// user changes.
TEST_P(Bots, CreationModes) {
  struct Case {
    const char* mode;
    std::string user, admin;
    size_t userRows;  // the keyboard under the user's reply
  };
  // Where Ann may ask for a bot, her keyboard has the two rows seen in MasterKeyboards. In "admin"
  // mode she is refused and one row remains.
  const std::vector<Case> cases = {
      {"", "Заявка отправлена администратору.", "Бот зарегистрирован: @admins_bot", 2},
      {"approval", "Заявка отправлена администратору.", "Бот зарегистрирован: @admins_bot", 2},
      {"all", "Бот зарегистрирован: @users_bot", "Бот зарегистрирован: @admins_bot", 2},
      {"admin", "Создавать ботов может только администратор.", "Бот зарегистрирован: @admins_bot", 1},
  };
  for (const Case& c : cases) {
    // The cached chats are keyed by client pointer and belong to the database about to be
    // replaced. A new client could be allocated at an old address and would then be given a
    // conversation that does not exist in the new database.
    chats_.clear();
    // The server has to be gone before its database is replaced below, so this reset must stay
    // ahead of the assignment to fresh_.
    instance_.reset();
    auto fresh = FreshDatabase::create(driver());
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    fresh_ = std::move(*fresh);
    Instance& srv = boot({{"bot_creation", c.mode}});
    auto ann = srv.user("ann@example.org");
    auto root = admin();
    ASSERT_TRUE(ann && root) << c.mode;
    json::object reply = ask(*ann, "/new users_bot");
    EXPECT_EQ(str(reply, "body"), c.user) << c.mode;
    EXPECT_EQ(list(reply, "keyboard").size(), c.userRows) << c.mode;
    EXPECT_EQ(say(*root, "/new admins_bot"), c.admin) << c.mode;
    instance_.reset();
  }
}

// A handle is held in managed_bots from the moment of the request, but its account in users is
// made only on approval. If that second step fails, the approval must not stick: an active bot
// without an account would be left behind.
TEST_P(Bots, ApprovalThatCannotMakeTheAccountKeepsTheBotPending) {
  Instance& srv = boot();
  auto ann = srv.user("ann@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && root);
  EXPECT_EQ(say(*ann, "/new taken_bot"), "Заявка отправлена администратору.");
  // Another account took the bot's address meanwhile.
  srv.exec("INSERT INTO users(email,password_hash,display_name) VALUES('@taken_bot','x','Squatter')");
  EXPECT_EQ(say(*root, "/approve taken_bot"), "Не удалось создать профиль.");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM managed_bots WHERE handle='taken_bot' AND status='pending'"), 1);
  // The squatter's row has the same address, so the role is part of the condition. Without it the
  // query would find that row and count one.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE email='@taken_bot' AND role='managed_bot'"), 0);
}

// The master bot's account is made at startup, so the conflicting user has to exist before boot().
// The server must still come up and serve ordinary requests, with only the bot features refused.
TEST_P(Bots, ConflictingAddressLeavesTheMasterBotOff) {
  {
    // The inner scope ends this connection before the server opens the database. The stored
    // address has a leading blank, capitals and no "@", and it must still count as a conflict with
    // @BotMaster.
    auto db = open();
    ASSERT_TRUE(db->exec("INSERT INTO users(email,password_hash,display_name) VALUES(' BotMaster','x','Early')").ok());
  }
  Instance& srv = boot();
  EXPECT_TRUE(srv.server->waitForLog("WARNING: existing email or conversation slug conflicts with @BotMaster"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE role='system_botmaster'"), 0);
  auto ann = srv.user("ann@example.org");
  ASSERT_TRUE(ann);
  // Opening the master bot's chat has an error code of its own. The panel requests below answer
  // with the general bot_unavailable, because the whole bot platform is off and not just the
  // dialogue.
  EXPECT_EQ(errorCode(ann->call("open_mentioned_user", {{"email", "@botmaster"}})), "botmaster_unavailable");
  EXPECT_EQ(errorCode(ann->call("bot_list")), "bot_unavailable");
  EXPECT_EQ(errorCode(ann->call("bot_token_status", {{"name", "some_bot"}})), "bot_unavailable");
}

// Sends one valid token through many spellings of the Authorization header. The rule that comes
// out is two fields: the scheme in any letter case, then a run of blanks or tabs, then the token,
// and nothing after it.
TEST_P(Bots, AuthorizationForms) {
  Instance& srv = boot({{"bot_creation", "all"}});
  auto ann = srv.user("ann@example.org");
  ASSERT_TRUE(ann);
  EXPECT_EQ(say(*ann, "/new form_bot"), "Бот зарегистрирован: @form_bot");
  std::string token = issue(*ann, "form_bot");
  // Two letters, an underscore and 64 hexadecimal digits make 2 + 1 + 64 = 67 characters. The test
  // stops here on another length, since the cases below cut the token at fixed positions.
  ASSERT_EQ(token.size(), 67u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[a-z]{2}_[0-9a-f]{64}"))) << token;
  // The prefix is the first three characters, underscore included. The "short" case cuts it to the
  // two letters, and "other prefix" swaps these three characters while leaving the 64 digits as
  // they were.
  std::string prefix = token.substr(0, 3);

  struct Case {
    const char* name;
    // An empty optional means that no Authorization header is sent at all, which is a different
    // request from one with a malformed value.
    std::optional<std::string> header;
    int status;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, 401},
      {"plain", "Bearer " + token, 200},
      {"lower scheme", "bearer " + token, 200},
      {"upper scheme", "BEARER " + token, 200},
      {"blanks and tabs", "Bearer  \t  " + token, 200},
      {"third field", "Bearer " + token + " more", 401},
      {"token alone", token, 401},
      {"other scheme", "Basic " + token, 401},
      {"prefix only", "Bearer " + prefix, 401},
      {"short", "Bearer " + prefix.substr(0, 2), 401},
      {"not hexadecimal", "Bearer " + prefix + "zz", 401},
      {"other prefix", "Bearer xx_" + token.substr(3), 401},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    if (c.header) headers.push_back({"Authorization", *c.header});
    HttpResult r = http_->request("GET", "/bot/getMe", headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"handle\":\"form_bot\",\"ok\":true}\n") << c.name;
      EXPECT_FALSE(r.hasHeader("WWW-Authenticate")) << c.name;
    } else {
      // All the refused forms share one body, so a caller is not told which part of the header was
      // wrong. HTTP asks a 401 answer to name the scheme in WWW-Authenticate, and an accepted call
      // must not carry that header.
      EXPECT_EQ(r.body,
                "{\"description\":\"Provide a valid bot token in the Authorization header\",\"error_code\":401,"
                "\"ok\":false}\n")
          << c.name;
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << c.name;
    }
  }
  // The call is stamped.
  EXPECT_GT(lastAPI("form_bot"), 0);
}

// Waits until the wall clock has just entered a new second, so that a few
// quick requests fall within one second.
void atNextSecond() {
  using namespace std::chrono;
  // At 5.3 seconds past the minute, floor gives 5 and the sleep ends at 6.02. The wait is more
  // than 20 ms and at most 1.02 s, and it leaves about 980 ms for the requests that must share the
  // second. The extra 20 ms keeps the wake-up clear of the boundary.
  auto now = system_clock::now();
  std::this_thread::sleep_until(floor<seconds>(now) + seconds(1) + milliseconds(20));
}

// Follows a request through the layers that can turn it away: the router by path and method, then
// the gateway by the bot's status and its rate.
TEST_P(Bots, RoutesRateAndStatus) {
  Instance& srv = boot({{"bot_creation", "all"}, {"bot_requests_per_second", 2}});
  auto ann = srv.user("ann@example.org");
  ASSERT_TRUE(ann);
  EXPECT_EQ(say(*ann, "/new first_bot"), "Бот зарегистрирован: @first_bot");
  EXPECT_EQ(say(*ann, "/new other_bot"), "Бот зарегистрирован: @other_bot");
  std::string first = issue(*ann, "first_bot"), other = issue(*ann, "other_bot");

  // The router answers paths without a method, and methods a route does not
  // take, in plain text without the bot envelope.
  HttpResult wrongMethod = bot("GET", "/bot/sendMessage", first);
  EXPECT_EQ(wrongMethod.status, 405);
  // The gateway puts Cache-Control on its answers, accepted or refused, as AuthorizationForms
  // checks. Its absence shows that the router answered by itself.
  EXPECT_FALSE(wrongMethod.hasHeader("Cache-Control"));
  HttpResult noMethod = bot("GET", "/bot/noSuchMethod", first);
  EXPECT_EQ(noMethod.status, 404);
  EXPECT_EQ(noMethod.body, "404 page not found\n");
  EXPECT_FALSE(noMethod.hasHeader("Cache-Control"));

  // Two requests a second for each bot; the third is refused, the other bot
  // is not affected, and the next second admits again. (The router's
  // answers above never reached the gateway, so they count for nothing.)
  atNextSecond();
  EXPECT_EQ(bot("GET", "/bot/getMe", first).status, 200);
  EXPECT_EQ(bot("GET", "/bot/getMyCommands", first).status, 200);
  // getMe and getMyCommands draw on the same allowance: one call of each used up the two, so this
  // third call is refused although it is only the second getMe.
  HttpResult over = bot("GET", "/bot/getMe", first);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.header("Retry-After"), "1");
  EXPECT_EQ(over.body, "{\"description\":\"Bot request limit exceeded. Retry in one second\",\"error_code\":429,"
                       "\"ok\":false}\n");
  // Still meant to fall within the same second. If the test is slowed down past the boundary, it
  // is the 429 above that would fail, not this line.
  EXPECT_EQ(bot("GET", "/bot/getMe", other).status, 200);
  atNextSecond();
  EXPECT_EQ(bot("GET", "/bot/getMe", first).status, 200);

  // A stopped bot is refused on every route and its stamp stays.
  EXPECT_EQ(say(*ann, "/stop first_bot"), "Готово: @first_bot");
  // Read after the stop and before the refused calls, so the only thing that could change it by
  // the comparison below is one of those calls.
  int64_t stamp = lastAPI("first_bot");
  atNextSecond();
  for (auto [method, path] : {std::pair{"GET", "/bot/getMe"}, {"GET", "/bot/getMyCommands"},
                              {"POST", "/bot/setMyCommands"}, {"POST", "/bot/sendMessage"}}) {
    // Four calls go out in quick succession with a limit of two, and all four must get 403, not
    // 429: the status is settled before the rate. The body "{}" is no valid command list either,
    // yet the answer is not 400, so the status also comes before the body is judged.
    HttpResult r = bot(method, path, first, "{}");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "{\"description\":\"Check bot status, chat permissions and message ownership\","
                      "\"error_code\":403,\"ok\":false}\n")
        << path;
  }
  EXPECT_EQ(lastAPI("first_bot"), stamp);
  EXPECT_EQ(say(*ann, "/resume first_bot"), "Готово: @first_bot");
  EXPECT_EQ(bot("GET", "/bot/getMe", first).status, 200);
}

// Takes one bot's token through its life: issued once, replaced, refused while the bot is stopped,
// revoked, and still dead after the bot resumes.
TEST_P(Bots, TokensIssueReplaceRevoke) {
  Instance& srv = boot();
  auto ann = srv.user("ann@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && root);
  EXPECT_EQ(say(*root, "/new token_bot"), "Бот зарегистрирован: @token_bot");
  EXPECT_EQ(say(*ann, "/new waiting_bot"), "Заявка отправлена администратору.");

  json::object issued = root->call("bot_token_issue", {{"name", "token_bot"}});
  json::object data = obj(issued, "data");
  // The secret is handed over in this reply. The revoke and status replies further down hold only
  // "active" and "issued", so an owner who loses the token has to replace it.
  EXPECT_EQ(keys(data), (Texts{"active", "issued", "secret"}));
  EXPECT_TRUE(flag(data, "active") && flag(data, "issued"));
  std::string first = str(data, "secret");
  EXPECT_EQ(bot("GET", "/bot/getMe", first).status, 200);
  // Only its digest is kept.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_tokens WHERE digest=?", {first}), 0);
  // A stored value of 64 characters cannot be the token, which has 67.
  EXPECT_EQ(srv.count("SELECT LENGTH(digest) FROM bot_tokens WHERE handle='token_bot'"), 64);

  // Issuing works only while the bot has no token. A second issue is refused, so a live token
  // cannot be cut off by accident; replacing is the request that does it on purpose.
  EXPECT_EQ(errorCode(root->call("bot_token_issue", {{"name", "token_bot"}})), "bot_token_unavailable");
  std::string second = str(obj(root->call("bot_token_replace", {{"name", "token_bot"}}), "data"), "secret");
  EXPECT_NE(second, first);
  // The old token stops working as soon as the replacement is made; there is no time in which both
  // are accepted.
  EXPECT_EQ(bot("GET", "/bot/getMe", first).status, 401);
  EXPECT_EQ(bot("GET", "/bot/getMe", second).status, 200);

  EXPECT_EQ(say(*root, "/stop token_bot"), "Готово: @token_bot");
  EXPECT_EQ(errorCode(root->call("bot_token_replace", {{"name", "token_bot"}})), "bot_token_unavailable");
  // A stopped bot can lose its token but not gain one: replace and issue are refused around this
  // call, while revoke goes through. Of the two flags, "active" follows the bot's status and
  // "issued" the token, so both are false here.
  json::object revoked = root->call("bot_token_revoke", {{"name", "token_bot"}});
  EXPECT_EQ(json::encode(obj(revoked, "data")), R"({"active":false,"issued":false})");
  EXPECT_EQ(errorCode(root->call("bot_token_issue", {{"name", "token_bot"}})), "bot_token_unavailable");
  EXPECT_EQ(say(*root, "/resume token_bot"), "Готово: @token_bot");
  // Resuming brings back the bot, not its token. The status that follows shows the two apart:
  // active again, but with nothing issued.
  EXPECT_EQ(bot("GET", "/bot/getMe", second).status, 401);
  EXPECT_EQ(json::encode(obj(root->call("bot_token_status", {{"name", "token_bot"}}), "data")),
            R"({"active":true,"issued":false})");

  struct Refusal {
    Client* who;
    const char *type, *name, *code;
  };
  // Here the bot itself is out of reach for the caller, which gives bot_unavailable. The
  // bot_token_unavailable seen above is for an owner whose bot is found but whose token cannot be
  // changed that way.
  const std::vector<Refusal> refusals = {
      {ann.get(), "bot_token_status", "waiting_bot", "bot_unavailable"},  // pending
      {ann.get(), "bot_token_issue", "token_bot", "bot_unavailable"},     // not hers
      {root.get(), "bot_token_issue", "tb", "bot_unavailable"},           // no handle
      {root.get(), "bot_token_status", "no_such_bot", "bot_unavailable"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(errorCode(r.who->call(r.type, {{"name", r.name}})), r.code) << r.type << " " << r.name;
}

// Gives the data of a reply as text, so that a test can compare it with one literal, key order
// included. The lookup is checked first because a reply may come without data, as the one to
// bot_settings_save does.
std::string dataOf(const json::object& reply) {
  auto it = reply.find("data");
  return it == reply.end() ? "" : json::encode(it->value());
}

// The panel requests act on the same bots as the dialogue, and the test mixes the two: bots are
// made and approved by message, then listed, stopped, cancelled and deleted by request.
TEST_P(Bots, PanelsListStopDelete) {
  Instance& srv = boot();
  auto ann = srv.user("ann@example.org");
  auto bob = srv.user("bob@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && bob && root);
  EXPECT_EQ(dataOf(ann->call("bot_list")), "[]");
  EXPECT_EQ(say(*ann, "/new waiting_bot"), "Заявка отправлена администратору.");
  EXPECT_EQ(say(*ann, "/new live_bot"), "Заявка отправлена администратору.");
  EXPECT_EQ(say(*root, "/approve live_bot"), "Готово: @live_bot");
  // live_bot was registered second but is listed first, so the list does not follow the order of
  // registration.
  EXPECT_EQ(dataOf(ann->call("bot_list")),
            R"([{"handle":"live_bot","status":"active"},{"handle":"waiting_bot","status":"pending"}])");

  struct Refusal {
    Client* who;
    const char *type, *name;
  };
  const std::vector<Refusal> refusals = {
      {ann.get(), "bot_delete", "waiting_bot"},  // pending: withdrawn with bot_cancel
      {bob.get(), "bot_delete", "live_bot"},     // not his
      {bob.get(), "bot_stop", "live_bot"},
      {ann.get(), "bot_stop", "lb"},             // no handle at all
      {ann.get(), "bot_resume", "live_bot"},     // not stopped
      {ann.get(), "bot_cancel", "live_bot"},     // not pending
      {ann.get(), "bot_stop", "waiting_bot"},
  };
  // A foreign bot, a wrong state and a malformed name all give the same code. The refused requests
  // must also change nothing, since the steps below start from a live_bot that is still active and
  // a waiting_bot that is still pending.
  for (const Refusal& r : refusals)
    EXPECT_EQ(errorCode(r.who->call(r.type, {{"name", r.name}})), "bot_unavailable") << r.type << " " << r.name;

  // A stop needs an active bot and a resume a stopped one, so three successes in a row show that
  // each call really changed the state. The odd number leaves the bot stopped for the count below.
  for (const char* type : {"bot_stop", "bot_resume", "bot_stop"}) {
    json::object done = ann->call(type, {{"name", "live_bot"}});
    EXPECT_TRUE(flag(done, "ok")) << type;
    EXPECT_EQ(str(done, "type"), type);
  }
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM managed_bots WHERE handle='live_bot' AND status='stopped'"), 1);
  EXPECT_TRUE(flag(ann->call("bot_cancel", {{"name", "waiting_bot"}}), "ok"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM managed_bots WHERE handle='waiting_bot'"), 0);

  // Deleting a stopped bot drops its token and keeps its account under
  // another address.
  EXPECT_EQ(say(*ann, "/resume live_bot"), "Готово: @live_bot");
  std::string token = issue(*ann, "live_bot");
  EXPECT_TRUE(flag(ann->call("bot_commands_save", {{"name", "live_bot"},
                                                   {"commands", json::array{{{"command", "/go"}, {"description", "Go"}}}}}),
                   "ok"));
  // The id has to be read now, because deletion changes the address it is looked up by. With id 7
  // the account would afterwards be found as "deleted-7-@live_bot", and the address @live_bot is
  // no longer in use.
  int64_t botID = srv.count("SELECT id FROM users WHERE email='@live_bot'");
  EXPECT_TRUE(flag(ann->call("bot_delete", {{"name", "live_bot"}}), "ok"));
  EXPECT_EQ(bot("GET", "/bot/getMe", token).status, 401);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE id=? AND email=? AND role='deleted_bot' AND "
                      "display_name='Удалённый бот'",
                      {botID, "deleted-" + std::to_string(botID) + "-@live_bot"}),
            1);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM bot_commands WHERE handle='live_bot'"), 0);
  EXPECT_EQ(dataOf(ann->call("bot_list")), "[]");
  // Nothing is left under the handle for its owner to act on, so deleting twice is refused and not
  // quietly accepted.
  EXPECT_EQ(errorCode(ann->call("bot_delete", {{"name", "live_bot"}})), "bot_unavailable");
}

TEST_P(Bots, SettingsPanel) {
  Instance& srv = boot();
  auto ann = srv.user("ann@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && root);
  EXPECT_EQ(say(*root, "/new set_bot"), "Бот зарегистрирован: @set_bot");
  EXPECT_EQ(say(*root, "/new next_bot"), "Бот зарегистрирован: @next_bot");
  EXPECT_EQ(say(*ann, "/new waiting_bot"), "Заявка отправлена администратору.");
  int64_t id = srv.count("SELECT id FROM users WHERE email='@set_bot'");
  int64_t next = srv.count("SELECT id FROM users WHERE email='@next_bot'");
  // Fetches the settings anew on each call, so that a comparison shows what is stored and not what
  // a save request replied.
  auto read = [&] { return dataOf(root->call("bot_settings_read", {{"name", "set_bot"}})); };
  EXPECT_EQ(read(), cat(R"({"id":)", id,
                        R"(,"display":"@set_bot","about":"","greeting":"","groups":false,"channels":false,)"
                        R"("has_avatar":false,"remove_avatar":false})"));

  // Starts from a complete, valid set and overwrites only the fields given. Each refused case
  // below is thus wrong in a single point, and its error code can be put down to that point.
  auto settings = [&](json::object change) {
    json::object s{{"id", id}, {"display", "Помощник"}, {"about", "О боте"}, {"greeting", "Привет"},
                   {"groups", true}, {"channels", false}};
    for (auto& kv : change) s[kv.key()] = kv.value();
    return s;
  };
  // The blanks and the tab around the name are cut off before it is stored, as the text read back
  // shows. A name of nothing but blanks is refused in the cases below.
  json::object saved = root->call("bot_settings_save", {{"name", "set_bot"}, {"settings", settings({{"display", "  Помощник \t"}})}});
  EXPECT_TRUE(flag(saved, "ok")) << json::encode(saved);
  EXPECT_FALSE(saved.contains("data"));
  const std::string stored = cat(R"({"id":)", id,
                                 R"(,"display":"Помощник","about":"О боте","greeting":"Привет","groups":true,)"
                                 R"("channels":false,"has_avatar":false,"remove_avatar":false})");
  EXPECT_EQ(read(), stored);

  // Each letter takes two bytes in UTF-8, so this name is 64 characters but 128 bytes long. It is
  // accepted further down while 65 Latin letters are refused, which shows that the limit counts
  // characters.
  std::string cyrillic64;
  for (int i = 0; i < 64; ++i) cyrillic64 += "ж";
  struct Case {
    const char* name;
    json::object request;
    const char* code;  // "" when accepted
  };
  // Root owns both bots, so "other bot's id" is not refused for lack of rights: the id inside the
  // settings has to belong to the bot given by name.
  const std::vector<Case> cases = {
      {"65 characters", {{"settings", settings({{"display", std::string(65, 'a')}})}}, "invalid_bot_settings"},
      {"line break", {{"settings", settings({{"display", "a\nb"}})}}, "invalid_bot_settings"},
      {"blanks", {{"settings", settings({{"display", "   "}})}}, "invalid_bot_settings"},
      {"long about", {{"settings", settings({{"about", std::string(513, 'a')}})}}, "invalid_bot_settings"},
      {"long greeting", {{"settings", settings({{"greeting", std::string(1025, 'a')}})}}, "invalid_bot_settings"},
      {"other bot's id", {{"settings", settings({{"id", next}})}}, "bot_unavailable"},
      {"no settings", {}, "bot_unavailable"},
      {"unknown upload", {{"settings", settings({})}, {"avatar_id", "no-such-upload"}}, "uploaded_avatar_unavailable"},
  };
  for (const Case& c : cases) {
    json::object req = c.request;
    req["name"] = "set_bot";
    EXPECT_EQ(errorCode(root->call("bot_settings_save", req)), c.code) << c.name;
  }
  EXPECT_EQ(read(), stored);
  EXPECT_TRUE(flag(root->call("bot_settings_save", {{"name", "set_bot"}, {"settings", settings({{"display", cyrillic64}})}}), "ok"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE id=? AND display_name=?", {id, cyrillic64}), 1);

  // The first pair fails on ownership, the third on the form of the name. In the second Ann does
  // own the bot, but while it is pending it has neither settings nor statistics to show.
  for (auto [who, name] : {std::pair{ann.get(), "set_bot"}, {ann.get(), "waiting_bot"}, {root.get(), "sb"}}) {
    EXPECT_EQ(errorCode(who->call("bot_settings_read", {{"name", name}})), "bot_unavailable") << name;
    EXPECT_EQ(errorCode(who->call("bot_stats", {{"name", name}})), "bot_unavailable") << name;
  }
}

// A bot's avatar is an upload of its owner turned into the bot's avatar
// attachment; the one it replaces (or that is removed) goes with its file.
TEST_P(Bots, SettingsAvatar) {
  Instance& srv = boot();
  auto ann = srv.user("ann@example.org");
  auto root = admin();
  ASSERT_TRUE(ann && root);
  EXPECT_EQ(say(*root, "/new face_bot"), "Бот зарегистрирован: @face_bot");
  const int64_t id = srv.count("SELECT id FROM users WHERE email='@face_bot'");
  // The avatar's attachment is filed under this key in place of a message id, "avatar:7" for bot
  // 7. Counting rows with it shows how many avatars the bot holds.
  const std::string owner = "avatar:" + std::to_string(id);
  // The length 16 must be given because the header contains zero bytes; without it the string
  // would end at the first of them. It is 8 bytes of PNG signature, 4 of chunk length and 4 of
  // chunk name. The rest is filler, not a picture that could be decoded.
  const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(40, '\1');
  auto upload = [&](const Client& who, const std::string& body) {
    HttpResult r = http_->request("POST", "/media/upload", {{"Authorization", "Bearer " + who.token}}, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v.ok() && v->is_object() ? str(v->get_object(), "id") : std::string();
  };
  // Puts each extra where the request expects it: remove_avatar goes inside the settings, while
  // avatar_id stands beside them at the top level.
  auto save = [&](json::object extra) {
    json::object req{{"name", "face_bot"},
                     {"settings", json::object{{"id", id}, {"display", "Лицо"}, {"about", ""}, {"greeting", ""},
                                               {"groups", false}, {"channels", false}}}};
    for (auto& kv : extra) {
      if (kv.key() == "remove_avatar") req["settings"].as_object()["remove_avatar"] = kv.value();
      else req[kv.key()] = kv.value();
    }
    return errorCode(root->call("bot_settings_save", req));
  };
  auto hasAvatar = [&] { return flag(obj(root->call("bot_settings_read", {{"name", "face_bot"}}), "data"), "has_avatar"); };
  // Finds the file through the attachment's row, so it has to be called while that row exists. The
  // paths of both avatars are therefore taken before the save that drops them.
  auto fileOf = [&](const std::string& attachment) {
    auto row = srv.database().fetchRow(db::query(srv.database().driver(), "SELECT storage_key FROM attachments WHERE id=?"),
                                       {attachment});
    return row.ok() ? srv.mediaFile((*row)[0].toText()) : std::string();
  };

  // Refusals change nothing: the upload stays pending.
  const std::string pdf = upload(*root, "%PDF-1.4 body");
  const std::string anns = upload(*ann, png);
  const std::string old = upload(*root, png);
  // Moves the upload one second past the age of 24 hours, so that it is refused for its age alone;
  // its bytes and owner are the same as those of the upload accepted below.
  srv.exec("UPDATE media_uploads SET created_at=? WHERE id=?",
           {db::Value(db::now() - std::chrono::hours(24) - std::chrono::seconds(1)), old});
  // Three uploads, each with one reason for refusal: not an image, sent by another user, too old.
  for (const std::string& upload : {pdf, anns, old}) {
    EXPECT_EQ(save({{"avatar_id", upload}}), "uploaded_avatar_unavailable") << upload;
    EXPECT_EQ(srv.count("SELECT COUNT(*) FROM media_uploads WHERE id=?", {upload}), 1) << upload;
  }
  EXPECT_FALSE(hasAvatar());

  const std::string first = upload(*root, png);
  EXPECT_EQ(save({{"avatar_id", first}}), "");
  EXPECT_TRUE(hasAvatar());
  // The upload's id lives on as the attachment's id and as the account's avatar_key, which is why
  // fileOf() can be called with it.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE id=? AND avatar_key=?", {id, first}), 1);
  const std::string firstFile = fileOf(first);
  EXPECT_TRUE(std::filesystem::exists(firstFile)) << firstFile;
  // Ann does not own the bot and is still served the picture: being signed in is enough to see it.
  EXPECT_EQ(http_->request("GET", "/media/avatar/" + std::to_string(id), {{"Authorization", "Bearer " + ann->token}}).status,
            200);

  // A new avatar wins over "remove_avatar"; the old one is gone with its file.
  const std::string second = upload(*root, png);
  EXPECT_EQ(save({{"avatar_id", second}, {"remove_avatar", true}}), "");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM users WHERE id=? AND avatar_key=?", {id, second}), 1);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM attachments WHERE message_id=?", {owner}), 1);
  EXPECT_FALSE(std::filesystem::exists(firstFile)) << firstFile;

  // Saving without an avatar keeps it; removing drops it.
  const std::string secondFile = fileOf(second);
  EXPECT_EQ(save({}), "");
  EXPECT_TRUE(hasAvatar());
  EXPECT_EQ(save({{"remove_avatar", true}}), "");
  EXPECT_FALSE(hasAvatar());
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM attachments WHERE message_id=?", {owner}), 0);
  EXPECT_FALSE(std::filesystem::exists(secondFile)) << secondFile;
}

TEST_P(Bots, Statistics) {
  Instance& srv = boot();
  auto bob = srv.user("bob@example.org");
  auto root = admin();
  ASSERT_TRUE(bob && root);
  EXPECT_EQ(say(*root, "/new stat_bot"), "Бот зарегистрирован: @stat_bot");
  // The full object for an unused bot also fixes the set of keys. It changes once the bot has
  // traffic or calls the gateway.
  EXPECT_EQ(dataOf(root->call("bot_stats", {{"name", "stat_bot"}})),
            R"({"clicks":0,"last":0,"last_server":"","received":0,"sent":0,"today":0,"total":0,"week":0})");

  // Bob writes to the bot twice; a user active eight days ago counts in the
  // total only.
  json::object opened = bob->call("open_mentioned_user", {{"email", "@stat_bot"}});
  std::string chat = str(obj(opened, "data"), "id");
  sent(*bob, chat, "one");
  sent(*bob, chat, "two");
  int64_t botID = srv.count("SELECT id FROM users WHERE email='@stat_bot'");
  // Eight days are 8 * 86400 = 691200 seconds, one day beyond the week window.
  int64_t eightDaysAgo =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      8 * 86400;
  srv.exec("INSERT INTO bot_activity(bot_id,user_id,received,sent,clicks,active_at) VALUES(?,?,3,4,5,?)",
           {botID, root->uid, eightDaysAgo});
  std::string token = issue(*root, "stat_bot");
  EXPECT_EQ(bot("GET", "/bot/getMe", token).status, 200);

  json::object stats = obj(root->call("bot_stats", {{"name", "stat_bot"}}), "data");
  // Users are counted by window, messages over all time. Bob is active now and root eight days
  // ago, so the total is 2 while week and today are 1. Bob's two messages add to root's 3 for 5
  // received; the bot itself sent nothing, so 4 sent and 5 clicks come from root's row alone.
  EXPECT_EQ(num(stats, "total"), 2);
  EXPECT_EQ(num(stats, "week"), 1);
  EXPECT_EQ(num(stats, "today"), 1);
  EXPECT_EQ(num(stats, "received"), 5);
  EXPECT_EQ(num(stats, "sent"), 4);
  EXPECT_EQ(num(stats, "clicks"), 5);
  // The getMe call above set this stamp; before it the value was 0.
  EXPECT_EQ(num(stats, "last"), lastAPI("stat_bot"));
  // Only the form is checked, since the text depends on the clock and the UTC offset of the
  // server.
  EXPECT_TRUE(std::regex_match(str(stats, "last_server"),
                               std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d [+-]\d\d:\d\d)")))
      << str(stats, "last_server");
}

// Checks the command list from all sides: what the bot may set through the gateway, what users see
// in their chats, and what the owner may read and save from the client.
TEST_P(Bots, CommandListRules) {
  Instance& srv = boot();
  auto root = admin();
  ASSERT_TRUE(root);
  EXPECT_EQ(say(*root, "/new cmd_bot"), "Бот зарегистрирован: @cmd_bot");
  std::string token = issue(*root, "cmd_bot");
  HttpResult initial = bot("GET", "/bot/getMyCommands", token);
  EXPECT_EQ(initial.status, 200);
  EXPECT_EQ(initial.body, "{\"commands\":[],\"ok\":true}\n");

  auto command = [](std::string c, std::string d = "Does it") {
    return json::value{{"command", std::move(c)}, {"description", std::move(d)}};
  };
  // The names are numbered, /c0, /c1 and so on, so that a long list is judged by its length and
  // not refused for a repeated name.
  auto many = [&](int n) {
    json::array a;
    for (int i = 0; i < n; ++i) a.push_back(command("/c" + std::to_string(i)));
    return a;
  };
  // These letters take two bytes each: 128 of them make 256 bytes and are accepted, so the limit
  // on a description is in characters.
  std::string cyr128, cyr129;
  for (int i = 0; i < 128; ++i) cyr128 += "я";
  cyr129 = cyr128 + "я";
  auto body = [](json::array list) { return json::encode(json::object{{"commands", std::move(list)}}); };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // An accepted list replaces the one before it, so "final" must stay last: the rest of the test
  // expects its two commands. For the length of a name, "/a" and 31 letters make 33 characters
  // with the slash, which is the longest accepted here; one more is refused.
  const std::vector<Case> cases = {
      {"64 commands", body(many(64)), 200},
      {"65 commands", body(many(65)), 400},
      {"upper case", body({command("/Start")}), 400},
      {"no slash", body({command("start")}), 400},
      {"slash and digit", body({command("/1start")}), 400},
      {"34 characters", body({command("/a" + std::string(32, 'b'))}), 400},
      {"33 characters", body({command("/a" + std::string(31, 'b'))}), 200},
      {"twice", body({command("/go", "One"), command("/go", "Two")}), 400},
      {"128 Cyrillic letters", body({command("/ru", cyr128)}), 200},
      {"129 Cyrillic letters", body({command("/ru", cyr129)}), 400},
      {"blank description", body({command("/go", " \t ")}), 400},
      {"extra key in a command", R"({"commands":[{"command":"/go","description":"Go","x":1}]})", 400},
      {"null list", R"({"commands":null})", 400},
      {"no list", "{}", 400},
      {"null body", "null", 400},
      {"extra key", R"({"commands":[],"more":1})", 400},
      {"not JSON", "{\"commands\":", 400},
      {"over the cap", body({command("/go", std::string(70000, 'a'))}), 400},
      {"final", body({command("/help", "Помощь"), command("/start", "Начать")}), 200},
  };
  for (const Case& c : cases) {
    HttpResult r = bot("POST", "/bot/setMyCommands", token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      auto parsed = json::parse(r.body);
      ASSERT_TRUE(parsed.ok()) << c.name;
      // Both sides are parsed and encoded again, so spacing does not matter, but the order of the
      // commands does: the list comes back as it was sent.
      EXPECT_EQ(json::encode(parsed->as_object().at("commands")), json::encode(json::parse(c.body)->as_object().at("commands")))
          << c.name;
    }
  }
  // Refusals after the last accepted list left it in place.
  HttpResult refused = bot("POST", "/bot/setMyCommands", token, body({command("/Bad")}));
  EXPECT_EQ(refused.body, "{\"description\":\"Check the request fields, message length and keyboard format\","
                          "\"error_code\":400,\"ok\":false}\n");
  const std::string final = R"([{"command":"/help","description":"Помощь"},{"command":"/start","description":"Начать"}])";
  EXPECT_EQ(bot("GET", "/bot/getMyCommands", token).body, "{\"commands\":" + final + ",\"ok\":true}\n");

  // Users see the list in their chat with the bot, also while it is
  // stopped; a chat with a person has none.
  auto bob = srv.user("bob@example.org");
  ASSERT_TRUE(bob);
  std::string chat = str(obj(bob->call("open_mentioned_user", {{"email", "@cmd_bot"}}), "data"), "id");
  EXPECT_EQ(dataOf(bob->call("bot_chat_commands", {{"conversation_id", chat}})), final);
  EXPECT_EQ(say(*root, "/stop cmd_bot"), "Готово: @cmd_bot");
  EXPECT_EQ(dataOf(bob->call("bot_chat_commands", {{"conversation_id", chat}})), final);
  // The same request on a chat between two people is refused outright and does not answer with an
  // empty list.
  std::string people = direct(bob->uid, root->uid);
  EXPECT_EQ(errorCode(bob->call("bot_chat_commands", {{"conversation_id", people}})), "bot_unavailable");

  // The owner reads and saves from the client, a stopped bot included.
  EXPECT_EQ(dataOf(root->call("bot_commands_read", {{"name", "cmd_bot"}})), final);
  // Saving replaces the whole list and replies with the new one: /help and /start are gone. It
  // works although the bot is stopped, a state in which the gateway turns the bot's own calls
  // away.
  EXPECT_EQ(dataOf(root->call("bot_commands_save", {{"name", "cmd_bot"}, {"commands", json::array{command("/one")}}})),
            R"([{"command":"/one","description":"Does it"}])");
  EXPECT_EQ(errorCode(root->call("bot_commands_save", {{"name", "cmd_bot"}, {"commands", json::array{command("/One")}}})),
            "invalid_commands");
  EXPECT_EQ(errorCode(root->call("bot_commands_save", {{"name", "cmd_bot"}})), "invalid_commands");
  EXPECT_EQ(errorCode(bob->call("bot_commands_read", {{"name", "cmd_bot"}})), "bot_unavailable");
  EXPECT_EQ(say(*bob, "/new later_bot"), "Заявка отправлена администратору.");
  // Bob may read the list of his pending bot, which is empty, but not save one. The save is
  // refused even for an empty list, so the reason is the bot's state and not the commands.
  EXPECT_EQ(dataOf(bob->call("bot_commands_read", {{"name", "later_bot"}})), "[]");
  EXPECT_EQ(errorCode(bob->call("bot_commands_save", {{"name", "later_bot"}, {"commands", json::array{}}})),
            "invalid_commands");

  HttpResult deleted = bot("POST", "/bot/deleteMyCommands", token);
  EXPECT_EQ(deleted.status, 403);  // stopped
  // Needed before the deletion can succeed: the refused call above left the list as it was, and
  // only an active bot may clear it through the gateway.
  EXPECT_EQ(say(*root, "/resume cmd_bot"), "Готово: @cmd_bot");
  EXPECT_EQ(bot("POST", "/bot/deleteMyCommands", token).body, "{\"commands\":[],\"ok\":true}\n");
  EXPECT_EQ(dataOf(root->call("bot_commands_read", {{"name", "cmd_bot"}})), "[]");
}

// Parameterised tests run only once they are instantiated. This line does so for the whole suite,
// giving each test a run with either database driver; the SQL in the tests therefore has to be
// valid for both.
VELKO_ON_BOTH_DRIVERS(Bots);

}  // namespace
}  // namespace velko
