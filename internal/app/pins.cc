// Pinned messages of direct chats, groups and channels: shared pins that
// everybody who reads the chat sees, personal pins seen only by the user who
// set them, and hiding a shared pin for oneself until it is pinned anew.
#include <algorithm>

#include "internal/app/server.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

// These two types only read. conversationPin lets them through for preview readers as well and
// answers them before the checks that guard changes.
bool listing(const request& req) { return req.type == "get_pin" || req.type == "get_pins"; }

// An empty mode means shared. "both" counts as shared too, because it touches the shared pin and
// so needs the same right.
bool sharedMode(const std::string& mode) { return mode.empty() || mode == "shared" || mode == "both"; }

// Runs one statement of a pin change in its transaction and keeps the
// number of rows it touched.
bool execPinStatement(db::Tx& tx, const std::string& sql, const db::Args& args, int64_t& affected) {
  auto done = tx.exec(sql, args);
  if (!done.ok()) return false;
  affected = *done;
  return true;
}

// The notify key is present only when true, so the event without it is the silent form.
json::object pinChanged(const std::string& conversationID, bool notify) {
  json::object data;
  data["conversation_id"] = conversationID;
  if (notify) data["notify"] = true;
  return data;
}

}  // namespace

// Access comes first, then the kind of chat, then the right to change shared pins, then the mode.
// Only after that does a transaction open, with one statement for pinning, hiding or unpinning,
// and events go out once it is committed.
response Server::conversationPin(int64_t uid, request& req) {
  const std::string& conv = req.conversation_id;
  if (!canReadConversation(uid, conv) && !(listing(req) && previewOpen(uid, conv)))
    return errorResponse("conversation_unavailable");
  auto row = db->fetchRow(q("SELECT kind, owner_id FROM conversations WHERE id = ?"), {conv});
  if (!row.ok()) return errorResponse("conversation_unavailable");
  const std::string kind = (*row)[0].toText();
  if (kind != "direct" && kind != "group" && kind != "channel") return errorResponse("conversation_unavailable");
  if (listing(req)) return listPins(uid, req);
  if (req.type != "pin_message" && req.type != "unpin_message" && req.type != "unpin_all")
    return errorResponse("pin_failed");

  const bool shared = sharedMode(req.mode);
  // Personal pins and hiding skip this block, since they affect nobody but the user; reading the
  // conversation is enough for them.
  if (shared) {
    bool allowed;
    if (kind == "direct") {
      // Both users of the chat, no block either way and no contact request
      // still waiting on it.
      auto right = db->fetchRow(q(R"(SELECT COUNT(*) FROM direct_conversations d
          WHERE d.conversation_id = ? AND (d.user_low = ? OR d.user_high = ?)
            AND NOT EXISTS (SELECT 1 FROM user_blocks b
                WHERE (b.blocker_id = d.user_low AND b.blocked_id = d.user_high)
                   OR (b.blocker_id = d.user_high AND b.blocked_id = d.user_low))
            AND NOT EXISTS (SELECT 1 FROM contact_requests r WHERE r.conversation_id = d.conversation_id))"),
                                {conv, uid, uid});
      // A failed query denies the right, just as a count of zero does.
      allowed = right.ok() && (*right)[0].toInt() > 0;
    } else {
      // In groups and channels only the owner may change shared pins.
      allowed = (*row)[1].toInt() == uid;
    }
    if (!allowed) return errorResponse("pin_forbidden");
  }

  const bool pinning = req.type == "pin_message";
  const bool hiding = req.mode == "hide";
  // "both" and "hide" make sense only when taking pins away, so a pin request with either is
  // refused.
  if (pinning && (req.mode == "both" || hiding)) return errorResponse("pin_failed");
  // What passes here is shared, both, hide, personal or an empty mode; an unknown mode such as
  // "all" stops before it could be taken for a personal unpin.
  if (!shared && !hiding && req.mode != "personal") return errorResponse("pin_failed");

  // The stamp identifies this act of pinning. Hiding copies it, so a new pin with a later stamp no
  // longer matches the hidden one and shows again.
  const int64_t stamp = db::now().time_since_epoch().count();
  // Scope 0 marks the row shared by the chat; a personal row carries the user's id. One message
  // can therefore have both rows at once.
  const int64_t scope = shared ? 0 : uid;
  const bool single = req.type == "unpin_message";
  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("pin_failed");
  int64_t affected = 0;
  bool ran;
  if (pinning) {
    // The row is selected from messages, so a message of another chat, or one this user has
    // hidden, inserts nothing and leaves affected at 0. Pinning again hits the conflict and renews
    // stamp and actor, which also counts as one row.
    ran = execPinStatement(**tx, q(R"(INSERT INTO chat_pins (conversation_id, message_id, scope_user, actor, stamp)
        SELECT m.conversation_id, m.id, CAST(? AS BIGINT), CAST(? AS BIGINT), CAST(? AS BIGINT) FROM messages m
        WHERE m.id = ? AND m.conversation_id = ?
          AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
        ON CONFLICT (conversation_id, message_id, scope_user) DO UPDATE SET stamp = excluded.stamp, actor = excluded.actor)"),
                           {scope, uid, stamp, req.message_id, conv, uid}, affected);
  } else if (hiding) {
    // The order of the arguments follows the placeholders: user, conversation, then the message if
    // only one is hidden. The shared pin itself stays for the others.
    db::Args args{uid, conv};
    if (single) args.push_back(req.message_id);
    ran = execPinStatement(**tx, q(std::string(R"(INSERT INTO pin_hidden (message_id, user_id, stamp)
        SELECT p.message_id, CAST(? AS BIGINT), p.stamp FROM chat_pins p
        WHERE p.conversation_id = ? AND p.scope_user = 0)") + (single ? " AND p.message_id = ?" : "") +
                                        " ON CONFLICT (message_id, user_id) DO UPDATE SET stamp = excluded.stamp"),
                           args, affected);
  } else {
    db::Args args{conv, scope};
    std::string sql = "DELETE FROM chat_pins WHERE conversation_id = ? AND scope_user = ?";
    // With "both" scope is 0, so the second argument is replaced by the user's id; the shared rows
    // are matched by the literal 0. Personal pins of other users stay.
    if (req.mode == "both") {
      sql = "DELETE FROM chat_pins WHERE conversation_id = ? AND (scope_user = 0 OR scope_user = ?)";
      args[1] = uid;
    }
    if (single) {
      sql += " AND message_id = ?";
      args.push_back(req.message_id);
    }
    ran = execPinStatement(**tx, q(sql), args, affected);
  }
  if (!ran) return errorResponse("pin_failed");
  // A pin must touch exactly one row, and unpinning a single message must remove something.
  // Unpinning all, or hiding, may match nothing and still succeed. The check stands before the
  // commit so that a refused request is not committed.
  if ((pinning && affected != 1) || (single && !hiding && affected == 0)) return errorResponse("pin_failed");
  if ((*tx)->commit()) return errorResponse("pin_failed");

  // A new shared pin is announced to everybody, but the user who set it gets the silent frame on
  // their own connections.
  if (pinning && shared) {
    Frame quiet = eventFrame("pin_changed", pinChanged(conv, false));
    Frame loud = eventFrame("pin_changed", pinChanged(conv, true));
    std::vector<int64_t> offline;
    for (int64_t member : audience(conv, kind)) {
      // The lock is taken anew for each member and covers both the write and the connection check.
      // Pushes are only collected here and sent after the loop, when the lock is no longer held.
      WriteLock lock(mu);
      writeUserLocked(member, member == uid ? quiet : loud);
      if (member != uid && !mainConnectionLocked(member)) offline.push_back(member);
    }
    if (!cfg.webPush.VAPIDPublicKey.empty())
      for (int64_t member : offline)
        sendPushText(member, conv, "Закреплённое сообщение", "В чате закреплено сообщение");
  } else if (shared && !hiding) {
    notifyConversationMembers(conv, "pin_changed", pinChanged(conv, false));
  } else {
    // Personal changes and hiding are told to this user alone, so others don't learn of them.
    Frame frame = eventFrame("pin_changed", pinChanged(conv, false));
    WriteLock lock(mu);
    writeUserLocked(uid, frame);
  }
  return okResponse(req.type);
}

// Relies on conversationPin for the access check. A message pinned both ways yields one item with
// both flags set, ordered by its latest visible stamp. For example, a shared pin with stamp 100
// hidden at 100 is left out; pinned again at 200 it returns.
response Server::listPins(int64_t uid, request& req) {
  const std::string& conv = req.conversation_id;
  // The pins are grouped per message first; a shared pin that the reader hid
  // at its current stamp does not count.
  auto rows = db->fetch(q(R"(SELECT m.id, m.body, m.sender_id, u.avatar_key, m.reply_to_id,
        CASE WHEN rm.id IS NULL THEN NULL WHEN c.kind = 'channel' THEN c.name ELSE ru.display_name END,
        CASE WHEN c.kind = 'channel' THEN c.name ELSE COALESCE(u.display_name, '') END,
        m.created_at, m.quote_text, g.shared, g.personal
      FROM (SELECT p.message_id,
              MAX(CASE WHEN p.scope_user = 0 THEN 1 ELSE 0 END) AS shared,
              MAX(CASE WHEN p.scope_user = 0 THEN 0 ELSE 1 END) AS personal,
              MAX(p.stamp) AS top
            FROM chat_pins p
            WHERE p.conversation_id = ? AND (p.scope_user = 0 OR p.scope_user = ?)
              AND NOT (p.scope_user = 0 AND EXISTS (SELECT 1 FROM pin_hidden ph
                  WHERE ph.message_id = p.message_id AND ph.user_id = ? AND ph.stamp = p.stamp))
            GROUP BY p.message_id) g
      JOIN messages m ON m.id = g.message_id AND m.conversation_id = ?
      JOIN conversations c ON c.id = m.conversation_id
      LEFT JOIN users u ON u.id = m.sender_id
      LEFT JOIN messages rm ON rm.id = m.reply_to_id
      LEFT JOIN users ru ON ru.id = rm.sender_id
      WHERE NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
      ORDER BY g.top DESC, m.id DESC)"),
                        {conv, uid, uid, conv, uid});
  if (!rows.ok()) return errorResponse("pin_failed");
  json::array pins;
  for (const db::Row& r : *rows) {
    // The columns are read by position up to index 10, so a change to the SELECT list must be
    // carried over here.
    if (r.size() < 11) return errorResponse("pin_failed");
    const std::string id = r[0].toText(), body = r[1].toText();
    const int64_t sender = r[2].toInt();
    json::array attachments = messageAttachments(id);
    std::string preview = truncateQuote(body);
    // A message without text gets a generic label, replaced by the first attachment's file name
    // when there is one.
    if (preview.empty()) {
      preview = "Вложение";
      if (!attachments.empty())
        if (auto* name = attachments[0].as_object().if_contains("file_name"); name && name->is_string())
          preview = std::string(name->get_string());
    }
    json::object item;
    item["id"] = id;
    item["body"] = body;
    item["sender_id"] = sender;
    item["avatar_url"] = avatarURL(sender, r[3].toText());
    item["reply_to_id"] = r[4].isNull() ? json::value(nullptr) : json::value(r[4].toText());
    item["quote_author"] = r[5].isNull() ? json::value(nullptr) : json::value(r[5].toText());
    item["sender_name"] = r[6].toText();
    item["created_at"] = db::rfc3339(r[7].toTime());
    item["quote_text"] = r[8].isNull() ? json::value(nullptr) : json::value(r[8].toText());
    item["shared"] = r[9].toInt() == 1;
    item["personal"] = r[10].toInt() == 1;
    item["preview"] = preview;
    item["attachments"] = std::move(attachments);
    json::sortKeys(item);
    pins.push_back(std::move(item));
  }
  // The rows come newest first, so the single pin is the first item. With no pins the answer
  // succeeds without data.
  if (req.type == "get_pin") {
    if (pins.empty()) return okResponse("pin");
    return okResponse("pin", std::move(pins[0]));
  }
  return okResponse("pins", json::value(std::move(pins)));
}

}  // namespace velko::app
