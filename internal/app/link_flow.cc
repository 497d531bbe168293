// Link previews of messages: which stored value a new or edited message
// gets, and how it reaches the announced message object.
//
// Cards are made by the link fetcher; until it is wired in here, a link that
// has no card yet gets none, while the values that need no fetch (an
// unchanged link of an edited message, the card of a forwarded one) are
// kept.
#include "internal/app/server.h"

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
  if (req.link_url.empty() || req.body.find(req.link_url) == std::string::npos) return link;
  if (req.type == "edit_message") {
    auto row = db->fetchRow(q("SELECT link_preview FROM messages WHERE id=? AND sender_id=?"),
                            {req.message_id, uid});
    if (row.ok() && !(*row)[0].isNull() && cardFor((*row)[0].toText(), req.link_url)) {
      link.stored = (*row)[0].toText();
      return link;
    }
  }
  return link;
}

void Server::finishLink(const messageLink& link, json::object& message) { attachLink(message, link.stored); }

void Server::attachLink(json::object& message, const std::string& stored) {
  if (stored.empty()) return;
  if (stored.starts_with(kPendingPrefix)) {
    message["link_pending"] = stored;
    return;
  }
  if (auto card = json::parse(stored); card.ok()) message["link_preview"] = std::move(*card);
}

}  // namespace velko::app
