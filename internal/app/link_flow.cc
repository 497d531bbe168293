// Link previews of messages: which stored value a new or edited message
// gets, how it reaches the announced message object, the pending marker
// that a finished fetch replaces ("link_ready"), and the "link_preview"
// request of a message being written.
#include "internal/app/server.h"
#include "internal/linkfetch/cache.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"

namespace velko::app {
namespace {

constexpr std::string_view kPendingPrefix = "pending:";

// Whether a stored value is a card for exactly this link.
bool cardFor(const std::string& stored, const std::string& link) {
  auto card = json::parse(stored);
  if (!card.ok() || !card->is_object()) return false;
  const json::object& o = card->get_object();
  auto it = o.find("url");
  return it != o.end() && it->value().is_string() && it->value().get_string() == link;
}

json::value cardValue(const linkfetch::Card& card) {
  if (!card) return nullptr;
  auto v = json::parse(linkpage::encodeCard(*card));
  return v.ok() ? std::move(*v) : json::value(nullptr);
}

}  // namespace

Server::messageLink Server::prepareLink(int64_t uid, const request& req) {
  messageLink link;
  if (req.poll) return link;
  if (!req.forwardSourceID.empty()) {
    // The card travels only with an unchanged body, and a card still being
    // fetched stays with the message that asked for it.
    auto row = db->fetchRow(q("SELECT COALESCE(link_preview,'') FROM messages WHERE id=? AND body=?"),
                            {req.forwardSourceID, req.body});
    if (row.ok() && !(*row)[0].toText().starts_with(kPendingPrefix)) link.stored = (*row)[0].toText();
    return link;
  }
  std::string url = req.link_url;
  if (req.botReply) url = req.body.find('`') == std::string::npos ? linkfetch::botURL(req.body) : "";
  if (url.empty() || req.body.find(url) == std::string::npos) return link;
  if (req.type == "edit_message") {
    auto row = db->fetchRow(q("SELECT link_preview FROM messages WHERE id=? AND sender_id=?"),
                            {req.message_id, uid});
    if (row.ok() && !(*row)[0].isNull() && cardFor((*row)[0].toText(), url)) {
      link.stored = (*row)[0].toText();
      return link;
    }
  }
  auto entry = links_->start(uid, url);
  if (!entry) return link;
  linkfetch::Card card;
  if (links_->finished(*entry, &card)) {
    if (card) link.stored = linkpage::encodeCard(*card);
    return link;
  }
  auto marker = token();
  if (!marker.ok()) return link;
  link.stored = std::string(kPendingPrefix) + *marker;
  link.entry = std::move(entry);
  return link;
}

void Server::finishLink(const messageLink& link, json::object& message) {
  attachLink(message, link.stored);
  if (!link.entry) return;
  auto text = [&](std::string_view key) -> std::string {
    auto it = message.find(key);
    return it != message.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
  };
  publishLink(link.entry, text("id"), text("conversation_id"), link.stored);
}

void Server::attachLink(json::object& message, const std::string& stored) {
  if (stored.empty()) return;
  if (stored.starts_with(kPendingPrefix)) {
    message["link_pending"] = stored;
    return;
  }
  if (auto card = json::parse(stored); card.ok()) message["link_preview"] = std::move(*card);
}

void Server::publishLink(const std::shared_ptr<linkfetch::LinkEntry>& entry, const std::string& messageID,
                         const std::string& conversationID, const std::string& marker) {
  links_->whenDone(entry, [this, messageID, conversationID, marker](const linkfetch::Card& card) {
    // The fetch's thread only hands over: the update and the event are a
    // worker's task.
    http::post([this, messageID, conversationID, marker, card] {
      db::Value stored = card ? db::Value(linkpage::encodeCard(*card)) : db::Value();
      // Replaces only this message's own marker: an edit or a delete since
      // then leaves nothing to change.
      auto changed = db->exec(q("UPDATE messages SET link_preview=? WHERE id=? AND link_preview=?"),
                              {stored, messageID, marker});
      if (!changed.ok() || *changed == 0) return;
      json::object data;
      data["id"] = messageID;
      data["conversation_id"] = conversationID;
      data["link_pending"] = marker;
      data["link_preview"] = cardValue(card);
      notifyConversationMembers(conversationID, "link_ready", std::move(data));
    });
  });
}

void Server::draftLink(const ConnPtr& conn, int64_t uid, const request& req) {
  auto reply = [this, conn, uid, id = req.id](std::optional<json::value> data) {
    response r = okResponse("link_preview", std::move(data));
    r.id = id;
    auto frame = std::make_shared<const std::string>(encodeResponse(r));
    WriteLock lock(mu);
    // Only to the same user on a connection that is still theirs.
    auto it = connections.find(conn.get());
    if (it != connections.end() && it->second == uid) conn->send(frame);
  };
  auto entry = links_->start(uid, req.link_url);
  if (!entry) {
    reply(std::nullopt);
    return;
  }
  links_->whenDone(entry, [reply](const linkfetch::Card& card) { reply(cardValue(card)); });
}

void Server::clearPendingLinks() {
  auto cleared = db->exec(q("UPDATE messages SET link_preview=NULL WHERE link_preview LIKE 'pending:%'"));
  if (!cleared.ok()) logLine("link previews: pending markers not cleared: " + cleared.error().message());
}

}  // namespace velko::app
