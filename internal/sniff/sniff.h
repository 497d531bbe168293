// Content sniffing: the media type of a file from its first bytes, by the
// WHATWG MIME Sniffing rules for a resource of unknown type (scriptable
// types included).
#pragma once

#include <string>
#include <string_view>

namespace velko::sniff {

// How many leading bytes the rules look at; more are ignored.
inline constexpr size_t kHeaderBytes = 512;

// The type of a file that begins with `head`: "image/png", "video/mp4",
// "text/plain; charset=utf-8" (every text type carries that charset), ...;
// "application/octet-stream" when no rule matches.
std::string contentType(std::string_view head);

}  // namespace velko::sniff
