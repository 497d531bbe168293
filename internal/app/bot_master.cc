// The master bot: the system account "@botmaster" through which users
// register and manage their bots by chat commands, and administrators
// approve, reject and block them. Its replies are ordinary messages of the
// user's direct chat with it, stored by the send path.
#include <string>
#include <vector>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

// Every bot that is not pending and has no users row gets its `botUser`.
constexpr std::string_view kSyncBotProfiles =
    "INSERT INTO users(email,password_hash,display_name,role) SELECT '@'||m.handle,'!','@'||m.handle,'managed_bot' "
    "FROM managed_bots m WHERE m.status<>'pending' AND NOT EXISTS(SELECT 1 FROM users u WHERE "
    "LOWER(u.email)='@'||m.handle) ON CONFLICT(email) DO NOTHING";

constexpr std::string_view kHelp =
    "BotMaster этого сервера.\n/new имя — зарегистрировать бота\n/my — мои боты\n/cancel имя — отозвать заявку\n"
    "/stop имя и /resume имя — остановить и возобновить";
constexpr std::string_view kAdminHelp = "\n/pending — заявки\n/approve имя, /reject имя, /block имя — решение администратора";

std::string helpText(bool admin) {
  std::string out(kHelp);
  if (admin) out += kAdminHelp;
  return out;
}

// One line per bot, "@handle — status"; "Список пуст." when none.
std::string botList(db::DB& db, std::string_view sql, const db::Args& args) {
  auto rows = db.fetch(db::query(db.driver(), sql), args);
  if (!rows.ok()) return "Список недоступен.";
  std::string out;
  for (const db::Row& r : *rows) {
    if (!out.empty()) out += '\n';
    out += "@" + r[0].toText() + " — " + r[1].toText();
  }
  return out.empty() ? "Список пуст." : out;
}

commandButton button(std::string label, std::string command, std::string style = {}, std::string prompt = {}) {
  commandButton b;
  b.label = std::move(label);
  b.command = std::move(command);
  b.style = std::move(style);
  b.prompt = std::move(prompt);
  return b;
}

}  // namespace

Result<bool> botMasterConflict(db::DB& database) {
  auto row = database.fetchRow(
      "SELECT EXISTS(SELECT 1 FROM users WHERE role<>'system_botmaster' AND LOWER(TRIM(email)) IN "
      "('botmaster','@botmaster')) OR EXISTS(SELECT 1 FROM conversations WHERE LOWER(TRIM(slug)) IN "
      "('botmaster','@botmaster'))");
  if (!row.ok()) return wrap(row.error(), "check @BotMaster reservation");
  if (!(*row)[0].toBool()) return false;
  logLine("WARNING: existing email or conversation slug conflicts with @BotMaster; resolve the conflict before "
          "enabling BotMaster. No existing records were changed.");
  return true;
}

Error Server::initBotMaster() {
  auto conflict = botMasterConflict(*db);
  if (!conflict.ok()) return conflict.error();
  if (*conflict) return {};
  // Only when the row is missing, so that a start with the account in place
  // draws no id from the sequence (ids continue after restored ones).
  auto inserted = db->exec(
      "INSERT INTO users(email,password_hash,display_name,role) SELECT '@botmaster','!','BotMaster',"
      "'system_botmaster' WHERE NOT EXISTS(SELECT 1 FROM users WHERE email='@botmaster') "
      "ON CONFLICT(email) DO NOTHING");
  if (!inserted.ok()) return inserted.error();
  if (Error err = syncBotProfiles()) return err;
  auto row = db->fetchRow("SELECT id FROM users WHERE email='@botmaster' AND role='system_botmaster'");
  if (!row.ok()) return row.error();
  botMasterID = (*row)[0].toInt();
  return {};
}

Error Server::syncBotProfiles() { return db->exec(kSyncBotProfiles).error(); }

std::string Server::botMasterCommand(int64_t uid, std::string_view body) {
  auto role = db->fetchRow(q("SELECT role FROM users WHERE id=?"), {uid});
  if (!role.ok()) return "Пользователь недоступен.";
  const bool admin = (*role)[0].toText() == "admin";

  const std::string text = unicodeLower(trimSpace(body));
  const std::vector<std::string_view> words = splitFields(text);
  if (words.size() == 1) {
    if (words[0] == "/start") return "Здравствуйте! Я помогу управлять ботами.\n" + helpText(admin);
    if (words[0] == "/my")
      return botList(*db, "SELECT handle,status FROM managed_bots WHERE owner_id=? ORDER BY handle", {uid});
    if (words[0] == "/pending") {
      if (!admin) return "Только для администратора.";
      return botList(*db, "SELECT handle,status FROM managed_bots WHERE status='pending' ORDER BY handle", {});
    }
    return helpText(admin);
  }
  if (words.size() != 2) return helpText(admin);

  const std::string_view command = words[0];
  std::string handle(words[1]);
  if (handle.starts_with('@')) handle.erase(0, 1);
  if (!validBotHandle(handle) || reservedSystemAddress(handle) || validConversationSlug(handle))
    return "Недопустимый или зарезервированный адрес.";

  std::lock_guard creation(creationMu);
  if (command == "/new") {
    config::Config opts = options();
    if (!admin && opts.BotCreation == "admin") return "Создавать ботов может только администратор.";
    auto taken = db->fetchRow(q("SELECT 1 FROM users WHERE LOWER(email)=?"), {"@" + handle});
    if (taken.ok() || !taken.error().is(ErrorKind::NoRows)) return "Адрес уже занят.";
    const bool active = admin || opts.BotCreation == "all";
    if (opts.MaxBots) {
      auto owned = db->fetchRow(q("SELECT COUNT(*) FROM managed_bots WHERE owner_id=?"), {uid});
      if (!owned.ok()) return "Не удалось проверить лимит.";
      if ((*owned)[0].toInt() >= *opts.MaxBots) return cat("Лимит ботов: ", *opts.MaxBots, ".");
    }
    auto inserted = db->exec(
        q("INSERT INTO managed_bots(handle,owner_id,status) VALUES(?,?,?) ON CONFLICT(handle) DO NOTHING"),
        {handle, uid, active ? "active" : "pending"});
    if (!inserted.ok()) return "Не удалось зарегистрировать бота.";
    if (*inserted == 0) return "Адрес уже занят.";
    if (!active) return "Заявка отправлена администратору.";
    if (syncBotProfiles()) return "Не удалось создать профиль.";
    return "Бот зарегистрирован: @" + handle;
  }

  std::string_view sql;
  bool adminOnly = false;
  if (command == "/stop") {
    sql = "UPDATE managed_bots SET status='stopped' WHERE handle=? AND owner_id=? AND status='active'";
  } else if (command == "/resume") {
    sql = "UPDATE managed_bots SET status='active' WHERE handle=? AND owner_id=? AND status='stopped'";
  } else if (command == "/cancel") {
    sql = "DELETE FROM managed_bots WHERE handle=? AND owner_id=? AND status='pending'";
  } else if (command == "/approve") {
    sql = "UPDATE managed_bots SET status='active' WHERE handle=? AND status='pending'";
    adminOnly = true;
  } else if (command == "/reject") {
    sql = "DELETE FROM managed_bots WHERE handle=? AND status='pending'";
    adminOnly = true;
  } else if (command == "/block") {
    sql = "UPDATE managed_bots SET status='blocked' WHERE handle=?";
    adminOnly = true;
  } else {
    return helpText(admin);
  }
  if (adminOnly && !admin) return "Только для администратора.";
  db::Args args{handle};
  if (!adminOnly) args.push_back(uid);

  if (command != "/approve") {
    auto changed = db->exec(q(sql), args);
    if (!changed.ok()) return "Ошибка сохранения.";
    if (*changed == 0) return "Нет доступного бота в нужном состоянии.";
    return "Готово: @" + handle;
  }
  // An approval and the bot's account go together: when the account cannot
  // be made (its address was taken meanwhile), the bot stays pending rather
  // than becoming active without one.
  auto tx = db->begin();
  if (!tx.ok()) return "Ошибка сохранения.";
  auto changed = (*tx)->exec(q(sql), args);
  if (!changed.ok()) return "Ошибка сохранения.";
  if (*changed == 0) return "Нет доступного бота в нужном состоянии.";
  auto synced = (*tx)->exec(kSyncBotProfiles);
  auto account = (*tx)->fetchRow(q("SELECT 1 FROM users WHERE email=? AND role='managed_bot'"), {"@" + handle});
  if (!synced.ok() || !account.ok() || (*tx)->commit()) return "Не удалось создать профиль.";
  return "Готово: @" + handle;
}

Keyboard Server::masterKeyboard(int64_t uid, std::string_view body, std::string_view reply) {
  Keyboard rows;
  auto role = db->fetchRow(q("SELECT role FROM users WHERE id=?"), {uid});
  if (!role.ok()) return rows;
  const bool admin = (*role)[0].toText() == "admin";

  if (admin && unicodeLower(trimSpace(body)) == "/pending") {
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
      size_t end = reply.find('\n', start);
      lines.push_back(reply.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (std::string_view line : lines) {
      auto words = splitFields(line);
      if (words.size() != 3 || !words[0].starts_with('@') || !validBotHandle(words[0].substr(1))) continue;
      std::string name(words[0]);
      std::string suffix = lines.size() > 1 ? " " + name : "";
      rows.push_back({button("Одобрить" + suffix, "/approve " + name), button("Отклонить" + suffix, "/reject " + name)});
    }
  }
  if (admin || options().BotCreation != "admin")
    rows.push_back({button("Создать бота", "/new", "primary", "Введите имя бота")});
  std::vector<commandButton> menu{button("Мои боты", "/my")};
  if (admin) menu.push_back(button("Заявки", "/pending"));
  rows.push_back(std::move(menu));
  if (admin) rows.push_back({button("Заблокировать", "/block", "danger", "Введите имя бота")});
  return rows;
}

}  // namespace velko::app
