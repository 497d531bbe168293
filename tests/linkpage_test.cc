// Page metadata and cards: which texts a page's card shows, the pictures and
// icons it offers in order, the encodings a page may come in, and pages made
// to hurt the parser.
#include <gtest/gtest.h>

#include <string>

#include "internal/linkpage/linkpage.h"

namespace velko::linkpage {
namespace {

// Gives s written n times, and an empty string for n = 0. The result holds s.size() * n bytes, so
// repeat("я", 150) is 150 code points but 300 bytes; the length cases below depend on that
// difference.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The fields after html have defaults, so a refused case needs only a name, the html and true.
// When refused is set, the three texts are not compared.
struct CardCase {
  const char* name;
  std::string html;
  bool refused = false;
  std::string site = "", title = "", description = "";
};

TEST(LinkPageTest, CardTexts) {
  // The last "word " ends in a space that the card drops, so cases expecting this paragraph spell
  // it as nine "word " plus a bare "word", 49 bytes in all.
  const std::string longPara = "<p>" + repeat("word ", 10) + "</p>";  // 50 bytes
  // The length cases sit on both sides of the limit: 151 letters come back as 150 plus an ellipsis
  // (the bytes E2 80 A6), while exactly 150 come back unchanged. The last three cases do have a
  // title, which shows that a page can be refused for what its title says and not just for having
  // no text.
  const CardCase cases[] = {
      {"only a title", "<html><head><title> Hello\n  world </title></head><body></body></html>", false, "",
       "Hello world", ""},
      {"title in an svg of the body is no head title",
       "<body><svg><title>Icon</title></svg><h1>Heading</h1></body>", false, "", "Heading", ""},
      {"meta before head title, site names in order",
       R"(<head><title>Plain</title><meta property="og:title" content="Open Graph">
          <meta name="application-name" content="App"><meta property="og:site_name" content="Site">
          <meta name="twitter:description" content="Tweet"></head>)",
       false, "Site", "Open Graph", "Tweet"},
      {"title cut at 150 code points",
       "<title>" + repeat("я", 151) + "</title>", false, "", repeat("я", 150) + "\xE2\x80\xA6", ""},
      {"title of exactly 150 kept", "<title>" + repeat("a", 150) + "</title>", false, "", repeat("a", 150), ""},
      {"description cut at 280", "<meta name=description content=\"" + repeat("b", 300) + "\"><title>T</title>",
       false, "", "T", repeat("b", 280) + "\xE2\x80\xA6"},
      {"long paragraph is a description", "<body>" + longPara + "</body>", false, "", "",
       repeat("word ", 9) + "word"},
      {"cookie banner and short paragraphs are not",
       "<body><p>We use COOKIES to make this site better for everyone, ok?</p><p>Short one.</p><h1>H</h1></body>",
       false, "", "H", ""},
      {"nav, footer and form texts are never used",
       "<body><nav>" + longPara + "<h1>Menu</h1></nav><footer>" + longPara + "</footer><form><h1>Login</h1>" +
           longPara + "</form><h1>Real</h1></body>",
       false, "", "Real", ""},
      {"paragraph closed by an implied end tag", "<body><p>" + repeat("text ", 10) + "<div>after</div></body>",
       false, "", "", repeat("text ", 9) + "text"},
      {"nothing to show", "<html><body><img src=a.png></body></html>", true},
      {"bot check", "<title>Please solve this CAPTCHA</title>", true},
      {"cloud wait page", "<title>Just a moment...</title><meta name=description content=x>", true},
      {"access denied", "<title>ACCESS DENIED</title>", true},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = parseLinkPage(c.html).card();
    if (c.refused) {
      EXPECT_FALSE(card.has_value());
      continue;
    }
    // An empty optional must not be dereferenced below, so this is an ASSERT. It leaves the whole
    // test, which means the cases after a failing one do not run.
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->site, c.site);
    EXPECT_EQ(card->title, c.title);
    EXPECT_EQ(card->description, c.description);
  }
}

TEST(LinkPageTest, StructuredData) {
  // The json goes into a script element as it stands. The three texts are compared with the first
  // value of their key, images with the full list in order.
  struct Case {
    const char* name;
    std::string json;
    std::string title, description, site;
    std::vector<std::string> images;
  } cases[] = {
      {"type list", R"({"@type":["NewsArticle","Thing"],"headline":"Head","name":"Name","description":"D"})",
       "Head", "D", "", {}},
      {"type as a URL", R"({"@type":"https://schema.org/Article","name":"N"})", "N", "", "", {}},
      {"graph with site and images",
       R"({"@graph":[{"@type":"WebSite","name":"Site"},{"@type":"ImageObject","contentUrl":"/c.png","url":"/u.png"},
          {"@type":"Product","name":"P","image":["/1.png",{"url":"/2.png"}]}]})",
       "P", "", "Site", {"/c.png", "/u.png", "/1.png", "/2.png"}},
      {"depth 12 read, 13 not",
       // The outer array is depth 0; each "item" goes one deeper.
       "[" + repeat(R"({"item":)", 11) + R"({"@type":"WebPage","name":"Deep"})" + repeat("}", 11) + "," +
           repeat(R"({"item":)", 13) + R"({"@type":"WebSite","name":"TooDeep"})" + repeat("}", 13) + "]",
       "Deep", "", "", {}},
      {"broken JSON is skipped", R"({"@type":"Article","name":)", "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type is written in mixed case on purpose: the comparison with application/ld+json must
    // ignore case, or every case that expects a value fails.
    LinkPage page = parseLinkPage("<script type=\"Application/LD+JSON\">" + c.json + "</script>");
    // Reads a key without values as an empty string. An expected "" therefore means that nothing
    // was found, and front() is never called on an empty list.
    auto first = [&](const char* key) { return page.values(key).empty() ? "" : page.values(key).front(); };
    EXPECT_EQ(first("schema.title"), c.title);
    EXPECT_EQ(first("schema.description"), c.description);
    EXPECT_EQ(first("schema.site"), c.site);
    EXPECT_EQ(page.values("schema.image"), c.images);
  }
  // Another script type is not structured data.
  EXPECT_TRUE(parseLinkPage(R"(<script type="text/javascript">{"@type":"Article","name":"N"}</script>)")
                  .values("schema.title")
                  .empty());
}

TEST(LinkPageTest, PicturesInSearchOrder) {
  // The markup order differs from the expected order, so a plain walk through the page cannot
  // pass: the secure URL stands after the other meta pictures, and the itemprop picture near the
  // end of the body.
  LinkPage page = parseLinkPage(R"(<html><head>
      <meta property="og:image" content="/og.png"><meta name="twitter:image" content="/tw.png">
      <meta property="og:image:secure_url" content="https://x.test/secure.png">
      <link rel="image_src" href="/src.png"></head><body>
      <img src="/tiny.png" width="16" height="16"><img src="/brand-LOGO.png"><img src="/a.png" class="site-Logo">
      <img src="/body.png" width="48" height="x">
      <main><article><img srcset="/s1.png 1x, /s2.png 2x" data-src="/lazy.png" src="/m.png"></article></main>
      <img src="/after.png"><span itemprop=" image " content="/item.png"></span>
      <picture><source srcset=""><source srcset="/pic.webp 800w"></picture>
      </body></html>)");
  // Within a srcset the larger density comes first (2x before 1x), then data-src, then src.
  // Pictures inside main and article go before /body.png, which stands earlier in the page. The
  // 16x16 picture is missing, and so are the two with "logo" in the address or class, whatever the
  // case of the letters. /body.png stays, since its height "x" is no number that could rule it
  // out.
  EXPECT_EQ(page.images(), (std::vector<std::string>{"https://x.test/secure.png", "/og.png", "/tw.png", "/src.png",
                                                      "/item.png", "/s2.png", "/s1.png", "/lazy.png", "/m.png",
                                                      "/body.png", "/after.png", "/pic.webp"}));
  // A key keeps its first sixteen values.
  LinkPage many = parseLinkPage(repeat("<meta property=og:image content=/i.png>", 20));
  // All twenty values are the same address, so a count of 16 shows two things: the limit holds,
  // and equal values are not merged into one.
  EXPECT_EQ(many.values("og:image").size(), 16u);
}

TEST(LinkPageTest, IconsManifestBaseAndRefresh) {
  LinkPage page = parseLinkPage(R"(<head>
      <base href=""><base href="https://cdn.test/"><base href="https://other.test/">
      <link rel="shortcut icon" href="/any.ico" sizes="any"><link rel="icon" href="/32.png" sizes="32x32">
      <link rel="ICON" href="/192.png" sizes=" 192x192"><link rel="icon" href="/plain.ico">
      <link rel="apple-touch-icon-precomposed" href="/t120.png" sizes="120x120">
      <link rel="apple-touch-icon" href="/t180.png" sizes="180x180">
      <link rel="manifest" href="/first.json"><link rel="manifest" href="/last.json">
      <meta http-equiv="refresh" content="5; url=/slow">
      <meta http-equiv="Refresh" content=" 0 ; URL = '/next?a=1' ">
      </head>)");
  // The kind of icon counts before its size: the 120-pixel touch icon stands ahead of the
  // 192-pixel plain one. Within a kind the larger size comes first, and "any" or a missing sizes
  // attribute goes to the end. The space in " 192x192" and the capitals in "ICON" make no
  // difference.
  EXPECT_EQ(page.icons(), (std::vector<std::string>{"/t180.png", "/t120.png", "/192.png", "/32.png", "/any.ico",
                                                     "/plain.ico"}));
  // The first base with a non-empty href wins: the empty one is passed over and the third is
  // ignored. The manifest below goes the other way, where the later link replaces the earlier one.
  EXPECT_EQ(page.base, "https://cdn.test/");
  EXPECT_EQ(page.manifest, "/last.json");
  // Of the two refreshes, the one with delay 0 is the result. The spaces around the equals sign
  // and the quotes around the target are stripped, and the "=" inside "?a=1" is kept.
  EXPECT_EQ(page.refresh, "/next?a=1");
}

TEST(LinkPageTest, CardJSON) {
  LinkCard card{"https://x.test/a", "", "T \"q\" <b>", "", "", false, false};
  EXPECT_EQ(encodeCard(card), R"({"url":"https://x.test/a","title":"T \"q\" \u003cb\u003e"})");
  card = {"u", "S", "T", "D", "data:image/jpeg;base64,AA==", true, true};
  EXPECT_EQ(encodeCard(card),
            R"({"url":"u","site":"S","title":"T","description":"D","image":"data:image/jpeg;base64,AA==","tiny":true,"wide":true})");
}

TEST(LinkPageTest, HostilePagesEndWithoutHarm) {
  // The title is complete before the hostile part begins, so whatever the parser gives up on
  // later, the card must still say "Kept".
  const std::string head = "<head><title>Kept</title></head><body>";
  // Page sizes are repeat counts times the tag: 100000 "<div>" make 500000 bytes and as many open
  // elements. The string with zero bytes is built with an explicit length of 8, because a bare
  // literal would end at its first zero.
  const std::pair<const char*, std::string> pages[] = {
      // The parser's time grows with depth times tags: half a megabyte of
      // opened elements must not hold it for minutes.
      {"deep nesting", head + repeat("<div>", 100000)},
      {"deep formatting", head + repeat("<b><i>", 50000)},
      {"deep unknown self-closing", head + repeat("<x/>", 60000) + repeat("<p>", 60000)},
      {"half a megabyte of one attribute", head + "<img alt=\"" + repeat("a", 512 * 1024) + "\">"},
      {"many attributes", head + "<div " + repeat("a=b ", 100000) + ">"},
      {"invalid UTF-8 and NULs", head + std::string("\xFF\xFE\0\xC3(\xE2\x82", 8) + "<p" + std::string(100, '\0')},
      {"unclosed comment", head + "<!-- " + repeat("x", 1000)},
  };
  for (const auto& [name, html] : pages) {
    SCOPED_TRACE(name);
    auto card = parseLinkPage(html).card();
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->title, "Kept");
  }
}

// A text of nullopt means that the body is not accepted as a page. Otherwise text is the whole
// body in UTF-8, markup included.
struct TextCase {
  const char* name;
  std::string body, contentType;
  std::optional<std::string> text;
};

TEST(LinkPageTest, PageEncodings) {
  const std::string privet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in windows-1251
  const std::string privetUTF8 = "Привет";
  const std::string meta1251 = "<meta charset=\"windows-1251\"><title>";
  // Together the cases fix an order of precedence: a byte-order mark beats the header, the header
  // beats a meta, and a meta counts only if the bytes are not valid UTF-8 already. With none of
  // these, windows-1252 is used. The UTF-16LE body is 10 bytes: two for the mark, which is
  // dropped, then four units, the last being 1F 04 for U+041F, "П".
  const TextCase cases[] = {
      {"meta windows-1251 but valid UTF-8 is read as UTF-8", meta1251 + privetUTF8, "text/html",
       meta1251 + privetUTF8},
      {"meta windows-1251 with its own bytes", meta1251 + privet1251, "text/html", meta1251 + privetUTF8},
      {"http-equiv pragma in the prescan",
       "<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>\xF0\xD2\xC9\xD7\xC5\xD4",
       "text/html", "<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>" + privetUTF8},
      {"content without the pragma is no declaration", "<meta content='charset=koi8-r'>\xE9t\xE9", "text/html",
       "<meta content='charset=koi8-r'>été"},
      {"header decides over a meta", meta1251 + "\xF0\xD2\xC9\xD7\xC5\xD4", "text/html; charset=\"KOI8-R\"",
       meta1251 + privetUTF8},
      {"header utf-8 is taken as it is", "<p>\xCF\xF0", "text/html;charset=utf-8", "<p>\xCF\xF0"},
      {"default windows-1252", "<p>caf\xE9 cr\xE8me", "text/html", "<p>café crème"},
      {"UTF-8 cut inside a character at the end", "<p>" + privetUTF8 + "\xD0", "text/html",
       "<p>" + privetUTF8 + "\xD0"},
      {"byte-order mark UTF-8", "\xEF\xBB\xBF<p>" + privetUTF8, "text/html; charset=windows-1251",
       "<p>" + privetUTF8},
      {"byte-order mark UTF-16LE", std::string("\xFF\xFE<\0p\0>\0\x1F\x04", 10), "text/html", "<p>П"},
      {"markup served as text/plain", "  \n<html><title>x</title>", "text/plain", "  \n<html><title>x</title>"},
      {"text that is not markup", "hello <b>", "text/plain", std::nullopt},
      {"markup with a zero byte", std::string("<html>\0", 7), "application/octet-stream", std::nullopt},
      {"empty body", "", "text/html", std::nullopt},
      {"replacement encoding", "<p>x", "text/html; charset=iso-2022-kr", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a refused body equals only nullopt; an empty string returned in
    // its place would fail the case.
    EXPECT_EQ(pageText(c.body, c.contentType), c.text);
  }
}

}  // namespace
}  // namespace velko::linkpage
