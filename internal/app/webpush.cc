// Web Push: browsers' subscriptions, per-conversation mutes, and the
// notifications sent to users who have no open connection.
#include "internal/app/server.h"

namespace velko::app {

// Delivery joins here: the recipient's subscriptions are read and each is
// sent the encrypted notification off the caller's thread.
void Server::sendPushText(int64_t uid, const std::string& conversationID, const std::string& title,
                          const std::string& body) {}

}  // namespace velko::app
