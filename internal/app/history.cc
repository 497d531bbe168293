// History pages and the message items they are made of, delivery and read
// receipts, and emoji reactions.
//
// A page is one query for its messages (with the details that are at most
// one row per message joined in) plus one batched look-up per kind of
// detail that can be many rows (attachments, reactions, comment counts) for
// the whole page, never a query per message.
#include <algorithm>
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

// "?, ?, ?" for an IN list of n values.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The 20 columns of a history page over messages m, the author u and the
// conversation c; the arguments are the reader, whose hidden messages are
// left out, and the conversation id. What is at most one row per message
// (hidden mark, forward, poll, keyboard) is joined, so that each look-up
// keeps one cursor for the whole page instead of opening one per message;
// the quote's author is looked up only for replies, and reactions are only
// flagged here, to be read for the flagged messages alone.
//
// The conversation id reaches the planner through a subquery: PostgreSQL
// then plans the prepared statement once for every conversation, where a
// value it can see makes it plan anew on every run for a small conversation,
// and that planning costs more than reading the page.
constexpr std::string_view pageColumns = R"(SELECT m.id, m.sender_id, m.body, m.created_at,
    CASE WHEN c.kind = 'direct' AND EXISTS (SELECT 1 FROM message_deliveries d
        WHERE d.message_id = m.id AND d.user_id <> m.sender_id) THEN 1 ELSE 0 END,
    CASE WHEN c.kind = 'direct' AND EXISTS (SELECT 1 FROM conversation_reads r
        JOIN messages rm ON rm.id = r.message_id
        WHERE r.conversation_id = m.conversation_id AND r.user_id <> m.sender_id
          AND (rm.created_at, rm.id) >= (m.created_at, m.id)) THEN 1 ELSE 0 END,
    m.edited_at, m.reply_to_id, m.quote_text,
    CASE WHEN m.reply_to_id IS NOT NULL THEN
      (SELECT CASE WHEN c.kind = 'channel' THEN c.name ELSE qu.display_name END
        FROM messages qm LEFT JOIN users qu ON qu.id = qm.sender_id
        WHERE qm.id = m.reply_to_id AND qm.conversation_id = m.conversation_id) END,
    m.link_preview, f.name, u.avatar_key, u.display_name, c.kind, c.name, m.conversation_id,
    p.message_id IS NOT NULL, k.layout,
    EXISTS (SELECT 1 FROM message_reactions x WHERE x.message_id = m.id))";

constexpr std::string_view pageJoins = R"(
  LEFT JOIN message_hidden h ON h.message_id = m.id AND h.user_id = ?
  LEFT JOIN users u ON u.id = m.sender_id
  LEFT JOIN message_forwards f ON f.message_id = m.id
  LEFT JOIN polls p ON p.message_id = m.id
  LEFT JOIN message_keyboards k ON k.message_id = m.id)";

const std::string historySelect =
    Server::pageSelect("FROM conversations c\n  JOIN messages m ON m.conversation_id = c.id") +
    "\n  WHERE c.id = (SELECT CAST(? AS TEXT)) AND h.message_id IS NULL";

constexpr size_t kPageColumns = 20;

// Maps by message id that are also searched by a view of one.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <typename T>
using ByMessage = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using ListsByMessage = ByMessage<json::array>;

ListsByMessage attachmentsOf(Server& s, const std::vector<std::string_view>& ids) {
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
    out[r[0].toText()].push_back(mediaInfo(r[1].toText(), r[2].toText(), r[3].toText(), r[4].toInt(), true));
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

ListsByMessage reactionsOf(Server& s, const std::vector<std::string_view>& ids, int64_t reader) {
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

std::string Server::pageSelect(std::string_view from) {
  return std::string(pageColumns) + "\n  " + std::string(from) + std::string(pageJoins);
}

bool Server::moreRowsThan(const std::string& fromWhere, const db::Args& args, int n) {
  auto row = db->fetchRow(q("SELECT COUNT(*) FROM (SELECT 1 " + fromWhere + " LIMIT " + std::to_string(n + 1) + ") x"),
                          args);
  return row.ok() && (*row)[0].toInt() > n;
}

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

namespace {

// The "history" reply for the first `count` rows of a page query, written
// straight as text: an item's keys in sorted order, as `sortKeys` leaves
// those of every other record.
response pageReply(Server& s, int64_t uid, const db::Rows& rows, size_t count) {
  count = std::min(count, rows.size());
  std::vector<const db::Row*> page;
  std::vector<std::string_view> ids, reactedIDs, postIDs;  // views into rows
  page.reserve(count);
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const db::Row& r = rows[i];
    if (r.size() < kPageColumns) continue;
    page.push_back(&r);
    std::string_view id = r[0].text();
    std::string_view kind = r[14].text();
    if (r[19].toBool()) reactedIDs.push_back(id);
    if (kind == "channel" || kind == "wall") postIDs.push_back(id);
    ids.push_back(id);
  }

  ListsByMessage attachments = attachmentsOf(s, ids);
  ListsByMessage reactions = reactionsOf(s, reactedIDs, uid);
  ByMessage<int64_t> commentCounts;
  bool countsRead = false;
  if (!postIDs.empty()) {
    auto cc = s.db->fetch(s.q(R"(SELECT d.post_id, COUNT(dm.id) FROM channel_post_discussions d
        LEFT JOIN messages dm ON dm.conversation_id = d.conversation_id
        WHERE d.post_id IN ()" + placeholders(postIDs.size()) + ") GROUP BY d.post_id"),
                          db::Args(postIDs.begin(), postIDs.end()));
    if (cc.ok()) {
      countsRead = true;
      for (const db::Row& r : *cc) commentCounts[r[0].toText()] = r[1].toInt();
    }
  }

  std::string out;
  out.reserve(2 + page.size() * 640);
  out.push_back('[');
  for (size_t k = 0; k < page.size(); ++k) {
    const db::Row& r = *page[k];
    std::string_view id = ids[k];
    int64_t sender = r[1].toInt();
    std::string_view kind = r[14].text();
    bool post = kind == "channel" || kind == "wall";
    // Only a reply names what it answers, and the quote's author while the
    // quoted message is still there.
    bool reply = !r[7].isNull() && !r[7].text().empty();
    if (k) out.push_back(',');
    json::ObjectWriter item(out);
    if (auto at = attachments.find(id); at != attachments.end())
      item.value("attachments", json::value(std::move(at->second)));
    else
      item.raw("attachments", "[]");
    item.string("avatar_url", avatarURL(sender, r[12].text()));
    item.string("body", r[2].text());
    if (post && countsRead) {
      auto cc = commentCounts.find(id);
      item.number("comment_count", cc == commentCounts.end() ? 0 : cc->second);
    }
    item.string("conversation_id", r[16].text());
    db::TimeBuffer time;
    item.string("created_at", db::rfc3339(r[3].toTime(), time));
    item.boolean("delivered", r[4].toInt() == 1);
    if (!r[6].isNull()) item.string("edited_at", db::rfc3339(r[6].toTime(), time));
    if (!r[11].isNull()) item.string("forward_name", r[11].text());
    item.string("id", id);
    if (r[17].toBool()) item.boolean("is_poll", true);
    // A keyboard is shown to those who can press it: in groups and
    // channels, to the other party of a direct chat, and always for the
    // master bot's messages.
    if (!r[18].isNull() && ((s.botMasterID != 0 && sender == s.botMasterID) || kind == "group" ||
                            kind == "channel" || (kind == "direct" && sender != uid)))
      if (auto layout = json::parse(r[18].text()); layout.ok()) item.value("keyboard", *layout);
    if (!r[10].text().empty()) {
      json::object link;
      Server::attachLink(link, r[10].text());
      for (const auto& kv : link) item.value(kv.key(), kv.value());
    }
    if (reply && !r[9].isNull() && !r[9].text().empty()) item.string("quote_author", r[9].text());
    if (!r[8].isNull()) item.string("quote_text", r[8].text());
    if (auto re = reactions.find(id); re != reactions.end())
      item.value("reactions", json::value(std::move(re->second)));
    else
      item.raw("reactions", "[]");
    item.boolean("read", r[5].toInt() == 1);
    if (reply) item.string("reply_to_id", r[7].text());
    item.number("sender_id", sender);
    item.string("sender_name", kind == "channel" ? r[15].text() : r[13].text());
    if (kind == "channel") item.string("source_kind", "channel");
    item.close();
  }
  out.push_back(']');
  response res = okResponse("history");
  res.encodedData = std::move(out);
  return res;
}

}  // namespace

response Server::messagePage(int64_t uid, std::string_view sql, const db::Args& args) {
  auto rows = db->fetch(q(sql), args);
  if (!rows.ok()) return errorResponse("history_unavailable");
  return pageReply(*this, uid, *rows, rows->size());
}

response Server::history(int64_t uid, request& req) {
  const std::string& conv = req.conversation_id;
  auto access = sourceAccess(uid, conv);
  if (!access.ok()) return errorResponse("not_a_conversation_member");
  const std::string& kind = access->kind;
  if (kind == "discussion") {
    if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
    auto post = db->fetchRow(q(R"(SELECT m.conversation_id FROM channel_post_discussions d
        JOIN messages m ON m.id = d.post_id WHERE d.conversation_id = ?)"),
                             {conv});
    if (!post.ok()) return errorResponse("discussion_unavailable");
    if (!canReadSource(uid, (*post)[0].toText())) return errorResponse("not_a_channel_subscriber");
  } else if ((kind == "channel" || kind == "wall") && !socialNetworkEnabled()) {
    return errorResponse("social_network_disabled");
  } else if (!access->readable && !previewOpen(uid, conv)) {
    return errorResponse("not_a_conversation_member");
  }

  std::string sql(historySelect);
  db::Args args{uid, conv};
  std::string_view direction = " DESC";
  if (!req.before_id.empty()) {
    sql += R"( AND (m.created_at, m.id) < (SELECT a.created_at, a.id FROM messages a
        WHERE a.id = ? AND a.conversation_id = ?))";
    args.emplace_back(req.before_id);
    args.emplace_back(conv);
  } else if (!req.read_message_id.empty()) {
    sql += R"( AND (m.created_at, m.id) >= (SELECT a.created_at, a.id FROM messages a
        WHERE a.id = ? AND a.conversation_id = ?))";
    args.emplace_back(req.read_message_id);
    args.emplace_back(conv);
    direction = "";
  }
  // The page is ordered by (created_at, id). The index gives the rows in
  // created_at order without a sort, so they are read in that order alone,
  // one more than a page. When the row after the page has another time
  // than the page's last, the page holds exactly the right rows, and only
  // rows of equal times need putting in id order. Otherwise the ids decide
  // which rows of that time are on the page, and the query runs again with
  // both keys.
  std::string byTime = sql + " ORDER BY m.created_at" + std::string(direction) + " LIMIT " +
                       std::to_string(pageSize + 1);
  auto rows = db->fetch(q(byTime), args);
  if (!rows.ok()) return errorResponse("history_unavailable");
  std::vector<db::Row>& got = rows->rows;
  const size_t full = pageSize;
  if (got.size() <= full || !(got[full][3] == got[full - 1][3])) {
    const bool newestFirst = !direction.empty();
    const size_t count = std::min(got.size(), full);
    for (size_t from = 0, to; from < count; from = to) {
      for (to = from + 1; to < count && got[to][3] == got[from][3];) ++to;
      if (to - from > 1)
        std::sort(got.begin() + from, got.begin() + to, [newestFirst](const db::Row& x, const db::Row& y) {
          return newestFirst ? y[0].text() < x[0].text() : x[0].text() < y[0].text();
        });
    }
  } else {
    std::string both = sql + " ORDER BY m.created_at" + std::string(direction) + ", m.id" + std::string(direction) +
                       " LIMIT " + std::to_string(pageSize);
    rows = db->fetch(q(both), args);
    if (!rows.ok()) return errorResponse("history_unavailable");
  }
  return pageReply(*this, uid, *rows, pageSize);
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
