// What an owner does with the bots the owner registered, over the
// WebSocket: the list, deletion, stop, resume and withdrawal, the public
// profile, the usage statistics and the API token. Also the per-user
// activity counters the statistics are drawn from.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velko::app {
namespace {

constexpr size_t maxDisplayPoints = 64;
constexpr size_t maxAboutPoints = 512;
constexpr size_t maxGreetingPoints = 1024;
constexpr int64_t weekSeconds = 604800;

// Midnight (00:00:00) of the calendar date of a Unix second in the server's
// local time zone, in Unix seconds.
int64_t startOfServerDay(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// "31.12.2026 23:59:58 +03:00": a Unix second in the server's local zone.
std::string serverTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d %c%02ld:%02ld", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 3600,
                offset / 60 % 60);
  return buf;
}

}  // namespace

Error countBotEvent(db::Queryer& tx, int64_t botID, int64_t userID, int64_t received, int64_t sent, int64_t clicks) {
  // A bot's own message does not make the user active.
  int64_t activeAt = received + clicks > 0 ? unixNow() : 0;
  auto counted = tx.exec(db::query(tx.driver(), R"(INSERT INTO bot_activity(bot_id,user_id,received,sent,clicks,active_at)
      VALUES(?,?,?,?,?,?) ON CONFLICT(bot_id,user_id) DO UPDATE SET received=bot_activity.received+excluded.received,
      sent=bot_activity.sent+excluded.sent,clicks=bot_activity.clicks+excluded.clicks,
      active_at=CASE WHEN excluded.active_at>bot_activity.active_at THEN excluded.active_at ELSE bot_activity.active_at END)"),
                         {botID, userID, received, sent, clicks, activeAt});
  return counted.error();
}

response Server::botPanel(int64_t uid, request& req) {
  if (uid == 0 || botMasterID == 0) return errorResponse("bot_unavailable");
  if (req.type == "bot_list") {
    auto rows = db->fetch(q("SELECT handle,status FROM managed_bots WHERE owner_id=? ORDER BY handle"), {uid});
    if (!rows.ok()) return errorResponse("bot_unavailable");
    json::array list;
    for (const db::Row& r : *rows) list.push_back(json::object{{"handle", r[0].toText()}, {"status", r[1].toText()}});
    return okResponse(req.type, json::value(std::move(list)));
  }
  if (!validBotHandle(req.name)) return errorResponse("bot_unavailable");

  if (req.type == "bot_delete") {
    std::lock_guard creation(creationMu);
    Error err = db->transact([&](db::Queryer& tx) -> Error {
      auto removed = tx.exec(
          q("DELETE FROM managed_bots WHERE handle=? AND owner_id=? AND status IN ('active','stopped')"),
          {req.name, uid});
      if (!removed.ok()) return removed.error();
      if (*removed != 1) return Error("no such bot", ErrorKind::NoRows);
      for (const char* sql : {"DELETE FROM bot_dialogs WHERE handle=?", "DELETE FROM bot_commands WHERE handle=?",
                              "DELETE FROM bot_tokens WHERE handle=?", "DELETE FROM bot_updates WHERE handle=?",
                              R"(UPDATE users SET email='deleted-' || CAST(id AS TEXT) || '-' || email,
                                 role='deleted_bot',display_name='Удалённый бот'
                                 WHERE email='@' || ? AND role='managed_bot')"}) {
        auto done = tx.exec(q(sql), {req.name});
        if (!done.ok()) return done.error();
      }
      return Error();
    });
    if (err) return errorResponse("bot_unavailable");
    return okResponse(req.type);
  }

  // "bot_stop", "bot_resume", "bot_cancel": the master bot's own commands,
  // which take the creation lock themselves.
  std::string reply = botMasterCommand(uid, "/" + req.type.substr(4) + " " + req.name);
  if (!reply.starts_with("Готово")) return errorResponse("bot_unavailable");
  return okResponse(req.type);
}

response Server::botSettingsPanel(int64_t uid, request& req) {
  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("bot_unavailable");
  auto current = (*tx)->fetchRow(q(R"(SELECT b.id,b.display_name,COALESCE(p.about,''),COALESCE(s.greeting,''),
        COALESCE(s.allow_groups,FALSE),COALESCE(s.allow_channels,FALSE),b.avatar_key
      FROM managed_bots a JOIN users b ON b.email='@'||a.handle AND b.role='managed_bot'
      LEFT JOIN member_profiles p ON p.user_id=b.id LEFT JOIN bot_settings s ON s.bot_id=b.id
      WHERE a.owner_id=? AND a.handle=? AND a.status IN ('active','stopped'))"),
                                 {uid, req.name});
  if (!current.ok()) return errorResponse("bot_unavailable");
  const int64_t botID = (*current)[0].toInt();
  const std::string oldAvatar = (*current)[6].toText();

  if (req.type == "bot_settings_read") {
    json::object data;
    data["id"] = botID;
    data["display"] = (*current)[1].toText();
    data["about"] = (*current)[2].toText();
    data["greeting"] = (*current)[3].toText();
    data["groups"] = (*current)[4].toBool();
    data["channels"] = (*current)[5].toBool();
    data["has_avatar"] = !oldAvatar.empty();
    data["remove_avatar"] = false;
    return okResponse(req.type, json::value(std::move(data)));
  }

  if (!req.settings) return errorResponse("bot_unavailable");
  json::Fields f(*req.settings);
  int64_t id = 0;
  std::string display, about, greeting;
  bool groups = false, channels = false, removeAvatar = false;
  for (Error err : {f.get("id", id), f.get("display", display), f.get("about", about), f.get("greeting", greeting),
                    f.get("groups", groups), f.get("channels", channels), f.get("remove_avatar", removeAvatar)})
    if (err) return errorResponse("invalid_bot_settings");
  if (id != botID) return errorResponse("bot_unavailable");
  display = trimSpace(display);
  about = trimSpace(about);
  greeting = trimSpace(greeting);
  if (display.empty() || display.find_first_of("\r\n") != std::string::npos ||
      codePoints(display) > maxDisplayPoints || codePoints(about) > maxAboutPoints ||
      codePoints(greeting) > maxGreetingPoints)
    return errorResponse("invalid_bot_settings");

  const std::string avatarMessage = "avatar:" + std::to_string(botID);
  std::string avatar = removeAvatar ? "" : oldAvatar;
  if (!req.avatar_id.empty()) {
    auto attached = attachUploadedMedia(**tx, uid, avatarMessage, {req.avatar_id});
    if (!attached.ok() || attached->size() != 1) return errorResponse("uploaded_avatar_unavailable");
    const json::object& media = (*attached)[0].as_object();
    auto mime = media.find("mime_type");
    if (mime == media.end() || !mime->value().is_string() || !mime->value().get_string().starts_with("image/"))
      return errorResponse("uploaded_avatar_unavailable");
    avatar = req.avatar_id;
  }

  // The avatar it replaces (or that is removed) goes with its file, which
  // nothing else names.
  std::vector<std::string> oldKeys;
  if (!oldAvatar.empty() && avatar != oldAvatar) {
    auto old = (*tx)->fetch(q("SELECT storage_key FROM attachments WHERE id=? AND message_id=?"),
                            {oldAvatar, avatarMessage});
    if (!old.ok()) return errorResponse("bot_unavailable");
    for (const db::Row& r : *old) oldKeys.push_back(r[0].toText());
    auto dropped = (*tx)->exec(q("DELETE FROM attachments WHERE id=? AND message_id=?"), {oldAvatar, avatarMessage});
    if (!dropped.ok()) return errorResponse("bot_unavailable");
  }

  auto updated = (*tx)->exec(
      q("UPDATE users SET display_name=?,avatar_key=? WHERE id=? AND role='managed_bot' AND email=?"),
      {display, avatar, botID, "@" + req.name});
  if (!updated.ok() || *updated != 1) return errorResponse("bot_unavailable");
  auto profile = (*tx)->exec(q(R"(INSERT INTO member_profiles(user_id,about,preview) VALUES(?,?,FALSE)
      ON CONFLICT(user_id) DO UPDATE SET about=excluded.about)"),
                             {botID, about});
  if (!profile.ok()) return errorResponse("bot_unavailable");
  auto settings = (*tx)->exec(q(R"(INSERT INTO bot_settings(bot_id,greeting,allow_groups,allow_channels)
      VALUES(?,?,?,?) ON CONFLICT(bot_id) DO UPDATE SET greeting=excluded.greeting,
      allow_groups=excluded.allow_groups,allow_channels=excluded.allow_channels)"),
                              {botID, greeting, groups, channels});
  if (!settings.ok() || (*tx)->commit()) return errorResponse("bot_unavailable");
  removeMediaKeys(oldKeys);
  return okResponse(req.type);
}

response Server::botStats(int64_t uid, request& req) {
  const int64_t now = unixNow();
  auto row = db->fetchRow(q(R"(SELECT COUNT(x.user_id),COUNT(CASE WHEN x.active_at>=? THEN 1 END),
        COUNT(CASE WHEN x.active_at>=? THEN 1 END),COALESCE(SUM(x.received),0),COALESCE(SUM(x.sent),0),
        COALESCE(SUM(x.clicks),0),COALESCE(MAX(l.last_api),0)
      FROM managed_bots a JOIN users b ON b.email='@'||a.handle AND b.role='managed_bot'
      LEFT JOIN bot_activity x ON x.bot_id=b.id LEFT JOIN bot_api_usage l ON l.bot_id=b.id
      WHERE a.handle=? AND a.owner_id=? GROUP BY b.id)"),
                          {startOfServerDay(now), now - weekSeconds, req.name, uid});
  if (!row.ok()) return errorResponse("bot_unavailable");
  const db::Row& r = *row;
  int64_t last = r[6].toInt();
  json::object data;
  data["clicks"] = r[5].toInt();
  data["last"] = last;
  data["last_server"] = last == 0 ? std::string() : serverTime(last);
  data["received"] = r[3].toInt();
  data["sent"] = r[4].toInt();
  data["today"] = r[1].toInt();
  data["total"] = r[0].toInt();
  data["week"] = r[2].toInt();
  return okResponse(req.type, json::value(std::move(data)));
}

response Server::manageBotToken(int64_t uid, request& req) {
  if (botMasterID == 0 || uid == 0 || !validBotHandle(req.name)) return errorResponse("bot_unavailable");
  // Under the creation lock, so that two concurrent issues of one bot give
  // one token and one refusal.
  std::lock_guard creation(creationMu);
  auto row = db->fetchRow(
      q("SELECT status,EXISTS(SELECT 1 FROM bot_tokens WHERE handle=b.handle) FROM managed_bots b WHERE handle=? "
        "AND owner_id=?"),
      {req.name, uid});
  if (!row.ok() || (*row)[0].toText() == "pending") return errorResponse("bot_unavailable");
  const bool active = (*row)[0].toText() == "active";
  bool issued = (*row)[1].toBool();
  auto state = [&](std::string secret = {}) {
    json::object data{{"active", active}, {"issued", issued}};
    if (!secret.empty()) data["secret"] = std::move(secret);
    return okResponse(req.type, json::value(std::move(data)));
  };

  if (req.type == "bot_token_status") return state();
  if (req.type == "bot_token_revoke") {
    if (!db->exec(q("DELETE FROM bot_tokens WHERE handle=?"), {req.name}).ok()) return errorResponse("bot_token_failed");
    issued = false;
    return state();
  }
  const bool replace = req.type == "bot_token_replace";
  if (!replace && req.type != "bot_token_issue") return errorResponse("bot_token_failed");
  if (!active || issued != replace) return errorResponse("bot_token_unavailable");
  auto token = newBotToken();
  if (!token.ok()) return errorResponse("bot_token_failed");
  auto stored = replace ? db->exec(q("UPDATE bot_tokens SET digest=? WHERE handle=?"), {botDigest(*token), req.name})
                        : db->exec(q("INSERT INTO bot_tokens(digest,handle) VALUES(?,?)"), {botDigest(*token), req.name});
  if (!stored.ok() || *stored != 1) return errorResponse("bot_token_failed");
  issued = true;
  return state(*token);
}

}  // namespace velko::app
