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
      {"conversations", [](Server& s, int64_t uid, request&) { return s.conversations(uid); }},
      {"create_conversation", &Server::createConversation},
      {"search_conversations", &Server::searchConversations},
      {"open_named_conversation", &Server::openNamedConversation},
      {"join_conversation", &Server::openNamedConversation},
      {"leave_conversation", &Server::leaveConversation},
      {"delete_conversation", &Server::deleteConversation},
      {"add_member", &Server::addMember},
      {"rename_conversation", &Server::editConversation},
      {"set_conversation_avatar", &Server::editConversation},

      // Contacts, requests, blocks and people search.

      // Sending.

      // History, receipts and reactions.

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
