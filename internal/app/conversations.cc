// Groups and channels: creation under the ownership limits, the
// conversation list, search, public previews and joining, leaving, deletion,
// members, names and pictures.
#include <mutex>

#include "internal/app/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/png.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

// Creates, lists, finds, joins, leaves, deletes and edits groups and channels for the user given
// as uid, answering with an error or an ok response. The handlers check the request and the stored
// kind or owner, write to the database, and send frames to connected users once the write has
// succeeded. The right to delete, rename, add members or change the picture rests on owner_id in
// conversations; the role column of conversation_members is written here but not read. Besides the
// database, the shared state is creationMu, held through a creation, and mu, held while a frame
// goes out.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr int kSlugAttempts = 20;
// Bounds the search text in searchConversations as well as stored names.
constexpr size_t kMaxNameBytes = 120;
// Measured on the whole data URL: the prefix takes 22 bytes, which leaves 65,514 base64
// characters, or about 49 KB of PNG.
constexpr size_t kMaxAvatarBytes = 65536;
constexpr uint32_t kMaxAvatarSide = 96;
constexpr std::string_view kAvatarPrefix = "data:image/png;base64,";

bool groupOrChannel(const std::string& kind) { return kind == "group" || kind == "channel"; }

// Both callers pass the result of trimSpace, so a name of nothing but blanks arrives empty and is
// refused here.
bool validName(const std::string& name) { return !name.empty() && name.size() <= kMaxNameBytes; }

// The inline picture of a group or channel: a PNG data URL of at most
// 65,536 bytes whose picture fits in 96 by 96 pixels and decodes whole.
bool validAvatar(std::string_view body) {
  // The length is tested before anything is decoded, so an oversized body costs no base64 or PNG
  // work.
  if (body.size() > kMaxAvatarBytes || !body.starts_with(kAvatarPrefix)) return false;
  auto bytes = decodeBase64(body.substr(kAvatarPrefix.size()));
  if (!bytes) return false;
  // The dimensions come from the header alone, ahead of the full decode: a small file can declare
  // a huge picture, and that one must be refused before its pixels are unpacked.
  auto size = png::headerSize(*bytes);
  if (!size || size->width > kMaxAvatarSide || size->height > kMaxAvatarSide) return false;
  return png::decodes(*bytes);
}

// Tells a taken slug, which is worth another attempt, from other failures. The message text is
// searched too, for errors that carry the word "unique" but not the UniqueViolation kind.
bool uniqueConflict(const Error& err) {
  return err.is(ErrorKind::UniqueViolation) ||
         asciiLower(err.message()).find("unique") != std::string::npos;
}

// The fields of `conversationItem` that every writer sends.
json::object conversationItem(const std::string& id, const std::string& kind,
                              const std::string& name, const std::string& slug, int64_t ownerID) {
  json::object item;
  item["id"] = id;
  item["kind"] = kind;
  item["name"] = name;
  item["owner_id"] = ownerID;
  item["slug"] = slug;
  return item;
}

// Takes the object by value, so callers with an object of their own move it in and must not use it
// afterwards.
json::value sorted(json::object o) {
  json::sortKeys(o);
  return json::value(std::move(o));
}

}  // namespace

// Accepts the form createConversation produces, kind, underscore and ten letters, and also tails
// with digits and underscores. The tail has 3 to 32 characters and starts with a letter:
// "group_abc" passes, "group_ab" is too short and "channel_1abc" starts with a digit.
bool validConversationSlug(std::string_view slug) {
  std::string_view tail;
  if (slug.starts_with("group_")) tail = slug.substr(6);
  else if (slug.starts_with("channel_")) tail = slug.substr(8);
  else return false;
  // The size tests must stay in front of tail[0], which has no character to read when the slug is
  // a bare prefix.
  if (tail.size() < 3 || tail.size() > 32 || tail[0] < 'a' || tail[0] > 'z') return false;
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Bytes of 234 and more are dropped so that each letter is equally likely
// (234 is 9 times 26).
Result<std::string> Server::randomSlugSuffix(size_t n) {
  // Each round draws twice the wanted length, since some bytes are dropped. For n = 10 that is 20
  // bytes, of which about 18 are usable on average, so a second round is rare. Byte 0 gives 'a'
  // and 233 gives 'z', as 233 % 26 is 25.
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    auto bytes = crypto::randomBytes(2 * n);
    if (!bytes.ok()) break;
    for (unsigned char b : *bytes) {
      if (out.size() == n) break;
      if (b < 234) out += kLetters[b % 26];
    }
  }
  // Reached with letters lacking only when the random source failed. The letters already drawn
  // stay, and the rest come from the bytes of a token: 'a' is 97, 97 % 26 is 19, which gives 't'.
  // The index wraps round when the token is shorter than n.
  if (out.size() < n) {
    auto fallback = token();
    if (!fallback.ok()) return fallback.error();
    for (size_t i = out.size(); i < n; ++i)
      out += kLetters[(unsigned char)(*fallback)[i % fallback->size()] % 26];
  }
  return out;
}

response Server::createConversation(int64_t uid, request& req) {
  // Held to the reply, so that the ownership count and the insert of one
  // creation never interleave with another creation.
  std::lock_guard creation(creationMu);
  // An unknown or empty kind becomes a group instead of an error, so from here on kind has one of
  // two values and can go into the slug.
  std::string kind = groupOrChannel(req.kind) ? req.kind : "group";
  std::string name = trimSpace(req.name);
  if (!validName(name)) return errorResponse("conversation_name_must_be_between_1_and_120_characters");
  auto id = token();
  if (!id.ok()) return errorResponse("conversation_creation_failed");

  // Each attempt has a new slug and its own transaction, while the id stays the same. The options
  // are read again too, so a changed limit applies to the next attempt.
  for (int attempt = 0; attempt < kSlugAttempts; ++attempt) {
    auto suffix = randomSlugSuffix(10);
    if (!suffix.ok()) return errorResponse("conversation_creation_failed");
    std::string slug = kind + "_" + *suffix;
    // The options come before the transaction: on SQLite it holds the write
    // lock from its start, and the console holds the administration lock
    // while it waits for that lock.
    config::Config opts = options();
    std::optional<int64_t> limit = kind == "group" ? opts.MaxGroups : opts.MaxChannels;
    auto tx = db->begin();
    if (!tx.ok()) return errorResponse("conversation_creation_failed");
    // No limit set means no count at all. With a limit of 3, a user who owns 2 may create a third
    // and one who owns 3 is refused; a limit of 0 refuses everybody. A count that fails is
    // answered as if the limit were reached.
    if (limit) {
      auto count = (*tx)->fetchRow(q("SELECT COUNT(*) FROM conversations WHERE owner_id=? AND kind=?"),
                                   {uid, kind});
      if (!count.ok() || (*count)[0].toInt() >= *limit) {
        (*tx)->rollback();
        return errorResponse("conversation_ownership_limit");
      }
    }
    auto inserted = (*tx)->exec(q("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES(?,?,?,?,?)"),
                                {*id, kind, name, slug, uid});
    Error err = inserted.error();
    // The owner's membership goes into the same transaction, because the conversation list starts
    // from conversation_members and would not show the new conversation to its creator without
    // that row.
    if (!err) {
      auto member = (*tx)->exec(
          q("INSERT INTO conversation_members(conversation_id,user_id,role) VALUES(?,?,'owner')"),
          {*id, uid});
      err = member.error();
    }
    if (err) {
      (*tx)->rollback();
      // The transaction is rolled back before the next attempt begins one, as a failed statement
      // can make a transaction unusable.
      if (uniqueConflict(err)) continue;
      return errorResponse("conversation_creation_failed");
    }
    // commit returns an error that tests true on failure, so this line moves on to the next
    // attempt and the reply below follows a successful commit.
    if ((*tx)->commit()) continue;
    return okResponse("conversation", sorted(conversationItem(*id, kind, name, slug, uid)));
  }
  return errorResponse("could_not_generate_unique_conversation_slug");
}

// Starts from the caller's memberships, so a conversation without a member row for uid does not
// appear. The four bound values are all uid, for the sender test, the push mute, the hidden
// messages and the membership. The newest conversation comes first, whatever its latest message.
response Server::conversations(int64_t uid) {
  // The unread count compares (created_at, id) with the read marker's
  // message as a row value; a marker whose message is gone matches nothing.
  auto rows = db->fetch(q(R"(SELECT c.id, c.kind, c.name, c.slug, c.owner_id,
        COALESCE((SELECT a.thumbnail FROM conversation_avatars a WHERE a.conversation_id = c.id), ''),
        (SELECT COUNT(*) FROM conversation_members mc WHERE mc.conversation_id = c.id),
        (SELECT COUNT(*) FROM messages m
          WHERE m.conversation_id = c.id AND m.sender_id <> ?
            AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = cm.user_id)
            AND (r.message_id IS NULL
                 OR (m.created_at, m.id) > (SELECT rm.created_at, rm.id FROM messages rm WHERE rm.id = r.message_id))),
        EXISTS (SELECT 1 FROM conversation_push_mutes pm WHERE pm.conversation_id = c.id AND pm.user_id = ?),
        r.message_id,
        lm.id, lm.body, lm.created_at
      FROM conversation_members cm
      JOIN conversations c ON c.id = cm.conversation_id
      LEFT JOIN conversation_reads r ON r.conversation_id = c.id AND r.user_id = cm.user_id
      LEFT JOIN messages lm ON lm.id = (SELECT m2.id FROM messages m2
          WHERE m2.conversation_id = c.id
            AND NOT EXISTS (SELECT 1 FROM message_hidden h2 WHERE h2.message_id = m2.id AND h2.user_id = ?)
          ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1)
      WHERE cm.user_id = ? AND c.kind NOT IN ('discussion', 'saved', 'wall')
      ORDER BY c.created_at DESC)"),
                        {uid, uid, uid, uid});
  if (!rows.ok()) return errorResponse("conversations_unavailable");
  json::array list;
  for (const db::Row& r : *rows) {
    json::object item = conversationItem(r[0].toText(), r[1].toText(), r[2].toText(), r[3].toText(),
                                         r[4].toInt());
    item["thumbnail"] = r[5].toText();
    item["member_count"] = r[6].toInt();
    item["unread_count"] = r[7].toInt();
    item["push_muted"] = r[8].toBool();
    // Left out when the caller has no read marker. The query then counts every message from others
    // that the caller has not hidden as unread.
    if (!r[9].isNull()) item["read_message_id"] = r[9].toText();
    // Null when the conversation has no message, or none the caller has left visible; last_message
    // is then absent. Of two messages with the same created_at, the greater id is the last one.
    if (!r[10].isNull()) {
      std::string messageID = r[10].toText();
      json::object last;
      // These keys are set in alphabetical order by hand, because sorted is called on the
      // enclosing item.
      last["attachments"] = messageAttachments(messageID);
      last["body"] = r[11].toText();
      last["created_at"] = db::rfc3339(r[12].toTime());
      last["id"] = messageID;
      item["last_message"] = std::move(last);
    }
    list.push_back(sorted(std::move(item)));
  }
  return okResponse("conversations", json::value(std::move(list)));
}

response Server::searchConversations(int64_t uid, request& req) {
  std::string query = trimSpace(req.name);
  // Unusable input gets an empty list, not an error. The lengths are in bytes, so a single
  // two-byte letter is already enough to search.
  if (query.size() < 2 || query.size() > kMaxNameBytes || !groupOrChannel(req.kind))
    return okResponse("conversations", json::value(json::array()));
  // Fetches all conversations of the kind and leaves the matching to the loop, where unicodeLower
  // folds the letter case of names and query alike.
  auto rows = db->fetch(q(R"(SELECT c.id, c.kind, c.name, c.slug, c.owner_id,
        COALESCE((SELECT a.thumbnail FROM conversation_avatars a WHERE a.conversation_id = c.id), ''),
        EXISTS (SELECT 1 FROM conversation_members m WHERE m.conversation_id = c.id AND m.user_id = ?)
      FROM conversations c WHERE c.kind = ? ORDER BY c.name)"),
                        {uid, req.kind});
  if (!rows.ok()) return errorResponse("channel_and_group_search_unavailable");
  std::string needle = unicodeLower(query);
  json::array list;
  for (const db::Row& r : *rows) {
    std::string name = r[2].toText(), slug = r[3].toText();
    // A name matches anywhere inside it, a slug only from its start and only with the "@" typed.
    // "@group_ab" finds the slug "group_abcd", while "group_ab" is looked for in names alone.
    bool match = unicodeLower(name).find(needle) != std::string::npos ||
                 ("@" + unicodeLower(slug)).starts_with(needle);
    if (!match) continue;
    json::object item = conversationItem(r[0].toText(), r[1].toText(), name, slug, r[4].toInt());
    item["thumbnail"] = r[5].toText();
    item["joined"] = r[6].toBool();
    list.push_back(sorted(std::move(item)));
    // The cap counts matches, not rows read. As the rows are ordered by name, the first 20 matches
    // by name are kept.
    if (list.size() == 20) break;
  }
  return okResponse("conversations", json::value(std::move(list)));
}

// Looks a conversation up by slug and, when the type is "join_conversation", makes the caller a
// member. With another type nothing is written to the database, and a caller who is no member gets
// a preview on the connection instead.
response Server::openNamedConversation(int64_t uid, request& req) {
  std::string slug = trimSpace(req.name);
  if (!validConversationSlug(slug)) return errorResponse("conversation_not_found");
  auto row = db->fetchRow(
      q("SELECT c.id,c.kind,c.name,c.owner_id FROM conversations c WHERE c.slug=? AND c.kind IN ('group','channel')"),
      {slug});
  if (!row.ok()) return errorResponse("conversation_not_found");
  std::string id = (*row)[0].toText(), kind = (*row)[1].toText(), name = (*row)[2].toText();
  int64_t ownerID = (*row)[3].toInt();
  if (kind == "channel" && !socialNetworkEnabled()) return errorResponse("social_network_disabled");
  auto memberRow = db->fetchRow(
      q("SELECT EXISTS(SELECT 1 FROM conversation_members WHERE conversation_id=? AND user_id=?)"),
      {id, uid});
  if (!memberRow.ok()) return errorResponse("conversation_not_found");
  bool joined = (*memberRow)[0].toBool();

  if (req.type == "join_conversation" && !joined) {
    auto tx = db->begin();
    if (!tx.ok()) return errorResponse("could_not_join_channel_or_group");
    // The membership was read outside this transaction, so another request of the same user may
    // have added the row since. The conflict clause makes that a count of 0, not an error.
    auto added = (*tx)->exec(q(R"(INSERT INTO conversation_members(conversation_id,user_id,role)
        VALUES(?,?,'member') ON CONFLICT(conversation_id,user_id) DO NOTHING)"),
                             {id, uid});
    if (!added.ok()) return errorResponse("could_not_join_channel_or_group");
    // Only the join that added the row sets the marker, so that the history
    // before joining does not count as unread.
    if (*added == 1) {
      // Points the marker at the newest message. A marker may exist already, since
      // leaveConversation deletes just the membership, and the update then moves it forward. In a
      // conversation without messages the SELECT yields nothing and no marker is written.
      auto marked = (*tx)->exec(q(R"(INSERT INTO conversation_reads(conversation_id,user_id,message_id)
          SELECT ?,?,id FROM messages WHERE conversation_id=? ORDER BY created_at DESC,id DESC LIMIT 1
          ON CONFLICT(conversation_id,user_id) DO UPDATE SET message_id=excluded.message_id)"),
                                {id, uid, id});
      if (!marked.ok()) return errorResponse("could_not_join_channel_or_group");
    }
    if ((*tx)->commit()) return errorResponse("could_not_join_channel_or_group");
    joined = true;
    // A member no longer needs the preview this connection may have had from an earlier look.
    if (req.connection) clearPreview(uid, req.connection.get(), id);
    previewChanged(id, "members", "");
    notifyConversationMembers(id, "conversations_changed");
  }

  // Counted after the join, so the number includes a caller who has just joined.
  auto count = db->fetchRow(q("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=?"), {id});
  if (!count.ok()) return errorResponse("conversation_unavailable");
  if (!joined && req.connection) setPreview(uid, req.connection.get(), id);

  json::object item = conversationItem(id, kind, name, slug, ownerID);
  item["joined"] = joined;
  item["member_count"] = (*count)[0].toInt();
  return okResponse("conversation", sorted(std::move(item)));
}

// The owner is turned away because deletion and editing are tied to owner_id; the conversation
// would otherwise have an owner outside its member list.
response Server::leaveConversation(int64_t uid, request& req) {
  const std::string& id = req.conversation_id;
  auto row = db->fetchRow(q("SELECT kind,owner_id FROM conversations WHERE id=?"), {id});
  if (!row.ok() || !groupOrChannel((*row)[0].toText()))
    return errorResponse("channel_or_group_unavailable");
  if ((*row)[1].toInt() == uid)
    return errorResponse("the_creator_cannot_leave_delete_the_channel_or_group_instead");
  auto removed = db->exec(q("DELETE FROM conversation_members WHERE conversation_id=? AND user_id=?"),
                          {id, uid});
  if (!removed.ok()) return errorResponse("could_not_leave_channel_or_group");
  if (*removed == 0) return errorResponse("you_are_not_a_member");
  // Lets a client that still shows the conversation go on as a visitor, provided it asked for
  // that, has a connection, and the conversation is open to preview.
  if (req.mode == "preview" && req.connection && publicPreview(id))
    setPreview(uid, req.connection.get(), id);
  notifyConversationMembers(id, "conversations_changed");
  previewChanged(id, "members", "");
  return okResponse("conversation_left");
}

response Server::deleteConversation(int64_t uid, request& req) {
  const std::string& id = req.conversation_id;
  auto row = db->fetchRow(q("SELECT kind,owner_id FROM conversations WHERE id=?"), {id});
  if (!row.ok() || !groupOrChannel((*row)[0].toText()))
    return errorResponse("channel_or_group_unavailable");
  if ((*row)[1].toInt() != uid) return errorResponse("only_the_creator_can_delete_a_channel_or_group");
  // Read before the deletion, because the member rows are gone by the time the event has to be
  // sent.
  std::vector<int64_t> members = conversationMembers(id);
  if (members.empty()) return errorResponse("channel_or_group_unavailable");

  // Rows without a foreign key to the conversation go first, by hand: the
  // messages with what names them and the discussions of the posts; the
  // rest (avatar, pins, polls, keyboards, forwards, tags, bot updates and
  // rights, push mutes) follow through the schema's cascades.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM conversation_reads WHERE conversation_id=?",
      "DELETE FROM conversation_members WHERE conversation_id=?",
  };
  std::vector<std::string> keys;
  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("could_not_delete_channel_or_group");
  // Collects in keys the media files of the erased messages. Nothing is removed from storage yet,
  // since the transaction may still fail.
  if (eraseMessages(**tx, "SELECT id FROM messages WHERE conversation_id=?", {id}, keys))
    return errorResponse("could_not_delete_channel_or_group");
  for (const char* sql : kDeletes)
    if (!(*tx)->exec(q(sql), {id}).ok()) return errorResponse("could_not_delete_channel_or_group");
  // The checks above ran outside the transaction; should the conversation
  // have gone or changed hands since, committing would leave it stripped of
  // its messages and members, so nothing is kept.
  auto gone = (*tx)->exec(
      q("DELETE FROM conversations WHERE id=? AND owner_id=? AND kind IN ('group','channel')"), {id, uid});
  if (!gone.ok() || *gone != 1) return errorResponse("could_not_delete_channel_or_group");
  if ((*tx)->commit()) return errorResponse("could_not_delete_channel_or_group");

  // Comes after the commit: files removed earlier could not be restored if the rows stayed.
  removeMediaKeys(keys);
  json::object data;
  data["conversation_id"] = id;
  Frame frame = eventFrame("conversation_deleted", std::move(data));
  // The frame is built once and shared. The lock is taken anew for each member, so other users of
  // mu get a turn between sends in a large conversation; a member without a main connection is
  // passed over.
  for (int64_t member : members) {
    WriteLock lock(mu);
    if (const ConnPtr& c = mainConnectionLocked(member)) c->send(frame);
  }
  return okResponse("conversation_deleted");
}

response Server::addMember(int64_t uid, request& req) {
  const std::string& id = req.conversation_id;
  auto row = db->fetchRow(q("SELECT kind,owner_id FROM conversations WHERE id=?"), {id});
  if (!row.ok() || !groupOrChannel((*row)[0].toText()) || (*row)[1].toInt() != uid)
    return errorResponse("only_the_conversation_owner_can_add_members");
  std::string kind = (*row)[0].toText();
  auto user = db->fetchRow(q("SELECT id,role FROM users WHERE email=?"), {unicodeLower(trimSpace(req.email))});
  if (!user.ok()) return errorResponse("user_not_found");
  int64_t memberID = (*user)[0].toInt();
  std::string role = (*user)[1].toText();
  if (role == "deleted_bot" || role == "system_botmaster") return errorResponse("bot_unavailable");
  if (role == "managed_bot") {
    auto settings = db->fetchRow(q(R"(SELECT x.allow_groups,x.allow_channels FROM bot_settings x
        JOIN users b ON b.id=x.bot_id
        JOIN managed_bots a ON b.email='@'||a.handle AND a.status='active' WHERE b.id=?)"),
                                 {memberID});
    // The selected columns are allow_groups and allow_channels, so index 0 serves a group and 1 a
    // channel. A bot without settings or without an active managed_bots entry yields no row and is
    // refused as well.
    if (!settings.ok() || !(*settings)[kind == "group" ? 0 : 1].toBool())
      return errorResponse("bot_invites_disabled");
  }
  // Adding somebody who is already a member succeeds and leaves the existing role alone, so the
  // owner's own row cannot be turned into 'member' here.
  auto added = db->exec(q(R"(INSERT INTO conversation_members(conversation_id,user_id,role)
      VALUES(?,?,'member') ON CONFLICT(conversation_id,user_id) DO NOTHING)"),
                        {id, memberID});
  if (!added.ok()) return errorResponse("could_not_add_member");
  Frame frame = eventFrame("conversations_changed");
  {
    WriteLock lock(mu);
    writeUserLocked(memberID, frame);
  }
  return okResponse("member_added");
}

// Both branches prepare a statement whose parameters are value, conversation id and owner, in that
// order, so one exec serves them. A new branch has to keep that order. Any type but
// "rename_conversation" is taken as a new picture.
response Server::editConversation(int64_t uid, request& req) {
  std::string value;
  std::string sql;
  if (req.type == "rename_conversation") {
    value = trimSpace(req.name);
    if (!validName(value)) return errorResponse("conversation_name_must_be_between_1_and_120_characters");
    sql = "UPDATE conversations SET name=? WHERE id=? AND owner_id=? AND kind IN ('group','channel')";
  } else {
    if (!validAvatar(req.body)) return errorResponse("invalid_avatar");
    value = req.body;
    sql = R"(INSERT INTO conversation_avatars(thumbnail,conversation_id)
        SELECT ?,id FROM conversations WHERE id=? AND owner_id=? AND kind IN ('group','channel')
        ON CONFLICT(conversation_id) DO UPDATE SET thumbnail=excluded.thumbnail)";
  }
  auto changed = db->exec(q(sql), {value, req.conversation_id, uid});
  if (!changed.ok()) return errorResponse("conversation_update_failed");
  // The ownership test is part of the statement itself, so there is no gap between check and
  // write. Zero rows means an unknown conversation, another owner or another kind, and the reply
  // does not tell these apart.
  if (*changed != 1) return errorResponse("conversation_owner_required");
  notifyConversationMembers(req.conversation_id, "conversations_changed");
  return okResponse("conversation_updated");
}

}  // namespace velko::app
