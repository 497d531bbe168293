// Editing, deleting and hiding messages, clearing a direct chat and
// removing a contact, over the real protocol: who may do what, what each
// leaves in the database and which events go to whom.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "tests/harness/protocol.h"

namespace velko {
namespace {

using namespace velko::testing;

// Edits adds nothing to ProtocolTest; it is the name under which the tests below are instantiated.
// Each test starts its own server, writes the rows it needs straight into the database, sends
// requests as signed-in clients and compares replies, rows and events. Draining a client empties
// its queue, so the events found later belong to the requests made since, and an empty drain after
// a refusal shows that nobody was told.
class Edits : public ProtocolTest {};

// The result is compared as text with an encoded event, so the key order counts: data before type
// and conversation_id before message_id, without spaces. For type message_hidden, conversation g
// and message m1 it gives
// {"data":{"conversation_id":"g","message_id":"m1"},"type":"message_hidden"}. The ids go in
// unescaped and so must not hold quotes or backslashes.
std::string eventText(std::string_view type, const std::string& conversation, const std::string& message) {
  return R"({"data":{"conversation_id":")" + conversation + R"(","message_id":")" + message + R"("},"type":")" +
         std::string(type) + R"("})";
}

// The message ids of one user's first history page, oldest first.
Texts historyIDs(Client& c, const std::string& conversation) {
  // A wrong reply is reported but does not end the test, because a fatal assertion cannot be used
  // in a function that returns a value.
  json::object reply = c.call("history", {{"conversation_id", conversation}});
  EXPECT_EQ(str(reply, "type"), "history") << json::encode(reply);
  Texts ids;
  for (const auto& v : list(reply, "data")) ids.push_back(str(v.get_object(), "id"));
  // Sorting goes by the text of the ids, whatever order the page came in, so expected lists have
  // to be written alphabetically, such as m0 before m2.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The successful edit runs first and the refusals after it, so that the refusals can be measured
// against a database in which exactly one row has an edited_at.
TEST_P(Edits, EditByTheAuthorOnly) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(a && b && outsider);
  std::string g = makeRoom(*a, {b.get()});
  // All four messages have the same author. When poll, fwd and gone are refused below, the cause
  // is therefore the extra row each of them gets here and not the authorship.
  for (const char* id : {"m1", "poll", "fwd", "gone"}) insertMessage(in, id, g, a->uid, 1);
  insertMessage(in, "mb", g, b->uid, 2);
  in.exec("INSERT INTO polls(message_id,spec) VALUES('poll','{}')");
  in.exec("INSERT INTO message_forwards(message_id,kind,source_id,name) VALUES('fwd','user','1','X')");
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES('gone',?)", {a->uid});

  // The blanks at both ends are part of the check: the text has to come back and be stored
  // untrimmed, although a body made of blanks alone is refused further down.
  json::object reply = a->call("edit_message", {{"message_id", "m1"}, {"body", "  new text "}});
  ASSERT_EQ(str(reply, "type"), "message_edited") << json::encode(reply);
  json::object data = obj(reply, "data");
  // This is the complete set of keys. Both link fields are present even though the request named
  // no link, and they are then null instead of being left out.
  EXPECT_EQ(keys(data), (Texts{"body", "conversation_id", "edited_at", "id", "link_pending", "link_preview"}));
  EXPECT_EQ(str(data, "body"), "  new text ");
  EXPECT_EQ(str(data, "conversation_id"), g);
  EXPECT_EQ(str(data, "id"), "m1");
  EXPECT_TRUE(data.at("link_pending").is_null());
  EXPECT_TRUE(data.at("link_preview").is_null());
  auto editedAt = db::parseTime(str(data, "edited_at"));
  ASSERT_TRUE(editedAt.ok()) << str(data, "edited_at");
  // The absolute difference allows for either clock being ahead. Five minutes leave room for a
  // slow run but still catch a time that was shifted by a whole hour through a wrong time zone.
  EXPECT_LT(std::chrono::abs(*editedAt - db::now()), std::chrono::minutes(5));
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1' AND body='  new text '"), 1);
  // The stored time reads back as a time, whatever form the driver keeps.
  auto stored = in.database().fetchRow("SELECT edited_at FROM messages WHERE id='m1'");
  // The row is dereferenced on the next line, so a failed fetch has to end the test here.
  ASSERT_TRUE(stored.ok());
  EXPECT_LT(std::chrono::abs((*stored)[0].toTime() - db::now()), std::chrono::minutes(5)) << (*stored)[0].toText();

  // The whole audience hears it on every connection, the author too.
  std::string event = R"({"data":)" + json::encode(data) + R"(,"type":"message_edited"})";
  // The expected event is built from the data of the reply, so the author's answer and the
  // broadcast must agree to the byte, edited_at included.
  for (Client* c : {a.get(), b.get()}) {
    auto got = c->drain();
    // The count has to hold before got[0] is read. The same drain leaves both queues empty for the
    // silence check after the refusals.
    ASSERT_EQ(got.size(), 1u) << c->email;
    EXPECT_EQ(json::encode(got[0]), event);
  }
  EXPECT_TRUE(outsider->drain().empty());

  // Two codes divide the cases. A request that is wrong in itself, with no id, a blank body or one
  // byte more than 1048576, gets invalid_message_or_body. Whatever this user may not edit gets
  // message_unavailable, and that code is the same for a message of somebody else and for an id
  // that does not exist, so the answer does not tell the two apart.
  struct Refusal {
    Client* who;
    std::string message, body, code;
  } refusals[] = {
      {b.get(), "m1", "mine now", "message_unavailable"},
      {outsider.get(), "m1", "mine now", "message_unavailable"},
      {a.get(), "mb", "not mine", "message_unavailable"},
      {a.get(), "nope", "text", "message_unavailable"},
      {a.get(), "poll", "text", "message_unavailable"},
      {a.get(), "fwd", "text", "message_unavailable"},
      {a.get(), "gone", "text", "message_unavailable"},  // hidden by its author
      {a.get(), "m1", " \t\n ", "invalid_message_or_body"},
      {a.get(), "m1", "", "invalid_message_or_body"},
      {a.get(), "", "text", "invalid_message_or_body"},
      {a.get(), "m1", std::string(1048577, 'x'), "invalid_message_or_body"},
  };
  // A failing case prints the length of its body and not the body, because one of them is more
  // than a million characters long.
  for (const Refusal& r : refusals)
    EXPECT_EQ(errorCode(r.who->call("edit_message", {{"message_id", r.message}, {"body", r.body}})), r.code)
        << r.message << " " << r.body.size();
  // The one row is m1 from the accepted edit. A refused edit that still wrote to mb, poll, fwd or
  // gone would raise the count.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE edited_at IS NOT NULL"), 1);
  EXPECT_TRUE(b->drain().empty());

  // The largest body there is, and edits without end.
  EXPECT_EQ(errorCode(a->call("edit_message", {{"message_id", "m1"}, {"body", std::string(1048576, 'y')}})), "");
  // An empty code means the reply carried no error. This edit follows one whose body is exactly
  // 1048576 characters, so the limit itself is allowed and a message that reached it can still be
  // edited.
  EXPECT_EQ(errorCode(a->call("edit_message", {{"message_id", "m1"}, {"body", "again"}})), "");
  // Two accepted edits give two events, and nothing is left over from the refusals before them.
  EXPECT_EQ(b->drainTypes(), (Texts{"message_edited", "message_edited"}));
}

// The stored card survives an edit when link_url names the card's own link and the new text
// contains it. The steps share the row of m1, so each one either leaves the card in place for the
// next or has it written back by hand first.
TEST_P(Edits, EditKeepsTheCardOfAnUnchangedLinkAndReindexesPosts) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  std::string g = makeRoom(*a, {});
  std::string channel = makeRoom(*a, {}, "channel");
  const std::string link = "https://example.com/page";
  // The card is compared as text with encoded JSON and with the stored column, so it is written
  // without spaces and its key order matters.
  const std::string card = R"({"url":"https://example.com/page","title":"Page"})";
  insertMessage(in, "m1", g, a->uid, 1);
  in.exec("UPDATE messages SET link_preview=? WHERE id='m1'", {card});

  // The field keeps says whether the card should outlive the edit. The third case extends the same
  // address by "/other": the old link is still a prefix of the new one, so a comparison by prefix
  // would wrongly keep the card.
  struct Case {
    std::string body, linkURL;
    bool keeps;
  } cases[] = {
      {"see " + link + " now", link, true},
      {"see " + link + " again", link, true},
      {"see " + link + "/other", link + "/other", false},  // another link: its fetch starts
  };
  // The order of the cases matters. The first two leave the card in the row for the one that
  // follows, while the third removes it and so has to come last.
  for (const Case& c : cases) {
    json::object data =
        obj(a->call("edit_message", {{"message_id", "m1"}, {"body", c.body}, {"link_url", c.linkURL}}), "data");
    if (c.keeps) {
      // A null here means that no new fetch was started, which is the point of keeping the card.
      EXPECT_TRUE(data.at("link_pending").is_null()) << c.body;
      EXPECT_EQ(json::encode(data.at("link_preview")), card) << c.body;
      // Matching the whole column shows that the stored text was left as it was and not merely
      // rebuilt for the reply.
      EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1' AND link_preview=?", {card}), 1);
    } else {
      // The old card is gone and the marker is stored until the fetch ends;
      // the edits below replace it, so the fetch's own update then changes
      // nothing. The fetch may also have ended already (the address is out
      // of reach here), having replaced exactly this marker.
      EXPECT_TRUE(data.at("link_preview").is_null()) << c.body;
      // The reply gives the marker under link_pending, while the database keeps that same text in
      // link_preview, the column that otherwise holds the card.
      EXPECT_TRUE(str(data, "link_pending").starts_with("pending:")) << json::encode(data);
      EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1' AND link_preview=?", {card}), 0);
      // Three states pass: the marker from the reply, no value, or a finished value without the
      // prefix. What fails is a pending marker other than the one the reply named. NULL needs its
      // own term because NOT LIKE on NULL is not true in SQL.
      EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1' AND (link_preview=? OR link_preview IS NULL "
                         "OR link_preview NOT LIKE 'pending:%')",
                         {str(data, "link_pending")}),
                1);
    }
  }
  // History shows what the edit stored.
  ASSERT_EQ(errorCode(a->call("edit_message", {{"message_id", "m1"}, {"body", "at " + link}})), "");
  // The edit above named no link_url, so the card is written back by hand to give the next edit
  // something to keep.
  in.exec("UPDATE messages SET link_preview=? WHERE id='m1'", {card});
  ASSERT_EQ(errorCode(a->call("edit_message", {{"message_id", "m1"}, {"body", "at " + link}, {"link_url", link}})), "");
  json::array page = list(a->call("history", {{"conversation_id", g}}), "data");
  // Message m1 is the only one in this group; the channel post is inserted later and into another
  // conversation.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(json::encode(page[0].get_object().at("link_preview")), card);
  EXPECT_EQ(str(page[0].get_object(), "body"), "at " + link);
  EXPECT_FALSE(str(page[0].get_object(), "edited_at").empty());

  // A card is kept only for a link that the new text still holds.
  in.exec("UPDATE messages SET link_preview=? WHERE id='m1'", {card});
  // The link_url still names the link of the card, but the body does not contain it. The field
  // sent by the client is therefore not enough by itself to keep a card.
  json::object data = obj(a->call("edit_message", {{"message_id", "m1"}, {"body", "no link"}, {"link_url", link}}), "data");
  EXPECT_TRUE(data.at("link_preview").is_null());
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1' AND link_preview IS NULL"), 1);

  // Channel posts are indexed anew; group messages carry no tags.
  insertMessage(in, "post", channel, a->uid, 2);
  // The tag old does not occur in the new text. It has to disappear, which shows that the tags are
  // replaced and not added to.
  in.exec("INSERT INTO post_tags(message_id,tag) VALUES('post','old')");
  // The text names three tags but two are expected: New and new fold into one lower-case tag, and
  // the comma after two is not part of it.
  ASSERT_EQ(errorCode(a->call("edit_message", {{"message_id", "post"}, {"body", "#New and #two, #new"}})), "");
  auto tags = in.database().fetch("SELECT tag FROM post_tags WHERE message_id='post' ORDER BY tag");
  ASSERT_TRUE(tags.ok());
  Texts got;
  for (const db::Row& r : *tags) got.push_back(r[0].toText());
  EXPECT_EQ(got, (Texts{"new", "two"}));
  // Message m1 lies in the group, so the same kind of text leaves no row in post_tags.
  ASSERT_EQ(errorCode(a->call("edit_message", {{"message_id", "m1"}, {"body", "#tag"}})), "");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM post_tags WHERE message_id='m1'"), 0);
}

// Message m1 gets at least one row in every table that is checked afterwards, and m2 gets a few of
// its own. The deletion of m1 must then clear the first set and leave the second alone.
TEST_P(Edits, DeleteForEveryoneRemovesTheMessageAndItsFiles) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto author = in.user("author@example.com");
  auto reader = in.user("reader@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(owner && author && reader && outsider);
  auto authorMain = author->second(in.port);
  ASSERT_TRUE(authorMain);
  std::string g = makeRoom(*owner, {author.get(), reader.get()});
  // This connection was not handed to makeRoom, so whatever reached it during the setup is thrown
  // away here. Later exactly one event is expected on it.
  authorMain->drain();
  insertMessage(in, "m0", g, owner->uid, 0);
  insertMessage(in, "m1", g, author->uid, 1);
  insertMessage(in, "m2", g, author->uid, 2);
  // The file only.png belongs to m1 alone, while shared.png is named by a2 of m1 and by a3 of m2.
  // Deleting m1 must therefore remove the first file and leave the second until m2 goes as well.
  in.exec(R"(INSERT INTO attachments(id,message_id,file_name,storage_key) VALUES
      ('a1','m1','one.png','only.png'), ('a2','m1','two.png','shared.png'), ('a3','m2','three.png','shared.png'))");
  // An output stream does not create missing directories, so without this step the files would
  // silently not exist and the later check that only.png is gone would pass for the wrong reason.
  std::filesystem::create_directories(in.mediaFile(""));
  for (const char* key : {"only.png", "shared.png"}) std::ofstream(in.mediaFile(key)) << "bytes";
  in.exec("INSERT INTO message_reactions(message_id,user_id,emoji) VALUES('m1',?,'+'),('m2',?,'+')",
          {owner->uid, owner->uid});
  in.exec("INSERT INTO message_deliveries(message_id,user_id) VALUES('m1',?),('m2',?)", {reader->uid, reader->uid});
  // The owner has hidden m1. That changes neither the refusal the owner gets below nor the
  // deletion event the owner receives.
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES('m1',?)", {owner->uid});
  // Two markers stand on m1 and one on m0. The deletion has to drop both of the first, not just
  // the author's, and keep the third.
  in.exec("INSERT INTO conversation_reads(conversation_id,user_id,message_id) VALUES(?,?,'m1'),(?,?,'m1'),(?,?,'m0')",
          {g, reader->uid, g, author->uid, g, owner->uid});
  in.exec("INSERT INTO polls(message_id,spec) VALUES('m1','{}')");
  in.exec("INSERT INTO chat_pins(conversation_id,message_id,scope_user,actor,stamp) VALUES(?,'m1',0,?,1)",
          {g, author->uid});

  // Even the group's owner may not delete someone else's message.
  EXPECT_EQ(errorCode(owner->call("delete_message", {{"message_id", "m1"}, {"mode", "everyone"}})),
            "only_the_author_can_delete_for_everyone");
  // The message is still there after the refusal, so the right is checked before anything is
  // removed.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1'"), 1);

  json::object reply = author->call("delete_message", {{"message_id", "m1"}, {"mode", "everyone"}});
  EXPECT_EQ(str(reply, "type"), "message_deleted") << json::encode(reply);
  EXPECT_TRUE(flag(reply, "ok"));
  // The reply only confirms the deletion. The ids of the message and its conversation arrive in
  // the event, which the asking connection receives too.
  EXPECT_FALSE(reply.contains("data"));
  std::string event = eventText("message_deleted", g, "m1");
  // The author is listed with both connections, since a broadcast to the other members alone would
  // leave the author's own screens out of date.
  for (Client* c : {owner.get(), author.get(), authorMain.get(), reader.get()}) {
    auto got = c->drain();
    ASSERT_EQ(got.size(), 1u) << c->email;
    EXPECT_EQ(json::encode(got[0]), event);
  }
  EXPECT_TRUE(outsider->drain().empty());

  // Rows with count 0 check that everything tied to m1 is gone. Rows with count 1 are the control:
  // a DELETE whose condition is too wide would empty them as well.
  struct Remaining {
    const char* sql;
    int64_t count;
  } remaining[] = {
      {"SELECT COUNT(*) FROM messages WHERE id='m1'", 0},
      {"SELECT COUNT(*) FROM attachments WHERE message_id='m1'", 0},
      {"SELECT COUNT(*) FROM message_reactions WHERE message_id='m1'", 0},
      {"SELECT COUNT(*) FROM message_deliveries WHERE message_id='m1'", 0},
      {"SELECT COUNT(*) FROM message_hidden WHERE message_id='m1'", 0},
      {"SELECT COUNT(*) FROM conversation_reads WHERE message_id='m1'", 0},  // every reader's marker
      {"SELECT COUNT(*) FROM polls WHERE message_id='m1'", 0},
      {"SELECT COUNT(*) FROM chat_pins WHERE message_id='m1'", 0},
      {"SELECT COUNT(*) FROM conversation_reads WHERE message_id='m0'", 1},
      {"SELECT COUNT(*) FROM messages WHERE id='m2'", 1},
      {"SELECT COUNT(*) FROM message_reactions WHERE message_id='m2'", 1},
      {"SELECT COUNT(*) FROM message_deliveries WHERE message_id='m2'", 1},
  };
  for (const Remaining& r : remaining) EXPECT_EQ(in.count(r.sql), r.count) << r.sql;
  EXPECT_EQ(historyIDs(*reader, g), (Texts{"m0", "m2"}));
  // The file is looked for without any waiting, so it has to be gone by the time the handler has
  // answered.
  EXPECT_FALSE(std::filesystem::exists(in.mediaFile("only.png")));
  EXPECT_TRUE(std::filesystem::exists(in.mediaFile("shared.png")));  // m2 still names it

  // The outsider gets message_unavailable and not the author-only code that the group's owner got
  // above, so somebody outside the conversation does not learn that the message exists. An unknown
  // or empty mode is refused, never read as one of the two valid modes.
  struct Refusal {
    Client* who;
    std::string message, mode, code;
  } refusals[] = {
      {author.get(), "m1", "everyone", "message_unavailable"},  // already gone
      {author.get(), "m2", "all", "invalid_delete_request"},
      {author.get(), "m2", "", "invalid_delete_request"},
      {author.get(), "", "everyone", "invalid_delete_request"},
      {outsider.get(), "m2", "everyone", "message_unavailable"},
      {outsider.get(), "m2", "me", "message_unavailable"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(errorCode(r.who->call("delete_message", {{"message_id", r.message}, {"mode", r.mode}})), r.code)
        << r.message << " " << r.mode;
  // The refused requests named m2 with wrong modes and from the wrong user, and it has to survive
  // them all.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m2'"), 1);
  EXPECT_TRUE(reader->drain().empty());

  // The last message naming the shared file takes it along.
  ASSERT_EQ(errorCode(author->call("delete_message", {{"message_id", "m2"}, {"mode", "everyone"}})), "");
  EXPECT_FALSE(std::filesystem::exists(in.mediaFile("shared.png")));
}

// The request comes in on one connection of b while a second one is open, which makes it visible
// which of the two is told.
TEST_P(Edits, HideForOneself) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  auto bMain = b->second(in.port);
  ASSERT_TRUE(bMain);
  std::string g = makeRoom(*a, {b.get()});
  // Events from before this point are thrown away, because the exact number of events on this
  // connection is checked below.
  bMain->drain();
  insertMessage(in, "m1", g, a->uid, 1);
  insertMessage(in, "m2", g, b->uid, 2);
  // Both users have their marker on m1, so the checks can tell a removal for the hiding user alone
  // from one for everybody.
  in.exec("INSERT INTO conversation_reads(conversation_id,user_id,message_id) VALUES(?,?,'m1'),(?,?,'m1')",
          {g, a->uid, g, b->uid});

  // The message was written by a, so hiding needs no authorship, unlike the mode everyone.
  json::object reply = b->call("delete_message", {{"message_id", "m1"}, {"mode", "me"}});
  EXPECT_EQ(str(reply, "type"), "message_hidden") << json::encode(reply);
  EXPECT_FALSE(reply.contains("data"));
  // Only the user's main connection is told; nobody else hears a thing.
  auto got = bMain->drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::encode(got[0]), eventText("message_hidden", g, "m1"));
  // The connection that sent the request gets just the reply, while the other one of the same user
  // gets the event.
  EXPECT_TRUE(b->drain().empty());
  EXPECT_TRUE(a->drain().empty());

  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden WHERE message_id='m1' AND user_id=?", {b->uid}), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden"), 1);
  // The marker of b pointed at the message b can no longer see, so it goes. The one of a on the
  // same message stays, as the next check shows.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_reads WHERE user_id=?", {b->uid}), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_reads WHERE user_id=? AND message_id='m1'", {a->uid}), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id='m1'"), 1);
  EXPECT_EQ(historyIDs(*b, g), (Texts{"m2"}));
  EXPECT_EQ(historyIDs(*a, g), (Texts{"m1", "m2"}));

  // Hiding again changes nothing; a marker elsewhere stays.
  in.exec("INSERT INTO conversation_reads(conversation_id,user_id,message_id) VALUES(?,?,'m2')", {g, b->uid});
  // A repeated request is no error: it gets the same reply and sends its event again. The marker
  // that was just put on m2 tests that hiding m1 clears a marker standing on m1 and no other.
  EXPECT_EQ(str(b->call("delete_message", {{"message_id", "m1"}, {"mode", "me"}}), "type"), "message_hidden");
  EXPECT_EQ(bMain->drainTypes(), (Texts{"message_hidden"}));
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden"), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_reads WHERE user_id=? AND message_id='m2'", {b->uid}), 1);

  // One's own message can be hidden too, and then no longer edited.
  EXPECT_EQ(errorCode(b->call("delete_message", {{"message_id", "m2"}, {"mode", "me"}})), "");
  // The message was written by b and still exists for a, so the refusal comes from the hidden row
  // alone.
  EXPECT_EQ(errorCode(b->call("edit_message", {{"message_id", "m2"}, {"body", "x"}})), "message_unavailable");
  EXPECT_EQ(errorCode(a->call("delete_message", {{"message_id", "m2"}, {"mode", "me"}})), "");
  // Two rows for one message, one for each user who hid it. Hiding by both sides does not remove
  // the message itself.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden WHERE message_id='m2'"), 2);
}

// Contact rows and a direct chat written straight into the database, as
// the contacts requests would leave them.
struct DirectChat {
  // This id is the conversation id that makeDirect composed, as the replies and the queries below
  // name it.
  std::string id;
};

// The id follows the order of the arguments, but the pair row is stored with the lower user first.
// Users 7 and 3 give the id dm-7-3 with user_low 3 and user_high 7. The order in the pair row lets
// a lookup find the chat from either side. The first user becomes the owner of the conversation,
// and both become members.
DirectChat makeDirect(Instance& in, Client& x, Client& y) {
  std::string id = "dm-" + std::to_string(x.uid) + "-" + std::to_string(y.uid);
  in.exec("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES(?,'direct','','',?)", {id, x.uid});
  in.exec("INSERT INTO conversation_members(conversation_id,user_id) VALUES(?,?),(?,?)", {id, x.uid, id, y.uid});
  in.exec("INSERT INTO direct_conversations(user_low,user_high,conversation_id) VALUES(?,?,?)",
          {std::min(x.uid, y.uid), std::max(x.uid, y.uid), id});
  return {id};
}

// A contact row goes one way: it puts the second user on the list of the first. A mutual contact
// takes two calls with the arguments swapped.
void makeContact(Instance& in, Client& owner, Client& contact) {
  in.exec("INSERT INTO contacts(user_id,contact_id) VALUES(?,?)", {owner.uid, contact.uid});
}

// The steps build on each other, so their order must stay. The contacts of a number three at the
// start (b, lone and blocked) and fall to two, one and zero with each deletion; the hidden rows of
// a go from one to three by the clearing and to four by the deletion that follows.
TEST_P(Edits, ClearDirectChatAndDeleteContact) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  auto stranger = in.user("stranger@example.com");
  auto lone = in.user("lone@example.com");  // a contact without a direct chat
  auto blocked = in.user("blocked@example.com");
  ASSERT_TRUE(a && b && stranger && lone && blocked);
  auto aOther = a->second(in.port);
  ASSERT_TRUE(aOther);
  // The presence broadcast of a new connection runs after its sign-in
  // reply; a round trip on it waits that out before anyone is a contact.
  aOther->drain();
  makeContact(in, *a, *b);
  makeContact(in, *b, *a);
  makeContact(in, *a, *lone);
  makeContact(in, *a, *blocked);
  // This block exists before the contact is deleted, for the last step, which asks for the same
  // block again.
  in.exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?)", {a->uid, blocked->uid});
  std::string ab = makeDirect(in, *a, *b).id;
  // A chat with stranger but no contact row gives the refusals below their case of a chat without
  // a contact.
  makeDirect(in, *a, *stranger);
  insertMessage(in, "d1", ab, a->uid, 1);
  insertMessage(in, "d2", ab, b->uid, 2);
  insertMessage(in, "d3", ab, b->uid, 3);
  // Message d1 is hidden beforehand, so the clearing meets a row that already exists and must
  // neither fail on it nor write it twice.
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES('d1',?)", {a->uid});
  in.exec("INSERT INTO conversation_reads(conversation_id,user_id,message_id) VALUES(?,?,'d2'),(?,?,'d2')",
          {ab, a->uid, ab, b->uid});

  // An id that is zero, negative or the user's own is invalid_contact. A plausible id without a
  // contact row is contact_chat_unavailable, and so is clearing the chat of a contact that has
  // none. Deleting that same contact is not listed, because it succeeds below.
  struct Refusal {
    std::string type;
    int64_t user;
    std::string code;
  } refusals[] = {
      {"clear_direct_chat", 0, "invalid_contact"},
      {"clear_direct_chat", -5, "invalid_contact"},
      {"delete_contact", a->uid, "invalid_contact"},
      {"clear_direct_chat", stranger->uid, "contact_chat_unavailable"},  // a chat but no contact
      {"delete_contact", stranger->uid, "contact_chat_unavailable"},
      {"clear_direct_chat", lone->uid, "contact_chat_unavailable"},     // a contact but no chat
      {"clear_direct_chat", 999999, "contact_chat_unavailable"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(errorCode(a->call(r.type, {{"user_id", r.user}})), r.code) << r.type << " " << r.user;

  json::object reply = a->call("clear_direct_chat", {{"user_id", b->uid}});
  // The whole reply is compared as text, including its key order. Its id is the one part not known
  // in advance, so it is taken from the reply itself.
  EXPECT_EQ(json::encode(reply), R"({"type":"direct_chat_cleared","ok":true,"id":")" + str(reply, "id") +
                                     R"(","data":{"contact_id":)" + std::to_string(b->uid) +
                                     R"(,"conversation_id":")" + ab + R"("}})");
  // The row for d1 was there before; d2 and d3 are added, which makes three.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden WHERE user_id=?", {a->uid}), 3);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden WHERE user_id=?", {b->uid}), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_reads WHERE user_id=?", {a->uid}), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_reads WHERE user_id=?", {b->uid}), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contacts WHERE user_id=? AND contact_id=?", {a->uid, b->uid}), 1);
  // Clearing hides and does not delete: all three messages remain, and b still reads them.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE conversation_id=?", {ab}), 3);
  EXPECT_EQ(historyIDs(*a, ab), Texts{});
  EXPECT_EQ(historyIDs(*b, ab), (Texts{"d1", "d2", "d3"}));
  // Clearing causes no event at all, not even for the user's other connection.
  for (Client* c : {a.get(), aOther.get(), b.get()}) EXPECT_TRUE(c->drain().empty()) << c->email;

  // Without a direct chat the contact still goes, with an empty chat id.
  reply = a->call("delete_contact", {{"user_id", lone->uid}});
  EXPECT_EQ(str(reply, "type"), "contact_deleted") << json::encode(reply);
  EXPECT_EQ(json::encode(obj(reply, "data")),
            R"({"contact_id":)" + std::to_string(lone->uid) + R"(,"conversation_id":""})");
  // Only lone has gone; b and blocked are left.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contacts WHERE user_id=?", {a->uid}), 2);
  // The request did not set block_user, so removing a contact does not block by itself.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM user_blocks WHERE blocked_id=?", {lone->uid}), 0);
  // Deleting a contact tells both connections of the user who did it, including the one that sent
  // the request. The removed contact hears nothing here, unlike b below, who is blocked as well.
  EXPECT_EQ(a->drainTypes(), (Texts{"wall_access_changed"}));
  EXPECT_EQ(aOther->drainTypes(), (Texts{"wall_access_changed"}));
  EXPECT_TRUE(lone->drain().empty());

  // Removing and blocking: a message that came after the clearing is
  // hidden too; the other side keeps its contact row and its view.
  insertMessage(in, "d4", ab, b->uid, 4);
  reply = a->call("delete_contact", {{"user_id", b->uid}, {"block_user", true}});
  EXPECT_EQ(str(reply, "type"), "contact_deleted") << json::encode(reply);
  EXPECT_EQ(str(obj(reply, "data"), "conversation_id"), ab);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM user_blocks WHERE blocker_id=? AND blocked_id=?", {a->uid, b->uid}), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contacts WHERE user_id=? AND contact_id=?", {a->uid, b->uid}), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contacts WHERE user_id=? AND contact_id=?", {b->uid, a->uid}), 1);
  // Three rows are left from the clearing, and d4 is the fourth.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden WHERE user_id=?", {a->uid}), 4);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden WHERE user_id=?", {b->uid}), 0);
  // Both users stay members of the chat, although one has removed and blocked the other.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=?", {ab}), 2);
  EXPECT_EQ(a->drainTypes(), (Texts{"wall_access_changed"}));
  EXPECT_EQ(b->drainTypes(), (Texts{"wall_access_changed"}));
  // Once the contact is gone, so is the chat to clear.
  EXPECT_EQ(errorCode(a->call("clear_direct_chat", {{"user_id", b->uid}})), "contact_chat_unavailable");

  // A block that already exists is kept as it is.
  reply = a->call("delete_contact", {{"user_id", blocked->uid}, {"block_user", true}});
  EXPECT_EQ(errorCode(reply), "") << json::encode(reply);
  // The count must be one, not two, and the request must not fail because the block is there
  // already.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM user_blocks WHERE blocker_id=? AND blocked_id=?", {a->uid, blocked->uid}),
            1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contacts WHERE user_id=?", {a->uid}), 0);
  // The blocked user is told again, even though the block itself did not change.
  EXPECT_EQ(blocked->drainTypes(), (Texts{"wall_access_changed"}));
}

// The bot interface deletes through the same handler with `botReply` set;
// it runs here in-process on the test's database.
class BotDeletes : public testing::DatabaseTest {};

// The refusals run first and are followed by a count of all messages, then the deletions that are
// allowed. The bot is a member of all three chats, so what decides is its rights, who wrote the
// message and the kind of chat.
TEST_P(BotDeletes, RightsDecide) {
  auto database = open();
  ASSERT_TRUE(database);
  // This reference goes on being used after the pointer has been moved into the server below, so
  // the database must stay in place and the server must live as long as the queries.
  db::DB& d = *database;
  auto exec = [&](std::string_view sql, const db::Args& args = {}) {
    auto done = d.exec(db::query(d.driver(), sql), args);
    // A fatal assertion inside a lambda leaves the lambda and not the test, so the statements
    // after a failed one still run.
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
  };
  auto count = [&](std::string_view sql) {
    auto row = d.fetchRow(db::query(d.driver(), sql));
    // No count can be -1, so a failed query shows up as a mismatch and is not taken for an empty
    // table.
    return row.ok() ? (*row)[0].toInt() : -1;
  };
  auto user = [&](const std::string& email, const std::string& role) {
    exec("INSERT INTO users(email,password_hash,display_name,role) VALUES(?,'',?,?)", {email, email, role});
    // The id is read back by e-mail, so each user in this test needs a different one. A failed
    // lookup gives 0.
    auto row = d.fetchRow(db::query(d.driver(), "SELECT id FROM users WHERE email=?"), {email});
    return row.ok() ? (*row)[0].toInt() : 0;
  };
  int64_t owner = user("owner@example.com", "user"), bot = user("@somebot", "managed_bot");
  for (const char* chat : {"g", "dm", "plain"}) {
    exec("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES(?,?,'','',?)",
         {chat, std::string(chat) == "dm" ? "direct" : "group", owner});
    exec("INSERT INTO conversation_members(conversation_id,user_id) VALUES(?,?),(?,?)", {chat, owner, chat, bot});
  }
  // In g the bot may send but not delete, in plain it has a row with no right at all, and dm has
  // no row. These are the three situations the calls below tell apart.
  exec("INSERT INTO bot_rights(chat_id,bot_id,read_mode,can_send,can_delete,can_remove) VALUES"
       "('g',?,'all',?,?,?),('plain',?,'all',?,?,?)",
       {bot, true, false, false, bot, false, false, false});
  for (const char* m : {"g-owner", "g-bot", "dm-owner", "dm-bot", "plain-bot"}) {
    // The id carries the setup: g-owner is cut at the dash to chat g, and because it does not end
    // in bot its sender is the owner.
    std::string id = m, chat = id.substr(0, id.find('-'));
    exec("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES(?,?,?,'x')",
         {id, chat, id.ends_with("bot") ? bot : owner});
  }

  // The qualifier this is needed because the new variable cfg already hides the method of the same
  // name inside its own initializer.
  config::Config cfg = this->cfg();
  app::Server server(cfg, std::move(database));
  auto remove = [&](const std::string& message, const std::string& chat) {
    app::request req;
    // This flag makes the handler apply the bot rules. The chat is then named in the request too,
    // and the handler has to compare it with the chat of the message.
    req.botReply = true;
    req.conversation_id = chat;
    req.message_id = message;
    req.mode = "everyone";
    app::response r = server.deleteMessage(bot, req);
    return r.ok ? std::string() : r.error_code;
  };
  EXPECT_EQ(remove("g-owner", "dm"), "message_unavailable");  // names another chat
  EXPECT_EQ(remove("g-owner", "g"), "bot_unavailable");       // can_send only
  EXPECT_EQ(remove("plain-bot", "plain"), "bot_unavailable");  // no right at all in a group
  EXPECT_EQ(remove("dm-owner", "dm"), "bot_unavailable");     // someone else's, without a right
  // All five messages are still there, so none of the four refusals removed anything first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(remove("g-bot", "g"), "");    // its own, with can_send
  EXPECT_EQ(remove("dm-bot", "dm"), "");  // its own in a direct chat needs no right
  // The right changes while the server is running and has to count for the very next request, so
  // it cannot be a value remembered from the refusal above.
  exec("UPDATE bot_rights SET can_delete=? WHERE chat_id='g'", {true});
  EXPECT_EQ(remove("g-owner", "g"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);  // dm-owner and plain-bot
}

// A TEST_P has no run of its own until its suite is instantiated, so a new fixture in this file
// needs a line here as well.
VELKO_ON_BOTH_DRIVERS(Edits);
VELKO_ON_BOTH_DRIVERS(BotDeletes);

}  // namespace
}  // namespace velko
