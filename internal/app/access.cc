// Who may read a conversation and who is told about it. Every read here
// goes through the server's handle, outside any transaction of the caller,
// and a database error always reads as "no".
#include "internal/app/server.h"
#include "internal/platform/websocket.h"

namespace velko::app {

// Answers whether a user may read a conversation and derives the recipients of an event from the
// same rules. A discussion is first traced to the conversation that holds its post, then one query
// checks that source. A wall is open to its owner and to users who hold the owner as a contact and
// are not blocked by the owner; other kinds are open to their members. The wall rule is written
// out in both the access query and the audience query, so a change must be made in both.
Result<Server::SourceAccess> Server::sourceAccess(int64_t uid, const std::string& conversationID) {
  auto row = db->fetchRow(q(R"(SELECT c.kind, CASE WHEN
        (c.kind = 'wall' AND (c.owner_id = ? OR (
            EXISTS (SELECT 1 FROM contacts ct WHERE ct.user_id = ? AND ct.contact_id = c.owner_id)
            AND NOT EXISTS (SELECT 1 FROM user_blocks b WHERE b.blocker_id = c.owner_id AND b.blocked_id = ?))))
        OR (c.kind <> 'wall' AND EXISTS (SELECT 1 FROM conversation_members m
            WHERE m.conversation_id = c.id AND m.user_id = ?)) THEN 1 ELSE 0 END
      FROM conversations c WHERE c.id = ?)"),
                          {uid, uid, uid, uid, conversationID});
  if (!row.ok()) return row.error();
  return SourceAccess{(*row)[0].toText(), (*row)[1].toInt() == 1};
}

// Looks only at the conversation named: it neither traces a discussion to its post nor asks
// whether the social network is on, both of which canReadConversation does before calling it.
bool Server::canReadSource(int64_t uid, const std::string& conversationID) {
  auto access = sourceAccess(uid, conversationID);
  return access.ok() && access->readable;
}

bool Server::canReadConversation(int64_t uid, const std::string& conversationID) {
  // For a discussion the second column is the conversation of its post, otherwise the id itself. A
  // discussion whose post is gone gives no row and so cannot be read.
  auto row = db->fetchRow(q(R"(SELECT c.kind, COALESCE(m.conversation_id, c.id)
      FROM conversations c
      LEFT JOIN channel_post_discussions d ON d.conversation_id = c.id
      LEFT JOIN messages m ON m.id = d.post_id
      WHERE c.id = ? AND (c.kind <> 'discussion' OR m.id IS NOT NULL))"),
                          {conversationID});
  if (!row.ok()) return false;
  std::string kind = (*row)[0].toText();
  if ((kind == "discussion" || kind == "wall" || kind == "channel") && !socialNetworkEnabled())
    return false;
  return canReadSource(uid, (*row)[1].toText());
}

std::vector<int64_t> Server::conversationMembers(const std::string& conversationID) {
  std::vector<int64_t> members;
  auto rows = db->fetch(q("SELECT user_id FROM conversation_members WHERE conversation_id = ?"),
                        {conversationID});
  // A failed read gives the same empty list as a conversation without members.
  if (!rows.ok()) return members;
  members.reserve(rows->size());
  for (const db::Row& r : *rows) members.push_back(r[0].toInt());
  return members;
}

std::vector<int64_t> Server::audience(const std::string& conversationID, std::string kind) {
  std::vector<int64_t> out;
  if (kind.empty()) {
    auto kindRow = db->fetchRow(q("SELECT kind FROM conversations WHERE id = ?"), {conversationID});
    if (!kindRow.ok()) return out;
    kind = (*kindRow)[0].toText();
  }
  if (kind == "wall") {
    if (!socialNetworkEnabled()) return out;
    auto rows = db->fetch(q(R"(SELECT owner_id FROM conversations WHERE id = ?
        UNION SELECT ct.user_id FROM contacts ct, conversations c
        WHERE c.id = ? AND ct.contact_id = c.owner_id
          AND NOT EXISTS (SELECT 1 FROM user_blocks b WHERE b.blocker_id = c.owner_id AND b.blocked_id = ct.user_id))"),
                          {conversationID, conversationID});
    if (!rows.ok()) return out;
    for (const db::Row& r : *rows)
      if (!r[0].isNull()) out.push_back(r[0].toInt());
    return out;
  }
  out = conversationMembers(conversationID);
  // A membership row is not enough in a discussion: each user must still be able to read the
  // post's conversation, at the cost of one check per user.
  if (kind == "discussion")
    std::erase_if(out, [&](int64_t uid) { return !canReadConversation(uid, conversationID); });
  return out;
}

void Server::notifyConversationMembers(const std::string& conversationID, std::string_view type,
                                       std::optional<json::object> data) {
  if (type == "message" || type == "message_edited" || type == "message_deleted" ||
      type == "link_ready" || type == "poll_changed" || type == "discussion_comment_count_changed") {
    // Taken out now because `data` is moved into the frame below; it stays empty when no text id
    // is present.
    std::string messageID;
    if (data)
      if (auto it = data->find("message_id"); it != data->end() && it->value().is_string())
        messageID = std::string(it->value().get_string());
    previewChanged(conversationID, type, messageID);
  }
  Frame frame = eventFrame(type, std::move(data));
  // The audience is read before `mu` is taken, and the lock is then held for one user at a time,
  // so no database read runs under it.
  std::vector<int64_t> members = audience(conversationID);
  http::DeferredWrites deferred;  // start the writers once, after the loop
  for (int64_t uid : members) {
    WriteLock lock(mu);
    writeUserLocked(uid, frame);
  }
}

}  // namespace velko::app
