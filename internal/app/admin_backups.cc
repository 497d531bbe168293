// Console actions on backups: the list, a manual archive, removal, and the
// schedule's plan. They commit the console's (empty) transaction on their
// own; the plan lives in its file, not in the database.
#include "internal/app/admin.h"
#include "internal/backup/backup.h"

namespace velko::app {

std::string Server::adminBackups(adminContext& ctx) {
  const std::string& action = ctx.req.Action;
  if (action == "backupPlan" || action == "saveBackupPlan") {
    if (action == "saveBackupPlan" && ctx.req.Value.empty()) return std::string(kAdminFailed);
    auto plan = backup::Settings(action == "saveBackupPlan" ? ctx.req.Value : "");
    if (!plan.ok()) return std::string(kAdminFailed);
    ctx.reply = okResponse("admin", json::value(std::move(*plan)));
    return "";
  }
  if (ctx.tx.commit()) return std::string(kAdminFailed);
  if (action == "createBackup" && !backup::Start(*db, cfg)) return std::string(kAdminFailed);
  if (action == "deleteBackup") {
    if (backup::Delete(ctx.req.Key)) return std::string(kAdminFailed);
    // The console's transaction is over: the log row goes in on its own,
    // and the archive is gone whether or not it can be written.
    (void)db->exec(q("INSERT INTO admin_log(actor,action,subject) VALUES(?,?,?)"),
                   {ctx.requester, action, ctx.req.Key});
  }
  auto listing = backup::List();
  if (!listing.ok()) return std::string(kAdminFailed);
  ctx.reply = okResponse("admin", json::value(backup::toJSON(*listing)));
  return "";
}

}  // namespace velko::app
