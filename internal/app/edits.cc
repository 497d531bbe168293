// Changing messages after they were sent: edits by the author, deletion
// for everyone or hiding for oneself, and clearing a direct chat (with or
// without removing and blocking the contact).
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "internal/app/server.h"
#include "internal/database/tags.h"
#include "internal/platform/text.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

// Counted in bytes, not characters: a Cyrillic letter takes two bytes in UTF-8, so 524288 of them
// fill the limit. A body of exactly this size still passes, since the check refuses only what is
// larger.
constexpr size_t kMaxBodyBytes = 1048576;

// The kinds whose tag index must follow an edited text. For a group, direct chat or discussion,
// `editMessage` leaves the index alone.
bool taggedKind(const std::string& kind) { return kind == "wall" || kind == "channel"; }

// Payload shared by the "message_hidden" frame and the "message_deleted" event. The keys are added
// in alphabetical order, so no sorting is needed afterwards.
json::object messageRef(const std::string& messageID, const std::string& conversationID) {
  json::object data;
  data["conversation_id"] = conversationID;
  data["message_id"] = messageID;
  return data;
}

}  // namespace

// Checks come first, then one transaction changes the text and its tags, and the members hear of
// it after the commit. Someone else's message, a hidden one and a missing one get the same answer,
// so the reply does not tell them apart.
response Server::editMessage(int64_t uid, request& req) {
  // Trimming is just for the test: a body of blanks is refused, but an accepted body is stored
  // with its outer spaces.
  if (req.message_id.empty() || req.body.size() > kMaxBodyBytes || trimSpace(req.body).empty())
    return errorResponse("invalid_message_or_body");

  // The inner join on members yields no row for a non-member, and NOT EXISTS drops a message the
  // caller has hidden. The arguments follow the order of the question marks, so `uid` appears on
  // both sides of the message id.
  auto row = db->fetchRow(q(R"(SELECT m.conversation_id, m.sender_id, c.kind FROM messages m
      JOIN conversations c ON c.id = m.conversation_id
      JOIN conversation_members cm ON cm.conversation_id = m.conversation_id AND cm.user_id = ?
      WHERE m.id = ?
        AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?))"),
                          {uid, req.message_id, uid});
  if (!row.ok() || (*row)[1].toInt() != uid) return errorResponse("message_unavailable");
  std::string conversationID = (*row)[0].toText(), kind = (*row)[2].toText();
  if (!canReadConversation(uid, conversationID)) return errorResponse("message_unavailable");
  // Polls and forwards show what they were made from; their text stays.
  auto protectedRow = db->fetchRow(q(R"(SELECT EXISTS (SELECT 1 FROM polls WHERE message_id = ?)
      OR EXISTS (SELECT 1 FROM message_forwards WHERE message_id = ?))"),
                                   {req.message_id, req.message_id});
  // A failed query refuses the edit too, rather than letting a poll or forward through unchecked.
  if (!protectedRow.ok() || (*protectedRow)[0].toBool()) return errorResponse("message_unavailable");

  // Called before the transaction opens, so preparing the link does not hold one open.
  // `finishLink` takes the same object after the commit.
  messageLink link = prepareLink(uid, req);
  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("message_update_failed");
  // With no stored preview an empty value is written, so the preview of the old text does not
  // outlive the edit.
  db::Value preview = link.stored.empty() ? db::Value() : db::Value(link.stored);
  // One time, as the driver keeps it, is stored and announced, so the event
  // and a later history page show the same edit time.
  const db::Time editedAt = db::now(db->driver());
  // The author is checked again in the statement: a message deleted since
  // the checks must not be reported as edited.
  auto updated = (*tx)->exec(
      q("UPDATE messages SET body = ?, link_preview = ?, edited_at = ? WHERE id = ? AND sender_id = ?"),
      {req.body, preview, editedAt, req.message_id, uid});
  if (!updated.ok()) return errorResponse("message_update_failed");
  if (*updated != 1) return errorResponse("message_unavailable");
  // Runs in the same transaction as the update, so the text and its tags change together or not at
  // all.
  if (taggedKind(kind) && db::ReindexTags(**tx, req.message_id, req.body))
    return errorResponse("message_update_failed");
  // `commit` returns an error that tests true on failure. Nothing has been announced yet, so a
  // failed edit is not shown to the members.
  if ((*tx)->commit()) return errorResponse("message_update_failed");

  json::object data;
  data["body"] = req.body;
  data["conversation_id"] = conversationID;
  data["edited_at"] = db::rfc3339(editedAt);
  data["id"] = req.message_id;
  data["link_pending"] = nullptr;
  data["link_preview"] = nullptr;
  finishLink(link, data);
  // Sorting waits until `finishLink` has had the object, so fields it sets are in order too.
  json::sortKeys(data);
  // Must come before the return, which moves `data` away into the author's reply.
  notifyConversationMembers(conversationID, "message_edited", data);
  return okResponse("message_edited", json::value(std::move(data)));
}

// Mode "me" hides the message from the caller and leaves the row for others. Mode "everyone"
// erases it, for its author, for the owner of a discussion's post, or for a bot with the needed
// right.
response Server::deleteMessage(int64_t uid, request& req) {
  if (req.message_id.empty() || (req.mode != "me" && req.mode != "everyone"))
    return errorResponse("invalid_delete_request");
  const std::string& id = req.message_id;

  auto row = db->fetchRow(q(R"(SELECT m.conversation_id, m.sender_id, c.kind FROM messages m
      JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?)"),
                          {id});
  if (!row.ok()) return errorResponse("message_unavailable");
  std::string conversationID = (*row)[0].toText(), kind = (*row)[2].toText();
  int64_t authorID = (*row)[1].toInt();
  // A bot must name the chat the message is in; an id from another chat is refused even if the bot
  // can read that chat.
  if (req.botReply && req.conversation_id != conversationID) return errorResponse("message_unavailable");
  if (!canReadConversation(uid, conversationID)) return errorResponse("message_unavailable");

  if (req.mode == "me") {
    auto tx = db->begin();
    if (!tx.ok()) return errorResponse("message_deletion_failed");
    // Hiding the same message twice succeeds, because the conflict is ignored.
    if (!(*tx)->exec(q("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?) ON CONFLICT DO NOTHING"),
                     {id, uid})
             .ok())
      return errorResponse("message_deletion_failed");
    // A read marker on a message the reader no longer sees would point
    // nowhere they can follow.
    if (!(*tx)->exec(q("DELETE FROM conversation_reads WHERE conversation_id = ? AND user_id = ? AND message_id = ?"),
                     {conversationID, uid, id})
             .ok())
      return errorResponse("message_deletion_failed");
    if ((*tx)->commit()) return errorResponse("message_deletion_failed");
    Frame frame = eventFrame("message_hidden", messageRef(id, conversationID));
    {
      // The lock covers just the lookup and the send; the frame is built before it. A user with no
      // main connection gets no frame, and the hiding still counts as done.
      WriteLock lock(mu);
      if (const ConnPtr& c = mainConnectionLocked(uid)) c->send(frame);
    }
    return okResponse("message_hidden");
  }

  // The owner of the post's conversation moderates its discussion: the
  // comment goes through the discussion's own deletion, whose reply becomes
  // this one.
  if (kind == "discussion" && !req.botReply && discussionOwner(conversationID) == uid) {
    // This branch stands before the author check, which would refuse an owner deleting someone
    // else's comment. The new request carries the message id alone.
    request handed;
    handed.message_id = id;
    return deleteDiscussionComment(uid, handed);
  }

  // Bots pass this point and are judged below, inside the transaction that deletes.
  if (authorID != uid && !req.botReply) return errorResponse("only_the_author_can_delete_for_everyone");
  // The files go only after the commit, so a failed deletion loses nothing.
  std::vector<std::string> keys;

  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("message_deletion_failed");
  bool shared = kind == "group" || kind == "channel";
  // A bot's own message in a direct chat needs no rights row. Its own message in a group or
  // channel needs `can_delete` or `can_send`, and someone else's message needs `can_delete`
  // anywhere. A missing row means no rights, while any other query error is reported as a failed
  // deletion.
  if (req.botReply && (authorID != uid || shared)) {
    auto rights = (*tx)->fetchRow(q("SELECT can_delete, can_send FROM bot_rights WHERE chat_id = ? AND bot_id = ?"),
                                  {conversationID, uid});
    if (!rights.ok() && !rights.error().is(ErrorKind::NoRows)) return errorResponse("message_deletion_failed");
    bool allowed = rights.ok() && ((*rights)[0].toBool() || (authorID == uid && (*rights)[1].toBool()));
    if (!allowed) {
      (*tx)->rollback();
      return errorResponse("bot_unavailable");
    }
  }
  // The "?" stands where a subquery could, giving `IN (?)` bound to this one id.
  if (eraseMessages(**tx, "?", {id}, keys)) return errorResponse("message_deletion_failed");
  if ((*tx)->commit()) return errorResponse("message_deletion_failed");

  if (kind == "discussion") publishCommentCount(conversationID);
  removeMediaKeys(keys);
  notifyConversationMembers(conversationID, "message_deleted", messageRef(id, conversationID));
  return okResponse("message_deleted");
}

// Deletes the chosen messages and the discussions under them within the caller's transaction.
// `selectIDs` is pasted into the SQL, so it must be fixed text with values left to `args`; each
// statement holds it once, so the same `args` fit them all. `keys` may already be filled when an
// error comes back, so the caller must use it only after its commit.
Error Server::eraseMessages(db::Queryer& tx, const std::string& selectIDs, const db::Args& args,
                            std::vector<std::string>& keys) {
  auto run = [&](const std::string& sql) -> Error {
    auto r = tx.exec(q(sql), args);
    return r.ok() ? Error() : r.error();
  };
  // The messages of one subquery and the rows that name them. Forwards,
  // polls, keyboards, pins, tags and bot updates go with the message rows
  // through the schema's cascades.
  auto eraseRows = [&](const std::string& messages) -> Error {
    // The file names must be read before the loop below deletes the attachment rows. Directories
    // are dropped, so "a/b.jpg" is kept as "b.jpg".
    auto rows = tx.fetch(q("SELECT storage_key FROM attachments WHERE message_id IN (" + messages + ")"), args);
    if (!rows.ok()) return rows.error();
    for (const db::Row& r : *rows)
      if (!r[0].isNull()) keys.push_back(std::filesystem::path(r[0].toText()).filename().string());
    for (const char* table :
         {"message_deliveries", "message_hidden", "conversation_reads", "message_reactions", "attachments"})
      if (Error err = run("DELETE FROM " + std::string(table) + " WHERE message_id IN (" + messages + ")")) return err;
    return run("DELETE FROM messages WHERE id IN (" + messages + ")");
  };
  // The discussions of posts go first, while their link rows still lead to
  // them; comments have no discussions of their own.
  const std::string threads =
      "SELECT conversation_id FROM channel_post_discussions WHERE post_id IN (" + selectIDs + ")";
  // For a post P with discussion D, `threads` selects D. D's messages go first, then its bans,
  // read markers and members, then D itself, then the link from P to D, and P last.
  if (Error err = eraseRows("SELECT id FROM messages WHERE conversation_id IN (" + threads + ")")) return err;
  for (const char* table : {"discussion_comment_bans", "conversation_reads", "conversation_members"})
    if (Error err = run("DELETE FROM " + std::string(table) + " WHERE conversation_id IN (" + threads + ")"))
      return err;
  if (Error err = run("DELETE FROM conversations WHERE kind = 'discussion' AND id IN (" + threads + ")")) return err;
  // Every statement built on `threads` reads these link rows; deleted earlier, they would leave
  // those statements matching nothing and the discussion behind.
  if (Error err = run("DELETE FROM channel_post_discussions WHERE post_id IN (" + selectIDs + ")")) return err;
  return eraseRows(selectIDs);
}

// Clears the chat for the caller alone, by hiding its messages; the other person keeps theirs.
response Server::clearDirectChat(int64_t uid, request& req, bool removeContact) {
  int64_t other = req.user_id;
  if (other <= 0 || other == uid) return errorResponse("invalid_contact");

  auto contact = db->fetchRow(q("SELECT 1 FROM contacts WHERE user_id = ? AND contact_id = ?"), {uid, other});
  if (!contact.ok()) return errorResponse("contact_chat_unavailable");
  std::string conversationID;
  // A pair is stored once, lower id first: users 9 and 4 are looked up as (4, 9) whoever asks.
  auto direct = db->fetchRow(q("SELECT conversation_id FROM direct_conversations WHERE user_low = ? AND user_high = ?"),
                             {std::min(uid, other), std::max(uid, other)});
  if (direct.ok())
    conversationID = (*direct)[0].toText();
  else if (!direct.error().is(ErrorKind::NoRows))
    return errorResponse("contact_chat_unavailable");
  // Without a chat there is nothing to clear, but a contact can still be removed, with the id left
  // empty in the reply.
  if (conversationID.empty() && !removeContact) return errorResponse("contact_chat_unavailable");

  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("chat_cleanup_failed");
  if (!conversationID.empty()) {
    // Hides the messages present now; later ones get no such row and stay visible. The cast gives
    // the bare parameter a type in the select list.
    auto hidden = (*tx)->exec(q(R"(INSERT INTO message_hidden (message_id, user_id)
        SELECT id, CAST(? AS BIGINT) FROM messages WHERE conversation_id = ? ON CONFLICT DO NOTHING)"),
                              {uid, conversationID});
    if (!hidden.ok()) return errorResponse("chat_cleanup_failed");
    if (!(*tx)->exec(q("DELETE FROM conversation_reads WHERE conversation_id = ? AND user_id = ?"),
                     {conversationID, uid})
             .ok())
      return errorResponse("chat_cleanup_failed");
  }
  if (removeContact) {
    // Shares the transaction with the contact's removal, so a block that cannot be stored also
    // keeps the contact. `block_user` has no effect on a plain clear.
    if (req.block_user &&
        !(*tx)->exec(q("INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?) ON CONFLICT DO NOTHING"),
                     {uid, other})
             .ok())
      return errorResponse("could_not_block_user");
    // Removes the caller's entry; the other person's entry for the caller is not touched.
    if (!(*tx)->exec(q("DELETE FROM contacts WHERE user_id = ? AND contact_id = ?"), {uid, other}).ok())
      return errorResponse("contact_removal_failed");
  }
  if ((*tx)->commit()) return errorResponse("chat_cleanup_failed");

  if (removeContact) {
    // Called after the commit, when the changed contacts and blocks can be read by others. The
    // other user is included only when a block was asked for.
    wallAccessChanged(uid);
    if (req.block_user) wallAccessChanged(other);
  }
  json::object data;
  data["contact_id"] = other;
  data["conversation_id"] = conversationID;
  return okResponse(removeContact ? "contact_deleted" : "direct_chat_cleared", json::value(std::move(data)));
}

}  // namespace velko::app
