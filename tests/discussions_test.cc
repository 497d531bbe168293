// Discussions under channel and wall posts over the real protocol: opening
// a thread (also by many at once), its information, bans, comment counts,
// the owner's deletion of comments, and what goes when a post or a channel
// goes.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Fixture for the discussion tests: open, info and ban send one request each and hand back the raw
// reply, so a test can check an error code as well as a success. The other helpers reach past the
// protocol through instance_, writing rows and files directly, so start() has to run before them.
// Rows planted this way stand in for state that would otherwise take further requests to build.
class Discussions : public MessagingTest {
 protected:
  json::object open(Client& c, const std::string& post) {
    return c.call("open_discussion", {{"message_id", post}});
  }
  // Checks with EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function
  // and need it to be void. A failed open is therefore reported here, but the test goes on with
  // whatever id the reply gave.
  std::string opened(Client& c, const std::string& post) {
    json::object reply = open(c, post);
    EXPECT_EQ(str(reply, "type"), "discussion") << json::encode(reply);
    EXPECT_EQ(str(obj(reply, "data"), "post_id"), post);
    return str(obj(reply, "data"), "conversation_id");
  }
  json::object info(Client& c, const std::string& discussion) {
    return c.call("discussion_info", {{"conversation_id", discussion}});
  }
  // Zero days means a ban without end. The reply is returned unchecked, because most callers
  // expect a refusal.
  json::object ban(Client& c, const std::string& discussion, int64_t uid, int64_t days) {
    return c.call("ban_discussion_commenter", {{"conversation_id", discussion}, {"user_id", uid}, {"days", days}});
  }
  // A stored file with an attachment row for the message.
  std::string attach(const std::string& message, const std::string& key) {
    // An ofstream makes no directories and fails silently when the parent is missing, so the
    // directory comes first. The stream is a temporary, closed at the end of its statement, so the
    // bytes are on disk before the row is inserted. The attachment id is built from the key
    // ("first-key" gives "att-first-key"), so keys must differ within a test.
    std::filesystem::create_directories(std::filesystem::path(instance_->mediaFile(key)).parent_path());
    std::ofstream(instance_->mediaFile(key)) << "bytes";
    instance_->exec("INSERT INTO attachments (id, message_id, file_name, storage_key) VALUES (?, ?, 'f', ?)",
                    {"att-" + key, message, key});
    return instance_->mediaFile(key);
  }
  // Each entry holds a table and its WHERE column, and " = ?" completes it; names can't be bound
  // as parameters, only the id can. The sum over the message row and its five dependent tables is
  // zero only when all six are empty, but a non-zero sum doesn't tell which one still holds rows.
  int64_t rowsOf(const std::string& message) {
    int64_t n = 0;
    for (const char* table :
         {"messages WHERE id", "message_deliveries WHERE message_id", "message_hidden WHERE message_id",
          "conversation_reads WHERE message_id", "message_reactions WHERE message_id", "attachments WHERE message_id"})
      n += instance_->count("SELECT COUNT(*) FROM " + std::string(table) + " = ?", {message});
    return n;
  }
  // Receipts, a hidden mark, a read marker and a reaction for the message.
  void decorate(const std::string& message, const std::string& conversation, int64_t uid) {
    // The rows go straight into the database, so no client is sent an event for them. The hidden
    // mark is given to uid + 1000, not to uid, so the message isn't hidden from the user who gets
    // the other three rows.
    instance_->exec("INSERT INTO message_deliveries (message_id, user_id) VALUES (?, ?)", {message, uid});
    instance_->exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)", {message, uid + 1000});
    instance_->exec("INSERT INTO conversation_reads (conversation_id, user_id, message_id) VALUES (?, ?, ?)",
                    {conversation, uid, message});
    instance_->exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, ?, ?)",
                    {message, uid, "\U0001F44D"});
  }
};

TEST_P(Discussions, OpeningAThread) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto member = in.user("member@example.org");
  auto outsider = in.user("outsider@example.org");
  ASSERT_TRUE(owner && member && outsider);
  std::string channel = room(*owner, {member.get()}, "channel", "News");
  std::string group = room(*owner, {member.get()});
  std::string post = sent(*owner, channel, "post");
  // Clears the events of the setup and of the post, so that the emptiness check further down
  // covers only the opens.
  member->drain();

  // The first open makes the thread; the next two must return the same id, whether the same reader
  // asks again or the owner does.
  std::string d = opened(*member, post);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(opened(*member, post), d);
  EXPECT_EQ(opened(*owner, post), d);
  // The member opened the thread, yet it belongs to the channel's owner, both in the conversation
  // row and by the role in the member row.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversations WHERE id = ? AND kind = 'discussion' AND name = 'Комментарии' "
                     "AND owner_id = ?",
                     {d, owner->uid}),
            1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ? AND user_id = ? AND role = 'owner'",
                     {d, owner->uid}),
            1);
  // Two rows: the owner and the member who opened it. Opening again adds none, and the outsider
  // has no place in it.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ?", {d}), 2);
  // No event is sent when a thread is made or opened.
  EXPECT_TRUE(member->drain().empty());
  // A discussion is never listed among conversations.
  for (const auto& v : list(member->call("conversations"), "data"))
    EXPECT_NE(str(v.get_object(), "id"), d);

  // A wall post opens for a contact of its owner, not for one the owner blocked.
  json::object wallReply = owner->call("open_personal", {{"kind", "wall"}});
  std::string wall = str(obj(wallReply, "data"), "id");
  std::string wallPost = sent(*owner, wall, "on the wall");
  contact(member->uid, owner->uid);
  // The outsider is made a contact as well, so the refusal of wallPost in the table below comes
  // from the block and not from a missing contact.
  contact(outsider->uid, owner->uid);
  in.exec("INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?)", {owner->uid, outsider->uid});
  EXPECT_FALSE(opened(*member, wallPost).empty());

  // Two ids of real messages that are no channel or wall posts. They must be refused with the same
  // code as an id that doesn't exist.
  std::string groupPost = sent(*owner, group, "chat");
  std::string comment = sent(*member, d, "a comment");
  // The client pointers are borrowed from the unique_ptrs above, which outlive the table.
  struct Case {
    const char* name;
    Client* who;
    std::string post;
    const char* code;
  };
  // The codes draw a line: an id that can't have a thread gives discussion_unavailable, while a
  // real post the caller may not reach gives not_a_channel_subscriber, for channels and walls
  // alike.
  const Case cases[] = {
      {"empty id", member.get(), "", "discussion_unavailable"},
      {"unknown post", member.get(), "nothing", "discussion_unavailable"},
      {"group message", member.get(), groupPost, "discussion_unavailable"},
      {"a comment", member.get(), comment, "discussion_unavailable"},
      {"not in the channel", outsider.get(), post, "not_a_channel_subscriber"},
      {"blocked by the wall's owner", outsider.get(), wallPost, "not_a_channel_subscriber"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCode(open(*c.who, c.post)), c.code) << c.name;
}

// Many readers open the threads of fresh posts at the same moment: each
// post gets one discussion, and everybody is told its id.
TEST_P(Discussions, FirstOpenersRaceToOneThread) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  ASSERT_TRUE(owner);
  std::vector<std::unique_ptr<Client>> readers;
  std::vector<Client*> members;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(in.user("reader" + std::to_string(i) + "@example.org"));
    ASSERT_TRUE(readers.back());
    members.push_back(readers.back().get());
  }
  std::string channel = room(*owner, members, "channel", "News");
  // Each round needs a fresh post, because only the first open of a post creates anything and so
  // only then is there a race.
  for (int round = 0; round < 5; ++round) {
    std::string post = sent(*owner, channel, "post " + std::to_string(round));
    // The requests are written to the sockets by hand, token included, and no reply is read until
    // all eight are out. Using open() here would wait for each reply and put the openers in a
    // queue.
    for (size_t i = 0; i < readers.size(); ++i)
      ASSERT_TRUE(readers[i]->ws.sendJSON({{"type", "open_discussion"}, {"id", "race"}, {"token", readers[i]->token},
                                           {"message_id", post}}));
    std::set<std::string> ids;
    // Pushed events, such as the one for the new post, may arrive before the reply; only a reply
    // carries "ok", so others are skipped. An empty object ends the loop too, so a connection that
    // yields nothing fails the type check instead of spinning.
    for (auto& r : readers) {
      json::object reply;
      do reply = r->ws.receive();
      while (!reply.empty() && !reply.contains("ok"));
      ASSERT_EQ(str(reply, "type"), "discussion") << json::encode(reply);
      ids.insert(str(obj(reply, "data"), "conversation_id"));
    }
    // The set folds equal ids together, so a size of one means all eight readers were told the
    // same thread.
    EXPECT_EQ(ids.size(), 1u) << "round " << round;
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM channel_post_discussions WHERE post_id = ?", {post}), 1);
    // Eight readers and the owner make nine: no racing opener was lost or entered twice.
    // Dereferencing begin() is valid because every reader has inserted an id by now.
    EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ?", {*ids.begin()}), 9);
  }
  // Five rounds, five threads. A spare conversation left by an opener that lost the race would
  // have no link row, so the count per post above would miss it; this one doesn't.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversations WHERE kind = 'discussion'"), 5);
}

TEST_P(Discussions, InformationAndBans) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto member = in.user("member@example.org");
  auto quiet = in.user("quiet@example.org");  // in the channel, never opened the thread
  auto outsider = in.user("outsider@example.org");
  ASSERT_TRUE(owner && member && quiet && outsider);
  // A second connection of the same user, used below to see that ban events reach both.
  auto member2 = member->second(in.port);
  ASSERT_TRUE(member2);
  std::string channel = room(*owner, {member.get(), quiet.get()}, "channel", "News");
  std::string post = sent(*owner, channel, "the post");
  std::string d = opened(*member, post);
  std::string wall = str(obj(owner->call("open_personal", {{"kind", "wall"}}), "data"), "id");
  // The contact must exist before the member opens the wall post on the next line.
  contact(member->uid, owner->uid);
  std::string wd = opened(*member, sent(*owner, wall, "wall post"));

  json::object reply = info(*member, d);
  ASSERT_EQ(str(reply, "type"), "discussion_info") << json::encode(reply);
  json::object data = obj(reply, "data");
  // The whole set of keys is compared, so a field added to or dropped from the reply fails here
  // and in the post object below.
  EXPECT_EQ(keys(data), (Texts{"conversation_id", "channel_id", "post", "comment_count", "owner_id", "can_comment",
                               "is_owner", "banned_users"}));
  EXPECT_EQ(str(data, "channel_id"), channel);
  EXPECT_EQ(num(data, "owner_id"), owner->uid);
  EXPECT_TRUE(flag(data, "can_comment"));
  EXPECT_FALSE(flag(data, "is_owner"));
  // Null for a reader who isn't the owner, and also for an owner with nobody banned, so null alone
  // doesn't tell the two apart.
  EXPECT_TRUE(data.at("banned_users").is_null());
  json::object p = obj(data, "post");
  EXPECT_EQ(keys(p), (Texts{"id", "sender_id", "sender_name", "avatar_url", "body", "created_at", "attachments",
                            "reactions"}));
  EXPECT_EQ(str(p, "body"), "the post");
  EXPECT_EQ(str(p, "sender_name"), "owner");
  EXPECT_TRUE(obj(info(*owner, d), "data").at("banned_users").is_null()) << "an owner without bans";
  // A real thread the caller can't reach answers exactly like an unknown id.
  EXPECT_EQ(errorCode(info(*outsider, d)), "discussion_unavailable");
  EXPECT_EQ(errorCode(info(*member, "nothing")), "discussion_unavailable");

  struct Case {
    const char* name;
    Client* who;
    std::string discussion;
    int64_t user, days;
    const char* code;
  };
  // The cases run in order on shared state, and an empty code means success. On the wall 1, 7 and
  // 0 days pass while 2 and 30 don't; on the channel 36500 passes and 36501 doesn't. The order of
  // the accepted ones matters below: the last ban on the wall is endless, and the last on the
  // channel is for one day.
  const Case cases[] = {
      {"wall, 2 days", owner.get(), wd, member->uid, 2, "invalid_comment_ban"},
      {"wall, 30 days", owner.get(), wd, member->uid, 30, "invalid_comment_ban"},
      {"wall, 7 days", owner.get(), wd, member->uid, 7, ""},
      {"wall, 1 day", owner.get(), wd, member->uid, 1, ""},
      {"wall, for ever", owner.get(), wd, member->uid, 0, ""},
      {"channel, 36501 days", owner.get(), d, member->uid, 36501, "invalid_comment_ban"},
      {"negative", owner.get(), d, member->uid, -1, "invalid_comment_ban"},
      {"oneself", owner.get(), d, owner->uid, 1, "invalid_comment_ban"},
      {"user 0", owner.get(), d, 0, 1, "invalid_comment_ban"},
      {"no conversation", owner.get(), "", member->uid, 1, "invalid_comment_ban"},
      {"not the owner", member.get(), d, quiet->uid, 1, "only_the_channel_owner_can_manage_comments"},
      {"not a discussion", owner.get(), channel, member->uid, 1, "only_the_channel_owner_can_manage_comments"},
      {"never opened it", owner.get(), d, quiet->uid, 1, "commenter_unavailable"},
      {"channel, 36500 days", owner.get(), d, member->uid, 36500, ""},
      {"channel, a shorter one replaces it", owner.get(), d, member->uid, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCode(ban(*c.who, c.discussion, c.user, c.days)), c.code) << c.name;
  // Five bans were accepted, but each replaces the earlier one for the same thread and user,
  // leaving one row for the wall and one for the channel. The refused ones left nothing.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM discussion_comment_bans WHERE user_id = ?", {member->uid}), 2);

  // The banned user hears of it on every connection and can no longer comment.
  const std::string event = R"({"data":{"conversation_id":")" + d + R"("},"type":"discussion_ban_changed"})";
  for (Client* c : {member.get(), member2.get()}) {
    // The wall bans sent events of this type as well, so only the last is compared: the final
    // accepted case was on the channel's thread. The emptiness check guards back(), which is
    // undefined on an empty vector.
    auto events = ofType(c->drain(), "discussion_ban_changed");
    ASSERT_FALSE(events.empty()) << c->email;
    EXPECT_EQ(json::encode(events.back()), event);
  }
  // A ban stops writing, not reading: the send is refused, while discussion_info still answers and
  // reports can_comment as false.
  EXPECT_EQ(errorCode(send(*member, d, "let me speak")), "discussion_commenting_is_blocked");
  EXPECT_FALSE(flag(obj(info(*member, d), "data"), "can_comment"));
  json::array bans = list(obj(info(*owner, d), "data"), "banned_users");
  ASSERT_EQ(bans.size(), 1u);
  json::object entry = bans[0].get_object();
  EXPECT_EQ(num(entry, "id"), member->uid);
  EXPECT_EQ(str(entry, "name"), "member");
  EXPECT_EQ(str(entry, "email"), "member@example.org");
  auto until = db::parseTime(str(entry, "expires_at"));
  ASSERT_TRUE(until.ok()) << json::encode(entry);
  // The one-day ban replaced the one of 36500 days, so the end lies about 24 hours from now. Five
  // minutes of slack cover the time between the ban and this check.
  EXPECT_LT(std::chrono::abs(*until - (db::now() + std::chrono::hours(24))), std::chrono::minutes(5));

  // Repeating the endless ban is accepted. For such a ban the expires_at key is left out
  // altogether, not sent as null.
  EXPECT_TRUE(flag(ban(*owner, wd, member->uid, 0), "ok"));
  bans = list(obj(info(*owner, wd), "data"), "banned_users");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_FALSE(bans[0].get_object().contains("expires_at")) << "a ban without end";

  // An expired ban stops counting.
  in.exec("UPDATE discussion_comment_bans SET expires_at = ? WHERE conversation_id = ?",
          {db::now() - std::chrono::hours(1), d});
  // The row was only backdated by an hour, not deleted, so the expiry has to be judged when the
  // thread is read. The owner's list goes back to null, not to an empty array.
  EXPECT_TRUE(flag(obj(info(*member, d), "data"), "can_comment"));
  EXPECT_TRUE(obj(info(*owner, d), "data").at("banned_users").is_null());
}

TEST_P(Discussions, CommentCountsAndTheOwnersDeletion) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto member = in.user("member@example.org");
  auto heir = in.user("heir@example.org");
  ASSERT_TRUE(owner && member && heir);
  std::string channel = room(*owner, {member.get(), heir.get()}, "channel", "News");
  std::string post = sent(*owner, channel, "post");
  std::string d = opened(*member, post);
  // Opening makes the heir a member of the thread before the channel is handed over further down.
  opened(*heir, post);
  // Without this the exact event counts below would include events from the setup.
  for (Client* c : {owner.get(), member.get(), heir.get()}) c->drain();

  json::object comment = send(*member, d, "first");
  // The sender learns the new count from the reply itself, and also gets the event that goes to
  // the others. The event names the channel and the post, not the thread.
  EXPECT_EQ(num(obj(comment, "data"), "comment_count"), 1);
  std::string first = str(obj(comment, "data"), "id");
  std::string countEvent = R"({"data":{"channel_id":")" + channel + R"(","comment_count":1,"post_id":")" + post +
                           R"("},"type":"discussion_comment_count_changed"})";
  for (Client* c : {owner.get(), member.get(), heir.get()}) {
    auto events = ofType(c->drain(), "discussion_comment_count_changed");
    ASSERT_EQ(events.size(), 1u) << c->email;
    EXPECT_EQ(json::encode(events[0]), countEvent);
  }
  std::string second = sent(*member, d, "second");
  json::object history = owner->call("history", {{"conversation_id", channel}});
  // The channel holds a single post, so entry 0 is that post. Its count in the history must agree
  // with the one in discussion_info.
  EXPECT_EQ(num(list(history, "data").at(0).get_object(), "comment_count"), 2);
  EXPECT_EQ(num(obj(info(*member, d), "data"), "comment_count"), 2);

  // Only the owner deletes another's comment, and it goes whole.
  EXPECT_EQ(errorCode(member->call("delete_discussion_comment", {{"message_id", first}})),
            "only_the_channel_owner_can_delete_comments");
  // The post is the owner's own message, but this request takes comments only.
  EXPECT_EQ(errorCode(owner->call("delete_discussion_comment", {{"message_id", post}})), "message_unavailable");
  // Gives the comment a row in each dependent table and a file, so that finding none afterwards
  // proves a real removal.
  decorate(first, d, member->uid);
  std::string file = attach(first, "first-key");
  // Drops the count event of the second comment; otherwise two count events would be found after
  // the deletion instead of one.
  for (Client* c : {owner.get(), member.get(), heir.get()}) c->drain();
  json::object deleted = owner->call("delete_discussion_comment", {{"message_id", first}});
  EXPECT_EQ(str(deleted, "type"), "message_deleted") << json::encode(deleted);
  EXPECT_EQ(rowsOf(first), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Two comments less one leaves 1. The owner who deleted it gets the same pair of events as the
  // member.
  for (Client* c : {owner.get(), member.get()}) {
    auto events = c->drain();
    EXPECT_EQ(ofType(events, "message_deleted").size(), 1u) << c->email;
    auto counts = ofType(events, "discussion_comment_count_changed");
    ASSERT_EQ(counts.size(), 1u) << c->email;
    EXPECT_EQ(num(obj(counts[0], "data"), "comment_count"), 1);
  }

  // The channel changes hands: its new owner moderates the old threads.
  in.exec("UPDATE conversations SET owner_id = ? WHERE id = ?", {heir->uid, channel});
  // Only the channel's row was changed, while the thread's own row was given the old owner when it
  // was made. That the heir is reported as owner shows that ownership is taken from the channel at
  // the time of the request.
  json::object heirs = obj(info(*heir, d), "data");
  EXPECT_EQ(num(heirs, "owner_id"), heir->uid);
  EXPECT_TRUE(flag(heirs, "is_owner"));
  EXPECT_EQ(errorCode(ban(*owner, d, member->uid, 1)), "only_the_channel_owner_can_manage_comments");
  EXPECT_EQ(errorCode(owner->call("delete_discussion_comment", {{"message_id", second}})),
            "only_the_channel_owner_can_delete_comments");
  // "delete_message" by the owner hands over to the owner's deletion; by
  // the former owner it is held to the author rule.
  EXPECT_EQ(errorCode(owner->call("delete_message", {{"message_id", second}, {"mode", "everyone"}})),
            "only_the_author_can_delete_for_everyone");
  heir->drain();
  EXPECT_EQ(str(heir->call("delete_message", {{"message_id", second}, {"mode", "everyone"}}), "type"),
            "message_deleted");
  // The first comment is already gone, so removing the second takes the count from 1 to 0.
  auto counts = ofType(heir->drain(), "discussion_comment_count_changed");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(num(obj(counts[0], "data"), "comment_count"), 0);

  // An author's own delete for everyone announces the count too.
  member->drain();
  std::string own = sent(*member, d, "mine");
  EXPECT_EQ(str(member->call("delete_message", {{"message_id", own}, {"mode", "everyone"}}), "type"), "message_deleted");
  counts = ofType(member->drain(), "discussion_comment_count_changed");
  ASSERT_EQ(counts.size(), 2u) << "one for the comment, one for its deletion";
  EXPECT_EQ(num(obj(counts[0], "data"), "comment_count"), 1);
  EXPECT_EQ(num(obj(counts[1], "data"), "comment_count"), 0);
}

// A post or a channel takes its threads along: comments, their receipts,
// marks and files, bans, members and the link.
TEST_P(Discussions, ThreadsGoWithTheirPostsAndChannels) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto member = in.user("member@example.org");
  ASSERT_TRUE(owner && member);
  std::string channel = room(*owner, {member.get()}, "channel", "News");
  std::string keep = sent(*owner, channel, "kept");
  std::string gone = sent(*owner, channel, "deleted");
  // Two threads in one channel, so that deleting one post can be checked against the thread that
  // has to stay.
  std::string dKeep = opened(*member, keep), dGone = opened(*member, gone);
  std::string kept = sent(*member, dKeep, "stays"), lost = sent(*member, dGone, "goes");
  decorate(lost, dGone, member->uid);
  std::string lostFile = attach(lost, "lost-key");
  std::string keptFile = attach(kept, "kept-key");
  // The ban comes after the member's comment, since a banned user could no longer write it. It
  // also gives the ban count below a row to lose.
  EXPECT_TRUE(flag(ban(*owner, dGone, member->uid, 0), "ok"));

  EXPECT_EQ(str(owner->call("delete_message", {{"message_id", gone}, {"mode", "everyone"}}), "type"),
            "message_deleted");
  EXPECT_EQ(rowsOf(lost), 0);
  EXPECT_FALSE(std::filesystem::exists(lostFile));
  // The thread itself, its members, its bans and its link to the post are each looked up by the
  // thread's id; the failing query is printed.
  for (const char* sql : {"SELECT COUNT(*) FROM conversations WHERE id = ?",
                          "SELECT COUNT(*) FROM conversation_members WHERE conversation_id = ?",
                          "SELECT COUNT(*) FROM discussion_comment_bans WHERE conversation_id = ?",
                          "SELECT COUNT(*) FROM channel_post_discussions WHERE conversation_id = ?"})
    EXPECT_EQ(in.count(sql, {dGone}), 0) << sql;
  EXPECT_EQ(errorCode(info(*member, dGone)), "discussion_unavailable");
  // The neighbouring thread keeps its comment and its file.
  EXPECT_EQ(num(obj(info(*member, dKeep), "data"), "comment_count"), 1);
  EXPECT_TRUE(std::filesystem::exists(keptFile));

  // Nobody deletes the kept post or its comment by name; both must go because the channel does.
  EXPECT_EQ(str(owner->call("delete_conversation", {{"conversation_id", channel}}), "type"), "conversation_deleted");
  EXPECT_EQ(rowsOf(kept), 0);
  EXPECT_FALSE(std::filesystem::exists(keptFile));
  // These counts have no condition: the test made one channel and its two threads, so empty tables
  // mean that nothing was left behind.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM channel_post_discussions"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages"), 0);
}

// A thread whose post is gone (as after an erasure that leaves the link)
// can no longer be read, moderated or asked about.
TEST_P(Discussions, OrphanedThreadsAndTheSwitch) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto member = in.user("member@example.org");
  ASSERT_TRUE(owner && member);
  std::string channel = room(*owner, {member.get()}, "channel", "News");
  std::string post = sent(*owner, channel, "post");
  std::string d = opened(*member, post);
  std::string comment = sent(*member, d, "comment");
  // Deleted by SQL on purpose: "delete_message" would take the thread along, whereas here the
  // comment, the thread and the link all stay.
  in.exec("DELETE FROM messages WHERE id = ?", {post});
  EXPECT_EQ(errorCode(info(*owner, d)), "discussion_unavailable");
  // Even the channel's owner gets the code meant for those who aren't, since without the post the
  // thread no longer leads to an owner.
  EXPECT_EQ(errorCode(ban(*owner, d, member->uid, 1)), "only_the_channel_owner_can_manage_comments");
  EXPECT_EQ(errorCode(owner->call("delete_discussion_comment", {{"message_id", comment}})), "message_unavailable");
}

TEST_P(Discussions, RefusedWhileTheSocialNetworkIsOff) {
  Instance& in = start({{"social_network", false}});
  auto user = in.user("user@example.org");
  ASSERT_TRUE(user);
  // The requests carry no arguments, yet each is answered with the code of the switch, so the
  // switch is checked before any field. With it on, a ban without a conversation would be
  // invalid_comment_ban.
  for (const char* type : {"open_discussion", "discussion_info", "ban_discussion_commenter", "delete_discussion_comment"})
    EXPECT_EQ(errorCode(user->call(type)), "social_network_disabled") << type;
}

// TEST_P only defines the bodies; they run once the suite is instantiated with parameters, which
// here are the database drivers.
VELKO_ON_BOTH_DRIVERS(Discussions);

}  // namespace
}  // namespace velko
