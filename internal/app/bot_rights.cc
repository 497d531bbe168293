// What a bot may do in a group or channel (set by the chat's owner), and
// whether a user's direct chat with a bot is on (set by the user). Both
// drop the queued updates that the change makes undeliverable.
#include <string>

#include "internal/app/server.h"
#include "internal/platform/text.h"

namespace velko::app {
namespace {

// Manages two separate permissions: a bot's rights in a group or channel, kept in bot_rights, and
// the on/off state of a direct chat, kept in bot_dialogs. chatBots and botDialog choose between
// reading and changing by req.type. In both, the change and the deletion from bot_updates share
// one transaction, so neither takes effect without the other. enableBotDialog instead runs on the
// caller's transaction and leaves the commit to it.
json::object rightsJSON(const std::string& read, bool send, bool del, bool remove) {
  return json::object{{"read", read}, {"send", send}, {"delete", del}, {"remove", remove}};
}

}  // namespace

response Server::chatBots(int64_t uid, request& req) {
  // A chat of another owner, a direct chat and an unknown id all give the same error, so the
  // caller learns nothing about chats that are not theirs.
  auto chat = db->fetchRow(q("SELECT kind FROM conversations WHERE id=? AND owner_id=? AND kind IN ('group','channel')"),
                           {req.conversation_id, uid});
  if (!chat.ok()) return errorResponse("not_chat_owner");
  const std::string kind = (*chat)[0].toText();

  if (req.type == "chat_bots") {
    // The left join keeps bots that are members but have no bot_rights row yet; they are listed
    // with read "off" and the three flags false.
    auto rows = db->fetch(q(R"(SELECT b.id,b.email,b.display_name,COALESCE(p.read_mode,'off'),
          COALESCE(p.can_send,FALSE),COALESCE(p.can_delete,FALSE),COALESCE(p.can_remove,FALSE)
        FROM conversation_members cm JOIN users b ON b.id=cm.user_id AND b.role='managed_bot'
        LEFT JOIN bot_rights p ON p.chat_id=cm.conversation_id AND p.bot_id=b.id
        WHERE cm.conversation_id=? ORDER BY b.email)"),
                          {req.conversation_id});
    if (!rows.ok()) return errorResponse("bot_unavailable");
    json::array list;
    for (const db::Row& r : *rows)
      list.push_back(json::object{{"id", r[0].toInt()},
                                  {"tag", r[1].toText()},
                                  {"name", r[2].toText()},
                                  {"rights", rightsJSON(r[3].toText(), r[4].toBool(), r[5].toBool(), r[6].toBool())}});
    return okResponse(req.type, json::value(std::move(list)));
  }

  // "set_bot_rights".
  if (!req.rights) return errorResponse("invalid_bot_rights");
  json::Fields f(*req.rights);
  std::string read;
  bool send = false, del = false, remove = false;
  for (Error err : {f.get("read", read), f.get("send", send), f.get("delete", del), f.get("remove", remove)})
    if (err) return errorResponse("invalid_bot_rights");
  // read starts out empty and an empty mode fails here too, so a mode has to be given. "commands"
  // is accepted for a group but refused for a channel, where the choice is "off" or "all".
  if (read != "off" && read != "all" && !(read == "commands" && kind == "group"))
    return errorResponse("invalid_bot_rights");

  Error err = db->transact([&](db::Queryer& tx) -> Error {
    // The SELECT yields a row only if the user still owns the chat and the target is a managed bot
    // among its members, so ownership is tested again inside the transaction. On conflict all four
    // rights are replaced, not merged: a flag left false in the request is switched off.
    auto changed = tx.exec(q(R"(INSERT INTO bot_rights(chat_id,bot_id,read_mode,can_send,can_delete,can_remove)
        SELECT c.id,b.id,?,?,?,? FROM conversations c
        JOIN conversation_members m ON m.conversation_id=c.id JOIN users b ON b.id=m.user_id
        WHERE c.id=? AND c.owner_id=? AND b.id=? AND b.role='managed_bot'
        ON CONFLICT(chat_id,bot_id) DO UPDATE SET read_mode=excluded.read_mode,can_send=excluded.can_send,
          can_delete=excluded.can_delete,can_remove=excluded.can_remove)"),
                           {read, send, del, remove, req.conversation_id, uid, req.user_id});
    if (!changed.ok()) return changed.error();
    // Zero rows means that the SELECT matched nothing. Returning an error here ends the work
    // before any queued update is deleted.
    if (*changed != 1) return Error("not a bot of the chat", ErrorKind::NoRows);
    // The updates the new rights no longer show go.
    auto dropped = tx.exec(q(R"(DELETE FROM bot_updates WHERE chat_id=? AND '@'||handle=(SELECT email FROM users WHERE id=?)
        AND ((callback='' AND required_mode<>? AND ?<>'all') OR (callback<>'' AND NOT ?)))"),
                           {req.conversation_id, req.user_id, read, read, send});
    return dropped.error();
  });
  if (err) return errorResponse("bot_unavailable");
  return okResponse(req.type);
}

response Server::botDialog(int64_t uid, request& req) {
  // The CASE picks the other side of the pair: with user_low 5 and user_high 9, user 5 gets 9. The
  // last condition requires the caller to be one of the two. A chat without a bot_dialogs row
  // reads as disabled.
  auto bot = db->fetchRow(q(R"(SELECT a.handle,b.id,COALESCE(s.greeting,''),COALESCE(p.about,''),
        COALESCE(g.enabled,0),EXISTS(SELECT 1 FROM user_blocks k WHERE k.blocker_id=? AND k.blocked_id=b.id)
      FROM direct_conversations d
      JOIN users b ON b.id=(CASE WHEN d.user_low=? THEN d.user_high ELSE d.user_low END) AND b.role='managed_bot'
      JOIN managed_bots a ON b.email='@'||a.handle
      LEFT JOIN bot_settings s ON s.bot_id=b.id LEFT JOIN member_profiles p ON p.user_id=b.id
      LEFT JOIN bot_dialogs g ON g.handle=a.handle AND g.chat_id=d.conversation_id
      WHERE d.conversation_id=? AND (d.user_low=? OR d.user_high=?))"),
                          {uid, uid, req.conversation_id, uid, uid});
  if (!bot.ok()) return errorResponse("bot_unavailable");
  const std::string handle = (*bot)[0].toText();
  const int64_t botID = (*bot)[1].toInt();
  bool enabled = (*bot)[4].toInt() == 1;
  bool blocked = (*bot)[5].toBool();

  if (req.type == "bot_disable" || req.type == "bot_block") {
    const bool block = req.type == "bot_block";
    Error err = db->transact([&](db::Queryer& tx) -> Error {
      // Blocking includes disabling, so both statements run for either request. The row is written
      // with enabled=0 even if none existed, which lets enableBotDialog tell a chat that was
      // switched off from one never started.
      for (auto [sql, args] : {std::pair<std::string_view, db::Args>{
                                   "INSERT INTO bot_dialogs(handle,chat_id,enabled) VALUES(?,?,0) "
                                   "ON CONFLICT(handle,chat_id) DO UPDATE SET enabled=0",
                                   {handle, req.conversation_id}},
                               {"DELETE FROM bot_updates WHERE handle=? AND chat_id=?", {handle, req.conversation_id}}}) {
        auto done = tx.exec(q(sql), args);
        if (!done.ok()) return done.error();
      }
      if (!block) return Error();
      // DO NOTHING lets a repeated block succeed without a second row.
      return tx.exec(q("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?) "
                       "ON CONFLICT(blocker_id,blocked_id) DO NOTHING"),
                     {uid, botID})
          .error();
    });
    if (err) return errorResponse("bot_unavailable");
    // The row was read before the transaction, so the local copies are brought up to date for the
    // answer below. Other request types skip the change and just report the state.
    enabled = false;
    if (block) blocked = true;
  }

  auto commands = readCommands(handle);
  if (!commands.ok()) return errorResponse("bot_unavailable");
  json::object data;
  data["about"] = (*bot)[3].toText();
  data["blocked"] = blocked;
  data["bot_id"] = botID;
  data["commands"] = std::move(*commands);
  data["enabled"] = enabled;
  data["greeting"] = (*bot)[2].toText();
  data["tag"] = "@" + handle;
  return okResponse(req.type, json::value(std::move(data)));
}

// Tells whether the chat is on after the call. Without restart, a row with enabled=0 fails the
// WHERE, no row changes and the result is false, so a chat the user switched off stays off. With
// restart the same row is set to 1 and the result is true. A new chat is inserted in both cases. A
// failed statement also gives false.
bool Server::enableBotDialog(db::Queryer& tx, const std::string& handle, const std::string& chatID, bool restart) {
  std::string sql = "INSERT INTO bot_dialogs(handle,chat_id) VALUES(?,?) ON CONFLICT(handle,chat_id) DO UPDATE SET enabled=1";
  if (!restart) sql += " WHERE bot_dialogs.enabled=1";
  auto changed = tx.exec(q(sql), {handle, chatID});
  return changed.ok() && *changed == 1;
}

}  // namespace velko::app
