// History pages and the message items they are made of, delivery and read
// receipts, and emoji reactions.
//
// A page is one query for its messages plus one batched look-up per kind of
// detail (attachments, reactions, keyboards, comment counts) for the whole
// page, never a query per message.
#include <array>
#include <map>
#include <unordered_map>

#include "internal/app/server.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

constexpr int pageSize = 100;

// The reactions a message can carry, matched by exact text (the heart only
// with its variation selector).
constexpr std::array<std::string_view, 30> reactionEmoji = {
    "\U0001F923", "\U0001F60D", "\U0001F44D", "\U0001F631", "\U0001F4A9", "\U0001F921",
    "\U0001F92C", "\U0001F62D", "\U0001F4AF", "\U0001F389", "\U0001F525", "\U00002705",
    "\U0001F91F", "\U0001F44C", "\U0001F92E", "\U00002665\U0000FE0F", "\U0001F5FF", "\U0001F608",
    "\U0001F607", "\U0001F601", "\U0001F480", "\U0001F91D", "\U0001F44E", "\U0001F644",
    "\U0001F914", "\U0001F483", "\U0001F973", "\U0001F634", "\U0001F377", "\U0001F971",
};

bool allowedReaction(std::string_view emoji) {
  for (std::string_view e : reactionEmoji)
    if (e == emoji) return true;
  return false;
}

// Escapes one path segment: unreserved characters and the sub-delimiters
// that a segment may hold stay, every other byte becomes %XX.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "?, ?, ?" for an IN list of n values.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The 18 columns of a history page over messages m, the author u and the
// conversation c; the arguments are the conversation id and the reader.
constexpr std::string_view historySelect = R"(SELECT m.id, m.sender_id, m.body, m.created_at,
    CASE WHEN c.kind = 'direct' AND EXISTS (SELECT 1 FROM message_deliveries d
        WHERE d.message_id = m.id AND d.user_id <> m.sender_id) THEN 1 ELSE 0 END,
    CASE WHEN c.kind = 'direct' AND EXISTS (SELECT 1 FROM conversation_reads r
        JOIN messages rm ON rm.id = r.message_id
        WHERE r.conversation_id = m.conversation_id AND r.user_id <> m.sender_id
          AND (rm.created_at, rm.id) >= (m.created_at, m.id)) THEN 1 ELSE 0 END,
    m.edited_at, m.reply_to_id, m.quote_text,
    (SELECT CASE WHEN c.kind = 'channel' THEN c.name ELSE qu.display_name END
        FROM messages qm LEFT JOIN users qu ON qu.id = qm.sender_id
        WHERE qm.id = m.reply_to_id AND qm.conversation_id = m.conversation_id),
    m.link_preview,
    (SELECT f.name FROM message_forwards f WHERE f.message_id = m.id),
    u.avatar_key, u.display_name, c.kind, c.name, m.conversation_id,
    EXISTS (SELECT 1 FROM polls p WHERE p.message_id = m.id)
  FROM messages m
  LEFT JOIN users u ON u.id = m.sender_id
  LEFT JOIN conversations c ON c.id = m.conversation_id
  WHERE m.conversation_id = ?
    AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?))";

using ListsByMessage = std::unordered_map<std::string, json::array>;

ListsByMessage attachmentsOf(Server& s, const std::vector<std::string>& ids) {
  ListsByMessage out;
  if (ids.empty()) return out;
  db::Args args(ids.begin(), ids.end());
  auto rows = s.db->fetch(s.q("SELECT message_id, id, file_name, mime_type, size_bytes FROM attachments "
                              "WHERE message_id IN (" + placeholders(ids.size()) +
                              ") ORDER BY created_at, id"),
                          args);
  if (!rows.ok()) return out;
  for (const db::Row& r : *rows) {
    if (r.size() < 5) continue;
    json::object media;
    media["id"] = r[1].toText();
    media["file_name"] = r[2].toText();
    media["mime_type"] = r[3].toText();
    media["size_bytes"] = r[4].toInt();
    media["url"] = "/media/" + pathEscape(r[1].toText());
    out[r[0].toText()].push_back(std::move(media));
  }
  return out;
}

json::object reactionItem(std::string emoji, int64_t count, bool mine) {
  json::object o;
  o["emoji"] = std::move(emoji);
  o["count"] = count;
  o["mine"] = mine;
  return o;
}

ListsByMessage reactionsOf(Server& s, const std::vector<std::string>& ids, int64_t reader) {
  ListsByMessage out;
  if (ids.empty()) return out;
  db::Args args;
  args.reserve(ids.size() + 1);
  args.emplace_back(reader);
  args.insert(args.end(), ids.begin(), ids.end());
  auto rows = s.db->fetch(
      s.q("SELECT message_id, emoji, COUNT(*), MAX(CASE WHEN user_id = ? THEN 1 ELSE 0 END) "
          "FROM message_reactions WHERE message_id IN (" + placeholders(ids.size()) +
          ") GROUP BY message_id, emoji ORDER BY emoji"),
      args);
  if (!rows.ok()) return out;
  for (const db::Row& r : *rows) {
    if (r.size() < 4) continue;
    out[r[0].toText()].push_back(reactionItem(r[1].toText(), r[2].toInt(), r[3].toInt() == 1));
  }
  return out;
}

// One message's reactions for every reader at once: the emoji in order with
// their counts, and each reacting user's emoji.
struct ReactionState {
  std::vector<std::pair<std::string, int64_t>> counts;
  std::unordered_map<int64_t, std::string> byUser;

  json::array listFor(int64_t reader) const {
    json::array list;
    auto it = byUser.find(reader);
    for (const auto& [emoji, count] : counts)
      list.push_back(reactionItem(emoji, count, it != byUser.end() && it->second == emoji));
    return list;
  }
};

Result<ReactionState> reactionState(Server& s, const std::string& messageID) {
  auto rows = s.db->fetch(
      s.q("SELECT emoji, user_id FROM message_reactions WHERE message_id = ? ORDER BY emoji"),
      {messageID});
  if (!rows.ok()) return rows.error();
  ReactionState st;
  for (const db::Row& r : *rows) {
    std::string emoji = r[0].toText();
    if (st.counts.empty() || st.counts.back().first != emoji) st.counts.emplace_back(emoji, 0);
    st.counts.back().second++;
    st.byUser[r[1].toInt()] = std::move(emoji);
  }
  return st;
}

}  // namespace

std::string avatarURL(int64_t uid, std::string_view avatarKey) {
  if (avatarKey.empty()) return "";
  return "/media/avatar/" + std::to_string(uid) + "?v=" + std::string(avatarKey);
}

json::array Server::messageAttachments(const std::string& messageID) {
  auto lists = attachmentsOf(*this, {messageID});
  auto it = lists.find(messageID);
  return it == lists.end() ? json::array() : std::move(it->second);
}

json::array Server::messageReactions(const std::string& messageID, int64_t uid) {
  auto lists = reactionsOf(*this, {messageID}, uid);
  auto it = lists.find(messageID);
  return it == lists.end() ? json::array() : std::move(it->second);
}

response Server::messagePage(int64_t uid, std::string_view sql, const db::Args& args) {
  auto rows = db->fetch(q(sql), args);
  if (!rows.ok()) return errorResponse("history_unavailable");

  std::vector<const db::Row*> page;
  std::vector<std::string> ids, keyboardIDs, postIDs;
  page.reserve(rows->size());
  ids.reserve(rows->size());
  for (const db::Row& r : *rows) {
    if (r.size() < 18) continue;
    page.push_back(&r);
    std::string id = r[0].toText();
    int64_t sender = r[1].toInt();
    std::string kind = r[14].toText();
    // A keyboard is shown to those who can press it: in groups and
    // channels, to the other party of a direct chat, and always for the
    // master bot's messages.
    if ((botMasterID != 0 && sender == botMasterID) || kind == "group" || kind == "channel" ||
        (kind == "direct" && sender != uid))
      keyboardIDs.push_back(id);
    if (kind == "channel" || kind == "wall") postIDs.push_back(id);
    ids.push_back(std::move(id));
  }

  ListsByMessage attachments = attachmentsOf(*this, ids);
  ListsByMessage reactions = reactionsOf(*this, ids, uid);
  std::unordered_map<std::string, json::value> keyboards;
  if (!keyboardIDs.empty()) {
    auto kb = db->fetch(q("SELECT message_id, layout FROM message_keyboards WHERE message_id IN (" +
                          placeholders(keyboardIDs.size()) + ")"),
                        db::Args(keyboardIDs.begin(), keyboardIDs.end()));
    if (kb.ok())
      for (const db::Row& r : *kb)
        if (auto layout = json::parse(r[1].toText()); layout.ok())
          keyboards[r[0].toText()] = std::move(*layout);
  }
  std::unordered_map<std::string, int64_t> commentCounts;
  bool countsRead = false;
  if (!postIDs.empty()) {
    auto cc = db->fetch(q(R"(SELECT d.post_id, COUNT(dm.id) FROM channel_post_discussions d
        LEFT JOIN messages dm ON dm.conversation_id = d.conversation_id
        WHERE d.post_id IN ()" + placeholders(postIDs.size()) + ") GROUP BY d.post_id"),
                        db::Args(postIDs.begin(), postIDs.end()));
    if (cc.ok()) {
      countsRead = true;
      for (const db::Row& r : *cc) commentCounts[r[0].toText()] = r[1].toInt();
    }
  }

  json::array items;
  for (const db::Row* rp : page) {
    const db::Row& r = *rp;
    const std::string& id = ids[items.size()];
    int64_t sender = r[1].toInt();
    std::string kind = r[14].toText();
    json::object item;
    item["id"] = id;
    item["conversation_id"] = r[16].toText();
    item["sender_id"] = sender;
    item["sender_name"] = kind == "channel" ? r[15].toText() : r[13].toText();
    item["avatar_url"] = avatarURL(sender, r[12].toText());
    item["body"] = r[2].toText();
    item["created_at"] = db::rfc3339(r[3].toTime());
    item["delivered"] = r[4].toInt() == 1;
    item["read"] = r[5].toInt() == 1;
    attachLink(item, r[10].toText());
    if (!r[11].isNull()) item["forward_name"] = r[11].toText();
    if (r[17].toBool()) item["is_poll"] = true;
    if (auto kb = keyboards.find(id); kb != keyboards.end()) item["keyboard"] = kb->second;
    if (kind == "channel") item["source_kind"] = "channel";
    if (!r[6].isNull()) item["edited_at"] = db::rfc3339(r[6].toTime());
    if (!r[7].isNull() && !r[7].toText().empty()) {
      item["reply_to_id"] = r[7].toText();
      if (!r[9].isNull() && !r[9].toText().empty()) item["quote_author"] = r[9].toText();
    }
    if (!r[8].isNull()) item["quote_text"] = r[8].toText();
    auto at = attachments.find(id);
    item["attachments"] = at == attachments.end() ? json::array() : std::move(at->second);
    auto re = reactions.find(id);
    item["reactions"] = re == reactions.end() ? json::array() : std::move(re->second);
    if ((kind == "channel" || kind == "wall") && countsRead) {
      auto cc = commentCounts.find(id);
      item["comment_count"] = cc == commentCounts.end() ? 0 : cc->second;
    }
    json::sortKeys(item);
    items.push_back(std::move(item));
  }
  return okResponse("history", json::value(std::move(items)));
}

response Server::history(int64_t uid, request& req) {
  const std::string& conv = req.conversation_id;
  auto kindRow = db->fetchRow(q("SELECT kind FROM conversations WHERE id = ?"), {conv});
  if (!kindRow.ok()) return errorResponse("not_a_conversation_member");
  std::string kind = (*kindRow)[0].toText();
  if (kind == "discussion") {
    if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
    auto post = db->fetchRow(q(R"(SELECT m.conversation_id FROM channel_post_discussions d
        JOIN messages m ON m.id = d.post_id WHERE d.conversation_id = ?)"),
                             {conv});
    if (!post.ok()) return errorResponse("discussion_unavailable");
    if (!canReadSource(uid, (*post)[0].toText())) return errorResponse("not_a_channel_subscriber");
  } else if ((kind == "channel" || kind == "wall") && !socialNetworkEnabled()) {
    return errorResponse("social_network_disabled");
  } else if (!canReadSource(uid, conv) && !previewOpen(uid, conv)) {
    return errorResponse("not_a_conversation_member");
  }

  std::string sql(historySelect);
  db::Args args{conv, uid};
  const std::string limit = " LIMIT " + std::to_string(pageSize);
  if (!req.before_id.empty()) {
    sql += R"( AND (m.created_at, m.id) < (SELECT a.created_at, a.id FROM messages a
        WHERE a.id = ? AND a.conversation_id = ?) ORDER BY m.created_at DESC, m.id DESC)" + limit;
    args.emplace_back(req.before_id);
    args.emplace_back(conv);
  } else if (!req.read_message_id.empty()) {
    sql += R"( AND (m.created_at, m.id) >= (SELECT a.created_at, a.id FROM messages a
        WHERE a.id = ? AND a.conversation_id = ?) ORDER BY m.created_at, m.id)" + limit;
    args.emplace_back(req.read_message_id);
    args.emplace_back(conv);
  } else {
    sql += " ORDER BY m.created_at DESC, m.id DESC" + limit;
  }
  return messagePage(uid, sql, args);
}

response Server::messageDelivered(int64_t uid, request& req) {
  auto msg = db->fetchRow(q(R"(SELECT m.sender_id, m.conversation_id, c.kind FROM messages m
      JOIN conversation_members cm ON cm.conversation_id = m.conversation_id AND cm.user_id = ?
      LEFT JOIN conversations c ON c.id = m.conversation_id
      WHERE m.id = ?)"),
                          {uid, req.message_id});
  if (!msg.ok() || (*msg)[0].toInt() == uid) return errorResponse("message_unavailable");
  int64_t author = (*msg)[0].toInt();
  std::string conv = (*msg)[1].toText();
  auto added = db->exec(q(R"(INSERT INTO message_deliveries (message_id, user_id) VALUES (?, ?)
      ON CONFLICT (message_id, user_id) DO NOTHING)"),
                        {req.message_id, uid});
  if (!added.ok()) return errorResponse("delivery_unavailable");
  if (*added > 0 && (*msg)[2].toText() == "direct") {
    json::object data;
    data["message_id"] = req.message_id;
    data["conversation_id"] = conv;
    data["user_id"] = uid;
    Frame frame = eventFrame("message_delivered", std::move(data));
    WriteLock lock(mu);
    writeUserLocked(author, frame);
  }
  return okResponse("delivery_ack");
}

response Server::markRead(int64_t uid, request& req) {
  const std::string& conv = req.conversation_id;
  const std::string& target = req.read_message_id;
  if (conv.empty() || target.empty()) return errorResponse("invalid_read_position");

  // The marker moves only forward in (created_at, id), decided inside the
  // one statement, so concurrent marks cannot move it back.
  auto moved = db->exec(q(R"(INSERT INTO conversation_reads (conversation_id, user_id, message_id)
      SELECT m.conversation_id, CAST(? AS BIGINT), m.id FROM messages m
      WHERE m.id = ? AND m.conversation_id = ?
        AND EXISTS (SELECT 1 FROM conversation_members cm WHERE cm.conversation_id = m.conversation_id AND cm.user_id = ?)
        AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
      ON CONFLICT (conversation_id, user_id) DO UPDATE SET message_id = excluded.message_id
      WHERE NOT EXISTS (SELECT 1 FROM messages cur, messages nw
        WHERE cur.id = conversation_reads.message_id AND nw.id = excluded.message_id
          AND (nw.created_at, nw.id) < (cur.created_at, cur.id)))"),
                        {uid, target, conv, uid, uid});
  if (!moved.ok()) return errorResponse("could_not_update_read_position");
  if (*moved == 0) {
    auto found = db->fetchRow(q(R"(SELECT COUNT(*) FROM messages m
        WHERE m.id = ? AND m.conversation_id = ?
          AND EXISTS (SELECT 1 FROM conversation_members cm WHERE cm.conversation_id = m.conversation_id AND cm.user_id = ?))"),
                              {target, conv, uid});
    if (!found.ok() || (*found)[0].toInt() == 0) return errorResponse("message_unavailable");
  }

  auto kindRow = db->fetchRow(q("SELECT kind FROM conversations WHERE id = ?"), {conv});
  if (kindRow.ok() && (*kindRow)[0].toText() == "direct") {
    // Every earlier message of the other party is reported again, one event
    // each. The rows are read and the frames built first, so that `mu` is
    // held only while the frames are queued.
    auto rows = db->fetch(q(R"(SELECT m.id, m.sender_id FROM messages m
        WHERE m.conversation_id = ? AND m.sender_id <> ?
          AND (m.created_at, m.id) <= (SELECT r.created_at, r.id FROM messages r
            WHERE r.id = ? AND r.conversation_id = ?))"),
                          {conv, uid, target, conv});
    if (rows.ok()) {
      std::vector<std::pair<int64_t, Frame>> receipts;
      receipts.reserve(rows->size());
      for (const db::Row& r : *rows) {
        json::object data;
        data["message_id"] = r[0].toText();
        data["conversation_id"] = conv;
        data["user_id"] = uid;
        receipts.emplace_back(r[1].toInt(), eventFrame("message_read", std::move(data)));
      }
      WriteLock lock(mu);
      for (const auto& [author, frame] : receipts) writeUserLocked(author, frame);
    }
    notifyConversationMembers(conv, "conversations_changed");
  }
  return okResponse("mark_read");
}

response Server::toggleMessageReaction(int64_t uid, request& req) {
  auto msg = db->fetchRow(q("SELECT conversation_id FROM messages WHERE id = ?"), {req.message_id});
  if (!msg.ok()) return errorResponse("message_unavailable");
  std::string conv = (*msg)[0].toText();
  if (!canReadConversation(uid, conv)) return errorResponse("message_unavailable");
  if (!allowedReaction(req.emoji)) return errorResponse("unsupported_reaction");

  auto current = db->fetchRow(
      q("SELECT emoji FROM message_reactions WHERE message_id = ? AND user_id = ?"),
      {req.message_id, uid});
  Result<int64_t> changed = int64_t(0);
  if (current.ok() && (*current)[0].toText() == req.emoji) {
    changed = db->exec(q("DELETE FROM message_reactions WHERE message_id = ? AND user_id = ?"),
                       {req.message_id, uid});
  } else if (current.ok()) {
    changed = db->exec(q("UPDATE message_reactions SET emoji = ? WHERE message_id = ? AND user_id = ?"),
                       {req.emoji, req.message_id, uid});
  } else if (current.error().is(ErrorKind::NoRows)) {
    changed = db->exec(q("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, ?, ?)"),
                       {req.message_id, uid, req.emoji});
  } else {
    return errorResponse("reaction_unavailable");
  }
  if (!changed.ok()) return errorResponse("reaction_unavailable");

  previewChanged(conv, "reaction", req.message_id);

  // One read serves every reader; readers who see the same list share one
  // encoded frame.
  auto state = reactionState(*this, req.message_id);
  auto dataFor = [&](int64_t reader) {
    json::object data;
    data["conversation_id"] = conv;
    data["message_id"] = req.message_id;
    data["reactions"] = state.ok() ? state->listFor(reader) : json::array();
    return data;
  };
  std::map<std::string, Frame> frames;  // by the reader's own emoji, "" for none
  std::vector<std::pair<int64_t, Frame>> writes;
  for (int64_t member : audience(conv)) {
    std::string mine;
    if (state.ok())
      if (auto it = state->byUser.find(member); it != state->byUser.end()) mine = it->second;
    Frame& frame = frames[mine];
    if (!frame) frame = eventFrame("message_reactions_changed", dataFor(member));
    writes.emplace_back(member, frame);
  }
  {
    WriteLock lock(mu);
    for (const auto& [member, frame] : writes) writeUserLocked(member, frame);
  }
  return okResponse("message_reactions_changed", json::value(dataFor(uid)));
}

}  // namespace velko::app
