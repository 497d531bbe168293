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

// Maps each request type to a callable with one shared signature: server, caller's uid, request. A
// pointer such as `&Server::history` fits as it stands, because std::function calls it on the
// server passed first. Lambdas adapt methods of another shape: `conversations` takes no request,
// and `clearDirectChat` and `tags` take a further bool. That bool is what tells
// "clear_direct_chat" (false) from "delete_contact" (true).
const std::unordered_map<std::string_view, Handler>& table() {
  // Built on the first call and kept until the program ends; C++ makes that first initialization
  // run once even when several threads arrive together. The keys are views, not copies, which
  // works because they point at string literals. A key taken from a temporary std::string would
  // dangle. Two entries with the same key would compile, but just one of them would stay in the
  // map, so check for an existing type before adding one.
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
      {"contacts", [](Server& s, int64_t uid, request&) { return s.contacts(uid); }},
      {"contact_requests", [](Server& s, int64_t uid, request&) { return s.contactRequests(uid); }},
      {"accept_contact_request",
       [](Server& s, int64_t uid, request& r) { return s.acceptContactRequest(uid, r); }},
      {"block_contact_request",
       [](Server& s, int64_t uid, request& r) { return s.blockContactRequest(uid, r); }},
      {"blocked_users", [](Server& s, int64_t uid, request&) { return s.blockedUsers(uid); }},
      {"unblock_user", [](Server& s, int64_t uid, request& r) { return s.unblockUser(uid, r); }},
      {"add_contact", [](Server& s, int64_t uid, request& r) { return s.addContact(uid, r); }},
      {"open_direct", [](Server& s, int64_t uid, request& r) { return s.openDirect(uid, r); }},
      {"open_mentioned_user",
       [](Server& s, int64_t uid, request& r) { return s.openMentionedUser(uid, r); }},
      {"search_users", [](Server& s, int64_t uid, request& r) { return s.searchUsers(uid, r); }},

      // Sending.
      {"message", &Server::storeMessage},
      {"send_message", &Server::storeMessage},

      // History, receipts and reactions.
      {"history", &Server::history},
      {"message_delivered", &Server::messageDelivered},
      {"mark_read", &Server::markRead},
      {"toggle_message_reaction", &Server::toggleMessageReaction},

      // Edit, delete and clear.
      {"edit_message", &Server::editMessage},
      {"delete_message", &Server::deleteMessage},
      {"clear_direct_chat",
       [](Server& s, int64_t uid, request& req) { return s.clearDirectChat(uid, req, false); }},
      {"delete_contact", [](Server& s, int64_t uid, request& req) { return s.clearDirectChat(uid, req, true); }},

      // Forwards.
      {"forward_message", &Server::forwardMessage},
      {"open_forward_source", &Server::openForwardSource},

      // Pins.
      {"pin_message", &Server::conversationPin},
      {"unpin_message", &Server::conversationPin},
      {"unpin_all", &Server::conversationPin},
      {"get_pin", &Server::conversationPin},
      {"get_pins", &Server::conversationPin},

      // Polls.
      {"get_poll", &Server::pollAction},
      {"vote_poll", &Server::pollAction},
      {"edit_poll", &Server::pollAction},
      {"close_poll", &Server::pollAction},
      {"poll_policy", &Server::pollPolicy},

      // Own profile.
      {"profile", [](Server& s, int64_t uid, request&) { return s.profile(uid); }},
      {"update_profile", &Server::updateProfile},

      // Web Push.
      {"webpush_subscribe", &Server::saveWebPushSubscription},
      {"webpush_unsubscribe", &Server::deleteWebPushSubscription},
      {"mute_conversation", &Server::setPushMute},
      {"unmute_conversation", &Server::setPushMute},

      // Walls, feed and member profiles.
      {"open_personal", &Server::openPersonal},
      {"feed", &Server::feed},
      {"member_profile", &Server::memberProfile},
      {"subscribe_wall", &Server::setWallSubscription},
      {"unsubscribe_wall", &Server::setWallSubscription},

      // Discussions.
      {"open_discussion", &Server::openDiscussion},
      {"discussion_info", &Server::discussionInfo},
      {"ban_discussion_commenter", &Server::banDiscussionCommenter},
      {"delete_discussion_comment", &Server::deleteDiscussionComment},

      // Hashtags.
      {"tag_posts", [](Server& s, int64_t uid, request& req) { return s.tags(uid, req, false); }},
      {"tag_suggestions", [](Server& s, int64_t uid, request& req) { return s.tags(uid, req, true); }},

      // Bot panels, settings, statistics, tokens and command lists.
      {"bot_list", &Server::botPanel},
      {"bot_delete", &Server::botPanel},
      {"bot_stop", &Server::botPanel},
      {"bot_resume", &Server::botPanel},
      {"bot_cancel", &Server::botPanel},
      {"bot_settings_read", &Server::botSettingsPanel},
      {"bot_settings_save", &Server::botSettingsPanel},
      {"bot_stats", &Server::botStats},
      {"bot_token_issue", &Server::manageBotToken},
      {"bot_token_replace", &Server::manageBotToken},
      {"bot_token_revoke", &Server::manageBotToken},
      {"bot_token_status", &Server::manageBotToken},
      {"bot_chat_commands", &Server::commandPanel},
      {"bot_commands_read", &Server::commandPanel},
      {"bot_commands_save", &Server::commandPanel},
      {"bot_callback", &Server::botCallback},
      {"chat_bots", &Server::chatBots},
      {"set_bot_rights", &Server::chatBots},
      {"bot_dialog", &Server::botDialog},
      {"bot_disable", &Server::botDialog},
      {"bot_block", &Server::botDialog},

      // Administration console.
      {"admin", [](Server& s, int64_t uid, request& req) { return s.adminRequest(uid, req); }},
  };
  // Handing out a reference is sound because the map is static, and const keeps callers from
  // changing it, so lookups from several connections need no lock.
  return handlers;
}

}  // namespace

// Reached from the gateway's `onMessage` once the connection is signed in and the request's token
// matches. Neither is checked again here, so another caller must settle who `uid` is first. The
// uid comes from the connection's state, not from the request. Whatever is returned, the gateway
// then puts the client's own request id on it.
response Server::dispatch(int64_t uid, request& req) {
  const auto& handlers = table();
  // The match is exact and case-sensitive: "feed" finds its handler, while "Feed" or an empty type
  // does not.
  auto it = handlers.find(req.type);
  // Types that the gateway answers itself have no entry, so "login" passed in here would also end
  // as unknown_event_type. A new request type needs an entry in the table before clients can reach
  // its method this way.
  if (it == handlers.end()) return errorResponse("unknown_event_type");
  // The request is passed by reference with its type intact. That lets one method serve several
  // types, as `conversationPin` does for five, and it lets a handler write into the request, which
  // is why the gateway saves the request id before calling.
  return it->second(*this, uid, req);
}

}  // namespace velko::app
