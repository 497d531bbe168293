#include "internal/database/tags.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::db {
namespace {

constexpr size_t kMaxTagChars = 64;

// The sign must open the body or follow a separator or an opening mark; the
// character before it belongs to the match, so "#a#b" yields only "a".
const RE2& tagPattern() {
  static const RE2 pattern("(?:^|[\\s\\p{Z}([{\u00ab\u201c,:;!?])#([\\pL\\pN_]+)");
  return pattern;
}

}  // namespace

std::vector<std::string> hashtags(std::string_view body) {
  std::vector<std::string> tags;
  const RE2& re = tagPattern();
  re2::StringPiece text(body.data(), body.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  // Match with a start position keeps "^" anchored to the body's start.
  while (pos < body.size() && re.Match(text, pos, body.size(), RE2::UNANCHORED, m, 2)) {
    std::string tag = unicodeLower(std::string_view(m[1].data(), m[1].size()));
    if (codePoints(tag) <= kMaxTagChars && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    pos = static_cast<size_t>(m[0].data() + m[0].size() - body.data());
  }
  return tags;
}

Error IndexTags(Queryer& tx, std::string_view messageID, std::string_view body) {
  for (const auto& tag : hashtags(body)) {
    auto r = tx.exec("INSERT INTO post_tags(message_id,tag) VALUES($1,$2) ON CONFLICT DO NOTHING",
                     {Value(messageID), Value(tag)});
    if (!r.ok()) return r.error();
  }
  return {};
}

Error ReindexTags(Queryer& tx, std::string_view messageID, std::string_view body) {
  auto r = tx.exec("DELETE FROM post_tags WHERE message_id=$1", {Value(messageID)});
  if (!r.ok()) return r.error();
  return IndexTags(tx, messageID, body);
}

}  // namespace velko::db
