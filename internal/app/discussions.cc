// Discussions: the comment thread under a channel or wall post, made the
// first time anybody opens it, its information, bans of commenters and the
// owner's deletion of comments.
//
// The owner who moderates a thread is always the current owner of the
// conversation that holds the post, so a channel that changes hands takes
// the moderation of its threads along.
#include <chrono>

#include "internal/app/server.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

// Runs the comment threads of channel and wall posts. The table channel_post_discussions ties a
// post to a conversation of kind 'discussion', and the handlers follow it from the thread through
// the post to the conversation that holds it, whose owner_id decides who may moderate.
// openDiscussion creates that link and the caller's membership, which banDiscussionCommenter later
// requires of its target. Deleting a comment ends in publishCommentCount, which sends the new
// total to the holding conversation. Ban lookups share one condition, in which the current time is
// a bound value.
constexpr int64_t maxBanDays = 36500;

// An active ban: without end, or ending later than `now`.
constexpr std::string_view activeBan = "(b.expires_at IS NULL OR b.expires_at > ?)";

}  // namespace

// Returns 0 both when no post is linked to the id and when the query fails, so a caller has to
// read 0 as "no known owner" and not as a user.
int64_t Server::discussionOwner(const std::string& discussionID) {
  auto row = db->fetchRow(q(R"(SELECT pc.owner_id FROM channel_post_discussions d
      JOIN messages pm ON pm.id = d.post_id
      JOIN conversations pc ON pc.id = pm.conversation_id
      WHERE d.conversation_id = ?)"),
                          {discussionID});
  return row.ok() ? (*row)[0].toInt() : 0;
}

response Server::openDiscussion(int64_t uid, request& req) {
  if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
  const std::string& postID = req.message_id;
  // Turned away before the database is asked, with the same reply an unknown post gets.
  if (postID.empty()) return errorResponse("discussion_unavailable");
  auto post = db->fetchRow(q(R"(SELECT c.id, c.kind, c.owner_id FROM messages m
      JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?)"),
                           {postID});
  if (!post.ok()) return errorResponse("discussion_unavailable");
  const std::string source = (*post)[0].toText(), kind = (*post)[1].toText();
  const int64_t owner = (*post)[2].toInt();
  if (kind != "channel" && kind != "wall") return errorResponse("discussion_unavailable");
  // Reading rights are those of the channel or wall that holds the post. The check stands before
  // the lookup and the creation, so someone who cannot read the post neither learns of its thread
  // nor creates one.
  if (!canReadSource(uid, source)) return errorResponse("not_a_channel_subscriber");

  auto link = db->fetchRow(q("SELECT conversation_id FROM channel_post_discussions WHERE post_id = ?"), {postID});
  // Only NoRows means that there is no thread yet. Any other error stops here, since creating a
  // thread on the strength of a failed read would be wrong.
  if (!link.ok() && !link.error().is(ErrorKind::NoRows)) return errorResponse("discussion_unavailable");
  std::string discussionID;
  if (link.ok()) {
    discussionID = (*link)[0].toText();
  } else {
    auto newID = token();
    if (!newID.ok()) return errorResponse("discussion_unavailable");
    auto tx = db->begin();
    if (!tx.ok()) return errorResponse("discussion_unavailable");
    // Two first openers race on the link's post id: the loser's insert
    // fails, its transaction goes, and it joins the winner's discussion.
    bool made = (*tx)->exec(q(R"(INSERT INTO conversations (id, kind, name, slug, owner_id)
                        VALUES (?, 'discussion', 'Комментарии', '', ?))"),
                            {*newID, owner})
                    .ok() &&
                (*tx)->exec(q(R"(INSERT INTO conversation_members (conversation_id, user_id, role)
                        VALUES (?, ?, 'owner'), (?, ?, 'member')
                        ON CONFLICT (conversation_id, user_id) DO NOTHING)"),
                            {*newID, owner, *newID, uid})
                    .ok() &&
                (*tx)->exec(q("INSERT INTO channel_post_discussions (post_id, conversation_id) VALUES (?, ?)"),
                            {postID, *newID})
                    .ok() &&
                !(*tx)->commit();
    // Any failure in the chain, not just a lost race, leads to the second branch. If no other
    // opener has made a link, the read there finds no row and the request fails.
    if (made) {
      discussionID = *newID;
    } else {
      (*tx)->rollback();
      // The winner's link is read in a write transaction of its own: on
      // SQLite writes share a batch whose commit may still be under way, and
      // a reader would not see the row yet; this read sees it and returns
      // only once it is durable.
      auto again = db->begin();
      if (!again.ok()) return errorResponse("discussion_unavailable");
      link = (*again)->fetchRow(q("SELECT conversation_id FROM channel_post_discussions WHERE post_id = ?"), {postID});
      if (!link.ok() || (*again)->commit()) return errorResponse("discussion_unavailable");
      discussionID = (*link)[0].toText();
    }
  }
  // Opening the thread is what lets the caller comment; a failure here
  // leaves the caller as they were.
  (void)db->exec(q(R"(INSERT INTO conversation_members (conversation_id, user_id, role) VALUES (?, ?, 'member')
      ON CONFLICT (conversation_id, user_id) DO NOTHING)"),
                 {discussionID, uid});

  json::object data;
  data["conversation_id"] = discussionID;
  data["post_id"] = postID;
  return okResponse("discussion", json::value(std::move(data)));
}

// Describes a thread for its header: the post, the number of comments, whether the caller may
// comment and, for the owner, the active bans. An id that is not a discussion has no link row and
// is refused at the first query.
response Server::discussionInfo(int64_t uid, request& req) {
  if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
  const std::string& id = req.conversation_id;
  auto row = db->fetchRow(q(R"(SELECT pm.id, pm.sender_id, pm.body, pm.created_at, pc.id, pc.owner_id,
        u.display_name, u.avatar_key
      FROM channel_post_discussions d
      JOIN messages pm ON pm.id = d.post_id
      JOIN conversations pc ON pc.id = pm.conversation_id
      LEFT JOIN users u ON u.id = pm.sender_id
      WHERE d.conversation_id = ?)"),
                          {id});
  if (!row.ok()) return errorResponse("discussion_unavailable");
  const std::string postID = (*row)[0].toText(), channelID = (*row)[4].toText();
  const int64_t author = (*row)[1].toInt(), owner = (*row)[5].toInt();
  // Tested on the conversation that holds the post, not on membership in the thread, so a reader
  // who has never opened the thread can still ask about it.
  if (!canReadSource(uid, channelID)) return errorResponse("discussion_unavailable");

  // One instant serves both ban queries, so a ban that runs out in between cannot be active in one
  // and ended in the other. The activeBan condition needs the alias b and takes this value as the
  // last parameter.
  const db::Time now = db::now();
  auto counts = db->fetchRow(q(R"(SELECT (SELECT COUNT(*) FROM messages WHERE conversation_id = ?),
        (SELECT COUNT(*) FROM discussion_comment_bans b WHERE b.conversation_id = ? AND b.user_id = ? AND )" +
                               std::string(activeBan) + ")"),
                             {id, id, uid, now});
  // A failed count does not fail the request; the reply then carries 0 comments and no ban.
  int64_t comments = counts.ok() ? (*counts)[0].toInt() : 0;
  bool banned = counts.ok() && (*counts)[1].toInt() > 0;

  // Stays null for everybody but the owner, and also for an owner without active bans, so a client
  // receives null and never an empty array.
  json::value bannedUsers = nullptr;
  if (uid == owner) {
    json::array list;
    auto bans = db->fetch(q(R"(SELECT u.id, u.display_name, u.email, b.expires_at
        FROM discussion_comment_bans b JOIN users u ON u.id = b.user_id
        WHERE b.conversation_id = ? AND )" + std::string(activeBan)),
                          {id, now});
    if (bans.ok())
      for (const db::Row& r : *bans) {
        json::object ban;
        ban["id"] = r[0].toInt();
        ban["name"] = r[1].toText();
        ban["email"] = r[2].toText();
        // A ban without end has no expires_at key at all.
        if (!r[3].isNull()) ban["expires_at"] = db::rfc3339(r[3].toTime());
        list.push_back(std::move(ban));
      }
    if (!list.empty()) bannedUsers = std::move(list);
  }

  json::object post;
  post["id"] = postID;
  post["sender_id"] = author;
  post["sender_name"] = (*row)[6].toText();
  post["avatar_url"] = avatarURL(author, (*row)[7].toText());
  post["body"] = (*row)[2].toText();
  post["created_at"] = db::rfc3339((*row)[3].toTime());
  post["attachments"] = messageAttachments(postID);
  post["reactions"] = messageReactions(postID, uid);

  json::object data;
  data["conversation_id"] = id;
  data["channel_id"] = channelID;
  data["post"] = std::move(post);
  data["comment_count"] = comments;
  data["owner_id"] = owner;
  data["can_comment"] = !banned;
  data["is_owner"] = uid == owner;
  data["banned_users"] = std::move(bannedUsers);
  return okResponse("discussion_info", json::value(std::move(data)));
}

response Server::banDiscussionCommenter(int64_t uid, request& req) {
  if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
  const std::string& id = req.conversation_id;
  const int64_t target = req.user_id;
  // Owners cannot ban themselves. Zero days is valid and means a ban without end; the upper bound
  // keeps the computed date within 36,500 days from now.
  if (id.empty() || target <= 0 || target == uid || req.days < 0 || req.days > maxBanDays)
    return errorResponse("invalid_comment_ban");
  auto source = db->fetchRow(q(R"(SELECT pc.owner_id, pc.kind FROM conversations dc
      JOIN channel_post_discussions d ON d.conversation_id = dc.id
      JOIN messages pm ON pm.id = d.post_id
      JOIN conversations pc ON pc.id = pm.conversation_id
      WHERE dc.id = ? AND dc.kind = 'discussion')"),
                             {id});
  if (!source.ok() || (*source)[0].toInt() != uid)
    return errorResponse("only_the_channel_owner_can_manage_comments");
  // On a wall post the term is one of three: without end, one day or seven days. A channel post
  // takes any number in the general range.
  if ((*source)[1].toText() == "wall" && req.days != 0 && req.days != 1 && req.days != 7)
    return errorResponse("invalid_comment_ban");
  // Opening the thread is what creates the member row, so a user who has never opened it cannot be
  // banned in advance.
  auto member = db->fetchRow(q("SELECT 1 FROM conversation_members WHERE conversation_id = ? AND user_id = ?"),
                             {id, target});
  if (!member.ok()) return errorResponse("commenter_unavailable");

  db::Value expires;
  // For 7 days this adds 168 hours to the current time. For 0 days the value stays unset, which
  // activeBan reads as a ban that does not end.
  if (req.days > 0) expires = db::Value(db::now() + std::chrono::hours(24 * req.days));
  // A second ban replaces the term of the first and does not add to it: one day given after seven
  // leaves one day from now.
  auto saved = db->exec(q(R"(INSERT INTO discussion_comment_bans (conversation_id, user_id, expires_at)
      VALUES (?, ?, ?) ON CONFLICT (conversation_id, user_id) DO UPDATE SET expires_at = excluded.expires_at)"),
                        {id, target, expires});
  if (!saved.ok()) return errorResponse("comment_ban_failed");

  json::object event;
  event["conversation_id"] = id;
  // Sent to the banned user alone, so that their client can update what it shows; the owner learns
  // the result from the reply.
  Frame frame = eventFrame("discussion_ban_changed", std::move(event));
  {
    WriteLock lock(mu);
    writeUserLocked(target, frame);
  }
  json::object data;
  data["conversation_id"] = id;
  data["user_id"] = target;
  data["days"] = req.days;
  return okResponse("discussion_ban_changed", json::value(std::move(data)));
}

response Server::deleteDiscussionComment(int64_t uid, request& req) {
  if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
  const std::string& id = req.message_id;
  // The joins admit only messages inside a discussion, so an ordinary message of a channel or chat
  // yields no row here even if the caller owns that conversation.
  auto row = db->fetchRow(q(R"(SELECT m.conversation_id, pc.owner_id FROM messages m
      JOIN conversations dc ON dc.id = m.conversation_id AND dc.kind = 'discussion'
      JOIN channel_post_discussions d ON d.conversation_id = dc.id
      JOIN messages pm ON pm.id = d.post_id
      JOIN conversations pc ON pc.id = pm.conversation_id
      WHERE m.id = ?)"),
                          {id});
  if (!row.ok()) return errorResponse("message_unavailable");
  const std::string discussionID = (*row)[0].toText();
  if ((*row)[1].toInt() != uid) return errorResponse("only_the_channel_owner_can_delete_comments");

  // The comment goes as a delete for everyone goes: with its receipts,
  // marks, reactions and files.
  std::vector<std::string> keys;
  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("message_deletion_failed");
  // The conversation id found above is part of the condition, so the erase is confined to the
  // thread whose ownership was checked.
  if (eraseMessages(**tx, "SELECT id FROM messages WHERE id = ? AND conversation_id = ?", {id, discussionID}, keys))
    return errorResponse("message_deletion_failed");
  if ((*tx)->commit()) return errorResponse("message_deletion_failed");
  // Waits for the commit, so that a failed deletion leaves the comment with its files intact.
  removeMediaKeys(keys);

  json::object gone;
  gone["message_id"] = id;
  gone["conversation_id"] = discussionID;
  // The thread's members are told which comment to drop. The count follows separately, because it
  // goes to the members of the channel or wall.
  notifyConversationMembers(discussionID, "message_deleted", std::move(gone));
  publishCommentCount(discussionID);
  return okResponse("message_deleted");
}

// Counts the stored comments afresh instead of adjusting a number, so it has to run after the
// change is committed. The frame goes to the conversation that holds the post, where the count is
// shown under it. A result of 0 means no comments left, or no linked post, in which case nothing
// is sent.
int64_t Server::publishCommentCount(const std::string& discussionID) {
  auto row = db->fetchRow(q(R"(SELECT pm.conversation_id, d.post_id,
        (SELECT COUNT(*) FROM messages c WHERE c.conversation_id = d.conversation_id)
      FROM channel_post_discussions d JOIN messages pm ON pm.id = d.post_id
      WHERE d.conversation_id = ?)"),
                          {discussionID});
  if (!row.ok()) return 0;
  const std::string channelID = (*row)[0].toText();
  const int64_t count = (*row)[2].toInt();
  json::object data;
  data["channel_id"] = channelID;
  data["post_id"] = (*row)[1].toText();
  data["comment_count"] = count;
  notifyConversationMembers(channelID, "discussion_comment_count_changed", std::move(data));
  return count;
}

}  // namespace velko::app
