// Walls, the feed, member profiles and wall subscriptions over the real
// protocol, Web Push notices of offline subscribers, and the preview
// decision for wall attachments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "internal/app/server.h"
#include "tests/harness/messaging.h"
#include "tests/harness/push_service.h"

namespace velko {
namespace {

using namespace velko::testing;

class Walls : public MessagingTest {
 protected:
  // Opening the wall also creates its conversation, so tests call this before they insert posts
  // into it.
  std::string wallOf(Client& c) {
    json::object reply = c.call("open_personal", {{"kind", "wall"}});
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
    return str(obj(reply, "data"), "id");
  }
  // The row goes straight into the database, past the server, so the server must find it by
  // reading the table on a later call. The direction matters: the first argument is the one who
  // blocks.
  void block(int64_t blocker, int64_t blocked) {
    instance_->exec("INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?)", {blocker, blocked});
  }
  // The text 'hello' is what MemberProfiles expects back as "about".
  void previewOn(int64_t uid) {
    instance_->exec("INSERT INTO member_profiles (user_id, about, preview) VALUES (?, 'hello', TRUE)", {uid});
  }
  // The ids of one reply's list under "data" (the feed) or of its posts
  // (a profile); the error code instead when it fails.
  static Texts ids(const json::array& items) {
    Texts out;
    for (const auto& v : items) out.push_back(str(v.get_object(), "id"));
    return out;
  }
  // An empty anchor is left out of the request rather than sent as an empty text. A failure comes
  // back as the single entry "error:<code>", so it cannot be mistaken for an empty page.
  Texts feed(Client& c, const std::string& before = "") {
    json::object req;
    if (!before.empty()) req["before_id"] = before;
    json::object reply = c.call("feed", req);
    if (!flag(reply, "ok")) return {"error:" + errorCode(reply)};
    EXPECT_EQ(str(reply, "type"), "feed");
    return ids(list(reply, "data"));
  }
  // Returns the whole reply, since callers look at its data in some cases and at its error code in
  // others.
  json::object profile(Client& c, int64_t uid, const std::string& before = "") {
    json::object req{{"user_id", uid}};
    if (!before.empty()) req["before_id"] = before;
    return c.call("member_profile", req);
  }
};

TEST_P(Walls, OpenPersonal) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto fan = in.user("fan@example.org");
  auto blockedFan = in.user("blocked@example.org");
  ASSERT_TRUE(owner && fan && blockedFan);
  contact(fan->uid, owner->uid);
  contact(blockedFan->uid, owner->uid);
  contact(owner->uid, fan->uid);  // the owner's own contacts do not count
  block(owner->uid, blockedFan->uid);

  const std::string wallID = "wall:" + std::to_string(owner->uid);
  json::object first = owner->call("open_personal", {{"kind", "wall"}});
  // The name is spoiled between the two calls. The second reply must show the fixed name again,
  // and the count after the loop checks that the row itself was put right.
  in.exec("UPDATE conversations SET name = 'Renamed' WHERE id = ?", {wallID});
  json::object again = owner->call("open_personal", {{"kind", "wall"}});
  for (const json::object& reply : {first, again}) {
    EXPECT_EQ(str(reply, "type"), "personal") << json::encode(reply);
    json::object data = obj(reply, "data");
    EXPECT_EQ(keys(data), (Texts{"id", "kind", "name", "owner_id", "subscriber_count"}));
    EXPECT_EQ(str(data, "id"), wallID);
    EXPECT_EQ(str(data, "kind"), "wall");
    EXPECT_EQ(str(data, "name"), "Публичная стена");
    EXPECT_EQ(num(data, "owner_id"), owner->uid);
    // Both fan and blockedFan count, as the owner's block does not lower the number. Counting
    // contacts in both directions would give 3.
    EXPECT_EQ(num(data, "subscriber_count"), 2);
  }
  // Opening twice must leave one conversation and one owner membership, not a second set.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversations WHERE id = ? AND name = 'Публичная стена'", {wallID}), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ? AND role = 'owner'",
                     {wallID}),
            1);

  json::object saved = obj(fan->call("open_personal", {{"kind", "saved"}}), "data");
  // The saved wall has no "subscriber_count", unlike the public one.
  EXPECT_EQ(keys(saved), (Texts{"id", "kind", "name", "owner_id"}));
  EXPECT_EQ(str(saved, "id"), "saved:" + std::to_string(fan->uid));
  EXPECT_EQ(str(saved, "name"), "Личная стена");
  // Only personal kinds can be opened this way; a group is refused with an error.
  EXPECT_EQ(errorCode(fan->call("open_personal", {{"kind", "group"}})), "conversation_unavailable");
}

TEST_P(Walls, FeedOrderAnchorsAndReaders) {
  Instance& in = start();
  auto me = in.user("me@example.org");
  auto friendly = in.user("friend@example.org");
  auto cold = in.user("cold@example.org");    // a contact who blocked me
  auto stranger = in.user("stranger@example.org");
  ASSERT_TRUE(me && friendly && cold && stranger);
  std::string mine = wallOf(*me), theirs = wallOf(*friendly), coldWall = wallOf(*cold), far = wallOf(*stranger);
  // The feed takes its posts from the reader's own wall and the walls of the reader's contacts.
  // Cold is a contact too, so only the block in the other direction can keep p3 out.
  contact(me->uid, friendly->uid);
  contact(me->uid, cold->uid);
  block(cold->uid, me->uid);
  block(me->uid, friendly->uid);  // my own block does not hide their wall

  insertMessage(in, "p1", mine, me->uid, 1);
  // p2b is stored before p2a at the same second, and is expected before it in a newest-first list.
  // The larger id wins there; going by the latest insertion would put p2a first.
  insertMessage(in, "p2b", theirs, friendly->uid, 2);
  insertMessage(in, "p2a", theirs, friendly->uid, 2);  // same time: ids decide
  insertMessage(in, "p3", coldWall, cold->uid, 3);
  insertMessage(in, "p4", far, stranger->uid, 4);
  insertMessage(in, "p5", theirs, friendly->uid, 5);
  insertMessage(in, "hidden", theirs, friendly->uid, 6);
  // At time 6 this post would head the feed if the reader had not hidden it.
  in.exec("INSERT INTO message_hidden (message_id, user_id) VALUES ('hidden', ?)", {me->uid});
  std::string group = room(*me, {friendly.get()});
  // The newest message of all, at time 7, but in a group: membership makes it readable, yet the
  // feed holds wall posts only.
  insertMessage(in, "g", group, me->uid, 7);

  EXPECT_EQ(feed(*me), (Texts{"p5", "p2b", "p2a", "p1"}));
  // The anchor shares its second with p2a. Comparing times alone would either skip p2a or repeat
  // p2b, so the page has to start from the pair of time and id.
  EXPECT_EQ(feed(*me, "p2b"), (Texts{"p2a", "p1"}));
  EXPECT_EQ(feed(*me, "p1"), Texts{});
  // Anchors that the reader may not read by the wall rule.
  for (const char* anchor : {"p3", "p4", "g", "nothing"}) EXPECT_EQ(feed(*me, anchor), Texts{}) << anchor;
  // The stranger has no contacts, so only the post on their own wall is left.
  EXPECT_EQ(feed(*stranger), Texts{"p4"});

  json::object page = me->call("feed");
  json::object first = list(page, "data").at(0).get_object();
  EXPECT_EQ(str(first, "conversation_id"), theirs);
  EXPECT_EQ(num(first, "comment_count"), 0);
  EXPECT_EQ(num(first, "sender_id"), friendly->uid);

  // Pages hold 100 posts; the next page starts after the oldest of them.
  for (int i = 0; i < 100; ++i) insertMessage(in, "bulk" + std::to_string(1000 + i), mine, me->uid, 100 + i);
  // There are now 104 readable posts. The first page runs from bulk1099 down to bulk1000, and the
  // four older posts make up the second.
  Texts full = feed(*me);
  ASSERT_EQ(full.size(), 100u);
  EXPECT_EQ(full.front(), "bulk1099");
  EXPECT_EQ(feed(*me, full.back()), (Texts{"p5", "p2b", "p2a", "p1"}));
}

// Past a couple of thousand candidate posts the feed and tag pages walk all
// messages newest first instead of sorting the candidates; the pages must
// come out the same: every readable post once, in (created_at, id) order.
TEST_P(Walls, ListingsOfManyPosts) {
  Instance& in = start();
  auto me = in.user("me@example.org");
  auto friendly = in.user("friend@example.org");
  auto stranger = in.user("stranger@example.org");
  ASSERT_TRUE(me && friendly && stranger);
  std::string mine = wallOf(*me), theirs = wallOf(*friendly), far = wallOf(*stranger);
  std::string group = room(*me, {friendly.get()});
  contact(me->uid, friendly->uid);

  // Three posts a second, so that times are shared and ids decide; every
  // fifth goes to a wall or group I may not read. All carry the tag.
  const int total = 3000;
  // The pairs hold the same key that the listings sort by, so sorting them later gives the
  // expected order without asking the server.
  std::vector<std::pair<int, std::string>> readable;  // (second, id)
  std::string farPost;
  // One transaction holds all 6000 inserts, which spares a commit for each row.
  auto tx = in.database().begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < total; ++i) {
    char id[16];
    // 7919 has no factor in common with 100000, so the ids stay distinct while their order is
    // scattered: i = 1 gives m07919, i = 13 gives 102947 and so m02947. Ids that grew with i would
    // not show whether ties are really settled by id.
    std::snprintf(id, sizeof id, "m%05d", (i * 7919) % 100000);
    // In each ten posts, number 4 goes to the stranger's wall and 9 to the group; the other odd
    // ones go to the friend's wall and the even ones to mine. That leaves 2400 of the 3000
    // readable, still more than a couple of thousand.
    const std::string& conv = i % 5 == 4 ? (i % 10 == 4 ? far : group) : i % 2 ? theirs : mine;
    int64_t sender = conv == far ? stranger->uid : conv == theirs ? friendly->uid : me->uid;
    // Integer division gives i = 0, 1 and 2 the same second, then 3, 4 and 5 the next, up to 999
    // seconds after the first.
    db::Args args{id, conv, sender, std::string("#many"), db::Value(db::Time(std::chrono::seconds(1800000000 + i / 3)))};
    ASSERT_TRUE((*tx)->exec(db::query(in.database().driver(),
                                      "INSERT INTO messages(id,conversation_id,sender_id,body,created_at) VALUES(?,?,?,?,?)"),
                            args)
                    .ok());
    ASSERT_TRUE((*tx)->exec(db::query(in.database().driver(), "INSERT INTO post_tags(message_id,tag) VALUES(?,'many')"),
                            {db::Value(id)})
                    .ok());
    if (conv == mine || conv == theirs) readable.emplace_back(i / 3, id);
    // Overwritten on each pass, so it ends as the newest post on the stranger's wall, the one for
    // i = 2994.
    if (conv == far) farPost = id;
  }
  // commit() yields an error value that is true on failure, hence the false expectation.
  ASSERT_FALSE((*tx)->commit());
  // The id must be read before the entry is erased on the next line; afterwards index 10 is
  // another post. Both listings have to leave out the hidden one.
  in.exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)", {readable[10].second, me->uid});
  readable.erase(readable.begin() + 10);
  // Sorting through reverse iterators leaves the vector in descending order: the newest second
  // first, and within a second the largest id first.
  std::sort(readable.rbegin(), readable.rend());
  Texts want;
  for (const auto& [second, id] : readable) want.push_back(id);

  // Pages through a listing with the oldest id of each page as the next
  // anchor, until an empty page.
  auto all = [&](const std::function<Texts(const std::string&)>& page) {
    Texts got;
    // The empty anchor asks for the first page. An empty page is the regular end: 2399 posts make
    // 23 full pages, one of 99 and then an empty one. An error or a page of more than 100 stops
    // the loop early, and the incomplete list then fails the comparison.
    for (std::string before;;) {
      Texts next = page(before);
      if (next.empty() || next.size() > 100 || next.front().starts_with("error:")) break;
      got.insert(got.end(), next.begin(), next.end());
      before = next.back();
    }
    return got;
  };
  EXPECT_EQ(all([&](const std::string& before) { return feed(*me, before); }), want);
  EXPECT_EQ(all([&](const std::string& before) {
              json::object req{{"tag", "many"}};
              if (!before.empty()) req["before_id"] = before;
              return ids(list(me->call("tag_posts", req), "data"));
            }),
            want);
  // An anchor on a wall I may not read gives an empty page here too.
  EXPECT_EQ(feed(*me, farPost), Texts{});
}

TEST_P(Walls, MemberProfiles) {
  Instance& in = start();
  auto me = in.user("me@example.org");
  // The empty name is deliberate: the profile must then show the general text "Участник клуба"
  // instead.
  auto author = in.user("author@example.org", "");
  auto shy = in.user("shy@example.org");
  auto blocker = in.user("blocker@example.org");
  ASSERT_TRUE(me && author && shy && blocker);
  std::string authorWall = wallOf(*author), shyWall = wallOf(*shy), myWall = wallOf(*me);
  previewOn(author->uid);
  for (int i = 1; i <= 5; ++i) insertMessage(in, "a" + std::to_string(i), authorWall, author->uid, i);
  for (int i = 1; i <= 5; ++i) insertMessage(in, "s" + std::to_string(i), shyWall, shy->uid, i);
  // Attached to the newest post, so it falls within the three that a preview shows and its address
  // can be checked there.
  in.exec(R"(INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key)
      VALUES ('att', 'a5', 'photo.png', 'image/png', 3, 'key'))");
  // Not used until the end of the test, where the profile is refused in both directions.
  block(blocker->uid, me->uid);

  // A stranger's preview: the 3 newest posts and "more".
  json::object reply = profile(*me, author->uid);
  ASSERT_EQ(str(reply, "type"), "member_profile") << json::encode(reply);
  json::object data = obj(reply, "data");
  // The exact key list matters: "more" is there because two of the five posts are left out, and a
  // stranger gets no "wall_subscribed".
  EXPECT_EQ(keys(data), (Texts{"id", "name", "avatar_url", "about", "full", "posts", "more"}));
  EXPECT_EQ(str(data, "name"), "Участник клуба");
  EXPECT_EQ(str(data, "about"), "hello");
  EXPECT_FALSE(flag(data, "full"));
  EXPECT_EQ(ids(list(data, "posts")), (Texts{"a5", "a4", "a3"}));
  json::object post = list(data, "posts").at(0).get_object();
  // Profile posts carry fewer fields than feed posts: the sender and the comment count, which the
  // feed includes, are absent.
  EXPECT_EQ(keys(post), (Texts{"id", "conversation_id", "body", "created_at", "attachments"}));
  EXPECT_EQ(str(list(post, "attachments").at(0).get_object(), "url"), "/media/att");
  // The preview ignores the anchor.
  EXPECT_EQ(ids(list(obj(profile(*me, author->uid, "a4"), "data"), "posts")), (Texts{"a5", "a4", "a3"}));

  // Preview off: nothing shown, and no "more"; the text is the one the
  // member saved.
  EXPECT_EQ(str(obj(profile(*me, shy->uid), "data"), "about"), "");
  // The spaces around the text are sent on purpose, as the profile must return it trimmed. With
  // the preview off the posts disappear, but the saved name and text are still shown.
  json::object saved = shy->call("update_profile", {{"name", "Shy"}, {"email", shy->email}, {"about", " quiet "}, {"preview", false}});
  ASSERT_TRUE(flag(saved, "ok")) << json::encode(saved);
  data = obj(profile(*me, shy->uid), "data");
  // "more" is missing altogether, even though five posts exist that this viewer cannot see.
  EXPECT_EQ(keys(data), (Texts{"id", "name", "avatar_url", "about", "full", "posts"}));
  EXPECT_TRUE(list(data, "posts").empty());
  EXPECT_EQ(str(data, "name"), "Shy");
  EXPECT_EQ(str(data, "about"), "quiet");

  // A contact sees the full wall, whether or not the preview is on, and
  // learns about the subscription.
  contact(me->uid, shy->uid);
  data = obj(profile(*me, shy->uid), "data");
  EXPECT_TRUE(flag(data, "full"));
  // The key has to be present with the value false. On one's own profile further down it must be
  // absent.
  EXPECT_EQ(data.at("wall_subscribed"), json::value(false));
  EXPECT_EQ(ids(list(data, "posts")), (Texts{"s5", "s4", "s3", "s2", "s1"}));
  // In the full view the anchor counts, unlike in the preview above.
  EXPECT_EQ(ids(list(obj(profile(*me, shy->uid, "s3"), "data"), "posts")), (Texts{"s2", "s1"}));
  // An anchor on another wall matches nothing.
  EXPECT_TRUE(list(obj(profile(*me, shy->uid, "a3"), "data"), "posts").empty());

  // One's own profile pages by 30, without "wall_subscribed".
  for (int i = 10; i <= 40; ++i) insertMessage(in, "m" + std::to_string(i), myWall, me->uid, i);
  data = obj(profile(*me, me->uid), "data");
  EXPECT_TRUE(flag(data, "full"));
  EXPECT_FALSE(data.contains("wall_subscribed"));
  Texts page = ids(list(data, "posts"));
  // There are 31 posts, m10 to m40. The first page ends at m11, so its "more" stands for the
  // single post m10.
  ASSERT_EQ(page.size(), 30u);
  EXPECT_TRUE(flag(data, "more"));
  data = obj(profile(*me, me->uid, page.back()), "data");
  EXPECT_EQ(ids(list(data, "posts")), Texts{"m10"});
  EXPECT_FALSE(data.contains("more"));
  // Exactly 30 posts remain and fill the page, yet "more" must be gone. It therefore has to depend
  // on an older post existing, not on the page being full.
  in.exec("DELETE FROM messages WHERE id = 'm10'");
  EXPECT_FALSE(obj(profile(*me, me->uid), "data").contains("more"));

  // A block either way, or no such user.
  EXPECT_EQ(errorCode(profile(*me, blocker->uid)), "profile_unavailable");
  EXPECT_EQ(errorCode(profile(*blocker, me->uid)), "profile_unavailable");
  // An unknown user gets the same code as a block, so the reply does not tell the two apart.
  EXPECT_EQ(errorCode(profile(*me, 9999)), "profile_unavailable");
}

TEST_P(Walls, SubscriptionsAndNotices) {
  Instance& in = start();
  // Without a name for the author, the notice text below starts with the space that would follow
  // the name.
  auto author = in.user("author@example.org", "");
  auto fan = in.user("fan@example.org");
  auto reader = in.user("reader@example.org");
  auto stranger = in.user("stranger@example.org");
  ASSERT_TRUE(author && fan && reader && stranger);
  // A second connection of the same account; each connection has to get its own notice.
  auto fan2 = fan->second(in.port);
  ASSERT_TRUE(fan2);
  std::string wall = wallOf(*author);
  contact(fan->uid, author->uid);
  // Reader is a contact who never subscribes, which separates what a contact receives from what a
  // subscriber receives.
  contact(reader->uid, author->uid);

  // Subscribing needs the author among one's contacts, which the stranger lacks; one's own wall is
  // refused with the same code.
  EXPECT_EQ(errorCode(stranger->call("subscribe_wall", {{"user_id", author->uid}})), "profile_unavailable");
  EXPECT_EQ(errorCode(fan->call("subscribe_wall", {{"user_id", fan->uid}})), "profile_unavailable");
  json::object ok = fan->call("subscribe_wall", {{"user_id", author->uid}});
  // Compares the whole reply, so an extra field would fail. The id is copied from the reply itself
  // because it is not known beforehand.
  EXPECT_EQ(json::encode(ok), R"({"type":"subscribe_wall","ok":true,"id":")" + str(ok, "id") + R"("})");
  // Subscribing again succeeds and leaves the single row counted on the next line.
  EXPECT_TRUE(flag(fan->call("subscribe_wall", {{"user_id", author->uid}}), "ok"));
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM wall_subscriptions WHERE author_id = ?", {author->uid}), 1);
  EXPECT_EQ(obj(profile(*fan, author->uid), "data").at("wall_subscribed"), json::value(true));
  // Discards the events collected so far, so that the counts below concern the new post alone.
  for (Client* c : {fan.get(), fan2.get(), reader.get()}) c->drain();

  sent(*author, wall, "news");
  const std::string notice =
      R"({"data":{"body":" опубликовал(а) пост на стене","sender_name":"Новая публикация"},"type":"wall_notification"})";
  for (Client* c : {fan.get(), fan2.get()}) {
    auto events = c->drain();
    ASSERT_EQ(ofType(events, "wall_notification").size(), 1u) << c->email;
    EXPECT_EQ(json::encode(ofType(events, "wall_notification")[0]), notice);
    EXPECT_EQ(ofType(events, "message").size(), 1u);
  }
  // The post itself still arrives, only without a notice, because this contact has not subscribed.
  EXPECT_EQ(reader->drainTypes(), Texts{"message"});

  // A block in either direction withholds the notice but keeps the row.
  block(fan->uid, author->uid);
  sent(*author, wall, "more news");
  EXPECT_TRUE(ofType(fan->drain(), "wall_notification").empty());
  EXPECT_EQ(errorCode(fan->call("subscribe_wall", {{"user_id", author->uid}})), "profile_unavailable");
  // Lifting the block first leaves the removed contact as the only reason for the empty table
  // checked below.
  in.exec("DELETE FROM user_blocks");

  // Losing the contact ends the subscription; unsubscribing always works.
  in.exec("DELETE FROM contacts WHERE user_id = ?", {fan->uid});
  // The contact was deleted by plain SQL with no request to the server, so the database itself has
  // to drop the subscription. The block before had left the row in place.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM wall_subscriptions"), 0);
  // The fan's subscription is already gone and the stranger never had one; both still get a normal
  // reply.
  for (Client* c : {fan.get(), stranger.get()})
    EXPECT_EQ(str(c->call("unsubscribe_wall", {{"user_id", author->uid}}), "type"), "unsubscribe_wall");
}

TEST_P(Walls, SocialNetworkOff) {
  Instance& in = start({{"social_network", false}});
  auto me = in.user("me@example.org");
  auto other = in.user("other@example.org");
  ASSERT_TRUE(me && other);
  contact(me->uid, other->uid);
  // The wall cannot be opened through the server in this mode, so it is inserted by hand. With a
  // real post on it, the empty list at the end is due to the setting and not to missing data.
  in.exec("INSERT INTO conversations (id, kind, name, owner_id) VALUES (?, 'wall', 'w', ?)",
          {"wall:" + std::to_string(other->uid), other->uid});
  insertMessage(in, "p", "wall:" + std::to_string(other->uid), other->uid, 1);

  EXPECT_EQ(errorCode(me->call("open_personal", {{"kind", "wall"}})), "social_network_disabled");
  // The setting turns off the public wall only; the saved one still opens.
  EXPECT_TRUE(flag(me->call("open_personal", {{"kind", "saved"}}), "ok"));
  EXPECT_EQ(feed(*me), Texts{"error:social_network_disabled"});
  // These two calls answer with the profile error, not with the code that open_personal and the
  // feed use.
  for (const char* type : {"subscribe_wall", "unsubscribe_wall"})
    EXPECT_EQ(errorCode(me->call(type, {{"user_id", other->uid}})), "profile_unavailable") << type;
  json::object data = obj(profile(*me, other->uid), "data");
  // The contact still counts for the full view, but the posts and the subscription state are left
  // out.
  EXPECT_TRUE(flag(data, "full"));
  EXPECT_FALSE(data.contains("wall_subscribed"));
  EXPECT_TRUE(list(data, "posts").empty());
}

// A subscriber without an open connection hears of a new wall post by Web
// Push, once per post; one who is online gets the event instead.
class WallPushes : public Walls {
 protected:
  // Must stay declared before push_, which is built from it. Members are destroyed in reverse
  // order, so the folder also outlives the service.
  TempDir dir_;
  TestPushService push_{dir_};
};

TEST_P(WallPushes, OfflineSubscribersGetOneNoticePerPost) {
  // In a child of this binary, which trusts the push service's authority.
  Instance& in = start({}, runServerInProcess);
  push_.start();
  ASSERT_TRUE(in.started);
  auto author = in.user("author@example.org", "Anna");
  auto away = in.user("away@example.org");
  auto online = in.user("online@example.org");
  ASSERT_TRUE(author && away && online);
  std::string wall = wallOf(*author);
  // Keeps each browser's keys under its endpoint name, as the push that arrives can be decrypted
  // only with the keys of its receiver.
  std::map<std::string, Browser> browsers;
  // Both users get the same push and wall subscriptions, so the open connection is the only
  // difference between them. The contact has to be added before subscribe_wall, which refuses
  // others.
  for (auto [c, name] : {std::pair{away.get(), "away"}, std::pair{online.get(), "online"}}) {
    browsers[name] = Browser::make();
    json::object sub{{"endpoint", push_.endpoint(name)}, {"keys", browsers[name].keys()}};
    ASSERT_TRUE(flag(c->call("webpush_subscribe", {{"subscription", sub}}), "ok"));
    contact(c->uid, author->uid);
    ASSERT_TRUE(flag(c->call("subscribe_wall", {{"user_id", author->uid}}), "ok"));
  }
  // Saved now because reset() destroys the client, while the id is still needed for the query
  // below.
  const int64_t awayID = away->uid;
  away->ws.close();
  away.reset();
  // Waits up to 250 times 20 ms, five seconds, for the presence row that shows the server has
  // noticed the closed connection. A post sent sooner could still find this user online, and no
  // push would be sent.
  for (int i = 0; i < 250 && in.count("SELECT COUNT(*) FROM user_presence WHERE user_id = ?", {awayID}) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  sent(*author, wall, "news");
  ASSERT_TRUE(push_.waitFor(1)) << in.server->log();
  EXPECT_EQ(ofType(online->drain(), "wall_notification").size(), 1u);
  // Gives a repeated push, or one to the online user, time to arrive; without the pause the count
  // of one could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  auto got = push_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/push/away");
  auto plain = browsers["away"].decrypt(got[0].body);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // With a name set, the text begins with it; compare the notice for the nameless author in
  // SubscriptionsAndNotices.
  EXPECT_EQ(*plain, R"({"body":"Anna опубликовал(а) пост на стене","title":"Новая публикация"})");
}

// The attachments a viewer who reads no wall may fetch: those of the
// owner's public preview as that viewer sees it.
class WallPreview : public DatabaseTest {};

// Calls previewMedia directly, with no client connected, so the rows inserted here are all that
// its decision can rest on.
TEST_P(WallPreview, MediaOfTheThreeNewestPosts) {
  auto database = open();
  ASSERT_TRUE(database);
  db::DB& d = *database;
  // A failed ASSERT returns from this lambda only; the test is marked as failed but its body goes
  // on.
  auto exec = [&](std::string_view sql, const db::Args& args = {}) {
    auto r = d.exec(db::query(d.driver(), sql), args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  };
  // The order of insertion matters: the users get the ids 1, 2 and 3, and the statements and
  // viewer numbers below use those directly.
  for (const char* email : {"owner@x", "viewer@x", "other@x"})
    exec("INSERT INTO users (email, password_hash) VALUES (?, 'x')", {email});
  // The group has the same owner as the wall, so its refusal below depends on the kind of
  // conversation and not on who owns it.
  exec("INSERT INTO conversations (id, kind, name, owner_id) VALUES ('wall:1', 'wall', 'w', 1), ('g', 'group', 'g', 1)");
  // Post, attachment and storage key share one number, and a higher number is newer, so a5 belongs
  // to the newest post.
  for (int i = 1; i <= 5; ++i) {
    std::string id = "p" + std::to_string(i);
    exec("INSERT INTO messages (id, conversation_id, sender_id, created_at) VALUES (?, 'wall:1', 1, ?)",
         {id, db::Value(db::Time(std::chrono::seconds(1800000000 + i)))});
    exec("INSERT INTO attachments (id, message_id, file_name, storage_key) VALUES (?, ?, 'f', ?)",
         {"a" + std::to_string(i), id, "k" + std::to_string(i)});
  }
  exec("INSERT INTO messages (id, conversation_id, sender_id) VALUES ('gm', 'g', 1)");
  exec("INSERT INTO attachments (id, message_id, file_name, storage_key) VALUES ('ag', 'gm', 'f', 'kg')");

  // The server takes over the database here, but the object itself does not move, so d and the
  // exec lambda keep working while the server lives.
  app::Server server(cfg(), std::move(database));
  // Tries the attachments in a fixed order, so results read from a1 upwards and not newest first.
  auto shown = [&](int64_t viewer, const std::string& conv) {
    Texts out;
    for (const char* a : {"a1", "a2", "a3", "a4", "a5", "ag"})
      if (server.previewMedia(viewer, conv, a)) out.emplace_back(a);
    return out;
  };
  EXPECT_EQ(shown(2, "wall:1"), Texts{}) << "preview off";
  exec("INSERT INTO member_profiles (user_id, preview) VALUES (1, TRUE)");
  EXPECT_EQ(shown(2, "wall:1"), (Texts{"a3", "a4", "a5"}));
  EXPECT_EQ(shown(2, "g"), Texts{}) << "not a wall";
  // A post the viewer hid leaves the set, and the next older one joins.
  exec("INSERT INTO message_hidden (message_id, user_id) VALUES ('p5', 2)");
  // The limit of three applies after hidden posts are removed: without p5 the set is p4, p3 and
  // p2. The next line shows that another viewer's set does not change.
  EXPECT_EQ(shown(2, "wall:1"), (Texts{"a2", "a3", "a4"}));
  EXPECT_EQ(shown(3, "wall:1"), (Texts{"a3", "a4", "a5"}));
  // Here the viewer is the one who blocks, and that alone empties the preview. The feed differs:
  // there the reader's own block does not hide the wall.
  exec("INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (3, 1)");
  EXPECT_EQ(shown(3, "wall:1"), Texts{}) << "a block either way";
}

VELKO_ON_BOTH_DRIVERS(Walls);
VELKO_ON_BOTH_DRIVERS(WallPushes);
VELKO_ON_BOTH_DRIVERS(WallPreview);

}  // namespace
}  // namespace velko
