#include "internal/database/tags.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace velko::db {
namespace {

constexpr size_t kMaxTagChars = 64;

// The sign must open the body or follow a separator or an opening mark; the
// character before it belongs to the match, so "#a#b" yields only "a".
const RE2& tagPattern() {
  static const RE2 pattern("(?:^|[\\s\\p{Z}([{\u00ab\u201c,:;!?])#([\\pL\\pN_]+)");
  return pattern;
}

// Simple Unicode lower-casing, one code point at a time; gives the length
// in code points through `chars`.
std::string lower(std::string_view s, size_t& chars) {
  std::string out;
  out.reserve(s.size());
  chars = 0;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;  // the pattern only matches valid text
    c = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
    out.append(buf, len);
    ++chars;
  }
  return out;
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
    size_t chars = 0;
    std::string tag = lower(std::string_view(m[1].data(), m[1].size()), chars);
    if (chars <= kMaxTagChars && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    pos = static_cast<size_t>(m[0].data() + m[0].size() - body.data());
  }
  return tags;
}

Error IndexTags(Tx& tx, std::string_view messageID, std::string_view body) {
  for (const auto& tag : hashtags(body)) {
    auto r = tx.exec("INSERT INTO post_tags(message_id,tag) VALUES($1,$2) ON CONFLICT DO NOTHING",
                     {Value(messageID), Value(tag)});
    if (!r.ok()) return r.error();
  }
  return {};
}

}  // namespace velko::db
