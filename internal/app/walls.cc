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

}  // namespace velko::app
