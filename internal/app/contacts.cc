// Who knows whom: contact lists, contact requests, blocks, people search and
// the direct chat of two users.
#include <string>

#include "internal/app/server.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"
#include "internal/platform/websocket.h"

namespace velko::app {

namespace {

// Keeps the contact graph in three tables: contacts, where a row counts in one direction only,
// pending requests, and blocks. Accepting a request writes both directions, adding a contact only
// the caller's. Methods that change the graph write to the database first and only then take `mu`
// to send an event or report changed wall access. A direct chat is created on first opening and
// found again through the ordered pair of its users. Opening a mention goes through the preview
// check and, for bots and existing contacts, on to the same direct-chat path.
std::string nameOrAddress(const std::string& displayName, const std::string& email) {
  return displayName.empty() ? email : displayName;
}

response sortedReply(std::string type, json::object data) {
  json::sortKeys(data);
  return okResponse(std::move(type), json::value(std::move(data)));
}

}  // namespace

// One query yields a row per contact in display order; online state comes from the server's memory
// and attachments from a further call for each contact that has a last message. The seven
// parameters are all the caller's id, so a placeholder added to the query needs one more.
response Server::contacts(int64_t uid) {
  // The pair's direct chat is joined once; its unread count and newest
  // message are read per contact. A contact without a chat counts 0 unread
  // (no message has a NULL conversation) and has no last message.
  auto rows = db->fetch(q(R"(SELECT u.id, u.email, u.display_name, u.avatar_key, p.last_seen_at,
        (SELECT COUNT(*) FROM messages m
          WHERE m.conversation_id = d.conversation_id AND m.sender_id = u.id
            AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
            AND (NOT EXISTS (SELECT 1 FROM conversation_reads r
                             WHERE r.conversation_id = d.conversation_id AND r.user_id = ?)
                 OR (m.created_at, m.id) > (SELECT rm.created_at, rm.id FROM conversation_reads r
                                            JOIN messages rm ON rm.id = r.message_id
                                            WHERE r.conversation_id = d.conversation_id AND r.user_id = ?))),
        lm.id, lm.body, lm.created_at
      FROM contacts c
      JOIN users u ON u.id = c.contact_id
      LEFT JOIN user_presence p ON p.user_id = u.id
      LEFT JOIN direct_conversations d
        ON (d.user_low = ? AND d.user_high = u.id) OR (d.user_low = u.id AND d.user_high = ?)
      LEFT JOIN messages lm ON lm.id = (SELECT m.id FROM messages m
          WHERE m.conversation_id = d.conversation_id
            AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
          ORDER BY m.created_at DESC, m.id DESC LIMIT 1)
      WHERE c.user_id = ?
      ORDER BY u.display_name, u.email)"),
                        {uid, uid, uid, uid, uid, uid, uid});
  // A failed query is an error, so that the client does not take it for an empty contact list.
  if (!rows.ok()) return errorResponse("contacts_unavailable");
  json::array list;
  for (const db::Row& r : *rows) {
    int64_t id = r[0].toInt();
    std::string email = r[1].toText();
    json::object item;
    item["id"] = id;
    item["email"] = email;
    item["name"] = nameOrAddress(r[2].toText(), email);
    item["avatar_url"] = avatarURL(id, r[3].toText());
    item["online"] = isOnline(id);
    // Counts only what the contact sent after the caller's read marker and the caller has not
    // hidden; without a marker all such messages count.
    item["unread_count"] = r[5].toInt();
    // Zero means that there is no such bot, so it must not be compared with ids on its own.
    if (botMasterID != 0 && id == botMasterID) item["system_bot"] = true;
    // The outer join leaves these columns null when there is no chat, or when the caller has
    // hidden all its messages; the field is then left out.
    if (!r[6].isNull()) {
      std::string messageID = r[6].toText();
      json::object last;
      last["attachments"] = messageAttachments(messageID);
      last["body"] = r[7].toText();
      last["created_at"] = db::rfc3339(r[8].toTime());
      last["id"] = messageID;
      item["last_message"] = std::move(last);
    }
    // Null when the contact has no presence row or no time in it; the field is left out rather
    // than sent empty.
    if (!r[4].isNull()) item["last_seen_at"] = db::rfc3339(r[4].toTime());
    json::sortKeys(item);
    list.push_back(std::move(item));
  }
  return okResponse("contacts", json::value(std::move(list)));
}

// Lists the requests sent to the caller, newest first, each with the text of the message it came
// with. The inner joins leave out a request whose sender or message no longer exists.
response Server::contactRequests(int64_t uid) {
  auto rows = db->fetch(q(R"(SELECT r.sender_id, r.conversation_id, r.message_id, r.created_at,
        u.email, u.display_name, u.avatar_key, m.body
      FROM contact_requests r
      JOIN users u ON u.id = r.sender_id
      JOIN messages m ON m.id = r.message_id
      WHERE r.recipient_id = ?
      ORDER BY r.created_at DESC)"),
                        {uid});
  if (!rows.ok()) return errorResponse("contact_requests_unavailable");
  json::array list;
  for (const db::Row& r : *rows) {
    int64_t sender = r[0].toInt();
    std::string email = r[4].toText();
    json::object item;
    // `id` and `sender_id` carry the same number: the entry is identified by its sender.
    item["id"] = sender;
    item["sender_id"] = sender;
    item["conversation_id"] = r[1].toText();
    item["message_id"] = r[2].toText();
    item["created_at"] = db::rfc3339(r[3].toTime());
    item["email"] = email;
    item["name"] = nameOrAddress(r[5].toText(), email);
    item["avatar_url"] = avatarURL(sender, r[6].toText());
    item["body"] = r[7].toText();
    json::sortKeys(item);
    list.push_back(std::move(item));
  }
  return okResponse("contact_requests", json::value(std::move(list)));
}

// Turns a pending request into a mutual contact. `req.user_id` names the sender of the request;
// reading the request, adding the contacts and removing the request share one transaction, so a
// failure at any step leaves the request pending.
response Server::acceptContactRequest(int64_t uid, request& req) {
  int64_t sender = req.user_id;
  std::string conversationID;
  {
    // The block ends the transaction's scope before `mu` is taken further down, so nothing waits
    // for that lock with a transaction open.
    auto tx = db->begin();
    if (!tx.ok()) return errorResponse("could_not_accept_request");
    auto row = (*tx)->fetchRow(
        q("SELECT conversation_id FROM contact_requests WHERE recipient_id = ? AND sender_id = ?"),
        {uid, sender});
    // A missing row means that nothing is pending from this sender, which the client is told apart
    // from a database failure.
    if (!row.ok())
      return errorResponse(row.error().is(ErrorKind::NoRows) ? "request_unavailable"
                                                              : "could_not_accept_request");
    conversationID = (*row)[0].toText();
    // Both directions are written: user 7 accepting user 9 adds (7, 9) and (9, 7). A direction
    // that already exists is left as it is, so an earlier one-sided contact does not make the
    // acceptance fail.
    auto added = (*tx)->exec(q(R"(INSERT INTO contacts (user_id, contact_id) VALUES (?, ?), (?, ?)
        ON CONFLICT (user_id, contact_id) DO NOTHING)"),
                             {uid, sender, sender, uid});
    if (!added.ok()) return errorResponse("could_not_accept_request");
    auto removed = (*tx)->exec(
        q("DELETE FROM contact_requests WHERE recipient_id = ? AND sender_id = ?"), {uid, sender});
    if (!removed.ok()) return errorResponse("could_not_accept_request");
    if (Error err = (*tx)->commit()) return errorResponse("could_not_accept_request");
  }
  {
    WriteLock lock(mu);
    // The sender may not be connected, hence the test. The reference is used only while `mu` is
    // held.
    if (const ConnPtr& c = mainConnectionLocked(sender)) c->send(eventFrame("contact_requests_changed"));
  }
  json::object data;
  data["conversation_id"] = conversationID;
  return sortedReply("contact_request_accepted", std::move(data));
}

// Blocking needs no pending request: whoever is named is blocked. The two
// statements run without a transaction, so a failed removal leaves the
// block in place, which is the part that matters.
response Server::blockContactRequest(int64_t uid, request& req) {
  int64_t other = req.user_id;
  // Blocking somebody twice succeeds without a second row.
  auto blocked = db->exec(q(R"(INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?)
      ON CONFLICT (blocker_id, blocked_id) DO NOTHING)"),
                          {uid, other});
  if (!blocked.ok()) return errorResponse("could_not_block_user");
  db->exec(q("DELETE FROM contact_requests WHERE recipient_id = ? AND sender_id = ?"), {uid, other});
  {
    WriteLock lock(mu);
    // The other user gets the same event as on acceptance and is not told here of the block.
    if (const ConnPtr& c = mainConnectionLocked(other)) c->send(eventFrame("contact_requests_changed"));
  }
  // The caller's wall is closed to whoever the caller blocks.
  wallAccessChanged(other);
  return okResponse("contact_request_blocked");
}

// Lists only the blocks the caller has set, not those set against the caller. The keys go in
// alphabetically, so the items need no sorting.
response Server::blockedUsers(int64_t uid) {
  auto rows = db->fetch(q(R"(SELECT u.id, u.email, u.display_name, u.avatar_key
      FROM user_blocks b JOIN users u ON u.id = b.blocked_id
      WHERE b.blocker_id = ?
      ORDER BY u.display_name, u.email)"),
                        {uid});
  if (!rows.ok()) return errorResponse("blocked_users_unavailable");
  json::array list;
  for (const db::Row& r : *rows) {
    int64_t id = r[0].toInt();
    std::string email = r[1].toText();
    json::object item;
    item["avatar_url"] = avatarURL(id, r[3].toText());
    item["email"] = email;
    item["id"] = id;
    item["name"] = nameOrAddress(r[2].toText(), email);
    list.push_back(std::move(item));
  }
  return okResponse("blocked_users", json::value(std::move(list)));
}

// Removes the caller's own block only; one set by the other user stays in force. Requests deleted
// when the block was made do not come back.
response Server::unblockUser(int64_t uid, request& req) {
  int64_t other = req.user_id;
  if (other <= 0 || other == uid) return errorResponse("invalid_contact");
  auto removed = db->exec(q("DELETE FROM user_blocks WHERE blocker_id = ? AND blocked_id = ?"),
                          {uid, other});
  // The number of removed rows is not looked at, so unblocking somebody who was not blocked also
  // succeeds.
  if (!removed.ok()) return errorResponse("could_not_unblock_user");
  // The caller's wall may be open to the other user again, so it is the other's access that is
  // reported as changed.
  wallAccessChanged(other);
  return okResponse("user_unblocked");
}

// Adding needs no consent of the other user, who is not told; it only lets
// the caller open the chat and read the other's wall.
response Server::addContact(int64_t uid, request& req) {
  // Folded here because the query compares the address exactly.
  std::string email = unicodeLower(trimSpace(req.email));
  // A non-zero user id selects by id and the address is ignored.
  auto row = db->fetchRow(q(R"(SELECT id FROM users u
      WHERE ((? = 0 AND email = ?) OR id = ?)
        AND NOT EXISTS (SELECT 1 FROM user_blocks
                        WHERE (blocker_id = u.id AND blocked_id = ?) OR (blocked_id = u.id AND blocker_id = ?)))"),
                          {req.user_id, email, req.user_id, uid, uid});
  // A block in either direction, an unknown user and a database error all get this one answer, so
  // the caller does not learn of a block from it.
  if (!row.ok()) return errorResponse("user_not_found");
  int64_t other = (*row)[0].toInt();
  // Can only be checked after the lookup, since an address may turn out to be the caller's own.
  if (other == uid) return errorResponse("cannot_add_yourself");
  auto added = db->exec(q(R"(INSERT INTO contacts (user_id, contact_id) VALUES (?, ?)
      ON CONFLICT (user_id, contact_id) DO NOTHING)"),
                        {uid, other});
  if (!added.ok()) return errorResponse("could_not_add_contact");
  // Here it is the caller who gains access to a wall, unlike blocking and unblocking, which report
  // the other user.
  wallAccessChanged(uid);
  return okResponse("contact_added");
}

// Finds the pair's direct chat or creates it, and replies with its id and whether the other user
// is a bot. The permission is checked first, then the connection and a new id are made ready, and
// only the find-or-create step runs under `mu`.
response Server::openDirect(int64_t uid, request& req) {
  int64_t other = req.user_id;
  // The caller may open the chat with someone the caller holds as a contact,
  // or to whom the caller has a pending request; being held by the other is
  // not enough.
  auto counted = [&](const char* sql) {
    // A database error counts as no row, so it refuses the chat rather than allowing it.
    auto row = db->fetchRow(q(sql), {uid, other});
    return row.ok() && (*row)[0].toInt() != 0;
  };
  if (!counted("SELECT COUNT(*) FROM contacts WHERE user_id = ? AND contact_id = ?") &&
      !counted("SELECT COUNT(*) FROM contact_requests WHERE sender_id = ? AND recipient_id = ?"))
    return errorResponse("contact_not_found");

  // The pair is stored in ascending order so that both users reach the same row: user 9 opening a
  // chat with 4 and user 4 opening one with 9 both look up (4, 9).
  int64_t low = std::min(uid, other), high = std::max(uid, other);
  // The connection is leased before `mu` is taken: waiting for the pool while
  // holding `mu` could wait forever on a holder of a connection that wants
  // `mu` to write an event.
  auto conn = db->acquire();
  if (!conn.ok()) return errorResponse("could_not_open_chat");
  // Drawn before the lock and before it is known to be needed; a failure matters only if the chat
  // has to be created, and is tested there.
  auto fresh = token();
  std::string conversationID;
  {
    // Finding and creating run under `mu` so that two users opening their
    // new chat at once create it once.
    WriteLock lock(mu);
    auto found = (*conn)->fetchRow(
        q("SELECT conversation_id FROM direct_conversations WHERE user_low = ? AND user_high = ?"),
        {low, high});
    if (found.ok()) {
      conversationID = (*found)[0].toText();
    } else {
      // Only a missing row means that there is no chat yet. After any other error the chat may
      // well exist, so nothing is created.
      if (!found.error().is(ErrorKind::NoRows) || !fresh.ok())
        return errorResponse("could_not_open_chat");
      // Begun on the leased connection, since asking the pool for another one here would wait for
      // it under `mu`.
      auto tx = (*conn)->begin();
      if (!tx.ok()) return errorResponse("could_not_open_chat");
      const std::string& id = *fresh;
      // The conversation, its two members and the pair's row are written together; without the
      // pair's row the next opening would not find the chat and would create another.
      if (!(*tx)->exec(q("INSERT INTO conversations (id, kind, name, owner_id) VALUES (?, 'direct', '', ?)"),
                       {id, uid}).ok() ||
          !(*tx)->exec(q(R"(INSERT INTO conversation_members (conversation_id, user_id, role)
              VALUES (?, ?, 'member'), (?, ?, 'member'))"),
                       {id, uid, id, other}).ok() ||
          !(*tx)->exec(q("INSERT INTO direct_conversations (user_low, user_high, conversation_id) VALUES (?, ?, ?)"),
                       {low, high, id}).ok())
        return errorResponse("could_not_open_chat");
      if (Error err = (*tx)->commit()) return errorResponse("could_not_open_chat");
      conversationID = id;
    }
  }
  // Read after `mu` is released. If it fails the chat is still opened, only marked as not
  // belonging to a managed bot.
  auto role = (*conn)->fetchRow(q("SELECT role = 'managed_bot' FROM users WHERE id = ?"), {other});
  json::object data;
  data["id"] = conversationID;
  data["kind"] = "direct";
  data["managed_bot"] = role.ok() && (*role)[0].toBool();
  data["system_bot"] = botMasterID != 0 && botMasterID == other;
  return sortedReply("direct", std::move(data));
}

// Has three outcomes: an error when the user is missing or blocked in either direction, an empty
// `reply` when the chat may be opened straight away, and a filled `reply` when the user is a
// person who is not yet a contact.
Result<ContactPreview> Server::contactPreview(int64_t uid, int64_t other, const std::string& name) {
  auto row = db->fetchRow(q(R"(SELECT u.role, EXISTS (SELECT 1 FROM contacts WHERE user_id = ? AND contact_id = u.id)
      FROM users u
      WHERE u.id = ?
        AND NOT EXISTS (SELECT 1 FROM user_blocks
                        WHERE (blocker_id = u.id AND blocked_id = ?) OR (blocked_id = u.id AND blocker_id = ?)))"),
                          {uid, other, uid, uid});
  if (!row.ok()) return row.error();
  std::string role = (*row)[0].toText();
  ContactPreview out;
  out.bot = role == "managed_bot" || role == "system_botmaster" || role == "deleted_bot";
  if ((*row)[1].toBool() || out.bot) return out;
  json::object data;
  data["contact_id"] = other;
  data["contact_preview"] = true;
  // Stands in for a conversation id while no chat exists: for user 42 it is "contact-preview:42".
  // Nothing is written to the database for a preview.
  data["id"] = cat("contact-preview:", other);
  data["kind"] = "direct";
  data["name"] = name;
  out.reply = okResponse("direct", json::value(std::move(data)));
  return out;
}

// Resolves the mentioned address, then either returns a preview for a person who is no contact or
// opens the direct chat. Both replies are given the name and address here, because the methods
// that build them do not look up the address.
response Server::openMentionedUser(int64_t uid, request& req) {
  std::string address = trimSpace(req.email);
  // Reserved addresses all lead to the one system bot, which is looked up under its stored
  // address.
  if (reservedSystemAddress(address)) {
    if (botMasterID == 0) return errorResponse("botmaster_unavailable");
    address = "@botmaster";
  }
  // SQLite's LOWER folds only ASCII letters; addresses are stored folded
  // in full, so the mention is folded here the same way.
  auto row = db->fetchRow(q("SELECT id, email, display_name FROM users WHERE LOWER(email) = LOWER(?)"),
                          {unicodeLower(address)});
  // Mentioning oneself is answered like an unknown address; the id is read only once the row is
  // known to exist.
  if (!row.ok() || (*row)[0].toInt() == uid) return errorResponse("user_not_found");
  int64_t other = (*row)[0].toInt();
  std::string email = (*row)[1].toText();
  std::string displayName = (*row)[2].toText();

  auto preview = contactPreview(uid, other, displayName);
  if (!preview.ok()) return errorResponse("user_not_found");
  if (preview->reply) {
    json::object& data = preview->reply->data->as_object();
    data["email"] = email;
    if (displayName.empty()) data["name"] = email;
    // The address was appended behind the keys that contactPreview had put in order, so they are
    // sorted again.
    json::sortKeys(data);
    return std::move(*preview->reply);
  }
  // A mentioned bot becomes a contact on first use; a person who already is
  // one is not written again.
  if (preview->bot) {
    auto added = db->exec(q(R"(INSERT INTO contacts (user_id, contact_id) VALUES (?, ?)
        ON CONFLICT (user_id, contact_id) DO NOTHING)"),
                          {uid, other});
    if (!added.ok()) return errorResponse("could_not_add_contact");
  }
  // openDirect reads only the user id from the request. Its contact check passes because the user
  // already was a contact or has just been made one.
  request direct;
  direct.user_id = other;
  response opened = openDirect(uid, direct);
  if (!opened.ok) return opened;
  json::object& data = opened.data->as_object();
  data["name"] = nameOrAddress(displayName, email);
  data["contact_id"] = other;
  data["email"] = email;
  json::sortKeys(data);
  return opened;
}

// Every user row is read in rank order and filtered here, so the ranking
// stays in SQL while matching follows the same lower-casing as sign-up.
response Server::searchUsers(int64_t uid, request& req) {
  std::string needle = unicodeLower(trimSpace(req.email));
  json::array list;
  // The limits count bytes, so a single two-byte letter is enough to search. Text outside them
  // gives an empty list, not an error.
  if (needle.size() < 2 || needle.size() > 254) return okResponse("users", json::value(std::move(list)));
  auto rows = db->fetch(q(R"(SELECT id, email, display_name FROM users
      WHERE role <> 'deleted_bot' AND id <> ?
      ORDER BY CASE WHEN id = ? THEN 0 WHEN LOWER(email) = ? THEN 1 ELSE 2 END, email)"),
                        {uid, botMasterID, needle});
  if (!rows.ok()) return errorResponse("user_search_unavailable");
  for (const db::Row& r : *rows) {
    std::string email = r[1].toText();
    std::string displayName = r[2].toText();
    // The text may stand anywhere in the address or in the display name.
    if (unicodeLower(email).find(needle) == std::string::npos &&
        unicodeLower(displayName).find(needle) == std::string::npos)
      continue;
    int64_t id = r[0].toInt();
    json::object item;
    item["email"] = email;
    item["id"] = id;
    item["name"] = displayName;
    item["system_bot"] = id != 0 && id == botMasterID;
    list.push_back(std::move(item));
    // The limit is applied after the filter, as a limit in the query would count users who do not
    // match. Rank order puts the system bot and an exact address first, if they match.
    if (list.size() == 10) break;
  }
  return okResponse("users", json::value(std::move(list)));
}

}  // namespace velko::app
