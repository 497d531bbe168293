// Deletion reviews and erasure: what an account or chat owns, the revision
// that guards a deletion against changes made after the review, the erasure
// of chats and accounts inside the console's transaction, the work after
// its commit, and the search for orphaned upload files.
#include <filesystem>
#include <system_error>

#include "internal/app/admin.h"
#include "internal/platform/crypto.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velko::app {
namespace {

// Rows of the erased conversation's messages go first, then rows naming the
// conversation itself; rows that refer to them through cascading references
// (forwards, polls and votes, keyboards, pins, tags, bot queues and clicks,
// avatars) go with them.
constexpr std::string_view kMessageTables[] = {"message_deliveries", "message_hidden", "message_reactions",
                                               "attachments",        "bot_sends",      "contact_requests"};
// These rows are deleted after those of kMessageTables, whose DELETE statements find their rows
// through a subquery on messages. With messages emptied first, that subquery would return nothing
// and the dependent rows would stay behind.
constexpr std::string_view kConversationTables[] = {
    "channel_post_discussions", "discussion_comment_bans", "conversation_reads", "conversation_push_mutes",
    "conversation_members",     "messages"};
// Rows of an erased account, by their user_id.
constexpr std::string_view kAccountTables[] = {
    "sessions",          "web_push_subscriptions", "user_presence",      "member_profiles",
    "suspended_users",   "conversation_push_mutes", "conversation_reads", "message_hidden",
    "message_reactions", "message_deliveries",     "discussion_comment_bans", "pin_hidden",
    "poll_votes",        "bot_activity",           "media_uploads",      "contacts"};

// Appends to keys without clearing it, so several calls can gather into one list. The query takes
// one argument and must select the key as its first column. It has to run before the rows that
// hold the keys are deleted, since nothing else here remembers which files belonged to them.
Error collectStorageKeys(db::Queryer& tx, std::string_view sql, const db::Value& arg, std::vector<std::string>& keys) {
  auto rows = tx.fetch(db::query(tx.driver(), sql), {arg});
  if (!rows.ok()) return rows.error();
  for (const db::Row& r : *rows) keys.push_back(r[0].toText());
  return {};
}

// Drops the result of a successful statement, so a DELETE or UPDATE that matches no rows counts as
// success. Erasure relies on this, because a conversation or account need not have rows in each
// table.
Error run(db::Queryer& tx, std::string_view sql, const db::Args& args) {
  auto done = tx.exec(db::query(tx.driver(), sql), args);
  return done.ok() ? Error() : done.error();
}

// Erases one conversation with everything in it.
Error eraseConversation(db::Queryer& tx, const std::string& id, deletionEffects& out) {
  // The member list has to be read before conversation_members is emptied below; finishDeletion
  // later uses it to tell these users that the conversation is gone.
  auto members = tx.fetch(db::query(tx.driver(), "SELECT user_id FROM conversation_members WHERE conversation_id=?"),
                          {id});
  if (!members.ok()) return members.error();
  std::vector<int64_t> uids;
  for (const db::Row& r : *members) uids.push_back(r[0].toInt());
  out.members.emplace_back(id, std::move(uids));
  // Keys are read while both attachments and messages still have their rows. The first loop below
  // deletes the attachments.
  if (Error err = collectStorageKeys(
          tx, "SELECT storage_key FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE conversation_id=?)",
          id, out.keys))
    return err;
  for (std::string_view table : kMessageTables)
    if (Error err = run(tx,
                        cat("DELETE FROM ", table, " WHERE message_id IN (SELECT id FROM messages WHERE conversation_id=?)"),
                        {id}))
      return err;
  for (std::string_view table : kConversationTables)
    if (Error err = run(tx, cat("DELETE FROM ", table, " WHERE conversation_id=?"), {id})) return err;
  // Forwards that live in other conversations survive the erasure, so only the source name they
  // show is replaced. The kind filter keeps a forward from a user, whose source_id is a user id,
  // out of this update.
  if (Error err = run(tx,
                      "UPDATE message_forwards SET name='Удалённый источник' WHERE kind IN ('wall','channel','group') "
                      "AND source_id=?",
                      {id}))
    return err;
  // The conversations row goes last, once the rows naming it have been deleted by the steps above.
  for (std::string_view sql : {"DELETE FROM bot_rights WHERE chat_id=?", "DELETE FROM bot_dialogs WHERE chat_id=?",
                               "DELETE FROM conversations WHERE id=?"})
    if (Error err = run(tx, sql, {id})) return err;
  return {};
}

}  // namespace

json::object ownedResourceJSON(const ownedResource& r) {
  json::object o;
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["name"] = r.name;
  o["messages"] = r.messages;
  o["discussions"] = r.discussions;
  o["comments"] = r.comments;
  return o;
}

// Builds the counts in stages: owned chats, their posts, the discussions linked to those posts,
// then totals. A channel with three posts, two of them with discussions holding 4 and 1 comments,
// gives messages 3, discussions 2 and comments 5. Bots are added with zero counts, their handle
// serving as id. The final ordering by kind, name and id matters, because deletionReview hashes
// the list and the same content must give the same sequence.
Result<std::vector<ownedResource>> Server::ownershipSummary(db::Queryer& tx, int64_t uid) {
  auto rows = tx.fetch(q(R"(WITH owned AS (
        SELECT id,kind,name FROM conversations WHERE owner_id=? AND kind IN ('group','channel','wall')),
      posts AS (SELECT o.id AS cid,m.id AS pid FROM owned o JOIN messages m ON m.conversation_id=o.id),
      threads AS (SELECT p.cid,d.conversation_id AS did FROM posts p JOIN channel_post_discussions d ON d.post_id=p.pid),
      totals AS (SELECT o.id,o.kind,o.name,
        (SELECT count(*) FROM posts p WHERE p.cid=o.id) AS messages,
        (SELECT count(DISTINCT t.did) FROM threads t WHERE t.cid=o.id) AS discussions,
        (SELECT count(*) FROM threads t JOIN messages c ON c.conversation_id=t.did WHERE t.cid=o.id) AS comments
        FROM owned o)
      SELECT id,kind,name,messages,discussions,comments FROM totals
      UNION ALL SELECT handle,'bot','@'||handle,0,0,0 FROM managed_bots WHERE owner_id=? ORDER BY 2,3,1)"),
                       {uid, uid});
  if (!rows.ok()) return rows.error();
  std::vector<ownedResource> items;
  // Columns are matched to the fields of ownedResource by position, so a change to the SELECT list
  // must be made here too.
  for (const db::Row& r : *rows)
    items.push_back({r[0].toText(), r[1].toText(), r[2].toText(), r[3].toInt(), r[4].toInt(), r[5].toInt()});
  return items;
}

// Hashes the seed followed by one JSON line per post, discussion and comment combination. A post
// p1 with discussion d1 and comments c1 and c2 adds lines for (p1,d1,c1) and (p1,d1,c2); a post p2
// without a discussion adds (p2,"",""). Only ids enter here, so adding or removing a message
// changes the result, while editing its text does not.
Result<std::string> Server::contentRevision(db::Queryer& tx, std::string_view seed,
                                            const std::vector<ownedResource>& items) {
  std::string fed(seed);
  for (const ownedResource& item : items) {
    // A bot has no conversation to walk through. It still counts towards the revision in
    // deletionReview, whose seed contains the whole item list.
    if (item.kind == "bot") continue;
    // The left joins keep posts that have no discussion or no comments, and coalesce turns their
    // NULLs into empty strings. The ordering is required: the digest depends on the sequence of
    // rows, which SQL leaves open without it.
    auto rows = tx.fetch(q(R"(SELECT p.id,coalesce(d.conversation_id,''),coalesce(c.id,'') FROM messages p
        LEFT JOIN channel_post_discussions d ON d.post_id=p.id
        LEFT JOIN messages c ON c.conversation_id=d.conversation_id
        WHERE p.conversation_id=? ORDER BY 1,2,3)"),
                         {item.id});
    if (!rows.ok()) return rows.error();
    for (const db::Row& r : *rows) {
      // JSON quoting keeps the boundaries between ids, so the pairs "a","bc" and "ab","c" cannot
      // feed the same bytes.
      json::encodeTo(fed, json::array{json::value(r[0].toText()), json::value(r[1].toText()),
                                      json::value(r[2].toText())});
      fed += '\n';
    }
  }
  return crypto::sha256Hex(fed);
}

// Ties the revision to the account as well as to its content: a changed email, display name, role
// or item count alters the seed and so the digest. An account whose role is neither user nor
// admin, such as one already erased, is not found and ends in an error.
Result<deletionReviewResult> Server::deletionReview(db::Queryer& tx, int64_t uid) {
  auto user = tx.fetchRow(q("SELECT email,display_name,role FROM users WHERE id=? AND role IN ('user','admin')"), {uid});
  if (!user.ok()) return user.error();
  auto items = ownershipSummary(tx, uid);
  if (!items.ok()) return items.error();
  json::array list;
  for (const ownedResource& r : *items) list.emplace_back(ownedResourceJSON(r));
  std::string seed = json::encode(json::array{json::value(uid), json::value((*user)[0].toText()),
                                              json::value((*user)[1].toText()), json::value((*user)[2].toText()),
                                              json::value(std::move(list))});
  auto revision = contentRevision(tx, seed, *items);
  if (!revision.ok()) return revision.error();
  // The items are moved out only here, after contentRevision has finished reading them.
  return deletionReviewResult{std::move(*items), std::move(*revision)};
}

// Works in two passes. The first only reads and builds the order, the second erases. The
// discussions of a post must be looked up while the post and its link row still exist. For a
// channel C with discussions D1 and D2 the order has both discussions ahead of C.
Error Server::eraseContent(db::Queryer& tx, const std::vector<ownedResource>& items, deletionEffects& out) {
  std::vector<std::string> order;
  for (const ownedResource& item : items) {
    // The refusal comes during the reading pass, so a bot anywhere in the list stops the call
    // before it has deleted anything or added to out.
    if (item.kind == "bot") return Error("transfer_bots_first");
    // The join on kind='discussion' limits the cascade: a linked conversation of another kind is
    // not erased along with the post.
    auto threads = tx.fetch(q(R"(SELECT d.conversation_id FROM channel_post_discussions d
        JOIN messages m ON m.id=d.post_id
        JOIN conversations c ON c.id=d.conversation_id AND c.kind='discussion'
        WHERE m.conversation_id=?)"),
                            {item.id});
    if (!threads.ok()) return threads.error();
    for (const db::Row& r : *threads) order.push_back(r[0].toText());
    order.push_back(item.id);
  }
  for (const std::string& id : order)
    if (Error err = eraseConversation(tx, id, out)) return err;
  return {};
}

// Erases the owned content first, which also refuses an account that still has bots in items
// before any row is touched. The users row itself is kept and stripped of personal details at the
// end, and no statement here deletes messages by their sender. Errors leave the work half done
// inside tx, so the caller must roll back and must not use out.
Error Server::eraseAccount(db::Queryer& tx, int64_t uid, const std::vector<ownedResource>& items,
                           deletionEffects& out) {
  if (Error err = eraseContent(tx, items, out)) return err;
  // Nobody can read an erased account's saved messages any more, so they go
  // with it rather than stay stored for ever.
  if (Error err = eraseConversation(tx, cat("saved:", uid), out)) return err;
  // Avatar files are attachments under a made-up message id, "avatar:7" for user 7. They belong to
  // no conversation, so eraseConversation does not reach them.
  const std::string avatarOwner = cat("avatar:", uid);
  if (Error err = collectStorageKeys(tx, "SELECT storage_key FROM attachments WHERE message_id=?", avatarOwner, out.keys))
    return err;
  // Must precede the loop over kAccountTables, which deletes the media_uploads rows that name
  // these files.
  if (Error err = collectStorageKeys(tx, "SELECT storage_key FROM media_uploads WHERE user_id=?", uid, out.keys))
    return err;
  if (Error err = run(tx, "DELETE FROM attachments WHERE message_id=?", {avatarOwner})) return err;
  for (std::string_view table : kAccountTables)
    if (Error err = run(tx, cat("DELETE FROM ", table, " WHERE user_id=?"), {uid})) return err;
  // Here the user can stand on either side of the row, so the same id is bound to both
  // placeholders.
  for (std::string_view sql : {"DELETE FROM contact_requests WHERE sender_id=? OR recipient_id=?",
                               "DELETE FROM user_blocks WHERE blocker_id=? OR blocked_id=?",
                               "DELETE FROM wall_subscriptions WHERE author_id=? OR reader_id=?"})
    if (Error err = run(tx, sql, {uid, uid})) return err;
  // Direct conversations outlive the account, so its membership in them stays. Other people's
  // contact rows for it stay only where such a conversation exists: if users 5 and 9 have one,
  // erasing 9 keeps the entry for 9 in the contacts of 5. The pair is stored as low and high id,
  // hence the test in both directions.
  for (std::string_view sql : {
           "DELETE FROM chat_pins WHERE scope_user=?",
           "DELETE FROM conversation_members WHERE user_id=? AND conversation_id NOT IN "
           "(SELECT conversation_id FROM direct_conversations)",
           "DELETE FROM contacts WHERE contact_id=? AND NOT EXISTS(SELECT 1 FROM direct_conversations d WHERE "
           "(d.user_low=contacts.user_id AND d.user_high=contacts.contact_id) OR "
           "(d.user_high=contacts.user_id AND d.user_low=contacts.contact_id))",
       })
    if (Error err = run(tx, sql, {uid})) return err;
  // source_id is compared as text, because the same column also holds conversation ids.
  if (Error err = run(tx, "UPDATE message_forwards SET name='Удалённый пользователь' WHERE kind='user' AND source_id=?",
                      {std::to_string(uid)}))
    return err;
  // Emails are unique in users, so the replacement needs a random part; it also frees the old
  // address for a new account. The stored '!' is not a bcrypt hash, so no password can match it,
  // and the role 'deleted' drops the row from queries that ask for user or admin.
  auto uuid = crypto::uuid4();
  if (!uuid.ok()) return uuid.error();
  return run(tx, R"(UPDATE users SET email=?,display_name='Удалённый пользователь',age=0,avatar_key='',
      role='deleted',password_hash='!' WHERE id=?)",
             {cat("deleted-", *uuid), uid});
}

// Removing files and sending events cannot be rolled back, so this may run only once the
// transaction that filled effects has been committed.
void Server::finishDeletion(const deletionEffects& effects) {
  removeMediaKeys(effects.keys);
  for (const auto& [id, members] : effects.members) {
    json::object data;
    data["conversation_id"] = id;
    Frame frame = eventFrame("conversation_deleted", std::move(data));
    // The lock is taken anew for each conversation and released at the end of the pass, so it is
    // not held across the whole list or during the broadcasts below.
    WriteLock lock(mu);
    for (int64_t uid : members) writeUserLocked(uid, frame);
  }
  broadcastAll(eventFrame("conversations_changed"));
  broadcastAll(eventFrame("contact_requests_changed"));
}

// Lists files in the uploads folder that are named by 64 hex digits with an optional extension,
// are more than 24 hours old and have no row in attachments or media_uploads. Nothing is removed
// here.
Result<orphanReview> Server::orphanUploads(db::Queryer& tx) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(mediaRoot()) / "uploads";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not exist yet counts as empty and leads to an empty review; other errors on
  // opening it are reported.
  if (ec && ec != std::errc::no_such_file_or_directory) return Error(cat("uploads: ", ec.message()));
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Error(cat("uploads: ", ec.message()));
      names.push_back(it->path().filename().string());
    }
  }
  // Directory order is unspecified, and the revision hashes the names in sequence, so they are
  // sorted to make two runs over the same files agree.
  std::sort(names.begin(), names.end());
  // The day of grace keeps a recent upload, whose row may not be committed yet, from being listed
  // as an orphan.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
  orphanReview review;
  for (const std::string& name : names) {
    std::string stem = name;
    // Only the last extension is cut. Sixty-four digits followed by ".jpg" pass, while the same
    // digits followed by ".thumb.jpg" leave a stem of 70 characters and are skipped.
    if (auto dot = name.rfind('.'); dot != std::string::npos) stem = name.substr(0, dot);
    if (stem.size() != 64 || stem.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    // symlink_status does not follow links, so a symbolic link is not taken for a regular file and
    // is skipped.
    fs::file_status status = fs::symlink_status(folder / name, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    auto modified = fs::last_write_time(folder / name, ec);
    if (ec || !(modified < cutoff)) continue;
    // The key is compared with the full file name, extension included, not with the stem tested
    // above.
    auto named = tx.fetchRow(q(R"(SELECT EXISTS(SELECT 1 FROM attachments WHERE storage_key=?
        UNION ALL SELECT 1 FROM media_uploads WHERE storage_key=?))"),
                             {name, name});
    if (!named.ok()) return named.error();
    if (!(*named)[0].toBool()) review.names.push_back(name);
  }
  json::array list;
  for (const std::string& n : review.names) list.emplace_back(n);
  review.revision = crypto::sha256Hex(json::encode(list));
  return review;
}

// Both actions compute the list afresh, and the cleanup goes ahead only if its digest equals the
// revision sent by the client. A file that passes the 24-hour mark between the two calls therefore
// causes a refusal and calls for a new review. The names are only handed over in ctx.cleanup.
std::string Server::adminCleanup(adminContext& ctx) {
  auto review = orphanUploads(ctx.tx);
  if (!review.ok()) return std::string(kAdminFailed);
  if (ctx.req.Action == "reviewCleanup") {
    json::object data;
    data["count"] = int64_t(review->names.size());
    data["revision"] = review->revision;
    ctx.reply = okResponse("admin", json::value(std::move(data)));
    return "";
  }
  // A stale revision has no code of its own here.
  if (ctx.req.Value != review->revision || review->names.empty()) return std::string(kAdminFailed);
  // The count has to be taken before the next line moves the names away.
  ctx.subject = std::to_string(review->names.size());
  ctx.cleanup = std::move(review->names);
  return "";
}

}  // namespace velko::app
