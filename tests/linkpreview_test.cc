// Link previews end to end. The server binary runs in a network namespace
// of its own, joined to this one by a veth pair; test web servers listen on
// a public-looking address (11.x.y.1) and on a private one (10.x.y.1, a
// trap that no request may reach), names come from the namespace's hosts
// file, and HTTPS pages are signed by a test certificate authority that only
// the namespace trusts. Setting up needs root; a failure fails the tests.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/pictures.h"
#include "tests/harness/protocol.h"
#include "tests/harness/site.h"

namespace velko {
namespace {

using namespace velko::testing;
using namespace std::chrono_literals;

// Runs the command through the shell with its output thrown away and takes exit status 0 as
// success. The first failure is kept in why and later ones do not overwrite it, so the report
// names the command that broke the set-up.
bool run(const std::string& command, std::string* why) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  if (why->empty()) *why = "failed: " + command;
  return false;
}

// The namespace, its link, hosts file and trusted authority; all of it
// goes again when the object does.
class TestNetwork {
 public:
  TestNetwork() {
    int id = static_cast<int>(getpid());
    std::string net = std::to_string((id >> 8) & 255) + "." + std::to_string(id & 255);
    // Interface names on Linux hold at most 15 characters. "vlk", up to seven digits and the final
    // "h" or "n" come to 11 at most.
    name = "vlk" + std::to_string(id % 10000000);
    outside = "11." + net + ".1";
    inside = "11." + net + ".2";
    trap = "10." + net + ".1";
    etc = "/etc/netns/" + name;
    std::string host = name + "h", peer = name + "n";
    std::string in = "ip netns exec " + name + " ";
    // The order matters: the namespace must exist before the peer moves into it, and the peer gets
    // its addresses after the move, since moving an interface drops them. The namespace also gets
    // a 10.x.y.2 address, so the trap can really be reached from the server; a request wrongly
    // sent there arrives and is counted instead of failing unnoticed.
    made_ = run("ip netns add " + name, &why) && run("ip link add " + host + " type veth peer name " + peer, &why) &&
            run("ip link set " + peer + " netns " + name, &why) &&
            run("ip addr add " + outside + "/24 dev " + host, &why) &&
            run("ip addr add " + trap + "/24 dev " + host, &why) && run("ip link set " + host + " up", &why) &&
            run(in + "ip addr add " + inside + "/24 dev " + peer, &why) &&
            run(in + "ip addr add 10." + net + ".2/24 dev " + peer, &why) &&
            run(in + "ip link set " + peer + " up", &why) && run(in + "ip link set lo up", &why);
    // A failed step ends the constructor early but leaves a whole object: why holds the reason for
    // SetUp to print, and the destructor still clears away what was made.
    if (!made_) return;
    std::string d = certs.path();
    // Makes the authority's own key and self-signed certificate, then a key and a signing request
    // for the site. Signing follows in a separate step, because it needs the extension file
    // written in between.
    made_ = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Velko Test CA' -keyout " + d +
                    "/ca.key -out " + d + "/ca.crt",
                &why) &&
            run("openssl req -newkey rsa:2048 -nodes -subj '/CN=pages.velko-test.net' -keyout " + d +
                    "/site.key -out " + d + "/site.csr",
                &why);
    if (!made_) return;
    // Clients match the host name against subjectAltName. The request does not contain one, so it
    // is added from this file at signing.
    certs.write("ext.cnf", "subjectAltName=DNS:pages.velko-test.net\n");
    made_ = run("openssl x509 -req -days 2 -in " + d + "/site.csr -CA " + d + "/ca.crt -CAkey " + d +
                    "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/site.crt",
                &why);
    if (!made_) return;
    // "ip netns exec" mounts the entries of /etc/netns/NAME over those in /etc for the program it
    // starts. This call also makes the parent directory into which hosts and resolv.conf are
    // written below, so it has to come first.
    std::filesystem::create_directories(etc + "/ssl/certs");
    std::filesystem::copy_file(d + "/ca.crt", etc + "/ssl/certs/ca-certificates.crt");
    // The mounted ssl directory hides the system's whole /etc/ssl, so the OpenSSL configuration
    // has to be copied in beside the certificate.
    std::filesystem::copy_file("/etc/ssl/openssl.cnf", etc + "/ssl/openssl.cnf");
    // "mixed" is listed with the public and the trap address, "private" with the trap alone, and
    // "mapped" with the trap written as an IPv6 address. The temporary stream closes at the end of
    // the statement, so the file is complete before a server reads it.
    std::ofstream(etc + "/hosts") << outside << " pages.velko-test.net\n"
                                  << outside << " mixed.velko-test.net\n"
                                  << outside << " xn--80aaxtnfh0b.velko-test.net\n"
                                  << trap << " mixed.velko-test.net\n"
                                  << trap << " private.velko-test.net\n"
                                  << "127.0.0.1 loop.velko-test.net\n"
                                  << "::ffff:" << trap << " mapped.velko-test.net\n";
    // No name server: every other name fails at once.
    std::ofstream(etc + "/resolv.conf") << "";
  }
  // Failures are ignored here, since after a broken set-up some of these things may not exist.
  // Deleting one end of the veth pair removes the other too. The directory is removed separately
  // because deleting the namespace leaves it behind, and the error_code form keeps a failure from
  // throwing out of the destructor.
  ~TestNetwork() {
    std::string ignored;
    run("ip link del " + name + "h", &ignored);
    run("ip netns del " + name, &ignored);
    std::error_code ec;
    std::filesystem::remove_all(etc, ec);
  }
  bool ready() const { return made_; }
  // Pairs the address at which the server is reached from this side with the command words that
  // start a program inside the namespace.
  Placement placement() const { return {inside, {"ip", "netns", "exec", name}}; }

  std::string name, outside, inside, trap, etc, why;
  TempDir certs;

 private:
  // True once all the commands have succeeded; the constructor sets it again after each stage, and
  // a false value stops the stages that follow.
  bool made_ = false;
};

// The next event of a type on a client (events already queued included).
json::object waitEvent(Client& c, std::string_view type, std::chrono::milliseconds timeout = 20s) {
  // Queued events that do not match are dropped, and so are those behind the match. A test must
  // therefore wait for events in the order in which they come.
  for (auto& e : c.drain())
    if (str(e, "type") == type) return e;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // The wait is worked out anew from the fixed deadline on each round, so a stream of other
    // events cannot stretch the total beyond timeout.
    auto text = c.ws.receiveText(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!text) break;
    auto v = json::parse(*text);
    if (v.ok() && v->is_object() && str(v->get_object(), "type") == type) return v->get_object();
  }
  // Marks the test as failed without stopping it; the caller goes on with an empty object, so its
  // own checks on that event are likely to fail too.
  ADD_FAILURE() << "no " << type << " event";
  return {};
}

// Gives just the "data" part of the reply: the stored message with its marker, its card or
// neither. The link is sent twice, in the body and as link_url.
json::object send(Client& c, const std::string& conversation, const std::string& link) {
  return obj(c.call("send_message", {{"conversation_id", conversation}, {"body", "look: " + link}, {"link_url", link}}),
             "data");
}

// The network is made once and shared by the tests of this fixture, while the database, both sites
// and the server are new for each test. Cached cards and hit counts therefore do not carry over
// from one test to the next.
class LinkPreviewNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = new TestNetwork(); }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  // The sites listen before the server starts, and a port of 0 counts as a failure to listen. A
  // failed ASSERT here skips the test body, but TearDown still runs, possibly with some members
  // unset.
  void SetUp() override {
    ASSERT_TRUE(net_->ready()) << net_->why;
    auto fresh = FreshDatabase::create(db::Driver::SQLite);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    fresh_ = std::move(*fresh);
    site_ = std::make_unique<Site>(net_->outside + ":80");
    trap_ = std::make_unique<Site>(net_->trap + ":80");
    ASSERT_NE(site_->port(), 0);
    ASSERT_NE(trap_->port(), 0);
    server_ = std::make_unique<Instance>(*fresh_, json::object{}, net_->placement());
    ASSERT_TRUE(server_->started) << (server_->server ? server_->server->log() : "");
  }
  void TearDown() override {
    // This check covers each test of the fixture, whatever the test itself looks at. The pointer
    // is null when SetUp stopped early.
    if (trap_) EXPECT_EQ(trap_->total(), 0) << "a request reached the private address";
    // The server goes first, while the sites and the database it works with still exist.
    server_.reset();
    site_.reset();
    trap_.reset();
    fresh_.reset();
  }
  std::string page(const std::string& path) { return "http://pages.velko-test.net" + path; }

  static TestNetwork* net_;
  std::unique_ptr<FreshDatabase> fresh_;
  std::unique_ptr<Site> site_, trap_;
  std::unique_ptr<Instance> server_;
};
TestNetwork* LinkPreviewNet::net_ = nullptr;

TEST_F(LinkPreviewNet, PendingThenReadyThenCachedAndOverHTTPS) {
  // The last field holds the reply back until release() is called, which leaves time to look at
  // the pending state.
  Site::Page article{200, "text/html",
                     htmlPage(R"(<meta property="og:title" content="Сводка"><meta name="description" content="Итоги дня">
                                 <meta property="og:image" content="/cover.png">)"),
                     {}, true};
  site_->set("/article", article);
  site_->picture("/cover.png", pngFile(1200, 630));
  auto a = server_->user("a@example.com");
  auto b = server_->user("b@example.com");
  ASSERT_TRUE(a && b);
  std::string g = makeRoom(*a, {b.get()});

  json::object ack = send(*a, g, page("/article"));
  std::string marker = str(ack, "link_pending");
  // The marker is "pending:", 8 characters, followed by 64 more, so 72 in all.
  ASSERT_EQ(marker.size(), 8 + 64) << json::encode(ack);
  EXPECT_TRUE(marker.starts_with("pending:"));
  EXPECT_FALSE(ack.contains("link_preview"));
  json::object message = waitEvent(*b, "message");
  EXPECT_EQ(str(obj(message, "data"), "link_pending"), marker);

  // Nothing could replace the marker before this point; releasing the page earlier would let the
  // card race with the checks above.
  site_->release();
  json::object ready = obj(waitEvent(*b, "link_ready"), "data");
  EXPECT_EQ(str(ready, "id"), str(ack, "id"));
  EXPECT_EQ(str(ready, "conversation_id"), g);
  // The event repeats the marker that it replaces, which lets a client tell which pending link the
  // card belongs to.
  EXPECT_EQ(str(ready, "link_pending"), marker);
  json::object card = obj(ready, "link_preview");
  EXPECT_EQ(str(card, "url"), page("/article"));
  EXPECT_EQ(str(card, "title"), "Сводка");
  EXPECT_EQ(str(card, "description"), "Итоги дня");
  // The site serves a PNG, but the card carries the picture itself, re-encoded as JPEG in a data
  // URI. Its 1200x630 size makes the card wide.
  EXPECT_TRUE(str(card, "image").starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(flag(card, "wide"));
  EXPECT_EQ(str(obj(waitEvent(*a, "link_ready"), "data"), "link_pending"), marker);

  // The history shows the card in place of the marker.
  json::array items = list(b->call("history", {{"conversation_id", g}}), "data");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::encode(items[0].get_object().at("link_preview")), json::encode(card));
  EXPECT_FALSE(items[0].get_object().contains("link_pending"));

  // The same link again: the card at once, and no second request.
  json::object again = send(*a, g, page("/article"));
  EXPECT_EQ(json::encode(obj(again, "link_preview")), json::encode(card));
  EXPECT_FALSE(again.contains("link_pending"));
  // One hit after two messages proves that the second card came from the cache.
  EXPECT_EQ(site_->hits("/article"), 1);

  // A name in Cyrillic letters reaches the site by its ASCII form; the card
  // keeps the link as written.
  site_->html("/idn", htmlPage("<title>Кириллица</title>"));
  // A user who has not started a fetch yet, so the limit on new links by one sender does not get
  // in the way; the HTTPS draft below uses b for the same reason.
  auto c = server_->user("c@example.com");
  ASSERT_TRUE(c);
  json::object idn = obj(c->call("link_preview", {{"link_url", "http://страница.velko-test.net/idn"}}), "data");
  EXPECT_EQ(str(idn, "title"), "Кириллица");
  EXPECT_EQ(str(idn, "url"), "http://страница.velko-test.net/idn");

  // A draft over HTTPS, trusted through the test authority.
  TempDir www;
  www.write("tls.html", htmlPage("<title>Защищённая страница</title>"));
  // With -WWW, s_server answers with files from its working directory, which is why the page is
  // written to www and the process starts there. The return of 127 is reached only if the exec
  // fails.
  auto tls = Process::startFunction(
      [&] {
        ::execlp("openssl", "openssl", "s_server", "-accept", (net_->outside + ":443").c_str(), "-cert",
                 (net_->certs.path() + "/site.crt").c_str(), "-key", (net_->certs.path() + "/site.key").c_str(),
                 "-WWW", "-quiet", static_cast<char*>(nullptr));
        return 127;
      },
      {.workdir = www.path()});
  ASSERT_TRUE(tls);
  bool listening = false;
  // Tries up to 100 times with pauses of 100 ms, about ten seconds, because the child needs a
  // moment before it listens. Each try uses a new client.
  for (int i = 0; i < 100 && !listening; ++i) {
    RawClient probe;
    listening = probe.connect(443, net_->outside);
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << tls->log();
  json::object draft = obj(b->call("link_preview", {{"link_url", "https://pages.velko-test.net/tls.html"}}), "data");
  EXPECT_EQ(str(draft, "title"), "Защищённая страница") << tls->log();
}

// An edit while the first fetch still runs joins it under a new marker:
// only that marker is replaced, and the first one's update finds nothing.
TEST_F(LinkPreviewNet, EditWhilePendingTakesANewMarker) {
  site_->set("/slow", {200, "text/html", htmlPage("<title>Slow</title>"), {}, true});
  auto a = server_->user("a@example.com");
  auto b = server_->user("b@example.com");
  ASSERT_TRUE(a && b);
  std::string g = makeRoom(*a, {b.get()});
  json::object ack = send(*a, g, page("/slow"));
  std::string first = str(ack, "link_pending");
  ASSERT_TRUE(first.starts_with("pending:")) << json::encode(ack);
  json::object edited = obj(a->call("edit_message", {{"message_id", str(ack, "id")},
                                                     {"body", "edited: " + page("/slow")},
                                                     {"link_url", page("/slow")}}),
                            "data");
  std::string second = str(edited, "link_pending");
  ASSERT_TRUE(second.starts_with("pending:")) << json::encode(edited);
  EXPECT_NE(second, first);
  // Clears the events of the message and its edit, so that what b receives from here on can be
  // checked for a single link_ready.
  b->drain();
  site_->release();
  json::object ready = obj(waitEvent(*b, "link_ready"), "data");
  EXPECT_EQ(str(ready, "link_pending"), second);
  EXPECT_EQ(str(obj(ready, "link_preview"), "title"), "Slow");
  // Two markers but one request: the edit joined the running fetch and did not start its own.
  EXPECT_EQ(site_->hits("/slow"), 1);
  // No second "link_ready" follows for the first marker.
  EXPECT_FALSE(b->ws.receiveText(1s)) << "a second link_ready";
  json::array items = list(b->call("history", {{"conversation_id", g}}), "data");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(obj(items[0].get_object(), "link_preview"), "title"), "Slow");
}

// A fetch that gives no card: the marker becomes NULL, announced with a null
// card, and for a while the link is served as a fetch without a card.
TEST_F(LinkPreviewNet, FailedFetchIsAnnouncedWithANullCard) {
  site_->set("/gone", {404, "text/html", "", {}, true});
  auto a = server_->user("a@example.com");
  auto b = server_->user("b@example.com");
  ASSERT_TRUE(a && b);
  std::string g = makeRoom(*a, {b.get()});
  json::object ack = send(*a, g, page("/gone"));
  std::string marker = str(ack, "link_pending");
  ASSERT_TRUE(marker.starts_with("pending:")) << json::encode(ack);
  site_->release();
  json::object ready = obj(waitEvent(*b, "link_ready"), "data");
  EXPECT_EQ(str(ready, "link_pending"), marker);
  EXPECT_TRUE(ready.at("link_preview").is_null()) << json::encode(ready);
  // Looks into the table itself: the column must really be NULL, as a marker left there could stay
  // pending for good.
  EXPECT_EQ(server_->count("SELECT COUNT(*) FROM messages WHERE id=? AND link_preview IS NULL", {str(ack, "id")}), 1);
  json::object again = send(*a, g, page("/gone"));
  // The failure is remembered: the repeated link gets neither a marker nor a card, and the hit
  // count below stays at 1.
  EXPECT_FALSE(again.contains("link_pending") || again.contains("link_preview")) << json::encode(again);
  EXPECT_EQ(site_->hits("/gone"), 1);
}

TEST_F(LinkPreviewNet, RefusedAddressesAreNeverReached) {
  const std::string trap = "http://" + net_->trap + "/t";
  site_->html("/mixed", htmlPage("<title>Mixed</title>"));
  site_->redirect("/to-private", 302, trap);
  site_->redirect("/to-private-name", 301, "http://private.velko-test.net/t");
  site_->redirect("/to-loop", 307, "http://loop.velko-test.net/t");
  site_->html("/refresh-private", htmlPage(R"(<meta http-equiv="refresh" content="0; url=http://private.velko-test.net/t">)"));
  site_->html("/image-private", htmlPage(R"(<title>Picture elsewhere</title>
      <meta property="og:image" content="http://private.velko-test.net/i.png"><link rel="icon" href=")" + trap + R"(">)"));
  // Builds the chain /s0 to /s6, where each page redirects to the next. A fetch of /s0 follows
  // five redirects and reaches /s5; the sixth, to /s6, is not followed, as the hit counts at the
  // end show.
  for (int i = 0; i < 6; ++i) site_->redirect("/s" + std::to_string(i), 302, "/s" + std::to_string(i + 1));
  site_->html("/s6", htmlPage("<title>Seventh</title>"));
  // This site and the page on the trap would answer with a proper card if they were reached, so a
  // missing card cannot be put down to a dead address.
  Site otherPort(net_->outside + ":8080");
  otherPort.html("/port", htmlPage("<title>Port</title>"));
  trap_->html("/t", htmlPage("<title>Secret</title>"));

  struct Case {
    std::string link;
    bool started;  // a fetch ran (and gave nothing), else none was started
  };
  // The first six links are turned down without a fetch, for the address, port or name they
  // contain. The other nine look acceptable as written and fail during the fetch, at the name
  // look-up or at a later hop.
  const Case cases[] = {
      {trap, false},
      {"http://[::ffff:" + net_->trap + "]/t", false},
      {"http://127.0.0.1/t", false},
      {"http://pages.velko-test.net:8080/port", false},
      {"https://pages.velko-test.net:80/", false},
      {"http://printer.local/", false},
      {"http://private.velko-test.net/t", true},
      {"http://mixed.velko-test.net/mixed", true},
      {"http://loop.velko-test.net/t", true},
      {"http://mapped.velko-test.net/t", true},
      {page("/to-private"), true},
      {page("/to-private-name"), true},
      {page("/to-loop"), true},
      {page("/refresh-private"), true},
      {page("/s0"), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new user for each case, as the limit on new links per sender would otherwise refuse the
    // later ones and hide the result under test.
    auto u = server_->user("u" + std::to_string(++n) + "@example.com");
    ASSERT_TRUE(u);
    json::object reply = u->call("link_preview", {{"link_url", c.link}});
    EXPECT_TRUE(flag(reply, "ok")) << c.link;
    EXPECT_EQ(reply.contains("data"), c.started) << c.link << " " << json::encode(reply);
    if (c.started) EXPECT_TRUE(reply.at("data").is_null()) << c.link << " " << json::encode(reply);
  }
  // One private address among those of a name is enough to refuse it, even though the public one
  // is listed first.
  EXPECT_EQ(site_->hits("/mixed"), 0);
  EXPECT_EQ(otherPort.total(), 0);
  EXPECT_EQ(site_->hits("/s5"), 1);
  EXPECT_EQ(site_->hits("/s6"), 0);

  // A picture on a private address is never fetched; the card comes without.
  auto u = server_->user("pictures@example.com");
  json::object card = obj(u->call("link_preview", {{"link_url", page("/image-private")}}), "data");
  EXPECT_EQ(str(card, "title"), "Picture elsewhere");
  EXPECT_FALSE(card.contains("image"));
}

TEST_F(LinkPreviewNet, RateAndFourFetchesAtOnce) {
  for (int i = 1; i <= 6; ++i)
    site_->set("/held" + std::to_string(i),
               {200, "text/html", htmlPage("<title>Held " + std::to_string(i) + "</title>"), {}, true});
  site_->html("/fast", htmlPage("<title>Fast</title>"));
  site_->html("/second", htmlPage("<title>Second</title>"));

  // A cached link first.
  auto cacher = server_->user("cacher@example.com");
  ASSERT_TRUE(cacher);
  EXPECT_EQ(str(obj(cacher->call("link_preview", {{"link_url", page("/fast")}}), "data"), "title"), "Fast");

  // Four users start four fetches that hang; the drafts are sent without
  // waiting for their replies.
  std::vector<std::unique_ptr<Client>> users;
  for (int i = 1; i <= 6; ++i) users.push_back(server_->user("held" + std::to_string(i) + "@example.com"));
  // Sent without waiting, because the replies come only after release(); a call() here would block
  // on the first held page.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(users[i]->ws.sendJSON({{"type", "link_preview"}, {"id", "held"}, {"token", users[i]->token},
                                       {"link_url", page("/held" + std::to_string(i + 1))}}));
  // Waits up to 50 times 100 ms, five seconds, for all four requests to be open at the site
  // together. The checks that follow mean nothing before that.
  for (int i = 0; i < 50 && site_->mostAtOnce() < 4; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(site_->mostAtOnce(), 4);
  // A fifth link starts nothing; joining a running fetch and a cached link
  // still work; the connections of the waiting users answer other requests.
  json::object refused = users[4]->call("link_preview", {{"link_url", page("/held5")}});
  EXPECT_TRUE(flag(refused, "ok"));
  EXPECT_FALSE(refused.contains("data")) << json::encode(refused);
  EXPECT_EQ(str(obj(users[4]->call("link_preview", {{"link_url", page("/fast")}}), "data"), "title"), "Fast");
  ASSERT_TRUE(users[5]->ws.sendJSON({{"type", "link_preview"}, {"id", "joined"}, {"token", users[5]->token},
                                     {"link_url", page("/held1")}}));
  // The draft of users[0] is still unanswered, so this reply shows that a waiting fetch does not
  // block the connection it was asked on.
  EXPECT_EQ(str(users[0]->call("conversations"), "type"), "conversations");
  site_->release();
  for (int i = 0; i < 4; ++i) {
    json::object reply = users[i]->ws.receive(20s);
    EXPECT_EQ(str(reply, "id"), "held");
    EXPECT_EQ(str(obj(reply, "data"), "title"), "Held " + std::to_string(i + 1));
  }
  json::object joined = users[5]->ws.receive(20s);
  EXPECT_EQ(str(obj(joined, "data"), "title"), "Held 1");
  EXPECT_EQ(site_->mostAtOnce(), 4);
  // One hit for two users with the same title: the sixth user was served by the fetch already
  // running, which is also why it needed no fifth place.
  EXPECT_EQ(site_->hits("/held1"), 1);
  EXPECT_EQ(site_->hits("/held5"), 0);

  // Two new links by one sender within half a second: the second message
  // goes out without a card.
  auto a = server_->user("rate@example.com");
  auto b = server_->user("rate-peer@example.com");
  std::string g = makeRoom(*a, {b.get()});
  json::object first = send(*a, g, page("/held6"));
  json::object second = send(*a, g, page("/second"));
  EXPECT_TRUE(first.contains("link_pending"));
  EXPECT_FALSE(second.contains("link_pending") || second.contains("link_preview")) << json::encode(second);
  // Exceeding the rate costs only the card; the message itself is accepted and has an id.
  EXPECT_FALSE(str(second, "id").empty());
  EXPECT_EQ(site_->hits("/second"), 0);
}

// Markers left by a stop, on both drivers.
class LinkPreviewStore : public ProtocolTest {};

TEST_P(LinkPreviewStore, MarkersLeftByAStopAreCleared) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  std::string g = makeRoom(*a, {b.get()});

  // A marker that no fetch will replace any more is gone after a restart.
  in.exec("INSERT INTO messages(id,conversation_id,sender_id,body,created_at,link_preview) VALUES('left',?,?,'x',?,?)",
          {g, a->uid, db::now(), "pending:" + std::string(64, 'a')});
  // The first run's clients are closed before the second start(). The marker was put straight into
  // the table, so no fetch stands behind it, just as after a stop in mid-fetch.
  a.reset();
  b.reset();
  Instance& again = start();
  auto reader = Client::login(again.port, "b@example.com", "password1");
  ASSERT_TRUE(reader);
  json::array items = list(reader->call("history", {{"conversation_id", g}}), "data");
  ASSERT_EQ(items.size(), 1u);
  for (const auto& v : items) {
    EXPECT_FALSE(v.get_object().contains("link_pending")) << json::encode(v);
    EXPECT_FALSE(v.get_object().contains("link_preview")) << json::encode(v);
  }
  // Counts in the database as well, since the history alone could hide a marker that is still
  // stored. The message row itself stays, as the size of 1 above shows.
  EXPECT_EQ(again.count("SELECT COUNT(*) FROM messages WHERE link_preview LIKE 'pending:%'"), 0);
}

VELKO_ON_BOTH_DRIVERS(LinkPreviewStore);

}  // namespace
}  // namespace velko
