// The connection registry, presence and the preview registry.
#include "internal/app/server.h"
#include "internal/platform/websocket.h"

namespace velko::app {

// Finds the live connections of users and the conversation previews they have open, and queues
// event frames on them. The connection maps are used under mu: methods ending in Locked expect the
// caller to hold it, the others take it themselves. The previews have their own lock, previewsMu_,
// and where both are needed mu is taken first. Database reads are made while neither lock is held
// here, so a slow query does not hold up senders.
void Server::writeUserLocked(int64_t uid, const Frame& frame) {
  auto it = userConnections.find(uid);
  if (it == userConnections.end()) return;
  // Write failures are ignored: a broken connection is found by its reader.
  for (const ConnPtr& c : it->second) c->send(frame);
}

void Server::broadcastAll(const Frame& frame) {
  WriteLock lock(mu);
  for (auto& [uid, conns] : userConnections)
    for (const ConnPtr& c : conns) c->send(frame);
}

// Returns a reference to the stored pointer, or to a shared null one when the user has no entry,
// so callers test it before use. The reference is good only while mu stays held.
const ConnPtr& Server::mainConnectionLocked(int64_t uid) {
  static const ConnPtr none;
  auto it = clients.find(uid);
  return it == clients.end() ? none : it->second;
}

bool Server::isOnline(int64_t uid) {
  WriteLock lock(mu);
  return clients.count(uid) != 0;
}

// Tells contacts in both directions; UNION drops duplicates, so a mutual contact gets one frame.
// The lock is taken anew for each receiver, which lets other work in between.
void Server::broadcastPresence(int64_t uid) {
  auto rows = db->fetch(q(R"(SELECT user_id FROM contacts WHERE contact_id = ?
      UNION SELECT contact_id FROM contacts WHERE user_id = ?)"),
                        {uid, uid});
  if (!rows.ok() || rows->empty()) return;
  json::object data;
  data["online"] = isOnline(uid);
  data["user_id"] = uid;
  Frame frame = eventFrame("presence_changed", std::move(data));
  http::DeferredWrites deferred;  // start the writers once, after the loop
  for (const db::Row& row : *rows) {
    WriteLock lock(mu);
    if (const ConnPtr& c = mainConnectionLocked(row[0].toInt())) c->send(frame);
  }
}

bool Server::socialNetworkEnabled() {
  auto o = options();
  // An unset option counts as enabled.
  return !o.SocialNetwork.has_value() || *o.SocialNetwork;
}

// A failed read, another kind of conversation or an invalid slug all answer false. A channel also
// needs the social network to be enabled; a group does not.
bool Server::publicPreview(const std::string& conversationID) {
  auto row = db->fetchRow(
      q("SELECT kind, slug FROM conversations WHERE id = ? AND kind IN ('group', 'channel')"),
      {conversationID});
  if (!row.ok() || !validConversationSlug((*row)[1].toText())) return false;
  if ((*row)[0].toText() == "group") return true;
  return socialNetworkEnabled();
}

void Server::setPreview(int64_t uid, http::WebSocket* conn, const std::string& conversationID) {
  std::lock_guard lock(previewsMu_);
  // Each connection has one preview at a time, so opening another replaces it.
  previews_[previewKey{uid, conn}] = conversationID;
  previewCount_ = previews_.size();
}

void Server::clearPreview(int64_t uid, http::WebSocket* conn, const std::string& conversationID) {
  std::lock_guard lock(previewsMu_);
  auto it = previews_.find(previewKey{uid, conn});
  // An empty conversationID clears whatever is open. A named one clears only itself, so a late
  // close of A leaves alone a preview of B opened meanwhile.
  if (it != previews_.end() && (conversationID.empty() || it->second == conversationID))
    previews_.erase(it);
  previewCount_ = previews_.size();
}

bool Server::previewOpen(int64_t uid, const std::string& conversationID) {
  bool found = false;
  {
    std::lock_guard lock(previewsMu_);
    for (const auto& [key, conv] : previews_)
      if (key.uid == uid && conv == conversationID) {
        found = true;
        break;
      }
  }
  return found && publicPreview(conversationID);
}

void Server::previewChanged(const std::string& conversationID, std::string_view kind,
                            const std::string& messageID) {
  // With no preview open, a send costs neither a lock nor a query here.
  if (previewCount_ == 0) return;
  std::vector<previewKey> viewers;
  {
    std::lock_guard lock(previewsMu_);
    for (const auto& [key, conv] : previews_)
      if (conv == conversationID && key.conn) viewers.push_back(key);
  }
  if (viewers.empty() || !publicPreview(conversationID)) return;
  json::object data;
  data["conversation_id"] = conversationID;
  data["kind"] = kind;
  data["message_id"] = messageID;
  if (kind == "members") {
    auto row = db->fetchRow(q("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ?"),
                            {conversationID});
    // Without a count the event is dropped rather than sent with a wrong number.
    if (!row.ok()) return;
    data["member_count"] = (*row)[0].toInt();
  }
  Frame frame = eventFrame("preview_changed", std::move(data));
  // Each viewer is checked again: it may have joined, moved on or gone
  // since the walk above.
  WriteLock lock(mu);
  for (const previewKey& key : viewers) {
    {
      std::lock_guard plock(previewsMu_);
      auto it = previews_.find(key);
      if (it == previews_.end() || it->second != conversationID) continue;
    }
    // The stored pointer is only compared, never followed, since its connection may be gone.
    // Checking the user as well rejects an address now used by someone else's connection.
    auto c = connections.find(key.conn);
    if (c == connections.end() || c->second != key.uid) continue;
    for (const ConnPtr& conn : userConnections[key.uid])
      if (conn.get() == key.conn) conn->send(frame);
  }
}

}  // namespace velko::app
