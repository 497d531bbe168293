// Console actions on people: the home page, the user list and export, one
// user's record, the audit log, and the changes of an account's state and
// details.
#include <chrono>
#include <charconv>

#include "internal/app/admin.h"
#include "internal/platform/crypto.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

// Must equal the literal LIMIT 25 in adminPage, or pages would overlap or skip rows. Pages count
// from zero, so page 2 starts at offset 50.
constexpr int64_t kPageRows = 25;
// Bounds the offset as well: the largest is 1000000 * 25 = 25000000, far from overflowing.
constexpr int64_t kLastPage = 1000000;
// adminExportUsers asks for LIMIT 501, one row more than this, to learn whether another page
// follows. The two numbers must change together.
constexpr int64_t kExportRows = 500;

json::value optionalInt(const std::optional<int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Accepts only text that is a number to its last character and fits in 64 bits: "12a" stops at the
// letter and fails, and an id out of range fails through ec. adminUsers needs this check because
// std::stoll throws on such input.
bool decimalID(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The SQL passed in must have exactly one placeholder, for the search pattern, and must end where
// a LIMIT clause can follow, because the offset is bound second. The first width columns of a row
// become text cells, and the reply is left in ctx for the caller to adjust.
std::string Server::adminPage(adminContext& ctx, std::string sql, size_t width) {
  if (ctx.req.Page < 0 || ctx.req.Page > kLastPage) return std::string(kAdminFailed);
  sql += " LIMIT 25 OFFSET ?";
  auto rows = ctx.tx.fetch(q(sql), {likeContains(ctx.req.Search), ctx.req.Page * kPageRows});
  if (!rows.ok()) return std::string(kAdminFailed);
  json::array list;
  for (const db::Row& r : *rows) {
    if (r.size() < width) return std::string(kAdminFailed);
    json::array row;
    for (size_t i = 0; i < width; ++i) row.emplace_back(r[i].toText());
    list.emplace_back(std::move(row));
  }
  ctx.reply = okResponse("admin", json::value(std::move(list)));
  return "";
}

std::string Server::adminHome(adminContext& ctx) {
  // A storage key can appear in several rows, so files are counted by distinct key and bytes by
  // the largest size per key. A 100-byte file named in both attachments and media_uploads counts
  // as one file and 100 bytes, not 200.
  static constexpr std::pair<std::string_view, std::string_view> kCounts[] = {
      {"Пользователи", "count(*) FROM users WHERE role IN ('user','admin')"},
      {"Группы", "count(*) FROM conversations WHERE kind='group'"},
      {"Каналы", "count(*) FROM conversations WHERE kind='channel'"},
      {"Боты", "count(*) FROM managed_bots"},
      {"Сообщения", "count(*) FROM messages"},
      {"Файлы",
       "count(DISTINCT storage_key) FROM (SELECT storage_key FROM attachments UNION ALL SELECT storage_key "
       "FROM media_uploads) AS objects"},
      {"Байт",
       "coalesce(sum(sz),0) FROM (SELECT max(size_bytes) sz FROM (SELECT storage_key,size_bytes FROM "
       "attachments UNION ALL SELECT storage_key,size_bytes FROM media_uploads) AS objects GROUP BY "
       "storage_key) AS files"},
  };
  json::object stats;
  for (const auto& [key, expr] : kCounts) {
    auto row = ctx.tx.fetchRow(cat("SELECT ", expr));
    if (!row.ok()) return std::string(kAdminFailed);
    stats[key] = (*row)[0].toInt();
  }
  {
    // clients is shared with other threads, so its size is read under mu. The block ends the lock
    // before the queries below.
    std::lock_guard lock(mu);
    stats["Онлайн"] = int64_t(clients.size());
  }
  stats["База данных"] = cfg.database.Driver;
  json::sortKeys(stats);

  using days = std::chrono::days;
  auto today = std::chrono::floor<days>(db::now());
  json::array counts;
  for (int i = 0; i < 7; ++i) {
    // Runs from oldest to newest: i=0 is six days ago and i=6 is today. The end of a range is
    // excluded and equals the start of the next, so a message sent exactly at midnight is counted
    // once.
    db::Time from = today + days(i - 6);
    auto row = ctx.tx.fetchRow(q("SELECT count(*) FROM messages WHERE created_at>=? AND created_at<?"),
                               {from, db::Time(from + days(1))});
    if (!row.ok()) return std::string(kAdminFailed);
    counts.emplace_back((*row)[0].toInt());
  }

  const config::Config& o = ctx.opts;
  json::object limits;
  limits["Groups"] = optionalInt(o.MaxGroups);
  limits["Channels"] = optionalInt(o.MaxChannels);
  limits["Bots"] = optionalInt(o.MaxBots);
  limits["Creation"] = o.BotCreation;

  json::object data;
  data["branding"] = brandingJSON(o.branding);
  data["days"] = std::move(counts);
  data["emoji"] = o.EmojiSet;
  data["instance"] = admin.id;
  data["limits"] = std::move(limits);
  data["registration"] = o.RegistrationEnabled;
  // An option that was never set is shown as on. adminSettings then stores an explicit value.
  data["social"] = !o.SocialNetwork || *o.SocialNetwork;
  data["stats"] = std::move(stats);
  // A stored 0 means that no limit was chosen and is shown as 100.
  data["uploadMiB"] = o.UploadMiB == 0 ? int64_t(100) : o.UploadMiB;
  ctx.reply = okResponse("admin", json::value(std::move(data)));
  return "";
}

// Lets adminPage run the query and then rewrites the avatar column of the reply it stored. A
// suspended user is listed as 'blocked' in place of the role, so the role of a blocked
// administrator is visible only through adminViewUser.
std::string Server::adminUsers(adminContext& ctx) {
  auto condition = userFilterCondition(ctx.req.Filter);
  if (!condition) return std::string(kAdminFailed);
  // The condition is joined directly in front of lower(...), so it must be either empty or a
  // complete test ending in AND.
  std::string sql = cat(
      "SELECT CAST(id AS TEXT),display_name,email,CASE WHEN EXISTS(SELECT 1 FROM suspended_users WHERE "
      "user_id=users.id) THEN 'blocked' ELSE role END,avatar_key FROM users WHERE role IN ('admin','user') AND ",
      *condition, "lower(display_name||email) LIKE lower(?) ESCAPE '\\' ORDER BY id");
  if (std::string code = adminPage(ctx, sql, 5); !code.empty()) return code;
  // The fifth cell holds the avatar key; clients get its address.
  for (json::value& v : ctx.reply->data->get_array()) {
    json::array& row = v.get_array();
    std::string id(row[0].get_string());
    if (!decimalID(id)) return std::string(kAdminFailed);
    row[4] = avatarURL(std::stoll(id), std::string(row[4].get_string()));
  }
  return "";
}

// The search applies to the action name only. The empty last column fills the row up to the width
// of five, and descending ids put the newest entries first.
std::string Server::adminLog(adminContext& ctx) {
  if (std::string code = adminPage(ctx, R"(SELECT CAST(id AS TEXT),action,CAST(actor AS TEXT),
      subject||' · '||CAST(created_at AS TEXT),'' FROM admin_log WHERE action LIKE ? ESCAPE '\' ORDER BY id DESC)",
                                   5);
      !code.empty())
    return code;
  return "";
}

// Reports the suspension and the role as separate values, unlike the list. Accounts with another
// role, such as erased ones, are refused as if they did not exist.
std::string Server::adminViewUser(adminContext& ctx) {
  auto row = ctx.tx.fetchRow(q(R"(SELECT display_name,email,role,avatar_key,created_at,
      EXISTS(SELECT 1 FROM suspended_users WHERE user_id=users.id)
      FROM users WHERE id=? AND role IN ('user','admin'))"),
                             {ctx.req.Target});
  if (!row.ok()) return std::string(kAdminFailed);
  const db::Row& r = *row;
  json::object data;
  data["avatar_url"] = avatarURL(ctx.req.Target, r[3].toText());
  data["blocked"] = r[5].toBool();
  data["created"] = db::rfc3339(r[4].toTime());
  data["email"] = r[1].toText();
  data["id"] = ctx.req.Target;
  data["name"] = r[0].toText();
  data["role"] = r[2].toText();
  ctx.reply = okResponse("admin", json::value(std::move(data)));
  return "";
}

// Pages by id instead of by offset: Target is the last id already received, 0 for the start, and
// next is the Target of the following call. Users added or removed between calls therefore do not
// shift the pages.
std::string Server::adminExportUsers(adminContext& ctx) {
  if (ctx.req.Target < 0) return std::string(kAdminFailed);
  auto condition = userFilterCondition(ctx.req.Filter);
  if (!condition) return std::string(kAdminFailed);
  auto rows = ctx.tx.fetch(
      q(cat("SELECT id,display_name,email,role,EXISTS(SELECT 1 FROM suspended_users WHERE user_id=users.id) "
            "FROM users WHERE role IN ('admin','user') AND ",
            *condition, "id>? AND lower(display_name||email) LIKE lower(?) ESCAPE '\\' ORDER BY id LIMIT 501")),
      {ctx.req.Target, likeContains(ctx.req.Search)});
  if (!rows.ok()) return std::string(kAdminFailed);
  json::array items;
  std::string next;
  int64_t taken = 0;
  for (const db::Row& r : *rows) {
    // Reaching this with 500 taken means that the extra row exists, so next becomes the id of the
    // 500th user and the 501st opens the following page. With exactly 500 rows the loop ends first
    // and next stays empty, which marks the end.
    if (taken == kExportRows) {
      next = (*rows)[kExportRows - 1][0].toText();
      break;
    }
    items.emplace_back(json::array{json::value(r[0].toText()), json::value(r[1].toText()),
                                   json::value(r[2].toText()), json::value(r[3].toText()),
                                   json::value(r[4].toBool() ? "true" : "false")});
    ++taken;
  }
  // The log entry is written and committed before the reply is set, so user data is not handed out
  // by an export that failed to be recorded.
  if (!execChanged(ctx.tx, "INSERT INTO admin_log(actor,action,subject) VALUES(?,?,?)",
                   {ctx.requester, ctx.req.Action, cat("Записей: ", taken)}))
    return std::string(kAdminFailed);
  if (ctx.tx.commit()) return std::string(kAdminFailed);
  json::object data;
  data["items"] = std::move(items);
  data["next"] = next;
  ctx.reply = okResponse("admin", json::value(std::move(data)));
  return "";
}

// An administrator cannot apply these actions to their own account, which rules out blocking or
// demoting oneself. Changes that take access away or alter the role also end the target's
// sessions, in the same transaction.
std::string Server::adminUserState(adminContext& ctx) {
  const int64_t target = ctx.req.Target;
  const std::string& action = ctx.req.Action;
  if (target == ctx.requester) return std::string(kAdminFailed);
  // Confirms that the target is a person's account; a bot or an erased account has another role
  // and is refused.
  auto found = ctx.tx.fetch(q("SELECT id FROM users WHERE id=? AND role IN ('user','admin')"), {target});
  if (!found.ok() || found->empty()) return std::string(kAdminFailed);
  ctx.subject = std::to_string(target);

  // Only a failed statement counts as a failure, so a user without open sessions can still be
  // blocked or logged out.
  auto endSessions = [&] { return ctx.tx.exec(q("DELETE FROM sessions WHERE user_id=?"), {target}).ok(); };
  bool done = false;
  if (action == "block") {
    done = execChanged(ctx.tx, "INSERT INTO suspended_users(user_id) VALUES(?)", {target}) && endSessions();
  } else if (action == "unblock") {
    done = execChanged(ctx.tx, "DELETE FROM suspended_users WHERE user_id=?", {target});
  } else if (action == "logout") {
    done = endSessions();
  } else {  // "promote", "demote"
    // Any action not named above lands here, and anything but "promote" sets the role to user. The
    // caller must let no other action through.
    done = execChanged(ctx.tx, "UPDATE users SET role=? WHERE id=?",
                       {action == "promote" ? "admin" : "user", target}) &&
           endSessions();
  }
  if (!done) return std::string(kAdminFailed);
  // Unblocking is the one action that ends no sessions, so it is also the one that leaves open
  // connections alone.
  ctx.closeTarget = action != "unblock";
  return "";
}

namespace {

// The address, name and (when given) password of "createUser" and
// "editUser", checked; the hash is empty when no password was given.
struct checkedDetails {
  std::string email, name, hash;
};

// "" and the details, "invalid_user_details", or the generic refusal when
// the hash cannot be made.
std::string userDetails(const adminRequest& req, bool passwordOptional, checkedDetails& out) {
  out.email = unicodeLower(trimSpace(req.Email));
  out.name = trimSpace(req.Value);
  bool passwordGiven = !req.Password.empty();
  // A password that was given is checked in either case; an empty one passes only when
  // passwordOptional is set, as in an edit that keeps the old password.
  if (!validUserAddress(out.email) || !validUserName(out.name) ||
      ((passwordGiven || !passwordOptional) && !validUserPassword(req.Password)))
    return "invalid_user_details";
  // Hashing with bcrypt is slow on purpose, so it comes after the other checks have passed.
  if (passwordGiven) {
    auto hash = crypto::bcryptHash(req.Password);
    if (!hash.ok()) return std::string(kAdminFailed);
    out.hash = *hash;
  }
  return "";
}

}  // namespace

std::string Server::adminCreateUser(adminContext& ctx) {
  checkedDetails d;
  if (std::string code = userDetails(ctx.req, false, d); !code.empty()) return code;
  // An address already in use inserts nothing and returns no row, which becomes a refusal; the
  // existing account is left as it was.
  auto row = ctx.tx.fetch(q(R"(INSERT INTO users(email,password_hash,display_name,role) VALUES(?,?,?,'user')
      ON CONFLICT(email) DO NOTHING RETURNING id)"),
                          {d.email, d.hash, d.name});
  if (!row.ok() || row->empty()) return std::string(kAdminFailed);
  ctx.subject = std::to_string((*row)[0][0].toInt());
  return "";
}

// Editing oneself and editing another user take different paths. One's own credentials need the
// current password and keep the asking session, while a change to another user's credentials ends
// their sessions entirely.
std::string Server::adminEditUser(adminContext& ctx) {
  const int64_t target = ctx.req.Target;
  checkedDetails d;
  if (std::string code = userDetails(ctx.req, true, d); !code.empty()) return code;
  auto stored = ctx.tx.fetch(q("SELECT email FROM users WHERE id=? AND role IN ('user','admin')"), {target});
  if (!stored.ok() || stored->empty()) return std::string(kAdminFailed);
  const std::string storedEmail = (*stored)[0][0].toText();
  // True for a new password or a different address. A change of name alone needs no current
  // password and ends no session.
  const bool credentials = !d.hash.empty() || d.email != storedEmail;

  if (target == ctx.requester) {
    // Reads the hash only if the requester is still an administrator and the session that asked
    // has not expired.
    auto own = ctx.tx.fetch(q(R"(SELECT password_hash FROM users WHERE id=? AND role='admin'
        AND EXISTS(SELECT 1 FROM sessions WHERE user_id=? AND token=? AND expires_at>?))"),
                            {target, target, ctx.req.session, db::now()});
    if (!own.ok() || own->empty()) return std::string(kAdminFailed);
    const std::string storedHash = (*own)[0][0].toText();
    if (credentials && (ctx.req.CurrentPassword.empty() ||
                        !crypto::bcryptMatches(storedHash, ctx.req.CurrentPassword)))
      return "incorrect_current_password";
    // The WHERE clause repeats the address and hash read above, so if either was changed in the
    // meantime no row matches and that change is not overwritten. An empty new hash becomes NULL
    // through nullif, and coalesce then keeps the stored password.
    if (!execChanged(ctx.tx, R"(UPDATE users SET display_name=?,email=?,
        password_hash=coalesce(nullif(?,''),password_hash)
        WHERE id=? AND email=? AND password_hash=? AND role='admin')",
                     {d.name, d.email, d.hash, target, storedEmail, storedHash}))
      return std::string(kAdminFailed);
    // The requester stays signed in on the connection that asked.
    if (credentials &&
        !ctx.tx.exec(q("DELETE FROM sessions WHERE user_id=? AND token<>?"), {target, ctx.req.session}).ok())
      return std::string(kAdminFailed);
  } else {
    // Guards on the address read earlier and on the role, so an account erased in the meantime is
    // not given its old details back.
    if (!execChanged(ctx.tx, R"(UPDATE users SET display_name=?,email=?,
        password_hash=coalesce(nullif(?,''),password_hash)
        WHERE id=? AND email=? AND role IN ('user','admin'))",
                     {d.name, d.email, d.hash, target, storedEmail}))
      return std::string(kAdminFailed);
    if (credentials && !ctx.tx.exec(q("DELETE FROM sessions WHERE user_id=?"), {target}).ok())
      return std::string(kAdminFailed);
  }
  ctx.subject = std::to_string(target);
  // Connections are closed under the same condition that ended the sessions, so a change of name
  // does not disconnect the user.
  ctx.closeTarget = credentials;
  return "";
}

}  // namespace velko::app
