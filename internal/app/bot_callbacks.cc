// Presses of bot callback buttons ("bot_callback" on the WebSocket): the
// button is found in the stored keyboard by its callback data and the
// version the server stamped into it, its form answers are checked, and
// the press is queued as an update for the bot that sent the message.
//
// Each press key is accepted once: in a direct chat the button's version,
// in a group or channel the version and the presser. The key's row in
// bot_clicks decides between two concurrent presses, and the queue insert
// compares the layout read before, so a press whose keyboard was replaced
// meanwhile queues nothing.
#include "internal/app/bot_forms.h"
#include "internal/app/bot_api.h"
#include "internal/app/server.h"

namespace velko::app {
namespace {

// The joins and conditions that find a pressable keyboard, after "FROM":
// arguments (presser, message, conversation, presser). In a shared chat the
// presser is a member and the bot may still send there; in a direct chat
// the chat is the presser's with the bot, its dialog is on and neither side
// blocks the other.
constexpr std::string_view kSharedKeyboard = R"(message_keyboards k
    JOIN messages m ON m.id=k.message_id
    JOIN users b ON b.id=m.sender_id AND b.role='managed_bot'
    JOIN managed_bots a ON b.email='@'||a.handle AND a.status='active'
    JOIN conversation_members d ON d.conversation_id=m.conversation_id AND d.user_id=?
    JOIN bot_rights p ON p.chat_id=m.conversation_id AND p.bot_id=b.id AND p.can_send
    WHERE k.message_id=? AND m.conversation_id=?
    AND NOT EXISTS(SELECT 1 FROM message_hidden h WHERE h.message_id=m.id AND h.user_id=?))";

constexpr std::string_view kDirectKeyboard = R"(message_keyboards k
    JOIN messages m ON m.id=k.message_id
    JOIN users b ON b.id=m.sender_id AND b.role='managed_bot'
    JOIN managed_bots a ON b.email='@'||a.handle AND a.status='active'
    JOIN direct_conversations d ON d.conversation_id=m.conversation_id
      AND ((d.user_low=? AND d.user_high=b.id) OR (d.user_high=? AND d.user_low=b.id))
    JOIN bot_dialogs g ON g.handle=a.handle AND g.chat_id=d.conversation_id AND g.enabled=1
    WHERE k.message_id=? AND m.conversation_id=?
    AND NOT EXISTS(SELECT 1 FROM user_blocks WHERE (blocker_id=d.user_low AND blocked_id=d.user_high)
      OR (blocker_id=d.user_high AND blocked_id=d.user_low))
    AND NOT EXISTS(SELECT 1 FROM message_hidden h WHERE h.message_id=m.id AND h.user_id=?))";

// The first button, rows in order and left to right, with that callback
// data and version.
const json::object* findButton(const json::value& layout, const std::string& callback, const std::string& version) {
  if (!layout.is_array()) return nullptr;
  for (const json::value& row : layout.get_array()) {
    if (!row.is_array()) continue;
    for (const json::value& b : row.get_array()) {
      if (!b.is_object()) continue;
      const json::object& o = b.get_object();
      const json::value* c = o.if_contains("callback");
      const json::value* v = o.if_contains("version");
      if (c && v && c->is_string() && v->is_string() && c->get_string() == callback && v->get_string() == version)
        return &o;
    }
  }
  return nullptr;
}

}  // namespace

response Server::botCallback(int64_t uid, request& req) {
  const response unavailable = errorResponse("button_unavailable");
  if (req.name.empty() || req.body.empty() || !canReadConversation(uid, req.conversation_id)) return unavailable;
  auto kind = db->fetchRow(q("SELECT kind FROM conversations WHERE id=?"), {req.conversation_id});
  if (!kind.ok()) return unavailable;
  const bool shared = (*kind)[0].toText() == "group" || (*kind)[0].toText() == "channel";

  const std::string from(shared ? kSharedKeyboard : kDirectKeyboard);
  const db::Args where = shared ? db::Args{uid, req.message_id, req.conversation_id, uid}
                                : db::Args{uid, uid, req.message_id, req.conversation_id, uid};
  auto found = db->fetchRow(q("SELECT k.layout,b.id FROM " + from), where);
  if (!found.ok()) return unavailable;
  const std::string layout = (*found)[0].toText();
  const int64_t botID = (*found)[1].toInt();

  auto decoded = json::parse(layout);
  if (!decoded.ok()) return unavailable;
  const json::object* button = findButton(*decoded, req.body, req.name);
  if (!button) return unavailable;
  std::vector<botComponent> components;
  if (const json::value* c = button->if_contains("components")) {
    auto read = decodeComponents(*c);
    if (!read.ok()) return unavailable;
    components = std::move(*read);
  }
  json::value given;  // null when the press brought no answers
  if (req.form_data) given = *req.form_data;
  auto answers = formAnswers(components, given);
  if (!answers) return errorResponse("invalid_form");

  const std::string key = shared ? req.name + "/" + std::to_string(uid) : req.name;
  db::Args queued{req.body, *answers, key, unixNow(), uid};
  queued.insert(queued.end(), where.begin(), where.end());
  queued.emplace_back(layout);
  Error err = db->transact([&](db::Queryer& tx) -> Error {
    auto clicked = tx.exec(q("INSERT INTO bot_clicks(message_id,version) VALUES(?,?)"), {req.message_id, key});
    if (!clicked.ok()) return clicked.error();
    auto inserted = tx.exec(q("INSERT INTO bot_updates(handle,chat_id,message_id,callback,form_data,version,"
                              "queued_at,actor_id) SELECT a.handle,d.conversation_id,k.message_id,?,?,?,?,? FROM " +
                              from + " AND k.layout=? ON CONFLICT(message_id,version) DO NOTHING"),
                            queued);
    if (!inserted.ok()) return inserted.error();
    if (*inserted != 1) return Error("press not queued");
    if (!shared) return countBotEvent(tx, botID, uid, 0, 0, 1);
    return {};
  });
  if (err) return unavailable;
  return okResponse("bot_callback");
}

}  // namespace velko::app
