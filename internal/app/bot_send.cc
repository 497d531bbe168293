// The writing methods of bots: sending a text message, editing its text or
// keyboard, deleting a message, answering a button press and removing a
// member; who a bot is in a chat; and the answers of repeated sends that
// carry the same Idempotency-Key.
#include <optional>
#include <string>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/database/tags.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

// Carries the writing methods of the bot API along one path: decode the body, check it against the
// method, resolve token and chat to the bot's user id, then act. botSend drives this and hands
// edits, deletions and button answers to botChange and removals to removeChatMember. sendMessage
// is the one method here with replay protection: replaySend looks in bot_sends before storeMessage
// runs, and sendError looks again if storing reports a duplicate. The helpers that return bool
// have written the response when they return true, so the caller must not write another.
constexpr size_t kMaxTextBytes = 16384;
// Counted in bytes, so 256 two-byte letters already fill it.
constexpr size_t kMaxCallbackTextBytes = 512;
constexpr size_t kMaxKeyboardRows = 10;
constexpr size_t kMaxSendKeyBytes = 128;

// The JSON body of the methods served by `botSend`.
struct sendBody {
  int64_t user_id = 0;
  std::string message_id;
  int64_t callback_id = 0;
  std::string chat_id, text;
  std::optional<Keyboard> keyboard;  // absent or null: none
};

// One decoder serves all the methods, so a field is checked for its type even where the method
// ignores it: a text in callback_id makes a sendMessage fail too.
Result<sendBody> decodeSendBody(std::string_view raw) {
  auto body = readBotBody(raw, {"user_id", "message_id", "callback_id", "chat_id", "text", "keyboard"});
  if (!body.ok()) return body.error();
  json::Fields f(*body);
  sendBody b;
  for (Error err : {f.get("user_id", b.user_id), f.get("message_id", b.message_id),
                    f.get("callback_id", b.callback_id), f.get("chat_id", b.chat_id), f.get("text", b.text)})
    if (err) return err;
  if (const json::value* k = f.find("keyboard"); k && !k->is_null()) {
    if (!k->is_array()) return json::Fields::typeError("keyboard", *k, "array");
    auto rows = decodeKeyboard(k->get_array());
    if (!rows.ok()) return rows.error();
    b.keyboard = std::move(*rows);
  }
  return b;
}

// The body as the fingerprint sees it: the six keys in their order, the
// keyboard as given (null when there is none).
json::object fingerprintBody(const sendBody& b) {
  // The digest of this object is compared with stored ones. Adding, renaming or reordering keys
  // would change it, and a retry of a send recorded before the change would then be taken for a
  // different body and get 409.
  json::object o;
  o["user_id"] = b.user_id;
  o["message_id"] = b.message_id;
  o["callback_id"] = b.callback_id;
  o["chat_id"] = b.chat_id;
  o["text"] = b.text;
  o["keyboard"] = b.keyboard ? json::value(keyboardJSON(*b.keyboard)) : json::value(nullptr);
  return o;
}

// Whether the method's own requirement of the body holds.
bool methodBodyOK(std::string_view method, const sendBody& b) {
  // The general text limit holds for all methods, also those that do not use the text.
  if (b.chat_id.empty() || b.text.size() > kMaxTextBytes) return false;
  if (b.keyboard && b.keyboard->size() > kMaxKeyboardRows) return false;
  // Trimming serves the test alone; the text is stored with its outer spaces.
  if (method == "sendMessage" || method == "editMessageText") return !trimSpace(b.text).empty();
  // Tests that a keyboard was given, not that it has rows. Null or a missing key is refused, as
  // there would be nothing to change.
  if (method == "editMessageKeyboard") return b.keyboard.has_value();
  if (method == "answerCallback") return b.text.size() <= kMaxCallbackTextBytes;
  return true;
}

}  // namespace

// The callers put the method name first in the array, so equal bodies sent to different methods
// get different digests.
std::string sendFingerprint(const json::array& values) { return botDigest(json::encode(values)); }

void Server::botSend(http::Exchange& ex, const std::string& handle) {
  http::Response& w = ex.response();
  const http::Request& r = ex.request();
  const std::string method = r.path.substr(std::string_view("/bot/").size());
  auto body = decodeSendBody(r.body);
  if (!body.ok() || !methodBodyOK(method, *body)) return botFailure(w, 400);

  std::string key, fingerprint;
  if (method == "sendMessage") {
    key = r.header("Idempotency-Key");
    // Taken before checkKeyboard is handed the random version below. A digest that took in fresh
    // random bytes would differ on each retry and no repeat would be recognised.
    if (!key.empty()) fingerprint = sendFingerprint(json::array{json::value("sendMessage"), fingerprintBody(*body)});
  }
  // One version for every callback button of this request.
  auto random = crypto::randomBytes(16);
  if (!random.ok()) return botFailure(w, 503);
  if (body->keyboard)
    if (auto refused = checkKeyboard(*body->keyboard, crypto::hexEncode(*random))) return botFailure(w, 400, *refused);

  auto bot = botPeer(r, handle, body->chat_id);
  if (!bot.ok()) return botFailure(w, 403);
  // The right to remove was tested in chatPeer by the request path, but a direct chat passes
  // botPeer without that test; the statement in removeChatMember therefore asks for can_remove
  // itself.
  if (method == "removeChatMember") return removeChatMember(w, *bot, body->chat_id, body->user_id);
  if (method != "sendMessage")
    return botChange(w, *bot, handle, method, body->callback_id, body->chat_id, body->message_id, body->text,
                     body->keyboard);

  // Comes after botPeer, so a bot that has lost its access gets 403 even for a key that it used
  // with success before.
  if (replaySend(w, *bot, key, fingerprint)) return;
  request req;
  req.botReply = true;
  // Key and digest travel with the message, so that storeMessage can report "duplicate_send" when
  // the key is already taken.
  req.sendKey = key;
  req.sendHash = fingerprint;
  req.conversation_id = body->chat_id;
  req.body = body->text;
  if (body->keyboard) req.keyboard = std::move(*body->keyboard);
  response sent = storeMessage(*bot, req);
  if (sent.ok) return botOK(w, {{"message_id", sent.id}});
  // A false result means that sendError wrote nothing, and the refusal is answered here.
  if (!sendError(w, *bot, key, fingerprint, sent)) botFailure(w, 403);
}

// Resolves the caller to the bot's user id for this chat. The direct chat is tried first: it needs
// a matching token digest, an active bot, an enabled dialog and no block in either direction. If
// that finds no row or fails, chatPeer tries the group and channel rights, and its result is
// final.
Result<int64_t> Server::botPeer(const http::Request& r, const std::string& handle, const std::string& chatID) {
  const std::string digest = botDigest(bearerToken(r.header("Authorization")));
  auto direct = db->fetchRow(q(R"(SELECT b.id FROM users b
      JOIN direct_conversations d ON (d.user_low=b.id OR d.user_high=b.id)
      JOIN bot_tokens t ON b.email='@'||t.handle JOIN managed_bots a ON a.handle=t.handle
      WHERE t.handle=? AND t.digest=? AND a.status='active' AND b.role='managed_bot' AND d.conversation_id=?
        AND NOT EXISTS(SELECT 1 FROM user_blocks WHERE (blocker_id=d.user_low AND blocked_id=d.user_high)
          OR (blocker_id=d.user_high AND blocked_id=d.user_low))
        AND EXISTS(SELECT 1 FROM bot_dialogs WHERE handle=t.handle AND chat_id=d.conversation_id AND enabled=1))"),
                             {handle, digest, chatID});
  if (direct.ok()) return (*direct)[0].toInt();
  return chatPeer(r, handle, chatID);
}

Result<int64_t> Server::chatPeer(const http::Request& r, const std::string& handle, const std::string& chatID) {
  const Error refused("the bot may not act in this chat", ErrorKind::NoRows);
  const std::string digest = botDigest(bearerToken(r.header("Authorization")));
  auto rights = db->fetchRow(q(R"(SELECT b.id,p.read_mode,p.can_send,p.can_delete,p.can_remove,c.kind FROM bot_rights p
      JOIN conversations c ON c.id=p.chat_id AND c.kind IN ('group','channel')
      JOIN users b ON b.id=p.bot_id AND b.role='managed_bot' JOIN bot_tokens t ON b.email='@'||t.handle
      JOIN managed_bots a ON a.handle=t.handle
      WHERE t.handle=? AND t.digest=? AND a.status='active' AND p.chat_id=?)"),
                             {handle, digest, chatID});
  if (!rights.ok()) return refused;
  const db::Row& p = *rights;
  // The setting is read on each call, so switching the social network off stops bots in channels
  // while their rights rows stay.
  if (p[5].toText() == "channel" && !socialNetworkEnabled()) return refused;
  const bool send = p[2].toBool();
  // can_send is the rule for any path not named below, which includes the poll methods. With read
  // "commands" and send false, a bot may fetch files but not post; with only can_delete it may
  // delete but not edit. Removing members depends on can_remove alone.
  bool allowed = send;
  if (r.path == "/bot/getFile" || r.path == "/bot/downloadFile") allowed = p[1].toText() != "off" || send;
  else if (r.path == "/bot/deleteMessage") allowed = send || p[3].toBool();
  else if (r.path == "/bot/removeChatMember") allowed = p[4].toBool();
  if (!allowed) return refused;
  return p[0].toInt();
}

// Returns true once a response is written, and false when the caller should go on with the send.
bool Server::replaySend(http::Response& w, int64_t botID, const std::string& key, const std::string& fingerprint) {
  if (key.empty()) return false;
  if (key.size() > kMaxSendKeyBytes) {
    botFailure(w, 400);
    return true;
  }
  auto record = db->fetchRow(q("SELECT fingerprint,message_id,file_id FROM bot_sends WHERE bot_id=? AND request_key=?"),
                             {botID, key});
  if (!record.ok()) {
    // Only a missing record means a first send. After any other error it is unknown whether the
    // message was posted, so the request ends with 503 rather than risk a second copy.
    if (record.error().is(ErrorKind::NoRows)) return false;
    botFailure(w, 503);
    return true;
  }
  // The same key with another body is a conflict, not a repeat. Returning the old message id would
  // hide that the new text was never sent.
  if ((*record)[0].toText() != fingerprint) {
    botFailure(w, 409);
    return true;
  }
  json::object keys{{"message_id", (*record)[1].toText()}};
  if (std::string file = (*record)[2].toText(); !file.empty()) keys["file_id"] = file;
  botOK(w, std::move(keys));
  return true;
}

bool Server::sendError(http::Response& w, int64_t botID, const std::string& key, const std::string& fingerprint,
                       const response& failed) {
  // Two requests with one key can both pass the first lookup before either is stored. The loser
  // arrives here and answers with the winner's message id; if no record is found, it gets 503 and
  // the bot can retry.
  if (failed.error_code == "duplicate_send") {
    if (!replaySend(w, botID, key, fingerprint)) botFailure(w, 503);
    return true;
  }
  if (failed.error_code == "message_storage_failed") {
    botFailure(w, 503);
    return true;
  }
  return false;
}

// Deleting and answering return from their own branches; the rest of the method is shared by the
// two edits. botSend has already resolved botID for this chat.
void Server::botChange(http::Response& w, int64_t botID, const std::string& handle, std::string_view method,
                       int64_t callbackID, const std::string& chatID, const std::string& messageID,
                       const std::string& text, const std::optional<Keyboard>& keyboard) {
  if (method == "deleteMessage") {
    request req;
    req.botReply = true;
    req.conversation_id = chatID;
    req.message_id = messageID;
    req.mode = "everyone";
    if (!deleteMessage(botID, req).ok) return botFailure(w, 403);
    return botOK(w);
  }

  if (method == "answerCallback") {
    // Test and mark are one statement, so of two answers to the same press just one gets a row
    // back and the other gets 403. A press older than the retention limit is refused, even if the
    // cleanup has not removed it yet.
    auto press = db->fetchRow(q("UPDATE bot_updates SET answered=1 WHERE id=? AND chat_id=? AND handle=? "
                                "AND callback<>'' AND answered=0 AND queued_at>? RETURNING actor_id"),
                              {callbackID, chatID, handle, botCutoff(unixNow())});
    if (!press.ok()) return botFailure(w, 403);
    json::object data{{"conversation_id", chatID}, {"text", text}};
    // The answer goes to the user who pressed. With actor 0 there is no single user to address, so
    // the whole chat is told.
    if (int64_t actor = (*press)[0].toInt(); actor != 0) {
      Frame frame = eventFrame("bot_callback_answer", data);
      WriteLock lock(mu);
      writeUserLocked(actor, frame);
    } else {
      notifyConversationMembers(chatID, "bot_callback_answer", std::move(data));
    }
    return botOK(w);
  }

  // editMessageText and editMessageKeyboard: the bot's own message in that
  // chat, never a poll.
  auto own = db->fetchRow(q(R"(SELECT m.body,c.kind FROM messages m JOIN conversations c ON c.id=m.conversation_id
      WHERE m.id=? AND m.sender_id=? AND m.conversation_id=? AND NOT EXISTS(SELECT 1 FROM polls WHERE message_id=m.id))"),
                          {messageID, botID, chatID});
  if (!own.ok()) return botFailure(w, 403);
  const bool textEdit = method == "editMessageText";
  const std::string body = textEdit ? text : (*own)[0].toText();
  const std::string kind = (*own)[1].toText();

  messageLink link;
  if (textEdit) {
    request edit;
    edit.botReply = true;
    edit.body = text;
    edit.conversation_id = chatID;
    edit.message_id = messageID;
    // Prepared before the transaction begins, so no transaction stays open during this work. For a
    // keyboard edit link stays empty and is not used.
    link = prepareLink(botID, edit);
  }
  // One time, as the driver keeps it, is stored and announced.
  const db::Time editedAt = db::now(db->driver());
  auto fail = [&](std::string_view step, const Error& err) {
    logLine(cat("Bot API ", method, " ", step, ": ", err.message()));
    botFailure(w, 503);
  };
  auto tx = db->begin();
  if (!tx.ok()) return fail("begin", tx.error());
  // An empty stored link writes NULL, which clears the preview of the old text. A keyboard edit
  // leaves body and preview alone but still moves edited_at.
  Result<int64_t> updated =
      textEdit ? (*tx)->exec(q("UPDATE messages SET body=?,link_preview=?,edited_at=? WHERE id=?"),
                             {text, link.stored.empty() ? db::Value() : db::Value(link.stored), editedAt, messageID})
               : (*tx)->exec(q("UPDATE messages SET edited_at=? WHERE id=?"), {editedAt, messageID});
  if (!updated.ok()) return fail("update message", updated.error());
  // A post's hashtags follow its new text.
  if (textEdit && (kind == "channel" || kind == "wall"))
    if (Error err = db::ReindexTags(**tx, messageID, text)) return fail("update message", err);
  // Without a keyboard in the request the stored one stays, and the event below leaves the key
  // out, so that "absent" reads as unchanged.
  if (keyboard) {
    auto stored = (*tx)->exec(q("INSERT INTO message_keyboards(message_id,layout) VALUES(?,?) "
                                "ON CONFLICT(message_id) DO UPDATE SET layout=excluded.layout"),
                              {messageID, json::encode(keyboardJSON(*keyboard))});
    if (!stored.ok()) return fail("update keyboard", stored.error());
  }
  // The event is sent after the commit: a client that reloads on it finds the new text, and a
  // failed edit is never announced.
  if (Error err = (*tx)->commit()) return fail("commit", err);

  json::object data;
  data["id"] = messageID;
  data["conversation_id"] = chatID;
  data["body"] = body;
  data["edited_at"] = db::rfc3339(editedAt);
  if (keyboard) data["keyboard"] = keyboardJSON(*keyboard);
  if (textEdit) {
    // The nulls go in before finishLink gets the same object, so whatever it sets for these keys
    // wins; otherwise they tell clients that the old preview is gone.
    data["link_preview"] = nullptr;
    data["link_pending"] = nullptr;
    finishLink(link, data);
  }
  json::sortKeys(data);
  notifyConversationMembers(chatID, "message_edited", std::move(data));
  botOK(w);
}

// One DELETE holds all the conditions, so none can change between check and removal. The target
// must have the plain role 'member' in the chat, must not be a bot or an admin and must not own
// the chat; the bot needs can_remove. Failing any of these deletes no row and gives 403.
void Server::removeChatMember(http::Response& w, int64_t botID, const std::string& chatID, int64_t userID) {
  auto removed = db->exec(q(R"(DELETE FROM conversation_members WHERE conversation_id=? AND user_id=? AND role='member'
      AND EXISTS(SELECT 1 FROM users WHERE id=? AND role NOT IN ('managed_bot','system_botmaster','deleted_bot','admin'))
      AND EXISTS(SELECT 1 FROM bot_rights p JOIN conversations c ON c.id=p.chat_id
        WHERE p.chat_id=? AND p.bot_id=? AND p.can_remove AND c.owner_id<>?))"),
                          {chatID, userID, userID, chatID, botID, userID});
  if (!removed.ok()) return botFailure(w, 503);
  if (*removed == 0) return botFailure(w, 403);
  notifyConversationMembers(chatID, "conversations_changed");
  {
    // The removed user is no longer among the members notified above and needs a frame of their
    // own. Its content does not vary, so it is built once and reused.
    static const Frame changed = lastingFrame(eventFrame("conversations_changed"));
    WriteLock lock(mu);
    writeUserLocked(userID, changed);
  }
  botOK(w);
}

}  // namespace velko::app
