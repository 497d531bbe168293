// The signed-in user's own profile: reading it ("profile") and changing
// name, address, password, avatar and the member profile's "about" text
// ("update_profile").
#include <string>

#include "internal/app/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

// Reads the profile in one joined query and changes it in three stages. The change first checks
// input, looks up the uploaded avatar and hashes the password, all outside a transaction. One
// transaction then writes the user row, avatar rows, about text and sessions together. Closing
// connections, removing the old file and telling the clients wait until the commit has succeeded,
// because none of them can be rolled back.
constexpr size_t kMaxAboutChars = 500;
constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxEmailBytes = 254;
// Password and name limits count bytes while the about limit counts code points, so eight ASCII
// characters or four two-byte letters reach this minimum.
constexpr size_t kMinPasswordBytes = 8;
// bcrypt takes at most 72 bytes of input into account; what follows would add nothing to the hash.
constexpr size_t kMaxPasswordBytes = 72;

// Stands in for a message id in the attachments table: user 7 gets "avatar:7". The insert and the
// delete in updateProfile must build the same text, or the replaced row is not found.
std::string avatarMessageID(int64_t uid) { return "avatar:" + std::to_string(uid); }

}  // namespace

response Server::profile(int64_t uid) {
  // The LEFT JOIN keeps users without a member_profiles row; their about and preview come back
  // NULL and are answered as empty text and false.
  auto row = db->fetchRow(q(R"(SELECT u.email, u.display_name, u.age, u.avatar_key, u.role, p.about, p.preview
      FROM users u LEFT JOIN member_profiles p ON p.user_id = u.id WHERE u.id = ?)"),
                          {uid});
  if (!row.ok()) return errorResponse("profile_unavailable");
  const db::Row& r = *row;
  // One copy serves the three option fields below, so they come from the same state even if an
  // administrator saves new options meanwhile.
  const config::Config opts = options();
  json::object data;
  data["about"] = r[5].isNull() ? std::string() : r[5].toText();
  data["preview"] = !r[6].isNull() && r[6].toBool();
  data["email"] = r[0].toText();
  data["name"] = r[1].toText();
  data["age"] = r[2].toInt();
  data["avatar_key"] = r[3].toText();
  data["avatar_url"] = avatarURL(uid, r[3].toText());
  data["role"] = r[4].toText();
  data["emoji_set"] = opts.EmojiSet;
  data["registration_enabled"] = opts.RegistrationEnabled;
  data["social_network"] = opts.SocialNetwork.value_or(true);
  json::sortKeys(data);
  return okResponse("profile", json::value(std::move(data)));
}

// The first failing check decides the error code. A return between begin and commit skips the
// commit and everything after it.
response Server::updateProfile(int64_t uid, request& req) {
  // Counted before trimming, so surrounding blanks use up the limit; 500 Cyrillic letters pass
  // although they take 1000 bytes.
  if (req.about && codePoints(*req.about) > kMaxAboutChars) return errorResponse("profile_unavailable");
  auto stored = db->fetchRow(q("SELECT email FROM users WHERE id = ?"), {uid});
  if (!stored.ok()) return errorResponse("profile_unavailable");
  const std::string storedEmail = (*stored)[0].toText();

  const std::string name = trimSpace(req.name);
  if (name.empty() || name.size() > kMaxNameBytes) return errorResponse("valid_name_required");
  const std::string email = unicodeLower(trimSpace(req.email));
  // Requiring an "@" also guarantees a non-empty string, which the email[0] test further down
  // relies on.
  if (email.find('@') == std::string::npos || email.size() > kMaxEmailBytes)
    return errorResponse("valid_email_required");
  // The options are read here, before begin, because options() must not run inside an open write
  // transaction.
  if (!options().RegistrationEnabled && email != storedEmail)
    return errorResponse("email_changes_are_disabled_by_the_server");
  // An unchanged address skips the reserved-name test, so an account that already holds one can
  // still change its other fields.
  if (email != unicodeLower(trimSpace(storedEmail)) && (reservedSystemAddress(email) || email[0] == '@'))
    return errorResponse("reserved_system_address");

  std::optional<db::Row> upload;
  if (!req.avatar_id.empty()) {
    // The user_id condition makes another user's upload look the same as a missing one. The four
    // columns are later copied into the attachment in this order.
    auto row = db->fetchRow(q("SELECT file_name, mime_type, size_bytes, storage_key FROM media_uploads "
                              "WHERE id = ? AND user_id = ?"),
                            {req.avatar_id, uid});
    if (!row.ok() || !(*row)[1].toText().starts_with("image/"))
      return errorResponse("uploaded_avatar_unavailable");
    upload = std::move(*row);
  }

  // Hashed before the transaction opens: bcrypt takes tens of
  // milliseconds, and on SQLite an open write transaction holds the
  // database's write lock for everybody.
  std::string passwordHash;
  if (!req.new_password.empty()) {
    if (req.new_password.size() < kMinPasswordBytes || req.new_password.size() > kMaxPasswordBytes)
      return errorResponse("password_must_be_at_least_8_characters");
    auto hash = crypto::bcryptHash(req.new_password, 10);
    if (!hash.ok()) return errorResponse("profile_unavailable");
    passwordHash = std::move(*hash);
  }

  auto begun = db->begin();
  if (!begun.ok()) return errorResponse("profile_unavailable");
  db::Tx& tx = **begun;
  // The avatar being replaced, read with the user row locked so that two
  // changes at once each remove the one they replace.
  std::string oldAvatarKey;
  if (upload) {
    std::string sql = "SELECT avatar_key FROM users WHERE id = ?";
    // SQLite has no FOR UPDATE clause; its single write lock does the work of the row lock there.
    if (tx.driver() == db::Driver::Postgres) sql += " FOR UPDATE";
    auto row = tx.fetchRow(q(sql), {uid});
    if (!row.ok()) return errorResponse("profile_unavailable");
    oldAvatarKey = (*row)[0].toText();
  }

  // Each optional column adds its placeholder and its argument together, since arguments bind by
  // position. With a new avatar and no new password the list is email, name, avatar_id, uid.
  std::string sql = "UPDATE users SET email = ?, display_name = ?";
  db::Args args{email, name};
  if (upload) {
    sql += ", avatar_key = ?";
    // The upload's id becomes the avatar key, and the insert below reuses it as the attachment id.
    args.push_back(req.avatar_id);
  }
  if (!passwordHash.empty()) {
    sql += ", password_hash = ?";
    args.push_back(passwordHash);
  }
  sql += " WHERE id = ?";
  args.push_back(uid);
  if (!tx.exec(q(sql), args).ok()) return errorResponse("profile_update_failed_email_may_already_be_in_use");

  // The old avatar's row goes with the change; its file once nothing names
  // it, after the commit.
  std::string oldAvatarFile;
  if (upload) {
    const db::Row& u = *upload;
    // The upload becomes an attachment by moving its row only: the storage key is carried over, so
    // the file stays where it is.
    auto inserted = tx.exec(q(R"(INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key)
        VALUES (?, ?, ?, ?, ?, ?))"),
                            {req.avatar_id, avatarMessageID(uid), u[0], u[1], u[2], u[3]});
    if (!inserted.ok()) return errorResponse("avatar_metadata_unavailable");
    tx.exec(q("DELETE FROM media_uploads WHERE id = ?"), {req.avatar_id});
    // Without the inequality test, a key equal to the new id would delete the row inserted just
    // above.
    if (!oldAvatarKey.empty() && oldAvatarKey != req.avatar_id) {
      // The message_id condition limits the delete to this user's avatar row, and RETURNING yields
      // the file's key in the same statement. No matching row means no file to remove.
      auto old = tx.fetch(q("DELETE FROM attachments WHERE id = ? AND message_id = ? RETURNING storage_key"),
                          {oldAvatarKey, avatarMessageID(uid)});
      if (!old.ok()) return errorResponse("profile_unavailable");
      if (!old->empty() && !(*old)[0][0].isNull()) oldAvatarFile = (*old)[0][0].toText();
    }
  }

  // Both fields must be present; a request with just one leaves the stored pair as it was. An
  // empty about text is stored and clears the old one.
  if (req.about && req.preview) {
    auto saved = tx.exec(q(R"(INSERT INTO member_profiles (user_id, about, preview) VALUES (?, ?, ?)
        ON CONFLICT (user_id) DO UPDATE SET about = excluded.about, preview = excluded.preview)"),
                         {uid, trimSpace(*req.about), *req.preview});
    if (!saved.ok()) return errorResponse("profile_unavailable");
  }

  // A new password ends every other session of the account: whoever holds
  // one of them (a stolen token among them) must sign in again. The asking
  // connection keeps its own.
  if (!passwordHash.empty() &&
      !tx.exec(q("DELETE FROM sessions WHERE user_id = ? AND token <> ?"), {uid, req.token}).ok())
    return errorResponse("profile_unavailable");

  // commit gives an error that tests true on failure, so passing this line means the changes are
  // stored.
  if (tx.commit()) return errorResponse("profile_unavailable");

  // Runs after the commit so that a dropped client finds its old session already gone when it
  // reconnects.
  if (!passwordHash.empty()) closeConnections({uid}, req.connection.get());
  if (!oldAvatarFile.empty()) removeMediaKeys({mediaKeyFile(oldAvatarFile)});

  std::string avatarKey;
  // Read again because the reply needs the avatar even when this request did not change it. A
  // failed read only leaves the URL empty, as the update itself is already committed.
  if (auto row = db->fetchRow(q("SELECT avatar_key FROM users WHERE id = ?"), {uid}); row.ok())
    avatarKey = (*row)[0].toText();
  json::object data;
  data["avatar_url"] = avatarURL(uid, avatarKey);
  data["email"] = email;
  data["name"] = name;
  data["user_id"] = uid;
  json::sortKeys(data);
  // The frame must be built before the return below, which moves data away.
  if (upload) broadcastAll(eventFrame("avatar_changed", data));
  return okResponse("profile_updated", json::value(std::move(data)));
}

}  // namespace velko::app
