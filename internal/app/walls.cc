// Walls, the feed and member profiles: a user's two personal conversations,
// the wall posts a reader sees, another member's profile with their posts,
// wall subscriptions and the notices they bring.
#include <vector>

#include "internal/app/server.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

constexpr int feedPageSize = 100;
constexpr int fullProfilePage = 30;
constexpr int previewProfilePage = 3;

// No block between the users of the two expressions, in either direction.
std::string noBlockSQL(std::string_view a, std::string_view b) {
  return "NOT EXISTS (SELECT 1 FROM user_blocks nb WHERE (nb.blocker_id = " + std::string(a) +
         " AND nb.blocked_id = " + std::string(b) + ") OR (nb.blocker_id = " + std::string(b) +
         " AND nb.blocked_id = " + std::string(a) + "))";
}

// The posts a member wrote on walls of their own that a viewer has not
// hidden, while no block stands between the two: what a profile shows,
// before its view's own condition. Arguments: the member, then the viewer
// three times.
std::string ownPostsSQL() {
  return R"(FROM messages m JOIN conversations c ON c.id = m.conversation_id
      WHERE c.kind = 'wall' AND c.owner_id = ? AND m.sender_id = c.owner_id AND )" +
         noBlockSQL("c.owner_id", "?") + R"(
        AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?))";
}

// Holds while the member (the expression) keeps the public preview on.
std::string previewOnSQL(std::string_view member) {
  return "EXISTS (SELECT 1 FROM member_profiles mp WHERE mp.user_id = " + std::string(member) +
         " AND mp.preview = TRUE)";
}

}  // namespace

std::string Server::wallReaderSQL(std::string_view owner) {
  std::string o(owner);
  return "(" + o + " = ? OR (EXISTS (SELECT 1 FROM contacts wr WHERE wr.user_id = ? AND wr.contact_id = " + o +
         ") AND NOT EXISTS (SELECT 1 FROM user_blocks wb WHERE wb.blocker_id = " + o + " AND wb.blocked_id = ?)))";
}

// Wall access follows contact rows and blocks; a client that is told
// reloads what it shows of other people's walls.
void Server::wallAccessChanged(int64_t uid) {
  Frame frame = eventFrame("wall_access_changed");
  WriteLock lock(mu);
  writeUserLocked(uid, frame);
}

int64_t Server::wallOwner(const std::string& conversationID) {
  auto row = db->fetchRow(q("SELECT owner_id FROM conversations WHERE id = ? AND kind = 'wall'"), {conversationID});
  return row.ok() ? (*row)[0].toInt() : 0;
}

response Server::openPersonal(int64_t uid, request& req) {
  std::string name;
  if (req.kind == "wall") {
    if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
    name = "Публичная стена";
  } else if (req.kind == "saved") {
    name = "Личная стена";
  } else {
    return errorResponse("conversation_unavailable");
  }
  const std::string id = req.kind + ":" + std::to_string(uid);

  auto tx = db->begin();
  if (!tx.ok()) return errorResponse("conversation_unavailable");
  // An existing row keeps its kind and owner; only a changed name is put
  // back.
  if (!(*tx)->exec(q(R"(INSERT INTO conversations (id, kind, name, owner_id) VALUES (?, ?, ?, ?)
          ON CONFLICT (id) DO UPDATE SET name = excluded.name WHERE conversations.name <> excluded.name)"),
                   {id, req.kind, name, uid})
           .ok() ||
      !(*tx)->exec(q(R"(INSERT INTO conversation_members (conversation_id, user_id, role) VALUES (?, ?, 'owner')
          ON CONFLICT (conversation_id, user_id) DO NOTHING)"),
                   {id, uid})
           .ok() ||
      (*tx)->commit())
    return errorResponse("conversation_unavailable");

  json::object data;
  data["id"] = id;
  data["kind"] = req.kind;
  data["name"] = name;
  data["owner_id"] = uid;
  if (req.kind == "wall") {
    // Everybody who holds the owner as a contact, subscribed or not and
    // blocked or not.
    auto count = db->fetchRow(q("SELECT COUNT(*) FROM contacts WHERE contact_id = ? AND user_id <> ?"), {uid, uid});
    if (!count.ok()) return errorResponse("conversation_unavailable");
    data["subscriber_count"] = (*count)[0].toInt();
  }
  return okResponse("personal", json::value(std::move(data)));
}

response Server::feed(int64_t uid, request& req) {
  if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
  std::string where = "c.kind = 'wall' AND " + wallReaderSQL("c.owner_id");
  db::Args args{uid, uid, uid};
  if (!req.before_id.empty()) {
    // An anchor on a wall the reader may not read gives an empty page.
    where += R"( AND (m.created_at, m.id) < (SELECT a.created_at, a.id FROM messages a
        JOIN conversations ac ON ac.id = a.conversation_id
        WHERE a.id = ? AND ac.kind = 'wall' AND )" + wallReaderSQL("ac.owner_id") + ")";
    args.insert(args.end(), {req.before_id, uid, uid, uid});
  }
  // A reader of few posts has them read wall by wall and sorted; one who
  // reads many walks all messages newest first until the page is full.
  const bool few = !moreRowsThan("FROM conversations c CROSS JOIN messages m WHERE m.conversation_id = c.id AND " + where,
                                 args, fewPosts);
  std::string sql = pageSelect(few ? "FROM conversations c CROSS JOIN messages m"
                                   : "FROM messages m CROSS JOIN conversations c") +
                    "\n  WHERE m.conversation_id = c.id AND h.message_id IS NULL AND " + where +
                    " ORDER BY m.created_at DESC, m.id DESC LIMIT " + std::to_string(feedPageSize);
  args.insert(args.begin(), uid);
  response page = messagePage(uid, sql, args);
  if (page.ok) page.type = "feed";
  return page;
}

response Server::memberProfile(int64_t uid, request& req) {
  const int64_t member = req.user_id;
  auto row = db->fetchRow(q(R"(SELECT u.display_name, u.avatar_key, COALESCE(p.about, ''),
        COALESCE(p.preview, FALSE),
        EXISTS (SELECT 1 FROM contacts ct WHERE ct.user_id = ? AND ct.contact_id = u.id)
      FROM users u LEFT JOIN member_profiles p ON p.user_id = u.id
      WHERE u.id = ? AND )" + noBlockSQL("u.id", "?")),
                          {uid, member, uid, uid});
  if (!row.ok()) return errorResponse("profile_unavailable");
  std::string name = (*row)[0].toText();
  if (name.empty()) name = "Участник клуба";
  const bool preview = (*row)[3].toBool(), contact = (*row)[4].toBool();
  const bool self = member == uid, full = self || contact;
  const bool social = socialNetworkEnabled();

  json::object data;
  data["id"] = member;
  data["name"] = name;
  data["avatar_url"] = avatarURL(member, (*row)[1].toText());
  data["about"] = (*row)[2].toText();
  data["full"] = full;
  if (social && contact && !self) {
    auto sub = db->fetchRow(
        q("SELECT COUNT(*) FROM wall_subscriptions WHERE author_id = ? AND reader_id = ?"), {member, uid});
    if (!sub.ok()) return errorResponse("profile_unavailable");
    data["wall_subscribed"] = (*sub)[0].toInt() > 0;
  }
  json::array posts;
  bool more = false;
  if (social && (full || preview)) {
    std::string sql = "SELECT m.id, m.conversation_id, m.body, m.created_at " + ownPostsSQL();
    db::Args args{member, uid, uid, uid};
    int page = previewProfilePage;
    if (full) {
      page = fullProfilePage;
      sql += " AND " + wallReaderSQL("c.owner_id");
      args.insert(args.end(), {uid, uid, uid});
      if (!req.before_id.empty()) {
        sql += R"( AND (m.created_at, m.id) < (SELECT a.created_at, a.id FROM messages a
            WHERE a.id = ? AND a.conversation_id = m.conversation_id))";
        args.emplace_back(req.before_id);
      }
    } else {
      sql += " AND " + previewOnSQL("c.owner_id");
    }
    // One row past the page tells whether more exist.
    sql += " ORDER BY m.created_at DESC, m.id DESC LIMIT " + std::to_string(page + 1);
    auto rows = db->fetch(q(sql), args);
    if (!rows.ok()) return errorResponse("profile_unavailable");
    for (const db::Row& r : *rows) {
      if (posts.size() == size_t(page)) {
        more = true;
        break;
      }
      json::object post;
      post["id"] = r[0].toText();
      post["conversation_id"] = r[1].toText();
      post["body"] = r[2].toText();
      post["created_at"] = db::rfc3339(r[3].toTime());
      post["attachments"] = messageAttachments(r[0].toText());
      posts.push_back(std::move(post));
    }
  }
  data["posts"] = std::move(posts);
  if (more) data["more"] = true;
  return okResponse("member_profile", json::value(std::move(data)));
}

response Server::setWallSubscription(int64_t uid, request& req) {
  if (!socialNetworkEnabled()) return errorResponse("profile_unavailable");
  const int64_t author = req.user_id;
  Result<int64_t> saved = int64_t(0);
  if (req.type == "subscribe_wall") {
    auto allowed = db->fetchRow(q("SELECT 1 FROM contacts WHERE user_id = ? AND contact_id = ? AND contact_id <> user_id AND " +
                                  noBlockSQL("user_id", "contact_id")),
                                {uid, author});
    if (!allowed.ok()) return errorResponse("profile_unavailable");
    saved = db->exec(q("INSERT INTO wall_subscriptions (author_id, reader_id) VALUES (?, ?) ON CONFLICT DO NOTHING"),
                     {author, uid});
  } else {
    saved = db->exec(q("DELETE FROM wall_subscriptions WHERE author_id = ? AND reader_id = ?"), {author, uid});
  }
  if (!saved.ok()) return errorResponse("push_preference_save_failed");
  return okResponse(req.type);
}

void Server::notifyWallSubscribers(int64_t authorID, const std::string& wallID, const std::string& authorName) {
  auto rows = db->fetch(q(R"(SELECT s.reader_id FROM wall_subscriptions s
      JOIN contacts ct ON ct.user_id = s.reader_id AND ct.contact_id = s.author_id
      WHERE s.author_id = ? AND s.reader_id <> s.author_id AND )" + noBlockSQL("s.author_id", "s.reader_id")),
                        {authorID});
  if (!rows.ok()) return;
  const std::string title = "Новая публикация";
  const std::string body = authorName + " опубликовал(а) пост на стене";
  json::object data;
  data["sender_name"] = title;
  data["body"] = body;
  Frame frame = eventFrame("wall_notification", std::move(data));
  std::vector<int64_t> offline;
  for (const db::Row& r : *rows) {
    int64_t reader = r[0].toInt();
    WriteLock lock(mu);
    if (mainConnectionLocked(reader))
      writeUserLocked(reader, frame);
    else
      offline.push_back(reader);
  }
  for (int64_t reader : offline) sendPushText(reader, wallID, title, body);
}

bool Server::previewMedia(int64_t viewer, const std::string& conversationID, const std::string& attachmentID) {
  if (!socialNetworkEnabled()) return false;
  int64_t owner = wallOwner(conversationID);
  if (owner == 0) return false;
  // The same posts as the preview of the owner's profile.
  auto row = db->fetchRow(q(R"(SELECT 1 FROM attachments a WHERE a.id = ? AND a.message_id IN
      (SELECT m.id )" + ownPostsSQL() + " AND " + previewOnSQL("c.owner_id") +
                            " ORDER BY m.created_at DESC, m.id DESC LIMIT " + std::to_string(previewProfilePage) +
                            ")"),
                          {attachmentID, owner, viewer, viewer, viewer});
  return row.ok();
}

}  // namespace velko::app
