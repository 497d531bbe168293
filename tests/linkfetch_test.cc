// The link fetcher: which links and addresses are refused, the page walk,
// the picture stages and their caps, and the cache's limits. Pages come from
// an in-process web server; a test dialler takes every checked link there.
#include "internal/linkfetch/cache.h"
#include "internal/linkfetch/linkfetch.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "internal/platform/netaddr.h"
#include "tests/harness/pictures.h"
#include "tests/harness/site.h"

namespace velko {
namespace {

using linkfetch::Clock;
using namespace std::chrono_literals;

// False covers both text that does not parse as an absolute URI and a link that validLink refuses.
// The parsed view points into text, which must stay alive through the call.
bool linkOK(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && linkfetch::validLink(*u);
}

TEST(LinkFetchTest, RefusedLinksAndAddresses) {
  struct Case {
    const char* link;
    bool ok;
  };
  // A port must be the one of its scheme, so 443 is refused under http although https accepts it.
  // An IPv4 address inside ::ffff: is refused like the plain one, and a trailing dot does not get
  // a local name or loopback address through.
  const Case cases[] = {
      {"https://example.com/page", true},
      {"http://example.com:80/", true},
      {"https://example.com:443/a?b#c", true},
      {"https://93.184.216.34/", true},
      {"https://[2606:2800:220:1:248:1893:25c8:1946]/", true},
      {"https://example.com:8443/", false},
      {"http://example.com:443/", false},
      {"ftp://example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://user@example.com/", false},
      {"https://intranet/", false},
      {"https://printer.local/", false},
      {"https://printer.local./", false},
      {"https://app.localhost/", false},
      {"https://app.localhost./", false},
      {"https://ex%61mple.com/", false},
      {"http://127.0.0.1/", false},
      {"http://10.1.2.3/", false},
      {"http://172.16.0.1/", false},
      {"http://192.168.1.1/", false},
      {"http://169.254.169.254/", false},
      {"http://100.64.0.1/", false},
      {"http://192.0.2.1/", false},
      {"http://198.51.100.7/", false},
      {"http://203.0.113.9/", false},
      {"http://198.18.0.1/", false},
      {"http://240.0.0.1/", false},
      {"http://255.255.255.255/", false},
      {"http://168.63.129.16/", false},
      {"http://0.0.0.0/", false},
      {"http://224.0.0.1/", false},
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"http://[fe80::1]/", false},
      {"http://[fc00::1]/", false},
      {"http://[fd12::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://[2001:db8::1]/", false},
      {"http://[2002::1]/", false},
      {"http://[3fff::1]/", false},
      {"http://[4000::1]/", false},
      {"http://[ff02::1]/", false},
      {"http://[v1.x]/", false},
      {"http://127.0.0.1./", false},
  };
  for (const Case& c : cases) EXPECT_EQ(linkOK(c.link), c.ok) << c.link;
  // The prefix is 20 characters long, so these links have 2020 and 2060 characters and the length
  // limit lies between them.
  EXPECT_TRUE(linkOK("https://example.com/" + std::string(2000, 'a')));
  EXPECT_FALSE(linkOK("https://example.com/" + std::string(2040, 'a')));

  // The parse result is dereferenced unchecked, so pass well-formed addresses here.
  auto addr = [](const char* t) { return *netaddr::Addr::parse(t); };
  EXPECT_TRUE(linkfetch::publicLinkIP(addr("8.8.8.8")));
  EXPECT_FALSE(linkfetch::publicLinkIP(addr("2001:4860::8888%eth0")));
  EXPECT_FALSE(linkfetch::publicLinkIP(addr("::ffff:192.168.0.1")));

  // The dialler refuses other ports, and names or literals of loopback,
  // before any connection.
  auto soon = Clock::now() + 2s;
  EXPECT_FALSE(linkfetch::dialLink(soon, "127.0.0.1", "80").ok());
  EXPECT_FALSE(linkfetch::dialLink(soon, "localhost", "443").ok());
  EXPECT_FALSE(linkfetch::dialLink(soon, "::1", "80").ok());
  // The address passed as public above, so here it is the port that must cause the refusal.
  EXPECT_FALSE(linkfetch::dialLink(soon, "8.8.8.8", "8080").ok());
}

TEST(LinkFetchTest, ReferencesDocumentsAndErrorCards) {
  // The base carries a query and a fragment to show that neither leaks into a resolved link.
  auto base = *boost::urls::parse_uri("https://example.com/dir/page?q=1#top");
  auto resolved = [&](std::string_view ref) {
    auto r = linkfetch::resolveLink(base, ref);
    return r ? std::string(r->buffer()) : std::string("none");
  };
  // The reference replaces the last path segment, "page", and loses its own fragment.
  EXPECT_EQ(resolved("img.png#x"), "https://example.com/dir/img.png");
  EXPECT_EQ(resolved("/a b.png"), "https://example.com/a%20b.png");
  // A reference starting with two slashes brings its own host and takes the scheme from base.
  EXPECT_EQ(resolved("//cdn.example.org/i.jpg"), "https://cdn.example.org/i.jpg");
  EXPECT_EQ(resolved("http://127.0.0.1/x"), "none");
  EXPECT_EQ(resolved("javascript:alert(1)"), "none");
  // Generic URI resolution would turn an empty reference into the base itself; here it must give
  // no link.
  EXPECT_EQ(resolved(""), "none");
  EXPECT_EQ(resolved("/" + std::string(2048, 'a')), "none");

  // Links as people write them.
  auto link = [](std::string_view raw) {
    auto r = linkfetch::parseLink(raw);
    return r ? std::string(r->buffer()) : std::string("none");
  };
  // The host turns into its ASCII form, while path and query become percent-encoded UTF-8.
  EXPECT_EQ(link("https://пример.рф/путь?q=да"), "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C?q=%D0%B4%D0%B0");
  // Capitals in the host give the same ASCII name as small letters, and the explicit port is kept
  // even though it is the default.
  EXPECT_EQ(link("https://ПРИМЕР.рф:443/"), "https://xn--e1afmkfd.xn--p1ai:443/");
  EXPECT_EQ(link("https://example.com/a b"), "https://example.com/a%20b");
  EXPECT_EQ(link("not a link"), "none");
  // The assertion holds whether parseLink gives up or returns something, because "none" is no
  // absolute URI either.
  EXPECT_FALSE(linkOK(link("https://exa mple.com/")));

  auto u = [](const char* t) { return *boost::urls::parse_uri(t); };
  // An empty path counts as "/" and the fragment is ignored.
  EXPECT_TRUE(linkfetch::sameDocument(u("https://example.com"), u("https://example.com/#x")));
  EXPECT_FALSE(linkfetch::sameDocument(u("https://example.com/a"), u("https://example.com/b")));

  // One card is reused through the checks, so their order matters: the description must stay empty
  // until the last one, where it alone turns the answer to false.
  linkpage::LinkCard c;
  for (const char* title : {"Not Found", "404 not found", "NOT FOUND"}) {
    c.title = title;
    EXPECT_TRUE(linkfetch::statusOnly(c, 404)) << title;
  }
  c.title = "Not Found";
  EXPECT_FALSE(linkfetch::statusOnly(c, 200));
  c.description = "The page moved.";
  EXPECT_FALSE(linkfetch::statusOnly(c, 404));
}

TEST(LinkFetchTest, BotMessageLinks) {
  // The first link in the text is taken and closing punctuation is cut from its end. In the first
  // case both closing parentheses and the full stop go, even the parenthesis that belongs to the
  // address, leaving "a_(b".
  const std::pair<const char*, const char*> cases[] = {
      {"see (https://example.com/a_(b)).", "https://example.com/a_(b"},
      {"news: http://example.com/x?y=1!", "http://example.com/x?y=1"},
      {"«https://example.com/q»", "https://example.com/q"},
      {"<https://example.com/tag> and https://second.example.com", "https://example.com/tag"},
      {"wait…https://example.com/w…", "https://example.com/w"},
      {"\"https://example.com/quoted\"", "https://example.com/quoted"},
      {"no link at ftp://example.com", ""},
      {"https://", ""},
  };
  for (auto [body, link] : cases) EXPECT_EQ(linkfetch::botURL(body), link) << body;
}

// Every name and checked address reaches the site.
linkfetch::ClientSettings clientFor(testing::Site& site) {
  linkfetch::ClientSettings c;
  c.dial = [port = site.port()](Clock::time_point, const std::string&, const std::string&) {
    return Result<std::vector<linkfetch::Target>>(std::vector<linkfetch::Target>{{"127.0.0.1", std::to_string(port)}});
  };
  return c;
}

using testing::Site;
std::string page(const std::string& head) { return testing::htmlPage(head); }

TEST(LinkFetchTest, CardWithPicture) {
  Site site;
  // The page has both a plain title and an Open Graph title, and the card must take the latter.
  // The picture address is relative and is resolved against the page.
  site.html("/article", page(R"(<title>Plain</title><meta property="og:title" content="Встреча">
      <meta property="og:description" content="Всё о встрече"><meta property="og:site_name" content="Новости">
      <meta property="og:image" content="/pics/cover.png">)"));
  site.picture("/pics/cover.png", testing::pngFile(1200, 630));
  auto card = linkfetch::fetchLinkWithClient("http://news.example.com/article", clientFor(site));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->url, "http://news.example.com/article");
  EXPECT_EQ(card->title, "Встреча");
  EXPECT_EQ(card->description, "Всё о встрече");
  EXPECT_EQ(card->site, "Новости");
  // The site served a PNG, so a JPEG data link shows that the picture was encoded anew instead of
  // being passed through.
  EXPECT_TRUE(card->image.starts_with("data:image/jpeg;base64,")) << card->image.substr(0, 40);
  EXPECT_TRUE(card->wide);

  // Not a page, an invalid link, and a page without texts give no card.
  site.picture("/pic", testing::pngFile(10, 10));
  site.html("/empty", page(""));
  for (const char* link : {"http://news.example.com/pic", "http://news.example.com:8080/article",
                           "http://news.example.com/empty", "not a link"})
    EXPECT_FALSE(linkfetch::fetchLinkWithClient(link, clientFor(site))) << link;
}

TEST(LinkFetchTest, WalkFollowsRedirectsAndRefreshesUpToSixRequests) {
  Site site;
  const int codes[] = {301, 302, 303, 307, 308};
  // Pages /r0 to /r4 each answer with a different redirect code, and /r5 is the sixth and last
  // request allowed.
  for (int i = 0; i < 5; ++i) site.redirect("/r" + std::to_string(i), codes[i], "/r" + std::to_string(i + 1));
  site.html("/r5", page("<title>Sixth</title>"));
  auto card = linkfetch::fetchLinkWithClient("http://walk.example.com/r0", clientFor(site));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Sixth");
  // The card keeps the link that was asked for, not the address where the walk ended.
  EXPECT_EQ(card->url, "http://walk.example.com/r0");

  // One more redirect: the seventh page is never asked for.
  for (int i = 0; i < 6; ++i) site.redirect("/s" + std::to_string(i), 302, "/s" + std::to_string(i + 1));
  site.html("/s6", page("<title>Seventh</title>"));
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://walk.example.com/s0", clientFor(site)));
  // Here /s0 to /s5 already use up the six requests, so the last redirect is received but not
  // followed.
  EXPECT_EQ(site.hits("/s5"), 1);
  EXPECT_EQ(site.hits("/s6"), 0);

  // A redirect or refresh to a refused address ends the walk there.
  site.redirect("/away", 302, "http://127.0.0.1/secret");
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://walk.example.com/away", clientFor(site)));
  site.html("/refresh-away", page(R"(<meta http-equiv="refresh" content="0; url=http://10.0.0.1/">)"));
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://walk.example.com/refresh-away", clientFor(site)));
  // (The first walk's card also tried both favicons.)
  EXPECT_EQ(site.total(), 6 + 2 + 6 + 1 + 1);

  // A zero-delay refresh to the same document ends the walk; one elsewhere
  // is followed, and its card fills what the first page left empty.
  site.html("/self", page(R"(<title>Self</title><meta http-equiv="refresh" content="0; url=/self#again">)"));
  // The refresh target differs from the page by its fragment alone, so following it would load the
  // same document again.
  EXPECT_EQ(linkfetch::fetchLinkWithClient("http://walk.example.com/self", clientFor(site))->title, "Self");
  EXPECT_EQ(site.hits("/self"), 1);
  site.html("/gate", page(R"(<title>Gate</title><meta http-equiv="refresh" content="0;url=/inside">)"));
  site.html("/inside", page(R"(<title>Inside</title><meta name="description" content="Found inside">)"));
  card = linkfetch::fetchLinkWithClient("http://walk.example.com/gate", clientFor(site));
  ASSERT_TRUE(card);
  // The first page's title stands because it was already filled; the second page supplies just the
  // missing description.
  EXPECT_EQ(card->title, "Gate");
  EXPECT_EQ(card->description, "Found inside");
}

TEST(LinkFetchTest, ErrorPagesAndHostileResponses) {
  Site site;
  site.html("/gone1", page("<title>Not Found</title>"), 404);
  site.html("/gone2", page("<title>404 Not Found</title>"), 404);
  // The description makes this page worth a card: the title repeats the status as in /gone1, but
  // there is now other text to show.
  site.html("/gone3", page("<title>Not Found</title><meta name=description content='Try the index'>"), 404);
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://err.example.com/gone1", clientFor(site)));
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://err.example.com/gone2", clientFor(site)));
  EXPECT_TRUE(linkfetch::fetchLinkWithClient("http://err.example.com/gone3", clientFor(site)));

  // Over 32 KiB of headers: no response at all.
  Site::Page big{200, "text/html", page("<title>Big</title>"), {}};
  // Forty values of 1000 bytes make 40000 bytes, above the limit of 32768 even before the names
  // are counted.
  for (int i = 0; i < 40; ++i) big.headers.push_back({"X-Fill-" + std::to_string(i), std::string(1000, 'x')});
  site.set("/headers", big);
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://err.example.com/headers", clientFor(site)));

  // A page over 512 KiB is read up to the limit: the head still counts.
  site.html("/long", page("<title>Long</title>") + std::string(2 << 20, ' '));
  EXPECT_TRUE(linkfetch::fetchLinkWithClient("http://err.example.com/long", clientFor(site)));

  // Text that is no markup, and markup with zero bytes, served as text.
  site.set("/text", {200, "text/plain", "just words, <title>no</title>"});
  // The markup is 16 characters and the given length of 17 adds the zero byte. Without the length
  // the string would end before it, and the case would test plain markup.
  site.set("/zero", {200, "text/plain", std::string("<title>x</title>\0", 17)});
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://err.example.com/text", clientFor(site)));
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://err.example.com/zero", clientFor(site)));
}

TEST(LinkFetchTest, PictureStagesShareTheirCaps) {
  Site site;
  std::string ogs;
  // The page names exactly as many Open Graph images as are tried, and they all fail, so the later
  // stages get their turn.
  for (int i = 0; i < 8; ++i) ogs += "<meta property=\"og:image\" content=\"/bad" + std::to_string(i) + ".png\">";
  site.html("/p", page("<title>Caps</title>" + ogs +
                       R"(<link rel="icon" href="/i1.png"><link rel="icon" href="/i2.png">
                          <link rel="manifest" href="/app.webmanifest">)"));
  // The odd capitals check that manifest keys are read without regard to case. The larger icon is
  // listed second, so taking the first entry would ask for /m1.png instead.
  site.set("/app.webmanifest", {200, "application/manifest+json",
                                R"({"ICONS":[{"SRC":"/m1.png","sizes":"64x64"},{"src":"/m2.png","Sizes":"512x512"}]})"});
  // These paths answer with bytes that are no picture, and the other image paths are not set up at
  // all. Both kinds of failure must move the search on, and hits counts requests for missing paths
  // too.
  for (const char* p : {"/bad0.png", "/i1.png", "/m2.png", "/favicon.png"}) site.picture(p, "not a picture");
  auto card = linkfetch::fetchLinkWithClient("http://caps.example.com/p", clientFor(site));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->image.empty());
  // Eight Open Graph images, one icon, one manifest icon (the largest),
  // and both favicons: twelve in all.
  EXPECT_EQ(site.hits("/bad7.png"), 1);
  EXPECT_EQ(site.hits("/i1.png"), 1);
  // A failed first icon does not lead to the second one, because the icon stage has a cap of its
  // own.
  EXPECT_EQ(site.hits("/i2.png"), 0);
  EXPECT_EQ(site.hits("/m2.png"), 1);
  EXPECT_EQ(site.hits("/m1.png"), 0);
  EXPECT_EQ(site.hits("/favicon.png"), 1);
  EXPECT_EQ(site.hits("/favicon.ico"), 1);

  // The manifest's icon is found when the stages before it leave room; it
  // is an icon, so a small one is taken and marked tiny.
  site.html("/q", page(R"(<title>App</title><link rel="manifest" href="/app2.json">)"));
  // The icon's address is relative to the manifest, which lies at the root, so it becomes
  // /icons/a.png.
  site.set("/app2.json", {200, "application/json", R"({"icons":[{"src":"icons/a.png","sizes":"32x32"}]})"});
  site.picture("/icons/a.png", testing::pngFile(32, 32));
  card = linkfetch::fetchLinkWithClient("http://caps.example.com/q", clientFor(site));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->image.starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(card->tiny);

  // An image behind three redirects is read; behind four it is not.
  site.html("/r", page(R"(<title>Redirected</title><meta property="og:image" content="/x0">)"));
  // The chain runs /x0, /x1, /x2, /x3: three redirects, then the picture. The /y chain below is
  // one step longer, and its last address is not requested.
  for (int i = 0; i < 3; ++i) site.redirect("/x" + std::to_string(i), 302, "/x" + std::to_string(i + 1));
  site.picture("/x3", testing::pngFile(600, 400));
  EXPECT_FALSE(linkfetch::fetchLinkWithClient("http://caps.example.com/r", clientFor(site))->image.empty());
  site.html("/r4", page(R"(<title>Too far</title><meta property="og:image" content="/y0">)"));
  for (int i = 0; i < 4; ++i) site.redirect("/y" + std::to_string(i), 302, "/y" + std::to_string(i + 1));
  site.picture("/y4", testing::pngFile(600, 400));
  EXPECT_TRUE(linkfetch::fetchLinkWithClient("http://caps.example.com/r4", clientFor(site))->image.empty());
  EXPECT_EQ(site.hits("/y4"), 0);
}

// A fetcher that the test lets finish.
struct HeldFetches {
  // Guards the maps and counters below, which the fetching threads and the test's release calls
  // share.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> released;
  std::map<std::string, int> started;
  // The number of calls inside the fetcher now, and the highest value that number has reached.
  int running = 0, most = 0;

  linkfetch::LinkCache::Fetcher fetcher() {
    // The flag argument is ignored, so a held fetch ends by release and by nothing else.
    return [this](const std::string& link, const std::atomic<bool>*) -> linkfetch::Card {
      std::unique_lock lock(mu);
      ++started[link];
      most = std::max(most, ++running);
      // Waiting gives up the lock, which lets other fetches enter and be counted. A link not yet
      // in the map is added as false and stays held.
      cv.wait(lock, [&] { return released[link]; });
      --running;
      // The link's own text decides the outcome: one containing "fail" gives no card.
      if (link.find("fail") != std::string::npos) return std::nullopt;
      linkpage::LinkCard c;
      c.url = link;
      c.title = "T";
      return c;
    };
  }
  void release(const std::string& link) {
    std::lock_guard lock(mu);
    // The mark is not reset, so later fetches of the same link return without waiting.
    released[link] = true;
    // Fetches of different links wait on one condition variable, so waking a single waiter could
    // pick the wrong one.
    cv.notify_all();
  }
};

TEST(LinkFetchTest, CacheLimitsAndExpiry) {
  // The fetcher and the clock are declared outside the inner block because the cache uses both;
  // the cache is destroyed first, at the end of that block.
  HeldFetches held;
  // Time in milliseconds, moved by hand so that the limits are tested without real waiting. It is
  // atomic so that now can be called from any thread.
  std::atomic<int64_t> clock{0};
  auto now = [&] { return Clock::time_point(std::chrono::milliseconds(clock.load())); };
  {
    linkfetch::LinkCache cache(held.fetcher(), now);
    const std::string a = "https://a.example.com/";
    // Refused links do not use up the user's rate: user 1 starts a real fetch right after these
    // two, with the clock still at 0.
    EXPECT_EQ(cache.start(1, "http://localhost/"), nullptr);
    EXPECT_EQ(cache.start(1, ""), nullptr);
    auto ea = cache.start(1, a);
    ASSERT_NE(ea, nullptr);
    // The same link joins the running fetch whoever asks; another link by
    // the same user within half a second is refused.
    EXPECT_EQ(cache.start(2, a), ea);
    EXPECT_EQ(cache.start(1, "https://b.example.com/"), nullptr);
    // Half a second is enough for a user to start another link.
    clock += 500;

    // Four fetches at most, however many users ask.
    std::vector<std::string> links = {a};
    // The fetch of a is still held, so users 2, 3 and 4 fill the remaining places and users 5 and
    // 6 get nothing. The list then holds the four running links.
    for (int u = 2; u <= 6; ++u) {
      std::string l = "https://u" + std::to_string(u) + ".example.com/";
      auto e = cache.start(u, l);
      if (u <= 4) {
        EXPECT_NE(e, nullptr) << u;
        links.push_back(l);
      } else {
        EXPECT_EQ(e, nullptr) << u;
      }
    }

    std::promise<linkfetch::Card> got;
    // The callback is registered while the fetch is still held, so it must be kept until the
    // release below. The future then makes the test wait for it.
    cache.whenDone(ea, [&](const linkfetch::Card& c) { got.set_value(c); });
    linkfetch::Card card;
    EXPECT_FALSE(cache.finished(*ea, &card));
    held.release(a);
    auto result = got.get_future().get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->url, a);
    ASSERT_TRUE(cache.finished(*ea, &card));
    // A finished link is served at once, even to a user over the rate.
    EXPECT_EQ(cache.start(9, a), ea);
    EXPECT_EQ(cache.start(9, a), ea);

    // A failed fetch is the answer for a minute, then is tried again.
    for (const auto& l : links) held.release(l);
    const std::string f = "https://fail.example.com/";
    // Releasing the link before it starts lets its fetch finish at once. The fetch of a is done,
    // so a place is free in any case.
    held.release(f);
    auto ef = cache.start(20, f);
    ASSERT_NE(ef, nullptr);
    std::promise<bool> failed;
    cache.whenDone(ef, [&](const linkfetch::Card& c) { failed.set_value(c.has_value()); });
    EXPECT_FALSE(failed.get_future().get());
    EXPECT_EQ(cache.start(21, f), ef);
    // The clock moves from 500 to 61500, so the failure is now 61 seconds old and past its minute.
    clock += 61'000;
    auto again = cache.start(21, f);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, ef);
    std::promise<void> second;
    // The callback refers to a local promise, so the test must wait for it before leaving the
    // block.
    cache.whenDone(again, [&](const linkfetch::Card&) { second.set_value(); });
    second.get_future().get();
    // Two fetches match the two distinct entries; the repeated start within the minute added none.
    EXPECT_EQ(held.started[f], 2);
    // The card of a success serves for an hour.
    EXPECT_EQ(cache.start(30, a), ea);
    // The clock reaches 3661500, which puts the card finished at 500 beyond its hour, so the old
    // entry must not come back.
    clock += 3'600'000;
    EXPECT_NE(cache.start(30, a), ea);
    held.release(a);
  }
  // Read after the cache is gone, so the peak covers every fetch made in the block.
  EXPECT_LE(held.most, linkfetch::LinkCache::kMaxActive);
}

}  // namespace
}  // namespace velko
