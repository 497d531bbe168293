// The hashtag index of wall and channel posts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/database/db.h"

namespace velko::db {

// The distinct tags of a body, in lower case and in order of appearance;
// tags longer than 64 characters are left out.
std::vector<std::string> hashtags(std::string_view body);

// Writes one post_tags row per tag of the body inside tx.
Error IndexTags(Queryer& tx, std::string_view messageID, std::string_view body);

// Replaces the message's post_tags rows inside tx by those of its new body,
// for a post whose text changed.
Error ReindexTags(Queryer& tx, std::string_view messageID, std::string_view body);

}  // namespace velko::db
