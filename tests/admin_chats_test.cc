// Console actions on chats and bots, deletion reviews, erasure of chats and
// accounts (with a scan of every table afterwards) and the clean-up of
// orphaned upload files, over real WebSocket connections on SQLite and
// PostgreSQL.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "tests/harness/console.h"

namespace velko::testing {
namespace {

namespace fs = std::filesystem;

// The fixture builds rows and files straight through SQL and the file system, so a test can set up
// states without going through the console, and then checks what an action leaves behind.
// fullMessage fills the tables that refer to a message, key ties a message id to its file, and
// leftovers searches the whole database for ids that should be gone. When a new table refers to
// messages, add it to fullMessage, or the scan has nothing to find there.
class ConsoleChats : public ConsoleTest {
 protected:
  // Pending bots are made with account = false because approveBot itself creates the users row.
  // That row's email is "@" plus the handle, so a row already holding that address makes the
  // approval fail. Bots that are past approval need the default.
  void bot(const std::string& handle, int64_t owner, std::string_view status, bool account = true) {
    srv_->exec("INSERT INTO managed_bots(handle,owner_id,status) VALUES(?,?,?)", {handle, owner, status});
    if (account)
      srv_->exec("INSERT INTO users(email,password_hash,display_name,role) VALUES(?,'!',?,'managed_bot')",
                 {"@" + handle, "@" + handle});
  }
  // Creates the file behind a storage key, with its parent folder. An age of 0 keeps the current
  // time; any other value moves the file's times back by that many hours, which is what the
  // clean-up test relies on.
  void file(const std::string& key, int ageHours = 0) {
    fs::create_directories(fs::path(srv_->mediaFile(key)).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // utime runs. A stream still open there would flush later and set the modification time back
    // to now.
    std::ofstream(srv_->mediaFile(key)) << "bytes";
    if (ageHours) {
      struct utimbuf t;
      t.actime = t.modtime = time(nullptr) - ageHours * 3600;
      utime(srv_->mediaFile(key).c_str(), &t);
    }
  }
  bool stored(const std::string& key) { return fs::exists(srv_->mediaFile(key)); }

  // A message in a conversation with a row in every table that can name a
  // message: receipts, hidden rows, reactions, an attachment with its file,
  // a pin, a poll with a vote, a tag, a keyboard, a bot update and click,
  // a bot send, a contact request.
  void fullMessage(const std::string& id, const std::string& conv, int64_t sender, int64_t reader) {
    // The body is "post " plus the id, never the bare id. leftovers compares whole cells, so a
    // body such as "post post-1" does not count as a trace of "post-1".
    srv_->exec("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES(?,?,?,?)", {id, conv, sender, "post " + id});
    srv_->exec("INSERT INTO message_deliveries(message_id,user_id) VALUES(?,?)", {id, reader});
    srv_->exec("INSERT INTO message_hidden(message_id,user_id) VALUES(?,?)", {id, reader});
    srv_->exec("INSERT INTO message_reactions(message_id,user_id,emoji) VALUES(?,?,'👍')", {id, reader});
    srv_->exec("INSERT INTO attachments(id,message_id,file_name,storage_key) VALUES(?,?,'a.txt',?)",
               {"att-" + id, id, key(id)});
    // The file is stored under the same key as the attachment row above, so a test can ask
    // stored(key(id)) whether the erasure removed the bytes as well as the rows.
    file(key(id));
    srv_->exec("INSERT INTO chat_pins(conversation_id,message_id,scope_user,actor,stamp) VALUES(?,?,0,?,1)",
               {conv, id, sender});
    srv_->exec("INSERT INTO pin_hidden(message_id,user_id,stamp) VALUES(?,?,1)", {id, reader});
    srv_->exec("INSERT INTO polls(message_id,spec) VALUES(?,'{}')", {id});
    srv_->exec("INSERT INTO poll_votes(message_id,user_id,choices) VALUES(?,?,'[0]')", {id, reader});
    srv_->exec("INSERT INTO post_tags(message_id,tag) VALUES(?,'tag')", {id});
    srv_->exec("INSERT INTO message_keyboards(message_id,layout) VALUES(?,'[]')", {id});
    // The sender stands in as the bot here, so bot_id holds a user id and the account erasure test
    // can look for it. The request key carries the message id to differ from message to message.
    srv_->exec("INSERT INTO bot_sends(bot_id,request_key,fingerprint,message_id,file_id,created) VALUES(?,?,'f',?,'',1)",
               {sender, "k-" + id, id});
  }
  // Turns an id into a 64-digit hex name with ".txt": each character gives the digit of its code
  // modulo 16, padded in front with 'a'. "post-1" becomes 58 times 'a', then "0f34d1.txt". The id
  // may have at most 64 characters, as the unsigned subtraction would wrap beyond that. Characters
  // whose codes differ by a multiple of 16, such as 'a' and 'q', give the same digit, so ids used
  // together must not differ only in such pairs.
  static std::string key(const std::string& message) {
    std::string hex;
    for (char c : message) hex += "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    return std::string(64 - hex.size(), 'a') + hex + ".txt";
  }

  // Every table of the database.
  std::vector<std::string> tables() {
    // The names come from the database's own catalogue, so a table added by a later schema is
    // scanned without a change here. SQLite's internal "sqlite_" tables are left out.
    auto rows = srv_->database().fetch(
        srv_->database().driver() == db::Driver::SQLite
            ? "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"
            : "SELECT table_name FROM information_schema.tables WHERE table_schema='public'");
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r[0].toText());
    return out;
  }
  // Every cell, anywhere, that holds one of the texts, as "table.column";
  // the places given are allowed to keep them.
  std::vector<std::string> leftovers(const std::set<std::string>& erased, const std::set<std::string>& allowed) {
    // Reads every row of every table and compares each cell, as text, with the erased ids. Only a
    // whole cell matches: "k-post-1" is not reported for "post-1", though the message_id in the
    // same row is. Each hit is returned as "table.column=value", so a failed comparison with an
    // empty list shows where the trace is.
    std::vector<std::string> found;
    for (const std::string& t : tables()) {
      auto rows = srv_->database().fetch("SELECT * FROM " + t);
      EXPECT_TRUE(rows.ok()) << t;
      for (const db::Row& r : *rows)
        for (size_t i = 0; i < r.size(); ++i) {
          // Row cells and column names share one index, which lets SELECT * cover new columns too.
          std::string place = t + "." + rows->columns[i];
          if (!allowed.count(place) && erased.count(r[i].toText())) found.push_back(place + "=" + r[i].toText());
        }
    }
    return found;
  }
};

// Checks the positions of the cells in each list row, since rows arrive as plain arrays without
// field names. For a chat they are id, name, owner id, kind and an empty text; for a bot, the
// handle twice, owner id, status, an empty text and the account id.
TEST_P(ConsoleChats, ListsOfChatsAndBots) {
  auto ann = srv_->user("ann@example.test");
  std::string mine = room(*root_, {}, "group", "Mine");
  std::string theirs = room(*ann, {}, "group", "Theirs 100%");
  std::string channel = room(*ann, {}, "channel", "News");
  json::array all = ok({{"Action", "group"}}).as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(ok({{"Action", "group"}, {"Filter", "owned"}}).as_array().size(), 1u);
  // A filter value the console does not know narrows nothing: both groups come back, whereas
  // "owned" leaves only the one made by root.
  EXPECT_EQ(ok({{"Action", "group"}, {"Filter", "anything"}}).as_array().size(), 2u);
  json::array found = ok({{"Action", "group"}, {"Search", "100%"}}).as_array();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].as_array(), (json::array{json::value(theirs), json::value("Theirs 100%"),
                                              json::value(std::to_string(ann->uid)), json::value("group"),
                                              json::value("")}));
  EXPECT_EQ(ok({{"Action", "channel"}}).as_array()[0].as_array()[0], json::value(channel));
  (void)mine;

  // This bot has no users row, so the last cell of its list entry is "0"; livebot has one and
  // shows another number.
  bot("pendingbot", ann->uid, "pending", false);
  bot("livebot", ann->uid, "active");
  json::array bots = ok({{"Action", "bots"}}).as_array();
  ASSERT_EQ(bots.size(), 2u);
  EXPECT_EQ(bots[1].as_array(), (json::array{json::value("pendingbot"), json::value("pendingbot"),
                                             json::value(std::to_string(ann->uid)), json::value("pending"),
                                             json::value(""), json::value("0")}));
  EXPECT_EQ(bots[0].as_array()[3], "active");
  EXPECT_NE(bots[0].as_array()[5], "0");
}

// Follows one chat through refused edits, an edit that changes nothing, a real edit and a
// transfer. The order matters, because the revision read at the start is reused until the real
// edit makes it stale.
TEST_P(ConsoleChats, EditChatAndTransfer) {
  auto ann = srv_->user("ann@example.test");
  auto bob = srv_->user("bob@example.test");
  std::string chat = room(*ann, {bob.get()}, "group", "Team \"A\"");
  srv_->exec("UPDATE conversations SET slug='group_team' WHERE id=?", {chat});
  json::object details = ok({{"Action", "chatDetails"}, {"Key", chat}}).as_object();
  EXPECT_EQ(str(details, "label"), "ann");
  EXPECT_EQ(str(details, "email"), "ann@example.test");
  const std::string revision = str(details, "revision");
  // The revision is the name and the slug as JSON strings and the owner id, joined by slashes:
  // "Team \"A\""/"group_team"/ and the number. Because quotes inside the name are escaped, a name
  // cannot be mistaken for the separators around it.
  EXPECT_EQ(revision, "\"Team \\\"A\\\"\"/\"group_team\"/" + std::to_string(ann->uid));

  // Fills in the chat's starting values for fields the caller leaves out, so each case names only
  // what it changes. The default revision is the one read above, not a fresh one, and after a
  // successful change of name, slug or owner it is out of date.
  auto edit = [&](json::object f) {
    f["Action"] = "editChat";
    f["Key"] = chat;
    if (!f.contains("Revision")) f["Revision"] = revision;
    if (!f.contains("Name")) f["Name"] = "Team \"A\"";
    if (!f.contains("Slug")) f["Slug"] = "group_team";
    if (!f.contains("Owner")) f["Owner"] = ann->uid;
    return f;
  };
  bot("takenbot", ann->uid, "active");
  // Only the id is kept; the connection closes at the end of the statement, and the account row is
  // all the case below needs.
  int64_t suspended = srv_->user("sue@example.test")->uid;
  srv_->exec("INSERT INTO suspended_users(user_id) VALUES(?)", {suspended});
  // Each case breaks one rule while the rest stays valid, apart from two. The first also has an
  // empty name, to show that the revision wins. The suspended owner comes with the valid name
  // "Renamed", so that a partly applied edit would show in the name. 121 characters is one over
  // the limit, and three spaces count as no name.
  struct Case {
    json::object fields;
    std::string code;
  } refusals[] = {
      {{{"Revision", "stale"}, {"Name", ""}}, "chat_changed"},  // the revision is checked first
      {{{"Name", "   "}}, "conversation_name_must_be_between_1_and_120_characters"},
      {{{"Name", std::string(121, 'n')}}, "conversation_name_must_be_between_1_and_120_characters"},
      {{{"Slug", ""}}, "invalid_chat_slug"},
      {{{"Slug", "channel_team"}}, "invalid_chat_slug"},
      {{{"Slug", "group_T"}}, "invalid_chat_slug"},
      {{{"Slug", "takenbot"}}, "invalid_chat_slug"},
      {{{"Owner", suspended}, {"Name", "Renamed"}}, "admin_operation_failed"},
      {{{"Owner", 0}}, "admin_operation_failed"},
  };
  for (const Case& c : refusals) EXPECT_EQ(refused(edit(c.fields)), c.code) << json::encode(c.fields);
  // None of the refusals may leave a trace: the name is as it was, and the log has no row, neither
  // for them nor for the chatDetails read.
  EXPECT_EQ(text("SELECT name FROM conversations WHERE id=?", {chat}), "Team \"A\"");
  EXPECT_EQ(srv_->count("SELECT count(*) FROM admin_log"), 0);

  // The same values again: a row whose two halves are equal.
  ok(edit({}));
  // The log describes a state as the JSON name, "@" with the slug and "#" with the owner id, and
  // puts the states before and after around an arrow.
  std::string half = "\"Team \\\"A\\\"\" @group_team #" + std::to_string(ann->uid);
  EXPECT_EQ(lastSubject("editChat"), chat + ": " + half + " → " + half);

  // A slug taken by another chat, then a rename with a new owner.
  std::string other = room(*ann, {}, "group", "Other");
  srv_->exec("UPDATE conversations SET slug='group_other' WHERE id=?", {other});
  EXPECT_EQ(refused(edit({{"Slug", "group_other"}})), "chat_slug_taken");
  // Empties the queues, so the event counted after the edit can only come from that edit.
  ann->drain(), bob->drain();
  // The original revision is still accepted here: the edit with equal values changed none of its
  // three parts, and the attempt to take "group_other" was refused.
  ok(edit({{"Name", "Renamed"}, {"Slug", "group_renamed"}, {"Owner", bob->uid}}));
  EXPECT_EQ(srv_->count("SELECT count(*) FROM conversations WHERE id=? AND owner_id=? AND slug='group_renamed'",
                        {chat, bob->uid}),
            1);
  // Changing the owner touches two places, the conversation's owner_id and the members' roles. The
  // former owner stays in the chat as a plain member.
  EXPECT_EQ(text("SELECT role FROM conversation_members WHERE conversation_id=? AND user_id=?", {chat, ann->uid}), "member");
  EXPECT_EQ(ofType(ann->drain(), "conversations_changed").size(), 1u);
  EXPECT_EQ(refused(edit({{"Name", "Again"}})), "chat_changed");

  // "transfer": back to Ann; a chat without an owner's membership fails.
  ok({{"Action", "transfer"}, {"Key", chat}, {"Owner", ann->uid}});
  EXPECT_EQ(lastSubject("transfer"), chat + " → " + std::to_string(ann->uid));
  EXPECT_EQ(text("SELECT role FROM conversation_members WHERE conversation_id=? AND user_id=?", {chat, ann->uid}), "owner");
  // Takes the owner role from the membership rows while owner_id still names Ann. The transfer
  // must then fail as a whole, which is why owner_id is read again afterwards.
  srv_->exec("UPDATE conversation_members SET role='member' WHERE conversation_id=?", {other});
  EXPECT_EQ(refused({{"Action", "transfer"}, {"Key", other}, {"Owner", bob->uid}}), "admin_operation_failed");
  EXPECT_EQ(srv_->count("SELECT count(*) FROM conversations WHERE id=? AND owner_id=?", {other, ann->uid}), 1);
}

// Walks bots through their states: pending to approved or rejected (the row is deleted), active to
// blocked, blocked to stopped. Each action is tried from a wrong state as well, and a refusal must
// leave the status alone.
TEST_P(ConsoleChats, BotStates) {
  auto ann = srv_->user("ann@example.test");
  auto bob = srv_->user("bob@example.test");
  bot("waiting", ann->uid, "pending", false);
  bot("doomed", ann->uid, "pending", false);
  bot("clash", ann->uid, "pending", false);
  // Occupies the address "@clash" that the approval would need for the bot's account. The approval
  // is refused and the bot stays pending, so it is not left approved without an account.
  srv_->exec("INSERT INTO users(email,password_hash,role) VALUES('@clash','!','user')");
  bot("live", ann->uid, "active");
  srv_->exec("INSERT INTO bot_tokens(handle,digest) VALUES('live','d1')");
  auto act = [&](std::string_view action, std::string_view handle) {
    return json::object{{"Action", action}, {"Key", handle}};
  };
  EXPECT_EQ(refused(act("revoke", "waiting")), "admin_operation_failed");
  EXPECT_EQ(refused(act("blockBot", "waiting")), "admin_operation_failed");
  EXPECT_EQ(refused(act("approveBot", "clash")), "admin_operation_failed");
  EXPECT_EQ(text("SELECT status FROM managed_bots WHERE handle='clash'"), "pending");
  ok(act("approveBot", "waiting"));
  EXPECT_EQ(srv_->count("SELECT count(*) FROM users WHERE email='@waiting' AND display_name='@waiting' AND "
                        "role='managed_bot' AND password_hash='!'"),
            1);
  ok(act("rejectBot", "doomed"));
  EXPECT_EQ(srv_->count("SELECT count(*) FROM managed_bots WHERE handle='doomed'"), 0);
  // Blocking deletes the bot's tokens, and unblocking brings the bot to "stopped", not back to
  // "active". Blocking a second time is refused, because the bot is no longer in a state that can
  // be blocked.
  ok(act("blockBot", "live"));
  EXPECT_EQ(srv_->count("SELECT count(*) FROM bot_tokens WHERE handle='live'"), 0);
  EXPECT_EQ(refused(act("blockBot", "live")), "admin_operation_failed");
  ok(act("unblockBot", "live"));
  EXPECT_EQ(text("SELECT status FROM managed_bots WHERE handle='live'"), "stopped");
  EXPECT_EQ(lastSubject("unblockBot"), "live");

  // The block removed the first token, so a new one is needed to see that a transfer deletes
  // tokens too. Otherwise the former owner's token would go on working for the new owner's bot.
  srv_->exec("INSERT INTO bot_tokens(handle,digest) VALUES('live','d2')");
  ok({{"Action", "botTransfer"}, {"Key", "live"}, {"Owner", bob->uid}});
  EXPECT_EQ(srv_->count("SELECT count(*) FROM managed_bots WHERE handle='live' AND owner_id=?", {bob->uid}), 1);
  EXPECT_EQ(srv_->count("SELECT count(*) FROM bot_tokens WHERE handle='live'"), 0);
  EXPECT_EQ(lastSubject("botTransfer"), "live → " + std::to_string(bob->uid));
  EXPECT_EQ(refused({{"Action", "botTransfer"}, {"Key", "nobot"}, {"Owner", bob->uid}}), "admin_operation_failed");
}

// The channel is erased together with the discussions under its posts, while a forwarded copy in
// another group must survive. Bob is a member of the channel but not of the discussions, and Cid
// the other way round, so the events each receives can be told apart.
TEST_P(ConsoleChats, EraseAChannelWithItsDiscussions) {
  auto ann = srv_->user("ann@example.test");
  auto bob = srv_->user("bob@example.test");
  auto cid = srv_->user("cid@example.test");
  std::string channel = room(*ann, {bob.get()}, "channel", "News");
  std::string elsewhere = room(*cid, {bob.get()}, "group", "Elsewhere");
  fullMessage("post-1", channel, ann->uid, bob->uid);
  fullMessage("post-2", channel, ann->uid, bob->uid);
  srv_->exec("INSERT INTO conversation_reads(conversation_id,user_id,message_id) VALUES(?,?,'post-1')", {channel, bob->uid});
  srv_->exec("INSERT INTO conversation_push_mutes(conversation_id,user_id) VALUES(?,?)", {channel, bob->uid});
  srv_->exec("INSERT INTO conversation_avatars(conversation_id,thumbnail) VALUES(?,'data:')", {channel});
  srv_->exec("INSERT INTO restricted_polls(chat_id) VALUES(?)", {channel});
  srv_->exec("INSERT INTO contact_requests(sender_id,recipient_id,conversation_id,message_id) VALUES(?,?,?,'post-2')",
             {cid->uid, ann->uid, channel});
  // Two discussions under the posts, one with a comment and a ban.
  for (int i = 1; i <= 2; ++i) {
    std::string d = "disc-" + std::to_string(i);
    srv_->exec("INSERT INTO conversations(id,kind,name,owner_id) VALUES(?,'discussion','',?)", {d, ann->uid});
    srv_->exec("INSERT INTO conversation_members(conversation_id,user_id) VALUES(?,?)", {d, cid->uid});
    srv_->exec("INSERT INTO channel_post_discussions(post_id,conversation_id) VALUES(?,?)", {"post-" + std::to_string(i), d});
  }
  fullMessage("comment-1", "disc-1", cid->uid, bob->uid);
  srv_->exec("INSERT INTO discussion_comment_bans(conversation_id,user_id) VALUES('disc-1',?)", {bob->uid});
  // A forwarded copy elsewhere shares the post's file and keeps its origin.
  srv_->exec("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES('copy',?,?,'post post-1')", {elsewhere, cid->uid});
  srv_->exec("INSERT INTO message_forwards(message_id,kind,source_id,name) VALUES('copy','channel',?,'News')", {channel});
  // The copy's attachment names the file of post-1. Erasing the channel may remove a file only
  // when no remaining attachment uses it, so post-1's file stays and post-2's goes.
  srv_->exec("INSERT INTO attachments(id,message_id,file_name,storage_key) VALUES('att-copy','copy','a.txt',?)",
             {key("post-1")});

  json::object review = ok({{"Action", "reviewChat"}, {"Key", channel}}).as_object();
  json::object item = obj(review, "item");
  EXPECT_EQ(keys(item), (Texts{"id", "kind", "name", "messages", "discussions", "comments"}));
  // The posts and the comments are counted apart: two messages in the channel itself and one,
  // comment-1, in its discussions.
  EXPECT_EQ(num(item, "messages"), 2);
  EXPECT_EQ(num(item, "discussions"), 2);
  EXPECT_EQ(num(item, "comments"), 1);
  EXPECT_EQ(num(review, "owner"), ann->uid);
  std::string revision = str(review, "revision");
  EXPECT_EQ(revision.size(), 64u);

  // A new comment makes the review stale.
  srv_->exec("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES('comment-2','disc-2',?,'late')", {cid->uid});
  // The late comment is in a discussion, not in the channel, and still changes the revision. The
  // deletion therefore never removes more than the administrator was shown, and a new review is
  // needed first.
  EXPECT_EQ(refused({{"Action", "deleteChat"}, {"Key", channel}, {"Value", revision}}), "ownership_changed");
  revision = str(ok({{"Action", "reviewChat"}, {"Key", channel}}).as_object(), "revision");
  for (auto* c : {ann.get(), bob.get(), cid.get()}) c->drain();
  ok({{"Action", "deleteChat"}, {"Key", channel}, {"Value", revision}});

  // Each member hears of each conversation it was in, then everybody of
  // the lists.
  auto deleted = [](Client& c) {
    // Ids are gathered in a set, so the order in which the events arrive does not matter. Draining
    // also uses the queue up, so call this once per client.
    std::set<std::string> ids;
    for (const auto& e : ofType(c.drain(), "conversation_deleted")) ids.insert(str(obj(e, "data"), "conversation_id"));
    return ids;
  };
  EXPECT_EQ(deleted(*cid), (std::set<std::string>{"disc-1", "disc-2"}));
  EXPECT_EQ(deleted(*bob), (std::set<std::string>{channel}));
  // Root belongs to none of the erased conversations and still gets both list events, once each.
  // The types are kept in a variable because a second drain would find the queue empty.
  std::vector<std::string> rootEvents = root_->drainTypes();
  EXPECT_EQ(std::count(rootEvents.begin(), rootEvents.end(), "conversations_changed"), 1);
  EXPECT_EQ(std::count(rootEvents.begin(), rootEvents.end(), "contact_requests_changed"), 1);

  // The forward keeps source_id but loses the channel's name, which is replaced by the text for a
  // deleted source. That is why message_forwards.source_id is allowed in the scan below.
  EXPECT_EQ(text("SELECT name FROM message_forwards WHERE message_id='copy'"), "Удалённый источник");
  EXPECT_TRUE(stored(key("post-1")));  // the forwarded copy still names it
  EXPECT_FALSE(stored(key("post-2")));
  EXPECT_FALSE(stored(key("comment-1")));
  std::set<std::string> erased{channel, "disc-1", "disc-2", "post-1", "post-2", "comment-1", "comment-2",
                               "att-post-1", "att-post-2", "att-comment-1"};
  EXPECT_EQ(leftovers(erased, {"message_forwards.source_id", "admin_log.subject"}), std::vector<std::string>{});
  EXPECT_EQ(srv_->count("SELECT count(*) FROM messages WHERE id='copy'"), 1);
  EXPECT_EQ(refused({{"Action", "reviewChat"}, {"Key", channel}}), "admin_operation_failed");
}

// Sets apart what goes with the account (own group, wall, saved messages, files, personal rows)
// from what stays (messages in other people's chats, the direct chat with Bob). The deletion has
// to pass in steps: refused while a bot is owned, then refused for a stale revision, then
// accepted.
TEST_P(ConsoleChats, EraseAnAccount) {
  auto ann = srv_->user("ann@example.test");
  // A second connection of the same account, to show that the deletion closes all of its sessions
  // and not just one.
  auto annToo = ann->second(srv_->port);
  auto bob = srv_->user("bob@example.test");
  auto cid = srv_->user("cid@example.test");
  const std::string uid = std::to_string(ann->uid);
  EXPECT_EQ(refused({{"Action", "ownershipSummary"}, {"Target", root_->uid}}), "admin_operation_failed");

  // What Ann owns and where she took part.
  std::string group = room(*ann, {bob.get()}, "group", "Ann's group");
  srv_->exec("INSERT INTO conversations(id,kind,name,owner_id) VALUES(?,'wall','',?)", {"wall:" + uid, ann->uid});
  srv_->exec("INSERT INTO conversations(id,kind,name,owner_id) VALUES(?,'saved','',?)", {"saved:" + uid, ann->uid});
  srv_->exec("INSERT INTO conversation_members(conversation_id,user_id,role) VALUES(?,?,'owner')", {"saved:" + uid, ann->uid});
  fullMessage("in-group", group, ann->uid, bob->uid);
  fullMessage("on-wall", "wall:" + uid, ann->uid, bob->uid);
  fullMessage("saved-note", "saved:" + uid, ann->uid, ann->uid);
  std::string theirs = room(*cid, {ann.get(), bob.get()}, "group", "Cid's group");
  std::string said = sent(*ann, theirs, "Ann speaks");
  // Cid's message carries a receipt, a reaction, a vote and a hidden mark from Ann. Those rows
  // must go with her, while the message and its file remain.
  fullMessage("ann-reacts", theirs, cid->uid, ann->uid);
  std::string withBob = direct(ann->uid, bob->uid);
  std::string withCid = direct(ann->uid, cid->uid, false);
  // Leaves the conversation with Cid without its direct_conversations row. Later checks expect
  // Ann's membership there and Cid's contact to disappear, while those tied to the chat with Bob
  // are kept.
  srv_->exec("DELETE FROM direct_conversations WHERE conversation_id=?", {withCid});
  contact(bob->uid, ann->uid), contact(ann->uid, bob->uid), contact(cid->uid, ann->uid);
  srv_->exec("INSERT INTO wall_subscriptions(author_id,reader_id) VALUES(?,?)", {ann->uid, bob->uid});
  srv_->exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?)", {cid->uid, ann->uid});
  srv_->exec("INSERT INTO contact_requests(sender_id,recipient_id,conversation_id,message_id) VALUES(?,?,?,?)",
             {ann->uid, cid->uid, withCid, said});
  srv_->exec("INSERT INTO web_push_subscriptions(id,user_id,endpoint,p256dh,auth) VALUES('sub',?,'https://p/1','k','a')",
             {ann->uid});
  srv_->exec("INSERT INTO member_profiles(user_id,about) VALUES(?,'me')", {ann->uid});
  srv_->exec("INSERT INTO attachments(id,message_id,file_name,storage_key) VALUES('avatar-att',?,'me.png',?)",
             {"avatar:" + uid, key("avatar")});
  file(key("avatar"));
  srv_->exec("INSERT INTO media_uploads(id,user_id,file_name,mime_type,size_bytes,storage_key) VALUES('up',?,'u','t',1,?)",
             {ann->uid, key("upload")});
  file(key("upload"));
  // A pin whose scope is Ann alone, unlike those of fullMessage with scope 0. The scan at the end
  // accepts her id as a pin's actor but not as its scope.
  srv_->exec("INSERT INTO chat_pins(conversation_id,message_id,scope_user,actor,stamp) VALUES(?,?,?,?,1)",
             {theirs, said, ann->uid, ann->uid});
  srv_->exec("INSERT INTO message_forwards(message_id,kind,source_id,name) VALUES(?,'user',?,'ann')", {"ann-reacts", uid});
  bot("annbot", ann->uid, "active");

  json::object summary = ok({{"Action", "ownershipSummary"}, {"Target", ann->uid}}).as_object();
  json::array items = list(summary, "items");
  // The saved messages are not listed, although they are erased with the account.
  ASSERT_EQ(items.size(), 3u);  // bots first, then groups, then walls
  EXPECT_EQ(str(items[0].as_object(), "kind"), "bot");
  EXPECT_EQ(str(items[0].as_object(), "name"), "@annbot");
  EXPECT_EQ(str(items[1].as_object(), "kind"), "group");
  EXPECT_EQ(str(items[2].as_object(), "kind"), "wall");
  std::string revision = str(summary, "revision");
  EXPECT_EQ(refused({{"Action", "deleteUser"}, {"Target", ann->uid}, {"Value", ""}}), "admin_operation_failed");
  // The revision is current here, so the refusal comes from the bot alone. Giving the bot away
  // changes the list of owned items, and the same revision is then stale.
  EXPECT_EQ(refused({{"Action", "deleteUser"}, {"Target", ann->uid}, {"Value", revision}}), "transfer_bots_first");
  ok({{"Action", "botTransfer"}, {"Key", "annbot"}, {"Owner", bob->uid}});
  EXPECT_EQ(refused({{"Action", "deleteUser"}, {"Target", ann->uid}, {"Value", revision}}), "ownership_changed");
  revision = str(ok({{"Action", "ownershipSummary"}, {"Target", ann->uid}}).as_object(), "revision");
  ann->drain(), annToo->drain();
  ok({{"Action", "deleteUser"}, {"Target", ann->uid}, {"Value", revision}});
  EXPECT_EQ(lastSubject("deleteUser"), uid);
  EXPECT_TRUE(ann->ws.expectClosed());
  EXPECT_TRUE(annToo->ws.expectClosed());

  // The tombstone keeps the sender of what Ann said elsewhere.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM users WHERE id=? AND role='deleted' AND display_name='Удалённый пользователь' "
                        "AND password_hash='!' AND avatar_key='' AND email LIKE 'deleted-%'",
                        {ann->uid}),
            1);
  EXPECT_EQ(srv_->count("SELECT count(*) FROM messages WHERE id=?", {said}), 1);
  EXPECT_EQ(text("SELECT name FROM message_forwards WHERE message_id='ann-reacts'"), "Удалённый пользователь");
  // Bob shares a direct chat with her and keeps the contact; Cid does not.
  EXPECT_EQ(srv_->count("SELECT count(*) FROM contacts WHERE user_id=? AND contact_id=?", {bob->uid, ann->uid}), 1);
  EXPECT_EQ(srv_->count("SELECT count(*) FROM contacts WHERE user_id=? AND contact_id=?", {cid->uid, ann->uid}), 0);
  EXPECT_EQ(srv_->count("SELECT count(*) FROM conversation_members WHERE conversation_id=? AND user_id=?",
                        {withBob, ann->uid}),
            1);
  for (const char* k : {"in-group", "on-wall", "saved-note", "avatar", "upload"}) EXPECT_FALSE(stored(key(k))) << k;
  EXPECT_TRUE(stored(key("ann-reacts")));

  std::set<std::string> erased{group, "wall:" + uid, "saved:" + uid, "in-group", "on-wall", "saved-note", "avatar:" + uid};
  EXPECT_EQ(leftovers(erased, {"admin_log.subject"}), std::vector<std::string>{});
  // Her id stays only where the tombstone is meant to stay.
  const std::set<std::string> userColumns{"user_id", "recipient_id", "blocker_id", "blocked_id", "author_id", "reader_id",
                                          "contact_id", "scope_user", "owner_id", "bot_id", "actor"};
  // An entry here exempts the whole column, so separate checks cover the exact rows: Bob's contact
  // stays and Cid's goes, and the only membership left is the one in the chat with Bob.
  const std::set<std::string> kept{"conversation_members.user_id", "contacts.contact_id", "admin_log.actor", "conversations.owner_id",
                                   "chat_pins.actor"};
  std::vector<std::string> found;
  for (const std::string& t : tables()) {
    auto rows = srv_->database().fetch("SELECT * FROM " + t);
    for (const db::Row& r : *rows)
      for (size_t i = 0; i < r.size(); ++i)
        if (userColumns.count(rows->columns[i]) && !kept.count(t + "." + rows->columns[i]) && r[i].toText() == uid)
          found.push_back(t + "." + rows->columns[i]);
  }
  EXPECT_EQ(found, std::vector<std::string>{});
  EXPECT_EQ(srv_->count("SELECT count(*) FROM conversation_members WHERE user_id=? AND conversation_id<>?",
                        {ann->uid, withBob}),
            0);
  EXPECT_EQ(refused({{"Action", "viewUser"}, {"Target", ann->uid}}), "admin_operation_failed");
}

TEST_P(ConsoleChats, CleanupOfOrphanedUploads) {
  // No uploads folder yet: nothing to clean, and the revision of "[]".
  json::object review = ok({{"Action", "reviewCleanup"}}).as_object();
  EXPECT_EQ(num(review, "count"), 0);
  EXPECT_EQ(str(review, "revision"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // Even with the right revision, a clean-up with nothing to remove is refused.
  EXPECT_EQ(refused({{"Action", "cleanup"}, {"Value", str(review, "revision")}}), "admin_operation_failed");

  // Each name or age tests one condition. A file counts when its name is 64 hex digits, in either
  // case and with or without an extension, when it is old enough (25 hours is, 23 is not) and when
  // no row names it. Of the five files only orphan and upper qualify, hence the count of 2.
  const std::string orphan = std::string(64, 'a') + ".bin", upper = std::string(64, 'B');
  const std::string young = std::string(64, 'c') + ".bin", shortName = std::string(63, 'd') + ".bin";
  const std::string named = std::string(64, 'e') + ".png";
  file(orphan, 25), file(upper, 48), file(young, 23), file(shortName, 48), file(named, 48);
  // A directory whose name has the right form; it must not be counted.
  fs::create_directories(srv_->mediaFile(std::string(64, 'f')));
  srv_->exec("INSERT INTO media_uploads(id,user_id,file_name,mime_type,size_bytes,storage_key) VALUES('u',1,'n','t',1,?)",
             {named});
  review = ok({{"Action", "reviewCleanup"}}).as_object();
  EXPECT_EQ(num(review, "count"), 2);
  // A file claimed since the review makes it stale.
  srv_->exec("INSERT INTO attachments(id,message_id,file_name,storage_key) VALUES('a','m','n',?)", {upper});
  EXPECT_EQ(refused({{"Action", "cleanup"}, {"Value", str(review, "revision")}}), "admin_operation_failed");
  review = ok({{"Action", "reviewCleanup"}}).as_object();
  EXPECT_EQ(num(review, "count"), 1);
  EXPECT_EQ(ok({{"Action", "cleanup"}, {"Value", str(review, "revision")}}).as_object()["removed"], 1);
  EXPECT_EQ(lastSubject("cleanup"), "1");
  EXPECT_FALSE(stored(orphan));
  for (const std::string& k : {upper, young, shortName, named}) EXPECT_TRUE(stored(k)) << k;
}

// TEST_P bodies run only once their suite is instantiated with parameters. This line does it for
// the whole suite, so a test added above needs no registration of its own.
VELKO_ON_BOTH_DRIVERS(ConsoleChats);

}  // namespace
}  // namespace velko::testing
