// The administration console's frame: every console request is one action
// of the "admin" object, checked again for an administrator inside its own
// transaction, and audited in `admin_log` in that transaction.
#include "internal/app/admin.h"

#include <unordered_map>

#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/mail.h"
#include "internal/platform/text.h"

namespace velko::app {
namespace {

Error readBranding(const json::value& v, config::Branding& b) {
  if (!v.is_object()) return json::Fields::typeError("Branding", v, "object");
  json::Fields f(v.get_object());
  Error err;
  auto take = [&](Error e) { if (!err && e) err = e; };
  take(f.get("name", b.Name));
  take(f.get("welcome", b.Welcome));
  take(f.get("logo", b.Logo));
  take(f.get("icon", b.Icon));
  take(f.get("background", b.Background));
  take(f.get("accent", b.Accent));
  take(f.get("support", b.Support));
  take(f.get("privacy", b.Privacy));
  take(f.get("terms", b.Terms));
  return err;
}

Error readLimits(const json::value& v, ownershipLimits& l) {
  if (!v.is_object()) return json::Fields::typeError("Limits", v, "object");
  json::Fields f(v.get_object());
  Error err;
  auto take = [&](Error e) { if (!err && e) err = e; };
  take(f.get("Groups", l.Groups));
  take(f.get("Channels", l.Channels));
  take(f.get("Bots", l.Bots));
  take(f.get("Creation", l.Creation));
  return err;
}

Error readStaff(const json::value& v, std::vector<staffRow>& rows) {
  if (!v.is_array()) return json::Fields::typeError("Staff", v, "array");
  for (const json::value& e : v.get_array()) {
    staffRow row;
    if (!e.is_null()) {
      if (!e.is_object()) return json::Fields::typeError("Staff", e, "object");
      json::Fields f(e.get_object());
      if (Error err = f.get("Name", row.Name)) return err;
      if (Error err = f.get("Email", row.Email)) return err;
      if (Error err = f.get("Password", row.Password)) return err;
    }
    rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

Result<adminRequest> decodeAdminRequest(const json::object* admin) {
  adminRequest r;
  if (!admin) return r;
  json::Fields f(*admin);
  Error err;
  auto take = [&](Error e) { if (!err && e) err = e; };
  take(f.get("IDs", r.IDs));
  if (const json::value* v = f.find("Staff"); v && !v->is_null()) take(readStaff(*v, r.Staff));
  if (const json::value* v = f.find("Branding"); v && !v->is_null()) {
    r.Branding.emplace();
    take(readBranding(*v, *r.Branding));
  }
  take(f.get("UploadMiB", r.UploadMiB));
  if (const json::value* v = f.find("Limits"); v && !v->is_null()) {
    r.Limits.emplace();
    take(readLimits(*v, *r.Limits));
  }
  take(f.get("CurrentPassword", r.CurrentPassword));
  take(f.get("Email", r.Email));
  take(f.get("Password", r.Password));
  take(f.get("Filter", r.Filter));
  take(f.get("Action", r.Action));
  take(f.get("Key", r.Key));
  take(f.get("Value", r.Value));
  take(f.get("Search", r.Search));
  take(f.get("Name", r.Name));
  take(f.get("Slug", r.Slug));
  take(f.get("Revision", r.Revision));
  take(f.get("Page", r.Page));
  take(f.get("Target", r.Target));
  take(f.get("Owner", r.Owner));
  take(f.get("Registration", r.Registration));
  take(f.get("Social", r.Social));
  take(f.get("Emoji", r.Emoji));
  if (err) return err;
  return r;
}

std::string likeContains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::optional<std::string_view> userFilterCondition(std::string_view filter) {
  if (filter.empty()) return "";
  if (filter == "user") return "role='user' AND ";
  if (filter == "admin") return "role='admin' AND ";
  if (filter == "active") return "NOT EXISTS(SELECT 1 FROM suspended_users WHERE user_id=users.id) AND ";
  if (filter == "blocked") return "EXISTS(SELECT 1 FROM suspended_users WHERE user_id=users.id) AND ";
  return std::nullopt;
}

bool validUserAddress(const std::string& email) {
  return !email.empty() && email.size() <= 254 && email[0] != '@' && !reservedSystemAddress(email) &&
         mail::isBareAddress(email);
}

bool validUserName(const std::string& name) {
  size_t n = codePoints(name);
  return validUTF8(name) && n >= 1 && n <= 100;
}

// bcrypt reads a password only up to its first NUL, so one holding a NUL
// would accept every password that shares its start: refused as invalid.
bool validUserPassword(std::string_view password) {
  return password.size() >= 8 && password.size() <= 72 && password.find('\0') == std::string_view::npos;
}

bool Server::execChanged(db::Queryer& tx, std::string_view sql, const db::Args& args) {
  auto n = tx.exec(q(sql), args);
  return n.ok() && *n > 0;
}

namespace {

// The bulk operations commit and log on their own. (The backup and update
// actions commit on their own too, and hand back their reply.)
bool bulkAction(std::string_view a) {
  return a == "bulkJoin" || a == "bulkBlock" || a == "bulkUnblock" || a == "reviewImport" ||
         a == "importUsers";
}

const std::unordered_map<std::string_view, adminAction>& adminActions() {
  static const std::unordered_map<std::string_view, adminAction> actions = {
      {"home", &Server::adminHome},
      {"users", &Server::adminUsers},
      {"viewUser", &Server::adminViewUser},
      {"log", &Server::adminLog},
      {"exportUsers", &Server::adminExportUsers},
      {"block", &Server::adminUserState},
      {"unblock", &Server::adminUserState},
      {"logout", &Server::adminUserState},
      {"promote", &Server::adminUserState},
      {"demote", &Server::adminUserState},
      {"createUser", &Server::adminCreateUser},
      {"editUser", &Server::adminEditUser},
      {"group", &Server::adminChatList},
      {"channel", &Server::adminChatList},
      {"bots", &Server::adminBotList},
      {"chatDetails", &Server::adminChatDetails},
      {"editChat", &Server::adminChatDetails},
      {"transfer", &Server::adminTransfer},
      {"botTransfer", &Server::adminBotTransfer},
      {"revoke", &Server::adminBotState},
      {"approveBot", &Server::adminBotState},
      {"rejectBot", &Server::adminBotState},
      {"blockBot", &Server::adminBotState},
      {"unblockBot", &Server::adminBotState},
      {"reviewChat", &Server::adminChatDeletion},
      {"deleteChat", &Server::adminChatDeletion},
      {"ownershipSummary", &Server::adminUserDeletion},
      {"deleteUser", &Server::adminUserDeletion},
      {"reviewCleanup", &Server::adminCleanup},
      {"cleanup", &Server::adminCleanup},
      {"settings", &Server::adminSettings},
      {"branding", &Server::adminBranding},
      {"updates", &Server::adminUpdates},
      {"saveUpdates", &Server::adminUpdates},
      {"backups", &Server::adminBackups},
      {"createBackup", &Server::adminBackups},
      {"deleteBackup", &Server::adminBackups},
      {"backupPlan", &Server::adminBackups},
      {"saveBackupPlan", &Server::adminBackups},
  };
  return actions;
}

}  // namespace

response Server::adminRequest(int64_t uid, request& req) {
  const json::object* object = req.admin ? &*req.admin : nullptr;
  auto decoded = decodeAdminRequest(object);
  if (!decoded.ok()) return errorResponse(kAdminFailed);
  struct adminRequest& ar = *decoded;
  ar.session = req.token;
  ar.conn = req.connection;
  return adminRequest(uid, ar);
}

response Server::adminRequest(int64_t uid, struct adminRequest& ar) {
  const std::string& action = ar.Action;
  std::unique_lock<std::mutex> creation(creationMu, std::defer_lock);
  if (action == "promote" || action == "approveBot" || action == "createUser" || action == "importUsers")
    creation.lock();
  std::lock_guard adminLock(admin.mu);

  auto began = db->begin();
  if (!began.ok()) return errorResponse(kAdminFailed);
  db::Tx& tx = **began;  // dropped uncommitted, it rolls back

  if ((action == "deleteUser" || action == "deleteChat") && cfg.database.Driver == "postgres") {
    auto locked = tx.exec(
        "LOCK TABLE users,suspended_users,conversations,messages,channel_post_discussions,managed_bots "
        "IN SHARE ROW EXCLUSIVE MODE");
    if (!locked.ok()) return errorResponse(kAdminFailed);
  }
  auto isAdmin = tx.fetch(q(R"(SELECT id FROM users WHERE id=? AND role='admin'
      AND NOT EXISTS(SELECT 1 FROM suspended_users WHERE user_id=users.id))"),
                          {uid});
  if (!isAdmin.ok() || isAdmin->empty()) return errorResponse("forbidden");

  if (bulkAction(action)) return bulkUsers(tx, uid, ar);

  const auto& actions = adminActions();
  auto it = actions.find(action);
  if (it == actions.end()) return errorResponse(kAdminFailed);
  adminContext ctx{.requester = uid, .req = ar, .tx = tx, .opts = admin.opts};
  if (std::string code = (this->*(it->second))(ctx); !code.empty()) return errorResponse(code);
  if (ctx.reply) return std::move(*ctx.reply);

  // The commit step: the audit row goes into the same transaction, so an
  // action that cannot be logged does not happen.
  if (!execChanged(tx, "INSERT INTO admin_log(actor,action,subject) VALUES(?,?,?)", {uid, action, ctx.subject}))
    return errorResponse(kAdminFailed);
  if (Error err = tx.commit()) {
    logLine(cat("admin: ", action, ": ", err.message()));
    return errorResponse(kAdminFailed);
  }
  if (ctx.cleanup) {
    json::object data;
    data["removed"] = removeMediaKeys(*ctx.cleanup);
    return okResponse("admin", json::value(std::move(data)));
  }
  admin.opts = std::move(ctx.opts);
  if (ctx.closeTarget) closeConnections({ar.Target}, ar.conn.get());
  if (ctx.broadcastConversations) broadcastAll(eventFrame("conversations_changed"));
  // From a task of its own, after the reply is built.
  if (ctx.serverChanged) http::post([this] { broadcastAll(eventFrame("server_changed")); });
  if (ctx.erased) finishDeletion(*ctx.erased);
  return okResponse("admin", json::value(true));
}

void Server::closeConnections(const std::vector<int64_t>& uids, const http::WebSocket* except) {
  std::lock_guard lock(mu);
  for (int64_t uid : uids) {
    auto it = userConnections.find(uid);
    if (it == userConnections.end()) continue;
    for (const ConnPtr& c : it->second)
      if (c.get() != except) c->close();
  }
}

}  // namespace velko::app
