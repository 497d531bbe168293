// Forwards: a readable message copied into the direct chat with a contact,
// the origin that the copy remembers (a forward of a forward keeps the
// first one), and opening that origin again.
#include <algorithm>
#include <charconv>

#include "internal/app/server.h"

namespace velko::app {
namespace {

// A NULL or empty display name becomes the fixed fallback word, while an unknown id gives no row
// at all. The text ends in its WHERE clause because `openForwardSource` appends a further
// condition.
constexpr const char* userNameSQL = "SELECT COALESCE(NULLIF(display_name,''),'Пользователь') FROM users WHERE id=?";

}  // namespace

// Checks the source and the target, finds or opens the direct chat, works out the origin, then
// hands a fresh request to `storeMessage`, so the copy is sent like any other message.
response Server::forwardMessage(int64_t uid, request& req) {
  if (req.message_id.empty() || req.target_id <= 0) return errorResponse("invalid_forward_request");
  // The left join with the NULL test drops a message the caller has hidden.
  auto source = db->fetchRow(q(R"(SELECT m.conversation_id, m.body, c.kind, m.sender_id
      FROM messages m JOIN conversations c ON c.id = m.conversation_id
      LEFT JOIN message_hidden h ON h.message_id = m.id AND h.user_id = ?
      WHERE m.id = ? AND h.message_id IS NULL)"),
                             {uid, req.message_id});
  if (!source.ok()) return errorResponse("message_unavailable");
  const std::string conv = (*source)[0].toText(), body = (*source)[1].toText(), kind = (*source)[2].toText();
  const int64_t sender = (*source)[3].toInt();
  // A caller who is not a reader may still forward from a conversation open to them as a preview.
  if (!canReadConversation(uid, conv) && !previewOpen(uid, conv)) return errorResponse("message_unavailable");
  if (kind == "wall" && sender == uid) return errorResponse("cannot_forward_own_wall_post");

  // COUNT gives a row even when nothing matches, so a zero, not a missing row, means the target is
  // no contact.
  auto contact = db->fetchRow(q("SELECT COUNT(*) FROM contacts WHERE user_id=? AND contact_id=?"), {uid, req.target_id});
  if (!contact.ok() || (*contact)[0].toInt() == 0) return errorResponse("forward_target_must_be_a_contact");

  std::string chat;
  auto direct = db->fetchRow(q("SELECT conversation_id FROM direct_conversations WHERE user_low=? AND user_high=?"),
                             {std::min(uid, req.target_id), std::max(uid, req.target_id)});
  if (direct.ok()) {
    chat = (*direct)[0].toText();
  } else {
    // Without a chat id from the lookup, `openDirect` supplies the chat. Its reply is checked step
    // by step, because the id is read out of loose JSON.
    request open;
    open.user_id = req.target_id;
    response opened = openDirect(uid, open);
    if (!opened.ok || !opened.data || !opened.data->is_object())
      return errorResponse("could_not_open_contact_conversation");
    const json::value* id = opened.data->as_object().if_contains("id");
    if (!id || !id->is_string()) return errorResponse("could_not_open_contact_conversation");
    chat = std::string(id->get_string());
  }

  auto origin = forwardOrigin(req.message_id, kind, conv, sender);
  if (!origin.ok()) return errorResponse("message_unavailable");

  // Only the text and the origin travel; the send path copies the files.
  request copy;
  copy.conversation_id = chat;
  copy.body = body;
  copy.forward = std::move(*origin);
  // This names the message just forwarded, while `forward` names the first origin. If B is a
  // forward of A and B is forwarded, the id here is B's and the origin is the one B kept.
  copy.forwardSourceID = req.message_id;
  return storeMessage(uid, copy);
}

// The struct is written `app::forwardOrigin` because inside the class the plain name means this
// method.
Result<app::forwardOrigin> Server::forwardOrigin(const std::string& messageID, const std::string& kind,
                                                 const std::string& conversationID, int64_t senderID) {
  auto kept = db->fetchRow(q("SELECT kind,source_id,name FROM message_forwards WHERE message_id=?"), {messageID});
  if (kept.ok()) return app::forwardOrigin{(*kept)[0].toText(), (*kept)[1].toText(), (*kept)[2].toText()};
  // Only a missing row means the message is no forward. Another error is passed on, or a forward
  // could be credited to the wrong origin.
  if (!kept.error().is(ErrorKind::NoRows)) return kept.error();

  app::forwardOrigin origin{kind, conversationID, ""};
  // Groups and channels are named by themselves; a wall and every other
  // chat by the one who wrote the message, and other chats stand for that
  // person.
  const bool named = kind == "channel" || kind == "group";
  // For a sender 7: a channel c1 gives channel, c1 and the channel's name; a wall w1 gives wall,
  // w1 and the name of 7; a direct chat gives user, "7" and the name of 7.
  if (!named && kind != "wall") origin = {"user", std::to_string(senderID), ""};
  auto name = named ? db->fetchRow(q("SELECT name FROM conversations WHERE id=?"), {conversationID})
                    : db->fetchRow(q(userNameSQL), {senderID});
  if (!name.ok()) return name.error();
  origin.name = (*name)[0].toText();
  return origin;
}

// Does nothing for an ordinary message. Otherwise `req.id` must already hold the new message's id,
// and the row is written through the caller's `tx`. The name is stored as it was at that time, so
// a later rename does not change this row.
Error Server::saveForward(db::Queryer& tx, const request& req) {
  if (!req.forward) return Error();
  auto done = tx.exec(q("INSERT INTO message_forwards(message_id,kind,source_id,name) VALUES(?,?,?,?)"),
                      {req.id, req.forward->kind, req.forward->id, req.forward->name});
  return done.ok() ? Error() : done.error();
}

// Starts from the copy, which the caller must still be able to read and not have hidden. Every
// refusal gives the same answer, so it does not reveal whether the origin is gone, blocked or
// private.
response Server::openForwardSource(int64_t uid, request& req) {
  const response refused = errorResponse("message_unavailable");
  auto copy = db->fetchRow(q(R"(SELECT m.conversation_id,f.kind,f.source_id FROM message_forwards f
      JOIN messages m ON m.id=f.message_id
      WHERE f.message_id=? AND NOT EXISTS(SELECT 1 FROM message_hidden h WHERE h.message_id=m.id AND h.user_id=?))"),
                           {req.message_id, uid});
  if (!copy.ok() || !canReadConversation(uid, (*copy)[0].toText())) return refused;
  const std::string kind = (*copy)[1].toText(), sourceID = (*copy)[2].toText();

  if (kind == "user") {
    int64_t other = 0;
    auto [end, ec] = std::from_chars(sourceID.data(), sourceID.data() + sourceID.size(), other);
    // The whole text must be a number: "12x" parses as 12 but stops early and is refused, as is a
    // value too large for 64 bits.
    if (ec != std::errc() || end != sourceID.data() + sourceID.size() || sourceID.empty()) return refused;
    if (other == uid) {
      json::object data;
      data["kind"] = "self";
      return okResponse(req.type, json::value(std::move(data)));
    }
    // The two pairs are the same users in both directions, so a block by either one yields no row.
    auto name = db->fetchRow(q(std::string(userNameSQL) + R"( AND NOT EXISTS(SELECT 1 FROM user_blocks
        WHERE (blocker_id=? AND blocked_id=?) OR (blocker_id=? AND blocked_id=?)))"),
                             {other, uid, other, other, uid});
    if (!name.ok()) return refused;
    const std::string displayName = (*name)[0].toText();
    auto preview = contactPreview(uid, other, displayName);
    if (!preview.ok()) return refused;
    // When the preview step has an answer of its own, that answer is the reply and no direct chat
    // is opened.
    if (preview->reply) return std::move(*preview->reply);
    request open;
    open.user_id = other;
    response opened = openDirect(uid, open);
    if (!opened.ok || !opened.data || !opened.data->is_object()) return refused;
    // A reference into `opened`, so the fields added here are part of the reply returned below.
    json::object& data = opened.data->as_object();
    data["contact_id"] = other;
    data["name"] = displayName;
    json::sortKeys(data);
    return opened;
  }

  // A public channel or group is opened by its slug, as if the client had asked for it by name, so
  // the caller need not be a member. The connection is passed along, which the gateway sets for
  // this request type. If the slug query fails, the readers' path below is tried.
  if ((kind == "channel" || kind == "group") && publicPreview(sourceID)) {
    auto slug = db->fetchRow(q("SELECT slug FROM conversations WHERE id=?"), {sourceID});
    if (slug.ok()) {
      request open;
      open.name = (*slug)[0].toText();
      open.connection = req.connection;
      return openNamedConversation(uid, open);
    }
  }

  if (!canReadConversation(uid, sourceID)) return refused;
  // The kind must still match what the copy remembers, or the origin is refused.
  auto row = db->fetchRow(q("SELECT owner_id,name FROM conversations WHERE id=? AND kind=?"), {sourceID, kind});
  if (!row.ok()) return refused;
  json::object data;
  data["id"] = sourceID;
  data["kind"] = kind;
  data["name"] = (*row)[1].toText();
  data["owner_id"] = (*row)[0].toInt();
  return okResponse(req.type, json::value(std::move(data)));
}

}  // namespace velko::app
