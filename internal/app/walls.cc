// Walls, the feed and member profiles.
#include "internal/app/server.h"

namespace velko::app {

// Wall access follows contact rows and blocks; a client that is told
// reloads what it shows of other people's walls.
void Server::wallAccessChanged(int64_t uid) {
  Frame frame = eventFrame("wall_access_changed");
  WriteLock lock(mu);
  writeUserLocked(uid, frame);
}

// Stands in until member profiles land: it will answer whether the
// attachment is on one of the three newest own posts of the wall's owner
// that the viewer would see in the owner's profile preview.
bool Server::previewMedia(int64_t viewer, const std::string& conversationID, const std::string& attachmentID) {
  return false;
}

}  // namespace velko::app
