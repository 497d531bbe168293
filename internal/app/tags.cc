// Hashtag pages and suggestions over the readable posts of walls and
// channels.
#include <re2/re2.h>

#include "internal/app/server.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

constexpr int tagPageSize = 100;
constexpr int suggestionCount = 8;

// A tag as clients name it: no sign, 1 to 64 letters, digits or "_". The
// length is counted apart: as a counted repeat of these Unicode classes the
// pattern compiles to a program so large that RE2's DFA runs out of memory
// on every match, falls back to a slower engine and says so on stderr.
bool validTag(std::string_view tag) {
  static const RE2 pattern("^[\\pL\\pN_]+$");
  return codePoints(tag) <= 64 && RE2::FullMatch(tag, pattern);
}

// Holds for a post m of conversation c that the reader may see on a tag
// page: a wall the reader reads or a channel the reader belongs to. Its
// four arguments are the reader's id.
std::string readablePost(std::string_view c) {
  std::string conv(c);
  return "((" + conv + ".kind = 'wall' AND " + Server::wallReaderSQL(conv + ".owner_id") + ") OR (" + conv +
         ".kind = 'channel' AND EXISTS (SELECT 1 FROM conversation_members tm WHERE tm.conversation_id = " + conv +
         ".id AND tm.user_id = ?)))";
}

void addReader(db::Args& args, int64_t uid) {
  for (int i = 0; i < 4; ++i) args.emplace_back(uid);
}

}  // namespace

response Server::tags(int64_t uid, request& req, bool suggestions) {
  if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
  std::string tag = unicodeLower(req.tag);
  if (!validTag(tag)) return errorResponse("invalid_tag");

  if (suggestions) {
    // "_" is the one LIKE wildcard a valid tag can hold.
    std::string pattern;
    for (char ch : tag) {
      if (ch == '_') pattern += '!';
      pattern += ch;
    }
    pattern += '%';
    db::Args args{pattern};
    addReader(args, uid);
    args.emplace_back(uid);
    auto rows = db->fetch(q(R"(SELECT t.tag FROM post_tags t
        JOIN messages m ON m.id = t.message_id
        JOIN conversations c ON c.id = m.conversation_id
        WHERE t.tag LIKE ? ESCAPE '!' AND )" + readablePost("c") + R"(
          AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
        GROUP BY t.tag ORDER BY COUNT(*) DESC, t.tag LIMIT )" + std::to_string(suggestionCount)),
                          args);
    if (!rows.ok()) return errorResponse("history_unavailable");
    json::array list;
    for (const db::Row& r : *rows) list.emplace_back(r[0].toText());
    return okResponse("tag_suggestions", json::value(std::move(list)));
  }

  // A rare tag has its posts read through the tag and sorted; a common one
  // walks all messages newest first, asking each for the tag, until the
  // page is full.
  const bool few = !moreRowsThan("FROM post_tags t WHERE t.tag = ?", {tag}, fewPosts);
  std::string sql =
      pageSelect(few ? "FROM post_tags t CROSS JOIN messages m CROSS JOIN conversations c"
                     : "FROM messages m CROSS JOIN conversations c") +
      (few ? "\n  WHERE t.tag = ? AND m.id = t.message_id"
           : "\n  WHERE EXISTS (SELECT 1 FROM post_tags t WHERE t.message_id = m.id AND t.tag = ?)") +
      " AND c.id = m.conversation_id AND h.message_id IS NULL AND " + readablePost("c");
  db::Args args{uid, tag};
  addReader(args, uid);
  if (!req.before_id.empty()) {
    // The anchor must itself be a post of this page's listing.
    sql += R"( AND (m.created_at, m.id) < (SELECT a.created_at, a.id FROM messages a
        JOIN post_tags atg ON atg.message_id = a.id AND atg.tag = ?
        JOIN conversations ac ON ac.id = a.conversation_id
        WHERE a.id = ? AND )" + readablePost("ac") + R"(
          AND NOT EXISTS (SELECT 1 FROM message_hidden ah WHERE ah.message_id = a.id AND ah.user_id = ?)))";
    args.emplace_back(tag);
    args.emplace_back(req.before_id);
    addReader(args, uid);
    args.emplace_back(uid);
  }
  sql += " ORDER BY m.created_at DESC, m.id DESC LIMIT " + std::to_string(tagPageSize);
  response page = messagePage(uid, sql, args);
  if (page.ok) page.type = "tag_posts";
  return page;
}

}  // namespace velko::app
