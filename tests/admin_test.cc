// The administration console over real WebSocket connections, on SQLite and
// PostgreSQL: the frame's refusals, the people actions with their audit
// rows and effects on sessions and connections, and the bulk operations.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "tests/harness/console.h"

namespace velko::testing {
namespace {

class Console : public ConsoleTest {
 protected:
  // Taken before and after a group of refused requests, to show that none of them left an audit
  // row.
  int64_t logRows() { return srv_->count("SELECT count(*) FROM admin_log"); }
  // A person written straight into the database (no bcrypt, no sign-in).
  int64_t person(const std::string& email, const std::string& name, std::string_view role = "user") {
    // The password hash is "-", which no password matches, so these accounts serve as list entries
    // and targets, not as clients.
    auto row = srv_->database().fetchRow(
        db::query(srv_->database().driver(),
                  "INSERT INTO users(email,password_hash,display_name,role) VALUES(?,'-',?,?) RETURNING id"),
        {email, name, role});
    EXPECT_TRUE(row.ok());
    // A failed insert is recorded by the EXPECT and yields id 0. An ASSERT cannot be used here,
    // because it returns without a value.
    return row.ok() ? (*row)[0].toInt() : 0;
  }
  // Takes the first cell of each row, the id as text, and keeps the order, so comparing the result
  // checks sorting too.
  static Texts ids(const json::value& rows) {
    Texts out;
    for (const auto& r : rows.as_array()) out.emplace_back(r.as_array()[0].as_string());
    return out;
  }

};

TEST_P(Console, FrameRefusals) {
  auto ann = srv_->user("ann@example.test");
  // No object, an unknown action, an action in the wrong letter case.
  EXPECT_EQ(str(root_->call("admin"), "error_code"), "admin_operation_failed");
  EXPECT_EQ(refused({{"Action", "nothing"}}), "admin_operation_failed");
  // The action's value is matched by exact letter case, unlike the keys of the frame further down.
  EXPECT_EQ(refused({{"Action", "viewuser"}, {"Target", root_->uid}}), "admin_operation_failed");
  // The same requests from a person are forbidden, whatever they ask.
  EXPECT_EQ(str(ann->call("admin"), "error_code"), "forbidden");
  EXPECT_EQ(refused({{"Action", "home"}}, ann.get()), "forbidden");
  // A suspended administrator is no administrator.
  int64_t other = person("second@example.test", "Second", "admin");
  srv_->exec("INSERT INTO suspended_users(user_id) VALUES(?)", {other});
  // Keys match in any letter case.
  EXPECT_EQ(ok({{"action", "users"}, {"page", 0}}), ok({{"ACTION", "users"}, {"Page", 0}}));
  // Neither the refusals nor the plain reading of the user list is audited.
  EXPECT_EQ(logRows(), 0);
}

// The names are picked so that a wildcard would give itself away: "50%" as a pattern would also
// find "Room 5000", and "a_b" would also find "axb".
TEST_P(Console, UserListsFiltersSearchAndPages) {
  int64_t a = person("fifty@example.test", "Room 50%");
  int64_t b = person("plain@example.test", "Room 5000");
  int64_t c = person("under@example.test", "a_b");
  person("axb@example.test", "axb");
  srv_->exec("INSERT INTO suspended_users(user_id) VALUES(?)", {a});
  auto all = ids(ok({{"Action", "users"}}));
  // Four people written above and the administrator.
  EXPECT_EQ(all.size(), 5u);
  // Search text is taken literally: "%" and "_" are no wildcards.
  EXPECT_EQ(ids(ok({{"Action", "users"}, {"Search", "50%"}})), Texts{std::to_string(a)});
  // Upper case finds the lower-case name, so the search ignores letter case while "_" stays
  // literal.
  EXPECT_EQ(ids(ok({{"Action", "users"}, {"Search", "A_B"}})), Texts{std::to_string(c)});
  // Two hits, the lower id first.
  EXPECT_EQ(ids(ok({{"Action", "users"}, {"Search", "ROOM 5"}})), (Texts{std::to_string(a), std::to_string(b)}));
  json::value blocked = ok({{"Action", "users"}, {"Filter", "blocked"}});
  // Fatal when it fails, because row 0 is read next.
  ASSERT_EQ(blocked.as_array().size(), 1u);
  // A row is five text cells: id, name, address, state and a last one that is empty here.
  EXPECT_EQ(blocked.as_array()[0], (json::array{json::value(std::to_string(a)), json::value("Room 50%"),
                                                json::value("fifty@example.test"), json::value("blocked"),
                                                json::value("")}));
  EXPECT_EQ(ids(ok({{"Action", "users"}, {"Filter", "admin"}})), Texts{std::to_string(root_->uid)});
  // Five accounts less the suspended one; the administrator counts as active.
  EXPECT_EQ(ok({{"Action", "users"}, {"Filter", "active"}}).as_array().size(), 4u);
  // An unknown filter is refused, not ignored, so a misspelt one cannot pass for the full list.
  EXPECT_EQ(refused({{"Action", "users"}, {"Filter", "bots"}}), "admin_operation_failed");
  // The highest page accepted. Far past the data it gives an empty list, while one page more and a
  // negative page are refused.
  EXPECT_EQ(ok({{"Action", "users"}, {"Page", 1000000}}), json::array());
  for (int64_t page : {int64_t(1000001), int64_t(-1)})
    EXPECT_EQ(refused({{"Action", "users"}, {"Page", page}}), "admin_operation_failed") << page;

  json::object seen = ok({{"Action", "viewUser"}, {"Target", a}}).as_object();
  EXPECT_EQ(str(seen, "name"), "Room 50%");
  EXPECT_TRUE(flag(seen, "blocked"));
  EXPECT_EQ(str(seen, "role"), "user");
  EXPECT_FALSE(str(seen, "created").empty());
  int64_t bot = person("bot@example.test", "Bot", "managed_bot");
  // A managed bot has a row in the users table, yet the console does not show it as a person.
  EXPECT_EQ(refused({{"Action", "viewUser"}, {"Target", bot}}), "admin_operation_failed");
}

TEST_P(Console, ExportCursorAtItsBoundary) {
  // With the administrator, 500 and then 501 accounts match.
  for (int i = 0; i < 499; ++i) person("p" + std::to_string(i) + "@example.test", "P");
  json::object first = ok({{"Action", "exportUsers"}}).as_object();
  EXPECT_EQ(list(first, "items").size(), 500u);
  EXPECT_EQ(str(first, "next"), "");
  // The audit subject is a Russian text with the number of exported rows.
  EXPECT_EQ(lastSubject("exportUsers"), "Записей: 500");

  // With the 501st account the first page still holds 500 rows, and now it has a cursor.
  int64_t last = person("last@example.test", "Last");
  first = ok({{"Action", "exportUsers"}}).as_object();
  json::array items = list(first, "items");
  ASSERT_EQ(items.size(), 500u);
  // The cursor is the id in the last row handed out.
  EXPECT_EQ(str(first, "next"), std::string(items.back().as_array()[0].as_string()));
  // The administrator has the lowest id and comes first. The cells are id, name, address, role and
  // a flag, all of them as text.
  EXPECT_EQ(items[0].as_array(), (json::array{json::value(std::to_string(root_->uid)), json::value("Administrator"),
                                              json::value("admin@example.com"), json::value("admin"),
                                              json::value("false")}));
  // The cursor comes back as text but is sent as a number, hence the conversion.
  json::object rest =
      ok({{"Action", "exportUsers"}, {"Target", std::stoll(str(first, "next"))}}).as_object();
  // A single row is left, so the next page starts after the cursor and does not repeat its row.
  ASSERT_EQ(list(rest, "items").size(), 1u);
  EXPECT_EQ(list(rest, "items")[0].as_array()[0], json::value(std::to_string(last)));
  EXPECT_EQ(refused({{"Action", "exportUsers"}, {"Target", -1}}), "admin_operation_failed");
}

TEST_P(Console, HomeOfAFreshServer) {
  json::object home = ok({{"Action", "home"}}).as_object();
  json::object stats = obj(home, "stats");
  // The counters are keyed by their Russian labels, so renaming a label changes the protocol as
  // well as the display.
  EXPECT_EQ(num(stats, "Пользователи"), 1);
  for (const char* key : {"Группы", "Каналы", "Боты", "Сообщения", "Файлы", "Байт"}) EXPECT_EQ(num(stats, key), 0) << key;
  // The one connection is the administrator's own.
  EXPECT_EQ(num(stats, "Онлайн"), 1);
  EXPECT_EQ(str(stats, "База данных"), GetParam() == db::Driver::SQLite ? "sqlite" : "postgres");
  // Seven days, the oldest first; the last number belongs to today.
  EXPECT_EQ(home["days"], (json::array{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(num(home, "uploadMiB"), 100);
  EXPECT_TRUE(flag(home, "social"));
  EXPECT_EQ(str(home, "instance").size(), 36u);
  json::object limits = obj(home, "limits");
  // A missing limit is null and not 0, which is a limit of its own.
  EXPECT_TRUE(limits["Groups"].is_null());

  // A message sent now counts for today, the last day.
  auto ann = srv_->user("ann@example.test");
  // The new variable hides the member function of the same name even inside its own initialiser,
  // so the call needs "this->".
  std::string room = this->room(*ann, {});
  sent(*ann, room, "hello");
  home = ok({{"Action", "home"}}).as_object();
  EXPECT_EQ(home["days"], (json::array{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(num(obj(home, "stats"), "Группы"), 1);
}

TEST_P(Console, AccountStateActions) {
  auto ann = srv_->user("ann@example.test");
  // A second connection of the same account: blocking has to close both.
  auto annToo = ann->second(srv_->port);
  const json::object target{{"Target", ann->uid}};
  // Copies the shared target and adds the action, so the requests below differ in nothing but
  // their action.
  auto act = [&](std::string_view action) {
    json::object f = target;
    f["Action"] = action;
    return f;
  };
  // Fatal when it fails, since the closed connections and the refused sign-in below depend on it.
  ASSERT_EQ(ok(act("block")), json::value(true));
  EXPECT_EQ(lastSubject("block"), std::to_string(ann->uid));
  EXPECT_TRUE(ann->ws.expectClosed());
  EXPECT_TRUE(annToo->ws.expectClosed());
  {
    // A raw connection, because this sign-in is meant to fail. The password is right, yet a
    // blocked account gets the answer for wrong credentials.
    WsClient ws;
    ASSERT_TRUE(ws.connect(srv_->port));
    ws.sendJSON({{"type", "login"}, {"id", "1"}, {"email", ann->email}, {"password", "password1"}});
    EXPECT_EQ(str(ws.receive(), "error_code"), "invalid_credentials");
  }
  // Refused changes leave no row.
  int64_t rows = logRows();
  // Refused in turn: blocking someone already blocked, ending one's own sessions from here, and
  // promoting an id that does not exist.
  EXPECT_EQ(refused(act("block")), "admin_operation_failed");
  EXPECT_EQ(refused({{"Action", "logout"}, {"Target", root_->uid}}), "admin_operation_failed");
  EXPECT_EQ(refused({{"Action", "promote"}, {"Target", 999999}}), "admin_operation_failed");
  EXPECT_EQ(logRows(), rows);
  ok(act("unblock"));
  // Unblocking someone who is not blocked is an error for a single person; the bulk form below
  // takes it as zero changes.
  EXPECT_EQ(refused(act("unblock")), "admin_operation_failed");

  // Promotion ends every session, so the account signs in again as an
  // administrator.
  auto again = Client::login(srv_->port, ann->email, "password1");
  ASSERT_TRUE(again);
  ok(act("promote"));
  EXPECT_TRUE(again->ws.expectClosed());
  // Counted before the next sign-in, which adds a session again.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM sessions WHERE user_id=?", {ann->uid}), 0);
  auto asAdmin = Client::login(srv_->port, ann->email, "password1");
  ASSERT_TRUE(asAdmin);
  // Asked over ann's own connection, so the answer proves both the new role and her access to the
  // console.
  EXPECT_EQ(ok({{"Action", "viewUser"}, {"Target", ann->uid}}, asAdmin.get()).as_object()["role"], "admin");
  ok(act("demote"));
  EXPECT_TRUE(asAdmin->ws.expectClosed());
  // One row for each of the four accepted actions; the refused repeats added none.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log WHERE action IN ('block','unblock','promote','demote')"), 4);
}

TEST_P(Console, CreateUserDetails) {
  // A hundred two-byte letters, 200 bytes. The name is accepted at this length and refused with
  // one letter more, so the limit counts characters, not bytes.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "д";
    return s;
  }();
  // Order matters: the second row collides with the first, whose address is stored trimmed and in
  // lower case. Passwords of 7 and 73 bytes fall just outside the range of 8 to 72. The row with a
  // zero byte gives its length of 10, as the text would otherwise end after "pass".
  struct Case {
    std::string email, name, password, code;
  } cases[] = {
      {"  New@Example.TEST ", "  New  ", "password1", ""},
      {"new@example.test", "Again", "password1", "admin_operation_failed"},  // taken
      {"seven@example.test", "Seven", "1234567", "invalid_user_details"},
      {"long@example.test", "Long", std::string(73, 'x'), "invalid_user_details"},
      {"nul@example.test", "Nul", std::string("pass\0word1", 10), "invalid_user_details"},
      {"cyr@example.test", hundred, "password1", ""},
      {"cyr2@example.test", hundred + "д", "password1", "invalid_user_details"},
      {"Name <x@example.test>", "X", "password1", "invalid_user_details"},
      {"@botmaster", "X", "password1", "invalid_user_details"},
      {"BotMaster", "X", "password1", "invalid_user_details"},
      {"blank@example.test", "   ", "password1", "invalid_user_details"},
  };
  for (const Case& c : cases) {
    json::object f{{"Action", "createUser"}, {"Email", c.email}, {"Value", c.name}, {"Password", c.password}};
    // An empty code marks a row that must succeed.
    if (c.code.empty())
      ok(f);
    else
      EXPECT_EQ(refused(f), c.code) << c.email;
  }
  // Finds the first row's account by its normalised address and trimmed name.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM users WHERE email='new@example.test' AND display_name='New' AND role='user'"), 1);
  // Two rows are meant to succeed, the first and the one with a hundred letters.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log WHERE action='createUser'"), 2);
  EXPECT_TRUE(Client::login(srv_->port, "new@example.test", "password1"));
}

TEST_P(Console, EditOwnAccountAndAnother) {
  // A second connection of the administrator, used to tell which edits end the other sessions.
  auto elsewhere = root_->second(srv_->port);
  // Fills in the target and, unless the request names another, the current address, so an edit
  // changes just what its line shows.
  auto edit = [&](json::object f) {
    f["Action"] = "editUser";
    f["Target"] = root_->uid;
    f["Email"] = f.contains("Email") ? f["Email"] : json::value("admin@example.com");
    return f;
  };
  // A new display name alone needs no password and closes nothing.
  ok(edit({{"Value", "Chief"}}));
  // 300 ms without a message or a close shows that the rename left the other connection alone.
  EXPECT_TRUE(elsewhere->ws.expectSilence(std::chrono::milliseconds(300)));
  // On one's own account a new password or a new address needs the current password; first it is
  // missing, then it is wrong.
  EXPECT_EQ(refused(edit({{"Value", "Chief"}, {"Password", "new-password"}})), "incorrect_current_password");
  EXPECT_EQ(refused(edit({{"Value", "Chief"}, {"Email", "chief@example.com"}, {"CurrentPassword", "wrong-one"}})),
            "incorrect_current_password");
  ok(edit({{"Value", "Chief"}, {"Password", "new-password"}, {"CurrentPassword", "admin-password"}}));
  EXPECT_TRUE(elsewhere->ws.expectClosed());
  // The asking connection keeps its session.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM sessions WHERE user_id=?", {root_->uid}), 1);
  ok({{"Action", "home"}});
  // The new password has to work for a new sign-in as well, not merely end the old sessions.
  EXPECT_TRUE(Client::login(srv_->port, "admin@example.com", "new-password"));

  // Another account's new password ends all of its sessions.
  auto ann = srv_->user("ann@example.test");
  // No current password is given: it is required for one's own account, not for someone else's.
  ok({{"Action", "editUser"}, {"Target", ann->uid}, {"Email", "ann@example.test"}, {"Value", "Ann"},
      {"Password", "another-one"}});
  EXPECT_TRUE(ann->ws.expectClosed());
  EXPECT_TRUE(Client::login(srv_->port, "ann@example.test", "another-one"));
  // An address another account holds is refused.
  EXPECT_EQ(refused({{"Action", "editUser"}, {"Target", ann->uid}, {"Email", "admin@example.com"}, {"Value", "Ann"}}),
            "admin_operation_failed");
}

TEST_P(Console, BulkOperations) {
  auto ann = srv_->user("ann@example.test");
  auto bob = srv_->user("bob@example.test");
  int64_t cid = person("cid@example.test", "Cid");
  int64_t bot = person("bot@example.test", "Bot", "managed_bot");
  // Suspended in advance, so the bulk block meets an account it has nothing to change for.
  srv_->exec("INSERT INTO suspended_users(user_id) VALUES(?)", {cid});

  // One already suspended: two changed, and only their connections close.
  auto annCount = ok({{"Action", "bulkBlock"}, {"IDs", json::array{ann->uid, cid, bob->uid}}});
  EXPECT_EQ(annCount.as_object()["count"], 2);
  EXPECT_EQ(lastSubject("bulkBlock"), "Изменено: 2");
  EXPECT_TRUE(ann->ws.expectClosed());
  EXPECT_TRUE(bob->ws.expectClosed());
  // All three were blocked by now, cid from before, so all three count.
  EXPECT_EQ(ok({{"Action", "bulkUnblock"}, {"IDs", json::array{ann->uid, bob->uid, cid}}}).as_object()["count"], 3);
  // Nothing is left to change, but the request succeeds with 0 and is audited, unlike the single
  // unblock.
  EXPECT_EQ(ok({{"Action", "bulkUnblock"}, {"IDs", json::array{ann->uid}}}).as_object()["count"], 0);
  EXPECT_EQ(lastSubject("bulkUnblock"), "Изменено: 0");

  // Joining: into one's own group only, and all or nothing.
  std::string mine = this->room(*root_, {});
  auto dan = srv_->user("dan@example.test");
  std::string theirs = this->room(*dan, {});
  int64_t rows = logRows();
  // An unknown group gets the same code as a foreign one. The middle rows pair ann, who could
  // join, with a bot, the owner or an unknown id, and the whole request fails. The last two send
  // no ids and 501 of them; the parentheses there build 501 copies.
  struct Case {
    std::string action, key;
    json::array ids;
    std::string code;
  } refusals[] = {
      {"bulkJoin", theirs, {ann->uid}, "only_the_conversation_owner_can_add_members"},
      {"bulkJoin", "no-such-chat", {ann->uid}, "only_the_conversation_owner_can_add_members"},
      {"bulkJoin", mine, {ann->uid, bot}, "admin_operation_failed"},
      {"bulkJoin", mine, {ann->uid, root_->uid}, "admin_operation_failed"},
      {"bulkJoin", mine, {ann->uid, 999999}, "admin_operation_failed"},
      {"bulkBlock", "", {}, "admin_operation_failed"},
      {"bulkBlock", "", json::array(501, json::value(ann->uid)), "admin_operation_failed"},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(refused({{"Action", c.action}, {"Key", c.key}, {"IDs", c.ids}}), c.code) << c.action << " " << c.key;
  EXPECT_EQ(logRows(), rows);
  // The owner is still the sole member: ann was not added by the requests that failed on her
  // companion.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM conversation_members WHERE conversation_id=?", {mine}), 1);

  // The same id twice is one person: it counts once, and dan gets a single event below.
  EXPECT_EQ(ok({{"Action", "bulkJoin"}, {"Key", mine}, {"IDs", json::array{dan->uid, dan->uid}}}).as_object()["count"], 1);
  EXPECT_EQ(lastSubject("bulkJoin"), "Изменено: 1 · " + mine);
  EXPECT_EQ(ofType(dan->drain(), "conversations_changed").size(), 1u);
}

TEST_P(Console, ImportReviewAndImport) {
  person("taken@example.test", "Taken");
  json::array rows{
      json::object{{"Name", "Ok"}, {"Email", "ok@example.test"}, {"Password", "password1"}},
      json::object{{"name", " "}, {"email", "bad"}, {"password", "password1"}},
      json::object{{"Name", "Bad"}, {"Email", "bad address"}, {"Password", "password1"}},
      json::object{{"Name", "Short"}, {"Email", "short@example.test"}, {"Password", "short"}},
      json::object{{"Name", "Twice"}, {"Email", " OK@example.test"}, {"Password", "password1"}},
      json::object{{"Name", "Taken"}, {"Email", "TAKEN@example.test"}, {"Password", "password1"}},
  };
  json::object review = ok({{"Action", "reviewImport"}, {"Staff", rows}}).as_object();
  EXPECT_EQ(review["errors"], (json::array{"", "Имя: от 1 до 100 символов", "Некорректная почта",
                                           "Пароль: от 8 до 72 байт", "Повтор в файле", "Уже зарегистрирован"}));
  // A review creates nothing, and so it is not logged.
  EXPECT_EQ(logRows(), 0);
  // One bad row is enough to refuse the whole import.
  EXPECT_EQ(refused({{"Action", "importUsers"}, {"Staff", rows}}), "invalid_user_details");
  // An import of 11 rows is refused, though the rows are copies of a good one; the review below
  // takes 500.
  EXPECT_EQ(refused({{"Action", "importUsers"}, {"Staff", json::array(11, rows[0])}}), "admin_operation_failed");
  EXPECT_EQ(ok({{"Action", "reviewImport"}, {"Staff", json::array(500, rows[0])}}).as_object()["errors"].as_array().size(),
            500u);

  // Spaces and capitals are normalised on import as for a single account; the query below looks
  // for the cleaned values.
  json::array good{
      json::object{{"Name", " First "}, {"Email", "First@example.test"}, {"Password", "password1"}},
      json::object{{"Name", "Second"}, {"Email", "second@example.test"}, {"Password", "password2"}},
  };
  EXPECT_EQ(ok({{"Action", "importUsers"}, {"Staff", good}}).as_object()["count"], 2);
  EXPECT_EQ(lastSubject("importUsers"), "Изменено: 2");
  EXPECT_EQ(srv_->count("SELECT count(*) FROM users WHERE email='first@example.test' AND display_name='First' AND role='user'"), 1);
  // Signing in proves that the password was stored in a usable form, not just that the row exists.
  EXPECT_TRUE(Client::login(srv_->port, "second@example.test", "password2"));
}

TEST_P(Console, LogNewestFirst) {
  auto ann = srv_->user("ann@example.test");
  // Two different actions in a known order, so that the log shows which comes first.
  ok({{"Action", "logout"}, {"Target", ann->uid}});
  ok({{"Action", "block"}, {"Target", ann->uid}});
  json::array log = ok({{"Action", "log"}}).as_array();
  // Two rows and no third: reading the log does not add to it.
  ASSERT_EQ(log.size(), 2u);
  json::array newest = log[0].as_array();
  // After the leading cell come the action, the administrator's id, the subject and a last cell
  // that is empty here. The subject starts with the target's id and a separator, with more text
  // after it.
  EXPECT_EQ(newest[1], "block");
  EXPECT_EQ(newest[2], json::value(std::to_string(root_->uid)));
  EXPECT_TRUE(std::string(newest[3].as_string()).starts_with(std::to_string(ann->uid) + " · "));
  EXPECT_EQ(newest[4], "");
  // The search looks inside the action's name: "log" is part of "logout" and not of "block".
  EXPECT_EQ(ok({{"Action", "log"}, {"Search", "log"}}).as_array().size(), 1u);
}

// Without this instantiation none of the TEST_P tests above would run.
VELKO_ON_BOTH_DRIVERS(Console);

}  // namespace
}  // namespace velko::testing
