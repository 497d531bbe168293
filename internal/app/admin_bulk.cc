// Console operations on many accounts at once: adding them to a chat,
// suspending and reinstating them, and importing new ones. Each is all or
// nothing: one bad id or row refuses the whole request.
#include <unordered_set>

#include "internal/app/admin.h"
#include "internal/platform/crypto.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

constexpr size_t kBulkMax = 500;
constexpr size_t kImportMax = 10;

struct importRow {
  std::string name, email;
  const std::string* password;
};

}  // namespace

response Server::bulkUsers(db::Tx& tx, int64_t uid, struct adminRequest& ar) {
  const std::string& action = ar.Action;
  std::vector<int64_t> changed;
  int64_t count = 0;

  if (action == "reviewImport" || action == "importUsers") {
    const size_t cap = action == "importUsers" ? kImportMax : kBulkMax;
    if (ar.Staff.empty() || ar.Staff.size() > cap) return errorResponse(kAdminFailed);
    std::vector<importRow> rows;
    json::array errors;
    std::unordered_set<std::string> seen;
    bool anyError = false;
    for (const staffRow& s : ar.Staff) {
      importRow row{trimSpace(s.Name), unicodeLower(trimSpace(s.Email)), &s.Password};
      std::string error;
      if (!validUserName(row.name)) {
        error = "Имя: от 1 до 100 символов";
      } else if (!validUserAddress(row.email)) {
        error = "Некорректная почта";
      } else if (!validUserPassword(s.Password)) {
        error = "Пароль: от 8 до 72 байт";
      } else if (!seen.insert(row.email).second) {
        error = "Повтор в файле";
      } else {
        auto taken = tx.fetchRow(q("SELECT EXISTS(SELECT 1 FROM users WHERE lower(email)=?)"), {row.email});
        if (!taken.ok()) return errorResponse(kAdminFailed);
        if ((*taken)[0].toBool()) error = "Уже зарегистрирован";
      }
      anyError = anyError || !error.empty();
      errors.emplace_back(error);
      rows.push_back(std::move(row));
    }
    if (action == "reviewImport") {
      json::object data;
      data["errors"] = std::move(errors);
      return okResponse("admin", json::value(std::move(data)));
    }
    if (anyError) return errorResponse("invalid_user_details");
    for (const importRow& row : rows) {
      auto hash = crypto::bcryptHash(*row.password);
      if (!hash.ok()) return errorResponse(kAdminFailed);
      auto added = tx.exec(q("INSERT INTO users(display_name,email,password_hash,role) VALUES(?,?,?,'user')"),
                           {row.name, row.email, *hash});
      if (!added.ok()) return errorResponse(kAdminFailed);
      ++count;
    }
  } else {
    if (ar.IDs.empty() || ar.IDs.size() > kBulkMax) return errorResponse(kAdminFailed);
    if (action == "bulkJoin") {
      auto owner = tx.fetch(q("SELECT owner_id FROM conversations WHERE id=? AND kind IN ('group','channel')"),
                            {ar.Key});
      if (!owner.ok()) return errorResponse(kAdminFailed);
      if (owner->empty() || (*owner)[0][0].toInt() != uid)
        return errorResponse("only_the_conversation_owner_can_add_members");
    }
    for (int64_t id : ar.IDs) {
      if (id == uid) return errorResponse(kAdminFailed);
      auto role = tx.fetch(q("SELECT role FROM users WHERE id=?"), {id});
      if (!role.ok() || role->empty()) return errorResponse(kAdminFailed);
      std::string r = (*role)[0][0].toText();
      if (r != "user" && r != "admin") return errorResponse(kAdminFailed);
      Result<int64_t> n = action == "bulkJoin"
          ? tx.exec(q(R"(INSERT INTO conversation_members(conversation_id,user_id,role) VALUES(?,?,'member')
                ON CONFLICT(conversation_id,user_id) DO NOTHING)"),
                    {ar.Key, id})
          : action == "bulkBlock"
          ? tx.exec(q("INSERT INTO suspended_users(user_id) VALUES(?) ON CONFLICT DO NOTHING"), {id})
          : tx.exec(q("DELETE FROM suspended_users WHERE user_id=?"), {id});
      if (!n.ok()) return errorResponse(kAdminFailed);
      if (*n == 0) continue;  // nothing to change, or an id given twice
      changed.push_back(id);
      ++count;
      if (action == "bulkBlock" && !tx.exec(q("DELETE FROM sessions WHERE user_id=?"), {id}).ok())
        return errorResponse(kAdminFailed);
    }
  }

  std::string subject = cat("Изменено: ", count);
  if (action == "bulkJoin") subject += cat(" · ", ar.Key);
  if (!execChanged(tx, "INSERT INTO admin_log(actor,action,subject) VALUES(?,?,?)", {uid, action, subject}))
    return errorResponse(kAdminFailed);
  if (Error err = tx.commit()) {
    logLine(cat("admin: ", action, ": ", err.message()));
    return errorResponse(kAdminFailed);
  }
  if (action == "bulkBlock") {
    closeConnections(changed);
  } else if (action == "bulkJoin") {
    Frame frame = eventFrame("conversations_changed");
    WriteLock lock(mu);
    for (int64_t id : changed) writeUserLocked(id, frame);
  }
  json::object data;
  data["count"] = count;
  return okResponse("admin", json::value(std::move(data)));
}

}  // namespace velko::app
