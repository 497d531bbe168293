// The metadata of one web page, read in a single pass, and the preview card
// built from it. Needs no server: the link fetcher hands it decoded pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

namespace velko::linkpage {

// A preview card as clients see it and as messages store it.
struct LinkCard {
  std::string url, site, title, description;
  std::string image;  // a "data:image/jpeg;base64," URL, or empty
  bool tiny = false;  // the picture is a small icon
  bool wide = false;  // the picture is a wide photo
};

// JSON with the keys in the order "url", "site", "title", "description",
// "image", "tiny", "wide"; "site", "description" and "image" left out when
// empty, the two flags when false.
std::string encodeCard(const LinkCard& card);

struct PageIcon {
  std::string src, sizes;
};

// The `src` values, largest declared size first ("192x192" is 192; "any"
// and an empty value count 0), document order among equal sizes.
std::vector<std::string> sortedIcons(const std::vector<PageIcon>& icons);

class LinkPage {
 public:
  // Appends the value trimmed of white space under the key; empty values
  // are dropped and a key keeps at most 16 values.
  void add(const std::string& key, std::string_view value);
  // The values of a key in document order (empty when it has none).
  const std::vector<std::string>& values(const std::string& key) const;

  // The card's site, title and description, each cut to its limit; none
  // when the page has neither title nor description or is a bot check or
  // an error page.
  std::optional<LinkCard> card() const;
  // The touch icons by size, then the other icons by size.
  std::vector<std::string> icons() const;
  // The picture candidates in the order the fetcher tries them.
  std::vector<std::string> images() const;
  // Adds the titles, descriptions, site names and images of JSON-LD
  // structured data; stops below depth 12.
  void schema(const boost::json::value* v, int depth);

  std::string base;      // the first "base" element's non-empty "href"
  std::string manifest;  // the last "link rel=manifest" "href"
  std::string refresh;   // the target of the last zero-delay meta refresh
  std::vector<PageIcon> apple, other;

 private:
  std::unordered_map<std::string, std::vector<std::string>> fields_;
};

// Reads a page given as UTF-8. Never fails: what cannot be read is left out.
LinkPage parseLinkPage(std::string_view html);

// The page text as UTF-8, by the HTML encoding-sniffing rules: a byte-order
// mark, else the "charset" of the Content-Type value, else a meta
// declaration in the first 1024 bytes, else windows-1252; a guess (the
// last two) gives way to UTF-8 when the body is valid UTF-8. A body that is
// not served as HTML must look like markup. Nothing when the body is empty,
// does not look like a page or cannot be decoded.
std::optional<std::string> pageText(std::string_view body, std::string_view contentType);

}  // namespace velko::linkpage
