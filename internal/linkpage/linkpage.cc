/*
 * Turns the HTML of one page into lists of trimmed strings under text keys, plus icons and a few
 * single URLs, and derives a preview card and picture candidates from them. parseLinkPage()
 * shortens over-nested input, lets Gumbo build the tree and walks it in document order, handing
 * starts, texts and ends to a Pass. The Pass stores values through add() and schema(), which
 * append, so the order of the calls is the order of preference within a key. card() and images()
 * then choose between keys by fixed lists.
 */
#include "internal/linkpage/linkpage.h"

#include <gumbo.h>

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::linkpage {
namespace {

constexpr size_t kMaxValues = 16;
// schema() visits depths 0 to 12 and turns back at 13, which bounds its recursion on deeply nested
// data.
constexpr int kMaxSchemaDepth = 12;

// A decimal integer making up the whole text, else 0.
int64_t wholeInt(std::string_view s) {
  int64_t v = 0;
  // The end pointer must reach the end of the text, so "48" gives 48 while "48px", "100%" and a
  // number too large for 64 bits give 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Cuts at the first `sep`: the text before and after it (after empty when
// there is none).
std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep) {
  size_t at = s.find(sep);
  // The empty second part has a null data pointer here, while a separator at the very end gives an
  // empty view that points into the text. meta() tells the two apart by that pointer.
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The text of a part of the card: runs of white space become one blank,
// and a text over the limit is cut to it with "…" appended.
std::string limited(std::string_view value, size_t limit) {
  std::string text = collapseSpace(value);
  if (codePoints(text) <= limit) return text;
  // Steps over whole code points, a first byte and then its continuation bytes (10xxxxxx), so that
  // the cut falls between characters. The "…" comes on top of the limit: with 150, a longer title
  // ends up as 151 code points.
  size_t at = 0;
  for (size_t n = 0; n < limit; ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  text.resize(at);
  return text + "\xE2\x80\xA6";
}

const std::vector<std::string> kNone;

// The pass over the document: the parser's tree walked in document order as
// a stream of start tags, texts and end tags, so that implied end tags close
// captures just as written ones do.
class Pass {
 public:
  explicit Pass(LinkPage& page) : page_(page) {}

  void start(const GumboElement& el) {
    std::string_view name = tagName(el);
    if (!skipping_.empty()) return;
    if (attr(el, "itemprop") == "image") {
      for (const char* k : {"content", "href", "src"}) page_.add("item.image", attr(el, k));
    }
    if (name == "p" || name == "h1") {
      open(name);
    } else if (name == "title") {
      // Once the body has begun, a "title" is not the page's own; inline SVG drawings have titles
      // too.
      if (!bodySeen_) open(name);
    } else if (name == "script") {
      if (equalFoldASCII(attr(el, "type"), "application/ld+json")) open(name);
    } else if (name == "img") {
      contentImage(el);
    } else if (name == "source") {
      if (!attr(el, "srcset").empty()) contentImage(el);
    } else if (name == "nav" || name == "aside" || name == "style" || name == "footer" || name == "form" ||
               name == "noscript" || name == "template") {
      skipping_ = name;
    } else if (name == "main" || name == "article") {
      ++nesting_;
    } else if (name == "body") {
      bodySeen_ = true;
    } else if (name == "base") {
      if (page_.base.empty()) page_.base = attr(el, "href");
    } else if (name == "meta") {
      meta(el);
    } else if (name == "link") {
      link(el);
    }
  }

  void text(std::string_view t) {
    if (capturing_) captured_ += t;
  }

  void end(const GumboElement& el) {
    std::string_view name = tagName(el);
    if (!skipping_.empty()) {
      if (name == skipping_) skipping_ = {};
      return;
    }
    if ((name == "main" || name == "article") && nesting_ > 0) --nesting_;
    // Ends of inner elements do not match and leave the capture running, so a paragraph with a "b"
    // element inside yields the text of both as one string.
    if (!capturing_ || name != capture_) return;
    capturing_ = false;
    if (name == "p") {
      // Counts bytes before trimming, so 41 is the least that passes. The first stored paragraph
      // may become the card's description, and a cookie notice would be a poor one.
      if (captured_.size() > 40 && !contains(asciiLower(captured_), "cookie")) page_.add("paragraph", captured_);
    } else if (name == "h1") {
      page_.add("h1", captured_);
    } else if (name == "title") {
      page_.add("html.title", captured_);
    } else if (name == "script") {
      if (auto v = json::parse(captured_); v.ok()) page_.schema(&*v, 0);
    }
    captured_.clear();
  }

 private:
  static std::string_view tagName(const GumboElement& el) {
    if (el.tag == GUMBO_TAG_UNKNOWN) return {};
    return gumbo_normalized_tagname(el.tag);
  }

  // The unescaped value, trimmed of white space.
  static std::string attr(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    return a ? trimSpace(a->value) : std::string();
  }

  void open(std::string_view name) {
    capturing_ = true;
    capture_ = name;
    captured_.clear();
  }

  void contentImage(const GumboElement& el) {
    int64_t w = wholeInt(attr(el, "width")), h = wholeInt(attr(el, "height"));
    // Drops pictures that declare a side of 1 to 47. Zero stands for a missing or unreadable size
    // and passes, so width "32" is dropped, while "48", "100%" or no width at all is no reason to
    // drop.
    if ((w >= 1 && w <= 47) || (h >= 1 && h <= 47)) return;
    std::string both = attr(el, "src") + attr(el, "class");
    if (contains(unicodeLower(both), "logo")) return;
    const std::string key = nesting_ > 0 ? "main.image" : "body.image";
    const std::string srcsetText = attr(el, "srcset");
    std::string_view srcset = srcsetText;
    std::vector<std::string_view> candidates;
    // The views point into srcsetText, a named local that stays alive through both loops. Each
    // piece is one candidate: "a.jpg 1x, b.jpg 2x" yields "a.jpg 1x" and " b.jpg 2x".
    for (size_t from = 0; !srcset.empty();) {
      size_t comma = srcset.find(',', from);
      candidates.push_back(srcset.substr(from, comma == std::string_view::npos ? comma : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    // Goes backwards, so that the last candidate, the largest where a page lists them in rising
    // order, is stored first: b.jpg, then a.jpg. The first word is the URL; the descriptor after
    // it is dropped.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      auto w = words(*it);
      if (!w.empty()) page_.add(key, w.front());
    }
    // Lazy-loading pages keep the real picture in a data attribute and a placeholder in "src",
    // hence "src" last.
    for (const char* k : {"data-original", "data-src", "src"}) page_.add(key, attr(el, k));
  }

  void meta(const GumboElement& el) {
    // A tag with both attributes stores its content under both keys, lower-cased to match the
    // names that card() and images() look up.
    for (const char* k : {"name", "property"}) {
      std::string key = asciiLower(attr(el, k));
      if (!key.empty()) page_.add(key, attr(el, "content"));
    }
    if (!equalFoldASCII(attr(el, "http-equiv"), "refresh")) return;
    const std::string content = attr(el, "content");
    // Example: "0; url=/go?id=3" splits into "0" and " url=/go?id=3", then at the first "=" only,
    // so the target keeps its query and becomes "/go?id=3".
    auto [delay, rest] = cut(content, ';');
    if (trimSpace(delay) != "0") return;
    auto [name, value] = cut(rest, '=');
    if (value.data() == nullptr || !equalFoldASCII(trimSpace(name), "url")) return;
    std::string target = trimSpace(value);
    size_t a = 0, b = target.size();
    while (a < b && (target[a] == '\'' || target[a] == '"')) ++a;
    while (b > a && (target[b - 1] == '\'' || target[b - 1] == '"')) --b;
    page_.refresh = target.substr(a, b - a);
  }

  void link(const GumboElement& el) {
    std::string rel = asciiLower(attr(el, "rel"));
    std::string href = attr(el, "href");
    // "rel" is a list of words, so "shortcut icon" is found through its second word. A link naming
    // several known words is stored for each.
    for (std::string_view word : words(rel)) {
      if (word == "icon") {
        page_.other.push_back({href, attr(el, "sizes")});
      } else if (word == "apple-touch-icon" || word == "apple-touch-icon-precomposed") {
        page_.apple.push_back({href, attr(el, "sizes")});
      } else if (word == "manifest") {
        page_.manifest = href;
      } else if (word == "image_src") {
        page_.add("image_src", href);
      }
    }
  }

  LinkPage& page_;
  bool capturing_ = false;
  std::string capture_, captured_;
  std::string skipping_;
  int nesting_ = 0;
  bool bodySeen_ = false;
};

// Tags that never hold other elements, and those whose start closes an open
// one of their own kind, so that they never nest deeply when left open.
bool flatTag(std::string_view name) {
  static const std::string_view kFlat[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track",
      "wbr", "keygen", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
      "caption", "colgroup", "rb", "rt", "rtc", "rp", "html", "head", "body", "frame", "basefont", "bgsound"};
  return std::find(std::begin(kFlat), std::end(kFlat), name) != std::end(kFlat);
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The parser's time grows with the depth of open elements times the number
// of tags, so a page made of nothing but opened elements would take it
// minutes. This cheap scan estimates the depth from above (texts of raw
// elements and comments skipped, self-closing tags counted open) and gives
// the length of the page up to the point where it passes the bound; the rest
// is never parsed. Ordinary pages stay far below it.
size_t nestedPrefix(std::string_view html, size_t maxDepth) {
  size_t depth = 0, i = 0;
  while (true) {
    i = html.find('<', i);
    if (i == std::string_view::npos || i + 1 >= html.size()) return html.size();
    const size_t tagStart = i;
    if (html.compare(i, 4, "<!--") == 0) {
      size_t e = html.find("-->", i + 4);
      if (e == std::string_view::npos) return html.size();
      i = e + 3;
      continue;
    }
    bool closing = html[i + 1] == '/';
    size_t n = i + (closing ? 2 : 1);
    // A tag needs a letter after "<" or "</", so "a < b" stays text. The search resumes at that
    // very character, since it may itself be a "<".
    if (n >= html.size() || !letter(html[n])) {
      i = n;
      continue;
    }
    size_t nameEnd = n;
    while (nameEnd < html.size() && html[nameEnd] != '>' && html[nameEnd] != '/' && html[nameEnd] != ' ' &&
           html[nameEnd] != '\t' && html[nameEnd] != '\n' && html[nameEnd] != '\r' && html[nameEnd] != '\f')
      ++nameEnd;
    std::string name = asciiLower(html.substr(n, nameEnd - n));
    // The end of the tag, quoted attribute values passed over.
    size_t e = nameEnd;
    char quote = 0;
    while (e < html.size()) {
      char c = html[e];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++e;
    }
    if (e >= html.size()) return html.size();
    i = e + 1;
    if (closing) {
      // Flat names are passed over here because their starts are not counted either. Stray end
      // tags stop at zero.
      if (!flatTag(name) && depth > 0) --depth;
      continue;
    }
    if (name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
        name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript") {
      // Raw text up to the matching end tag.
      std::string close = "</" + name;
      size_t at = i;
      while (true) {
        at = html.find("</", at);
        if (at == std::string_view::npos) return html.size();
        if (equalFoldASCII(html.substr(at, close.size()), close)) break;
        at += 2;
      }
      i = at;
      continue;
    }
    if (name == "plaintext") return html.size();
    if (flatTag(name)) continue;
    // The offset of the tag itself is returned, so the element that would pass the bound is cut
    // off too: with a bound of 2, three opened "b" elements, whose tags take three bytes each,
    // give 6.
    if (++depth > maxDepth) return tagStart;
  }
}

std::string encodeCard(const LinkCard& card) {
  std::string out;
  json::ObjectWriter w(out, json::ObjectWriter::Keys::AsGiven);
  w.string("url", card.url);
  if (!card.site.empty()) w.string("site", card.site);
  w.string("title", card.title);
  if (!card.description.empty()) w.string("description", card.description);
  if (!card.image.empty()) w.string("image", card.image);
  if (card.tiny) w.boolean("tiny", true);
  if (card.wide) w.boolean("wide", true);
  w.close();
  return out;
}

std::vector<std::string> sortedIcons(const std::vector<PageIcon>& icons) {
  std::vector<std::pair<int64_t, const PageIcon*>> sized;
  for (const PageIcon& icon : icons) {
    std::string_view sizes = icon.sizes;
    // Only the width before the first "x" counts, so "48x48 96x96" sorts as 48.
    sized.emplace_back(wholeInt(sizes.substr(0, sizes.find('x'))), &icon);
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (const auto& [size, icon] : sized) out.push_back(icon->src);
  return out;
}

void LinkPage::add(const std::string& key, std::string_view value) {
  std::string v = trimSpace(value);
  if (v.empty()) return;
  auto& list = fields_[key];
  // At the limit the earliest values stay and later ones are dropped, which also bounds what a
  // huge page can store per key.
  if (list.size() < kMaxValues) list.push_back(std::move(v));
}

const std::vector<std::string>& LinkPage::values(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? kNone : it->second;
}

std::optional<LinkCard> LinkPage::card() const {
  // The first key that has a value wins, and only its first value is used: with no "og:title", a
  // "twitter:title" is taken before the text of the "title" element.
  auto firstValue = [&](std::initializer_list<const char*> keys, size_t limit) -> std::string {
    for (const char* k : keys) {
      const auto& list = values(k);
      if (!list.empty()) return limited(list.front(), limit);
    }
    return {};
  };
  // Only site, title and description are filled in here; the URL, the picture and its flags are
  // left to the caller.
  LinkCard c;
  c.site = firstValue({"og:site_name", "application-name", "apple-mobile-web-app-title", "schema.site"}, 64);
  c.title = firstValue({"og:title", "twitter:title", "title", "html.title", "schema.title", "h1"}, 150);
  c.description =
      firstValue({"og:description", "twitter:description", "description", "schema.description", "paragraph"}, 280);
  if (c.title.empty() && c.description.empty()) return std::nullopt;
  // The last two must be the whole title, so an article called "Access denied at the border" still
  // gets its card, whereas "captcha" counts anywhere.
  std::string lower = unicodeLower(c.title);
  if (contains(lower, "captcha") || lower == "just a moment..." || lower == "access denied") return std::nullopt;
  return c;
}

std::vector<std::string> LinkPage::icons() const {
  std::vector<std::string> out = sortedIcons(apple);
  for (std::string& s : sortedIcons(other)) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> LinkPage::images() const {
  std::vector<std::string> out;
  for (const char* k : {"og:image:secure_url", "og:image", "og:image:url", "twitter:image", "twitter:image:src",
                        "schema.image", "image_src", "item.image", "main.image", "body.image"}) {
    const auto& list = values(k);
    // Duplicates are kept and URLs stay as written in the page. With ten keys of at most 16
    // values, the result has at most 160 entries.
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

void LinkPage::schema(const boost::json::value* v, int depth) {
  if (depth > kMaxSchemaDepth || v == nullptr) return;
  if (v->is_array()) {
    // An array costs a level of its own: the entries of a "@graph" list in a top-level object are
    // visited at depth 2.
    for (const auto& e : v->get_array()) schema(&e, depth + 1);
    return;
  }
  if (!v->is_object()) return;
  const json::object& o = v->get_object();
  auto str = [&](const json::object& obj, std::string_view key) -> std::string_view {
    auto it = obj.find(key);
    return it != obj.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
  };
  std::string_view type;
  if (auto it = o.find("@type"); it != o.end()) {
    if (it->value().is_string()) {
      type = it->value().get_string();
    } else if (it->value().is_array() && !it->value().get_array().empty() &&
               it->value().get_array()[0].is_string()) {
      type = it->value().get_array()[0].get_string();
    }
  }
  // A type written as a URL is reduced to its last segment, so one ending in "/Article" counts as
  // "Article".
  if (size_t slash = type.rfind('/'); slash != std::string_view::npos) type = type.substr(slash + 1);
  if (type == "WebPage" || type == "Article" || type == "Product" || type == "NewsArticle" ||
      type == "VideoObject" || type == "BlogPosting") {
    // Both land under one key and card() takes the first, so a headline is preferred to a name.
    add("schema.title", str(o, "headline"));
    add("schema.title", str(o, "name"));
    add("schema.description", str(o, "description"));
  } else if (type == "WebSite" || type == "Organization") {
    add("schema.site", str(o, "name"));
  } else if (type == "ImageObject") {
    add("schema.image", str(o, "contentUrl"));
    add("schema.image", str(o, "url"));
  }
  for (const char* key : {"image", "thumbnailUrl", "primaryImageOfPage"}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    auto one = [&](const json::value& e) {
      if (e.is_string()) {
        add("schema.image", e.get_string());
      } else if (e.is_object()) {
        add("schema.image", str(e.get_object(), "contentUrl"));
        add("schema.image", str(e.get_object(), "url"));
      }
    };
    if (it->value().is_array()) {
      for (const auto& e : it->value().get_array()) one(e);
    } else {
      one(it->value());
    }
  }
  // Only these members are followed. "publisher" and "isPartOf" can lead to an Organization or
  // WebSite, which supplies the site name.
  for (const char* key : {"@graph", "mainEntity", "itemListElement", "item", "publisher", "isPartOf"}) {
    if (auto it = o.find(key); it != o.end()) schema(&it->value(), depth + 1);
  }
}

LinkPage parseLinkPage(std::string_view html) {
  LinkPage page;
  // Must come before parsing, as the cost it prevents arises in the parser. The tag that would be
  // the 1025th open element by the scan's count, and all after it, are dropped.
  html = html.substr(0, nestedPrefix(html, 1024));
  GumboOptions options = kGumboDefaultOptions;
  // Error records copy parser state and would grow with the square of the
  // nesting of a hostile page; none are needed.
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  if (out == nullptr) return page;
  Pass pass(page);
  // Depth-first without recursion: deep documents must not exhaust the
  // stack. A node is met twice: first to open it, then (`leaving`) to close.
  struct Step {
    const GumboNode* node;
    bool leaving;
  };
  std::vector<Step> todo{{out->root, false}};
  while (!todo.empty()) {
    Step s = todo.back();
    todo.pop_back();
    const GumboNode* n = s.node;
    switch (n->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = n->v.element;
        if (s.leaving) {
          pass.end(el);
          break;
        }
        pass.start(el);
        // The stack gives back the last entry first, so the leaving step goes in before the
        // children and the children in reverse. For an element with children A and B the steps
        // come out as A, B, leave.
        todo.push_back({n, true});
        for (unsigned i = el.children.length; i > 0; --i)
          todo.push_back({static_cast<const GumboNode*>(el.children.data[i - 1]), false});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        // White-space nodes count as text too; without them the words of two neighbouring inline
        // elements would run together.
        pass.text(n->v.text.text);
        break;
      default:
        break;
    }
  }
  gumbo_destroy_output(&options, out);
  return page;
}

}  // namespace velko::linkpage
