// The dispatch table of the WebSocket protocol: request type to handler.
// The gateway answers "login", "register", "authenticate", "close_preview"
// and "webpush_config" itself.
#include <functional>
#include <string_view>
#include <unordered_map>

#include "internal/app/server.h"

namespace velko::app {
namespace {

using Handler = std::function<response(Server&, int64_t uid, request&)>;

const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      // Conversations.

      // Contacts, requests, blocks and people search.

      // Sending.
      {"message", [](Server& s, int64_t uid, request& req) { return s.storeMessage(uid, req); }},
      {"send_message", [](Server& s, int64_t uid, request& req) { return s.storeMessage(uid, req); }},

      // History, receipts and reactions.
      {"history", [](Server& s, int64_t uid, request& req) { return s.history(uid, req); }},
      {"message_delivered",
       [](Server& s, int64_t uid, request& req) { return s.messageDelivered(uid, req); }},
      {"mark_read", [](Server& s, int64_t uid, request& req) { return s.markRead(uid, req); }},
      {"toggle_message_reaction",
       [](Server& s, int64_t uid, request& req) { return s.toggleMessageReaction(uid, req); }},

      // Edit, delete and clear.
  };
  return handlers;
}

}  // namespace

response Server::dispatch(int64_t uid, request& req) {
  const auto& handlers = table();
  auto it = handlers.find(req.type);
  if (it == handlers.end()) return errorResponse("unknown_event_type");
  return it->second(*this, uid, req);
}

}  // namespace velko::app
