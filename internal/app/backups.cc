// Downloading a backup archive over HTTP: administrators only, with the
// session in the "Authorization" header.
#include <sys/stat.h>
#include <unistd.h>

#include "internal/app/server.h"
#include "internal/backup/backup.h"
#include "internal/platform/http.h"

namespace velko::app {

void Server::downloadBackup(http::Exchange& ex) {
  const http::Request& req = ex.request();
  http::Response& resp = ex.response();
  auto refuse = [&](int status, std::string_view text) {
    resp = http::Response::text(status, text);
    resp.set("Cache-Control", "no-store");
  };
  // A token in the query would end up in logs and histories: an archive of
  // everything is given only for the header.
  auto uid = mediaUser(req);
  if (!uid || req.header("Authorization").empty()) return refuse(403, "forbidden");
  auto admin = db->fetch(
      q("SELECT id FROM users WHERE id=? AND role='admin' AND NOT EXISTS(SELECT 1 FROM suspended_users WHERE "
        "user_id=users.id)"),
      {*uid});
  if (!admin.ok() || admin->empty()) return refuse(403, "forbidden");

  std::string name = req.params.count("name") ? req.params.at("name") : "";
  auto fd = backup::Archive(name);
  if (!fd.ok()) return refuse(404, "404 page not found");
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    ::close(*fd);
    return refuse(404, "404 page not found");
  }
  // The download is recorded even if the reader goes away midway; a
  // failing record does not stop it.
  (void)db->exec(q("INSERT INTO admin_log(actor,action,subject) VALUES(?,?,?)"), {*uid, "downloadBackup", name});

  resp.set("Cache-Control", "no-store");
  resp.set("Content-Type", "application/zip");
  resp.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::serveContent(req, resp, *fd, modified);
}

}  // namespace velko::app
