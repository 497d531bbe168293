// Groups and channels over the real protocol: creation under the ownership
// limits, slugs, the list and search, previews, joining and leaving with
// the events each user gets, deletion and its cascade, and the refusals.
#include <png.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "tests/harness/databases.h"
#include "tests/harness/net.h"
#include "tests/harness/process.h"
#include "tests/harness/protocol.h"

namespace velko {
namespace {

using testing::FreshDatabase;
using testing::Process;
using testing::WsClient;
using namespace velko::testing;

// Adds nothing to ProtocolTest; it gives these tests a suite name of their own, under which the
// instantiation further down runs them against each database driver.
class Conversations : public ProtocolTest {};

// Hands back the whole reply, refusals included, so a caller either takes errorCode() of it or
// goes on to its "data". The kind and name are sent untouched, which lets tests pass blanks and
// unknown kinds.
json::object create(Client& c, std::string_view kind, std::string_view name) {
  return c.call("create_conversation", {{"kind", kind}, {"name", name}});
}

// A PNG file of the given size.
std::string pngFile(uint32_t width, uint32_t height) {
  // The empty braces zero the structure, which libpng's simplified API requires; version, size and
  // format have to be in place before PNG_IMAGE_SIZE or a write looks at them.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes a pixel, so 96 x 96 takes 36864 bytes. All are the same value, because the tests
  // care about the dimensions and the validity of the file, not about what it shows.
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image), 0x7f);
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and just stores the size needed in `size`. The zero
  // row stride stands for tightly packed rows.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  // On entry `size` is the room in the buffer, on return the number of bytes written.
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // Cuts off whatever the second call did not use, so that no stray zero bytes follow the end of
  // the picture.
  out.resize(size);
  return out;
}

// Standard base64 with "=" padding; empty input gives an empty string. The four bytes ff d8 ff e0
// show both paths: the first three become "/9j/", and the single byte left over becomes "4A==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise widen to a
    // negative int and set the bits of its neighbours too.
    uint32_t g = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top, with shifts of 18, 12, 6 and 0. The shift
    // binds tighter than the mask, so this reads as (g >> s) & 63.
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[g >> s & 63];
  }
  // One or two bytes are left here, never three; with nothing left the block is skipped and no
  // padding is written.
  if (size_t rest = bytes.size() - i) {
    // Puts the remaining bytes where a full group would have them, with zeros for the missing
    // ones, so the same shifts work below.
    uint32_t g = uint8_t(bytes[i]) << 16 | (rest == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[g >> 18 & 63];
    out += kAlphabet[g >> 12 & 63];
    // Two bytes fill 16 bits and need a third character; one byte fills 8 and needs just two
    // characters, so a second "=" takes this place.
    out += rest == 2 ? kAlphabet[g >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// The prefix is 22 characters long, a number that paddedDataURL counts on.
std::string pngDataURL(uint32_t width, uint32_t height) {
  return "data:image/png;base64," + base64(pngFile(width, height));
}

// A valid 96 x 96 picture grown with bytes after its end to a data URL of
// exactly `total` bytes (total - 22 must be a multiple of 4).
std::string paddedDataURL(size_t total) {
  // The unpacked pixels come to 36864 bytes, well under the 49134 or 49137 bytes that the callers
  // ask for, so the resize below lengthens the file and does not cut it.
  std::string bytes = pngFile(96, 96);
  // Four characters carry three bytes, so the byte count is always a multiple of three and no "="
  // appears. For a total of 65534: 65512 / 4 * 3 = 49134 bytes, which encode to 65512 characters,
  // plus 22 for the prefix.
  bytes.resize((total - 22) / 4 * 3, '\0');
  return "data:image/png;base64," + base64(bytes);
}

// Calls the check directly, with no server or database, hence a plain TEST. The cases pin a
// lower-case "group_" or "channel_" prefix, then a part of 3 to 32 characters that starts with a
// letter and goes on with lower-case letters, digits or underscores. Both length bounds are tested
// from either side: "abc" passes and "ab" fails, 32 letters pass and 33 fail.
TEST(ConversationSlug, Rules) {
  struct Case {
    std::string slug;
    bool valid;
  } cases[] = {
      {"group_abc", true},
      {"channel_a_1", true},
      {"group_" + std::string(32, 'a'), true},
      {"group_" + std::string(33, 'a'), false},
      {"group_ab", false},
      {"group_1abc", false},
      {"group__abc", false},
      {"Group_abc", false},
      {"group_abC", false},
      {"group_ab-c", false},
      {"wall_abc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::validConversationSlug(c.slug), c.valid) << c.slug;
}

// Runs the same steps with the group limit left out, at zero and at two. Leaving it out and
// setting zero are opposites: the first lets all the attempts made here through, the second
// refuses the very first group.
TEST_P(Conversations, CreationUnderOwnershipLimits) {
  struct Case {
    const char* name;
    std::optional<int64_t> maxGroups;
    int allowed;  // groups that one user can create (-1: no bound seen)
  } cases[] = {{"absent", std::nullopt, -1}, {"zero", 0, 0}, {"two", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool unavailable = false;
    // The limits are options given to the server when it starts, so each round needs its own
    // instance, and a new database keeps conversations of the round before from counting.
    auto fresh = FreshDatabase::create(driver(), &unavailable);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    json::object overrides;
    // An empty optional leaves the key out of the options altogether instead of sending some
    // number for "no limit".
    if (c.maxGroups) overrides["max_groups_per_user"] = *c.maxGroups;
    // The same in all rounds, so the channel checks below hold whatever the group limit is.
    overrides["max_channels_per_user"] = 1;
    Instance in(**fresh, overrides);
    ASSERT_TRUE(in.started) << in.server->log();
    auto a = in.user("a@example.com");
    auto b = in.user("b@example.com");
    ASSERT_TRUE(a && b);

    // Counts successes up to the first refusal. With a limit of 2, G0 and G1 pass, G2 stops the
    // loop and `made` stays at 2; without a limit the loop ends by itself at 4.
    int made = 0;
    for (; made < 4; ++made)
      if (errorCode(create(*a, "group", "G" + std::to_string(made))) != "") break;
    EXPECT_EQ(made, c.allowed < 0 ? 4 : c.allowed);
    if (c.allowed >= 0) {
      // The loop stops at any error, so this further attempt is what pins the code of the refusal.
      EXPECT_EQ(errorCode(create(*a, "group", "again")), "conversation_ownership_limit");
    }
    // The limit is per user and per kind.
    EXPECT_EQ(errorCode(create(*b, "group", "B")), c.allowed == 0 ? "conversation_ownership_limit" : "");
    // A has used up its groups by now in the limited rounds, yet the first channel still passes;
    // the second runs into the channel limit of 1.
    EXPECT_EQ(errorCode(create(*a, "channel", "C1")), "");
    EXPECT_EQ(errorCode(create(*a, "channel", "C2")), "conversation_ownership_limit");

    if (c.allowed == 2) {
      // A conversation handed over by other means counts as well.
      auto c2 = in.user("c@example.com");
      ASSERT_TRUE(c2);
      EXPECT_EQ(errorCode(create(*c2, "group", "own")), "");
      // The row names C as owner but adds no member row, so what counts is owner_id, not
      // membership. With "own" that makes two, and the third is refused.
      in.exec("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES('given','group','given','',?)",
              {c2->uid});
      EXPECT_EQ(errorCode(create(*c2, "group", "third")), "conversation_ownership_limit");
    }
  }
}

TEST_P(Conversations, CreateReplyAndNames) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto other = in.user("other@example.com");
  ASSERT_TRUE(a && other);

  // The blanks around the name are there to be trimmed; the check on "name" below expects "News".
  json::object reply = create(*a, "channel", "  News  ");
  ASSERT_EQ(str(reply, "type"), "conversation") << json::encode(reply);
  json::object data = obj(reply, "data");
  // The exact set of fields: neither a member count nor a "joined" flag comes with a creation,
  // unlike the replies to opening and joining.
  EXPECT_EQ(keys(data), (Texts{"id", "kind", "name", "owner_id", "slug"}));
  EXPECT_TRUE(std::regex_match(str(data, "id"), std::regex("[0-9a-f]{64}")));
  // regex_match has to cover the whole string, so this fixes ten letters after the prefix, with no
  // digits or underscores, although the slug rules would allow them.
  EXPECT_TRUE(std::regex_match(str(data, "slug"), std::regex("channel_[a-z]{10}"))) << str(data, "slug");
  EXPECT_EQ(str(data, "kind"), "channel");
  EXPECT_EQ(str(data, "name"), "News");
  EXPECT_EQ(num(data, "owner_id"), a->uid);
  // The creator becomes a member in the same request, with the role "owner".
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=? AND user_id=? AND role='owner'",
                     {str(data, "id"), a->uid}),
            1);
  // Creation tells nobody.
  EXPECT_TRUE(a->drain().empty());
  EXPECT_TRUE(other->drain().empty());

  // Any of these kinds falls back to "group" without an error. "direct" and "wall" do exist as
  // kinds in the database, but a client cannot make one by asking for it here.
  for (const char* kind : {"", "direct", "wall"}) {
    json::object d = obj(create(*a, kind, "x"), "data");
    EXPECT_EQ(str(d, "kind"), "group") << kind;
    EXPECT_TRUE(std::regex_match(str(d, "slug"), std::regex("group_[a-z]{10}"))) << str(d, "slug");
  }
  // The letter takes two bytes in UTF-8, so 60 of them are exactly 120 bytes.
  std::string twoByteLetters;
  for (int i = 0; i < 60; ++i) twoByteLetters += "д";
  EXPECT_EQ(errorCode(create(*a, "group", std::string(120, 'n'))), "");
  EXPECT_EQ(errorCode(create(*a, "group", twoByteLetters)), "");  // 120 bytes
  // The limit counts bytes, whatever the wording of the error code: the last name has just 61
  // characters but 121 bytes and is refused. Blanks and a tab trim down to nothing and fail like
  // the empty name.
  for (std::string bad : {std::string(), std::string(" \t "), std::string(121, 'n'), twoByteLetters + "n"})
    EXPECT_EQ(errorCode(create(*a, "group", bad)), "conversation_name_must_be_between_1_and_120_characters")
        << bad.size();
}

// Inserts are made to fail the way a taken slug fails: always for the name
// "clash", for "half" when the slug ends in "a" to "m", and with some other
// fault for "broken".
TEST_P(Conversations, SlugConflictsAreRetried) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  if (driver() == db::Driver::SQLite) {
    // Each condition serves twice, as the trigger's quoted name and as its WHEN clause. The
    // message has the form of SQLite's own for a unique column; these triggers and "broken" abort
    // in the same way, so the text is what sets a conflict apart.
    for (const char* when : {"NEW.name='clash'", "NEW.name='half' AND substr(NEW.slug,-1)<='m'"})
      in.exec(std::string("CREATE TRIGGER \"") + when + "\" BEFORE INSERT ON conversations WHEN " + when +
              " BEGIN SELECT RAISE(ABORT,'UNIQUE constraint failed: conversations.slug'); END");
    in.exec("CREATE TRIGGER broken BEFORE INSERT ON conversations WHEN NEW.name='broken' "
            "BEGIN SELECT RAISE(ABORT,'disk on fire'); END");
  } else {
    // PostgreSQL needs a function for this. Raising unique_violation gives the error the same
    // SQLSTATE as a real conflict, while the plain exception for "broken" carries another one.
    // RETURN NEW lets all other inserts through unchanged.
    in.exec(R"(CREATE FUNCTION clash() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
        IF NEW.name='clash' OR (NEW.name='half' AND right(NEW.slug,1)<='m') THEN
          RAISE unique_violation USING MESSAGE='duplicate key value violates unique constraint';
        END IF;
        IF NEW.name='broken' THEN RAISE EXCEPTION 'disk on fire'; END IF;
        RETURN NEW;
      END $$)");
    in.exec("CREATE TRIGGER clash BEFORE INSERT ON conversations FOR EACH ROW EXECUTE FUNCTION clash()");
  }
  // Every attempt for "clash" fails, so getting an answer at all shows that the retries end.
  EXPECT_EQ(errorCode(create(*a, "group", "clash")), "could_not_generate_unique_conversation_slug");
  EXPECT_EQ(errorCode(create(*a, "group", "broken")), "conversation_creation_failed");
  // Each attempt fails with a chance of one half: 20 of them find a free slug.
  json::object half = create(*a, "group", "half");
  // A last letter from "n" on proves that the trigger judged the slug that was finally stored. At
  // one chance in two per attempt, 20 failures in a row come about once in a million runs.
  EXPECT_TRUE(std::regex_match(str(obj(half, "data"), "slug"), std::regex("group_[a-z]{9}[n-z]")))
      << json::encode(half);
  // Just "half" is stored, with its owner as the single member: the failed creations left neither
  // a conversation nor a member row behind.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members"), 1);
}

// Builds one group seen differently by three members: A wrote most of it, B joined halfway, C was
// added at the end. The unread count, read marker and last message are worked out for each user,
// so the same rows give three different results.
TEST_P(Conversations, ListWithUnreadCountsAndLastMessages) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  auto c = in.user("c@example.com");
  ASSERT_TRUE(a && b && c);
  // A user without conversations gets an empty array, not a missing "data" field.
  EXPECT_EQ(json::encode(b->call("conversations")),
            R"({"type":"conversations","ok":true,"id":"q1","data":[]})");

  json::object g = obj(create(*a, "group", "Garden"), "data");
  std::string gid = str(g, "id");
  // The last argument orders the messages in time, as seconds after a fixed moment: m3, given 3,
  // shows up below as 08:00:03. m1 and m2 come before B joins and m3 and m4 after, so the join's
  // read marker lands on m2.
  insertMessage(in, "m1", gid, a->uid, 1);
  insertMessage(in, "m2", gid, a->uid, 2);
  ASSERT_TRUE(flag(obj(b->call("join_conversation", {{"name", str(g, "slug")}}), "data"), "joined"));
  insertMessage(in, "m3", gid, a->uid, 3);
  insertMessage(in, "m4", gid, b->uid, 4);
  // B hides its own newest message. That must change the last message in B's list and leave A's
  // alone.
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES('m4',?)", {b->uid});
  in.exec(R"(INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key)
      VALUES('att1','m3','a.png','image/png',5,'att1.png'))");
  in.exec("INSERT INTO conversation_push_mutes(conversation_id,user_id) VALUES(?,?)", {gid, b->uid});
  // Being added, unlike joining, sets no read marker, which is why C comes in this way and not
  // through join_conversation.
  ASSERT_EQ(str(a->call("add_member", {{"conversation_id", gid}, {"email", c->email}}), "type"), "member_added");

  // Kinds that never show in the list, and a direct chat that does.
  for (const char* kind : {"wall", "saved", "discussion", "direct"}) {
    std::string id = std::string("x-") + kind;
    // The creation time is well before the two set below, which puts the direct chat last in B's
    // list.
    in.exec("INSERT INTO conversations(id,kind,name,slug,owner_id,created_at) VALUES(?,?,'',?,?,?)",
            {id, kind, "", a->uid, db::Value(db::Time(std::chrono::seconds(1700000000)))});
    // B is the member here, while A is just named as owner. A's list stays at two entries further
    // down, so the list goes by membership and not by owner_id.
    in.exec("INSERT INTO conversation_members(conversation_id,user_id) VALUES(?,?)", {id, b->uid});
  }
  json::object h = obj(create(*a, "channel", "Harbour"), "data");
  ASSERT_EQ(str(b->call("join_conversation", {{"name", str(h, "slug")}}), "type"), "conversation");
  // Newest first, whatever the clock's resolution.
  in.exec("UPDATE conversations SET created_at=? WHERE id=?",
          {db::Value(db::Time(std::chrono::seconds(1800000100))), gid});
  in.exec("UPDATE conversations SET created_at=? WHERE id=?",
          {db::Value(db::Time(std::chrono::seconds(1800000200))), str(h, "id")});

  json::object reply = b->call("conversations");
  ASSERT_EQ(str(reply, "type"), "conversations") << json::encode(reply);
  json::array items = list(reply, "data");
  // Harbour, Garden and the direct chat. B is a member of the wall, the saved and the discussion
  // conversations as well, and they are still left out.
  ASSERT_EQ(items.size(), 3u) << json::encode(items);
  json::object first = items[0].get_object(), garden = items[1].get_object(), direct = items[2].get_object();
  EXPECT_EQ(str(first, "id"), str(h, "id"));
  // Harbour has no messages, so last_message and read_message_id are left out entirely, not sent
  // as null or empty.
  EXPECT_EQ(keys(first), (Texts{"id", "kind", "member_count", "name", "owner_id", "push_muted", "slug",
                                       "thumbnail", "unread_count"}));
  EXPECT_EQ(num(first, "member_count"), 2);
  EXPECT_EQ(num(first, "unread_count"), 0);

  EXPECT_EQ(str(garden, "id"), gid);
  EXPECT_EQ(keys(garden), (Texts{"id", "kind", "last_message", "member_count", "name", "owner_id",
                                        "push_muted", "read_message_id", "slug", "thumbnail", "unread_count"}));
  EXPECT_EQ(num(garden, "member_count"), 3);
  EXPECT_EQ(str(garden, "read_message_id"), "m2");  // the newest message when B joined
  EXPECT_EQ(num(garden, "unread_count"), 1);        // m3; m4 is B's own
  EXPECT_TRUE(flag(garden, "push_muted"));
  json::object last = obj(garden, "last_message");  // m4 is hidden for B
  // With m4 hidden, the last message falls back to m3. The attachment's URL is built from its id,
  // "att1", and the storage key "att1.png" is not given away.
  EXPECT_EQ(json::encode(last),
            R"({"attachments":[{"id":"att1","file_name":"a.png","mime_type":"image/png","size_bytes":5,)"
            R"("url":"/media/att1"}],"body":"body m3","created_at":"2027-01-15T08:00:03Z","id":"m3"})");

  EXPECT_EQ(str(direct, "kind"), "direct");
  EXPECT_EQ(str(direct, "name"), "");
  EXPECT_EQ(str(direct, "slug"), "");

  // Added by the owner, C starts without a read marker: every message of
  // others is unread. A has no marker either and sees B's m4.
  json::object forC = list(c->call("conversations"), "data")[0].get_object();
  EXPECT_FALSE(forC.contains("read_message_id"));
  // m1 to m4 all come from A or B, so all four count for C.
  EXPECT_EQ(num(forC, "unread_count"), 4);
  EXPECT_FALSE(flag(forC, "push_muted"));
  json::array forA = list(a->call("conversations"), "data");
  ASSERT_EQ(forA.size(), 2u);
  // A's own m1 to m3 never count as unread, even without a marker, which leaves m4. B's hiding of
  // it has no effect here.
  EXPECT_EQ(num(forA[1].get_object(), "unread_count"), 1);
  EXPECT_EQ(str(obj(forA[1].get_object(), "last_message"), "id"), "m4");
}

TEST_P(Conversations, SearchByNameAndSlug) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  // Created from 21 down to 1, so that results in name order cannot be mistaken for creation
  // order. One more than the 20 that a search returns shows the cut.
  for (int i = 21; i >= 1; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "Team %02d", i);
    // The two-digit numbers make the order of the texts the same as the order of the numbers.
    ASSERT_EQ(errorCode(create(*a, "group", name)), "");
  }
  // A name outside ASCII, to show that ignoring case works for Cyrillic too. B joins this one so
  // that a result with "joined" set exists.
  json::object elk = obj(create(*a, "channel", "Ёлка"), "data");
  ASSERT_EQ(errorCode(b->call("join_conversation", {{"name", str(elk, "slug")}})), "");

  // Also checks that each answer is a list with a "data" field, even when nothing matches, so an
  // empty result below means no match and not an error.
  auto search = [&](Client& who, std::string_view query, std::string_view kind) {
    json::object reply = who.call("search_conversations", {{"name", query}, {"kind", kind}});
    EXPECT_EQ(str(reply, "type"), "conversations") << json::encode(reply);
    EXPECT_TRUE(reply.contains("data"));
    std::vector<std::string> names;
    for (const auto& v : list(reply, "data")) names.push_back(str(v.get_object(), "name"));
    return names;
  };
  std::vector<std::string> first20;
  for (int i = 1; i <= 20; ++i) first20.push_back((i < 10 ? "Team 0" : "Team ") + std::to_string(i));
  // The query is trimmed and its case ignored. Team 21 matches as well but falls off the end of
  // the list.
  EXPECT_EQ(search(*b, "  tEAm ", "group"), first20);
  // A leading "@" switches from names to slugs. All group slugs start with "group_", so all 21
  // groups match and are cut to the same first 20.
  EXPECT_EQ(search(*b, "@group_", "group"), first20);
  EXPECT_TRUE(search(*b, "group_", "group").empty());  // slugs need the "@"
  // Each group's name contains a "t", so the empty result comes from the query being a single
  // character long.
  EXPECT_TRUE(search(*b, "t", "group").empty());
  // A kind that cannot be searched gives an empty list and not a refusal.
  EXPECT_TRUE(search(*b, "team", "direct").empty());
  EXPECT_TRUE(search(*b, "team", "channel").empty());
  EXPECT_EQ(search(*b, "ЁЛ", "channel"), (Texts{"Ёлка"}));
  EXPECT_EQ(search(*b, "@" + str(elk, "slug"), "channel"), (Texts{"Ёлка"}));

  json::object item = list(b->call("search_conversations", {{"name", "ёлка"}, {"kind", "channel"}}), "data")[0]
                          .get_object();
  // Results carry "joined" in place of the unread count, mute flag and member count of the
  // conversation list, since the searcher need not be a member.
  EXPECT_EQ(keys(item), (Texts{"id", "joined", "kind", "name", "owner_id", "slug", "thumbnail"}));
  EXPECT_TRUE(flag(item, "joined"));
  item = list(b->call("search_conversations", {{"name", "Team 07"}, {"kind", "group"}}), "data")[0].get_object();
  EXPECT_FALSE(flag(item, "joined"));
  EXPECT_EQ(num(item, "owner_id"), a->uid);
}

// Who hears what while users look at, join and leave a public group.
TEST_P(Conversations, PreviewJoinLeaveAndTheirEvents) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto viewer = in.user("viewer@example.com");
  auto joiner = in.user("joiner@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(owner && viewer && joiner && outsider);
  json::object g = obj(create(*owner, "group", "Club"), "data");
  std::string gid = str(g, "id"), slug = str(g, "slug");

  // The viewer looks without joining.
  json::object opened = viewer->call("open_named_conversation", {{"name", "  " + slug + " "}});
  ASSERT_EQ(str(opened, "type"), "conversation") << json::encode(opened);
  EXPECT_EQ(json::encode(obj(opened, "data")),
            R"({"id":")" + gid + R"(","joined":false,"kind":"group","member_count":1,"name":"Club","owner_id":)" +
                std::to_string(owner->uid) + R"(,"slug":")" + slug + R"("})");
  // Looking leaves no trace among the members: the one row is the owner's.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=?", {gid}), 1);

  // Someone joins: members are told, the viewer sees the new count.
  json::object joined = joiner->call("join_conversation", {{"name", slug}});
  EXPECT_TRUE(flag(obj(joined, "data"), "joined"));
  EXPECT_EQ(num(obj(joined, "data"), "member_count"), 2);
  auto told = owner->drain();
  ASSERT_EQ(told.size(), 1u);
  // The event says that something changed, not in which conversation; it has no "data" at all.
  EXPECT_EQ(json::encode(told[0]), R"({"type":"conversations_changed"})");
  EXPECT_EQ(joiner->drainTypes(), (Texts{"conversations_changed"}));
  auto seen = viewer->drain();
  ASSERT_EQ(seen.size(), 1u);
  // A viewer gets details that members do not: the conversation, the kind of change and the new
  // count of 2. The message id is empty because the change is about members.
  EXPECT_EQ(json::encode(seen[0]), R"({"data":{"conversation_id":")" + gid +
                                       R"(","kind":"members","member_count":2,"message_id":""},"type":"preview_changed"})");
  // The outsider neither joined nor opened the group, so it stands for all users who must hear
  // nothing.
  EXPECT_TRUE(outsider->drain().empty());

  // Joining again changes nothing and tells nobody.
  joined = joiner->call("join_conversation", {{"name", slug}});
  EXPECT_TRUE(flag(obj(joined, "data"), "joined"));
  EXPECT_EQ(num(obj(joined, "data"), "member_count"), 2);
  EXPECT_TRUE(owner->drain().empty());
  EXPECT_TRUE(viewer->drain().empty());
  // A member opening it registers no preview.
  EXPECT_TRUE(flag(obj(owner->call("open_named_conversation", {{"name", slug}}), "data"), "joined"));

  // The viewer joins: its preview ends, so it hears only as a member.
  EXPECT_EQ(num(obj(viewer->call("join_conversation", {{"name", slug}}), "data"), "member_count"), 3);
  // A single event, and not a preview_changed: had the preview outlived the join, the viewer would
  // have been told twice.
  EXPECT_EQ(viewer->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_EQ(joiner->drainTypes(), (Texts{"conversations_changed"}));

  // Leaving but going on looking: the rest hear of it, the leaver sees the
  // count as a viewer again.
  json::object left = viewer->call("leave_conversation", {{"conversation_id", gid}, {"mode", "preview"}});
  EXPECT_EQ(str(left, "type"), "conversation_left");
  EXPECT_TRUE(flag(left, "ok"));
  EXPECT_FALSE(left.contains("data"));
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_EQ(joiner->drainTypes(), (Texts{"conversations_changed"}));
  seen = viewer->drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(str(seen[0], "type"), "preview_changed");
  // Owner and joiner remain; the count sent to the leaver is already without it.
  EXPECT_EQ(num(obj(seen[0], "data"), "member_count"), 2);

  // Renaming tells members only, not viewers.
  EXPECT_EQ(str(owner->call("rename_conversation", {{"conversation_id", gid}, {"name", "Club 2"}}), "type"),
            "conversation_updated");
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_EQ(joiner->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_TRUE(viewer->drain().empty());
  EXPECT_TRUE(outsider->drain().empty());

  // After closing the preview, a plain leave tells the viewer nothing.
  EXPECT_EQ(str(viewer->call("close_preview", {{"conversation_id", gid}}), "type"), "close_preview");
  // Without a mode the leaver gets just its reply: the joiner's drain below is empty, in contrast
  // to the viewer's after leaving with "preview".
  EXPECT_EQ(errorCode(joiner->call("leave_conversation", {{"conversation_id", gid}})), "");
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_TRUE(viewer->drain().empty());
  EXPECT_TRUE(joiner->drain().empty());

  // Runs after the steps above, so the joiner is a former member by now. An unknown id and an
  // unknown slug get different codes. "Group_" plus the slug from its seventh character on is the
  // real slug with a capital, which shows that the lookup minds case, and a conversation's id does
  // not work in place of its slug.
  struct Refusal {
    Client* who;
    std::string type;
    json::object fields;
    std::string code;
  } refusals[] = {
      {owner.get(), "leave_conversation", {{"conversation_id", gid}},
       "the_creator_cannot_leave_delete_the_channel_or_group_instead"},
      {joiner.get(), "leave_conversation", {{"conversation_id", gid}}, "you_are_not_a_member"},
      {joiner.get(), "leave_conversation", {{"conversation_id", "nope"}}, "channel_or_group_unavailable"},
      {joiner.get(), "open_named_conversation", {{"name", "Group_" + slug.substr(6)}}, "conversation_not_found"},
      {joiner.get(), "open_named_conversation", {{"name", "group_ab"}}, "conversation_not_found"},
      {joiner.get(), "join_conversation", {{"name", "group_nosuchslug"}}, "conversation_not_found"},
      {joiner.get(), "join_conversation", {{"name", gid}}, "conversation_not_found"},
  };
  for (Refusal& r : refusals) EXPECT_EQ(errorCode(r.who->call(r.type, r.fields)), r.code) << r.type << " " << r.code;
  // A join of a conversation without messages sets no read marker.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_reads WHERE conversation_id=?", {gid}), 0);
}

// Fills every table that hangs on a conversation, deletes one of two groups, and checks that its
// rows and files go while those of the other stay.
TEST_P(Conversations, DeleteRemovesEverythingAndTellsFormerMembers) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto member = in.user("member@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(owner && member && outsider);
  auto ownerMain = owner->second(in.port);  // the newest connection is the main one
  ASSERT_TRUE(ownerMain);
  std::string gid = str(obj(create(*owner, "group", "Doomed"), "data"), "id");
  // The control: what belongs to this group has to survive.
  std::string kept = str(obj(create(*owner, "group", "Kept"), "data"), "id");
  ASSERT_EQ(errorCode(owner->call("add_member", {{"conversation_id", gid}, {"email", member->email}})), "");
  ASSERT_EQ(errorCode(owner->call("set_conversation_avatar", {{"conversation_id", gid}, {"body", pngDataURL(8, 8)}})), "");

  insertMessage(in, "d1", gid, member->uid, 1);
  insertMessage(in, "d2", gid, owner->uid, 2);
  insertMessage(in, "k1", kept, owner->uid, 3);
  // shared.png is named by a message in each group, only.png by one in the doomed group alone. A
  // file may go only when no remaining attachment names it.
  in.exec(R"(INSERT INTO attachments(id,message_id,file_name,storage_key) VALUES
      ('a1','d1','one.png','only.png'), ('a2','d2','two.png','shared.png'), ('a3','k1','three.png','shared.png'))");
  // An empty key gives the media directory itself. It and the files are made by hand, because the
  // attachment rows are inserted directly and nothing was uploaded.
  std::filesystem::create_directories(in.mediaFile(""));
  for (const char* key : {"only.png", "shared.png"}) std::ofstream(in.mediaFile(key)) << "bytes";
  // One reaction on each side, so the count of 1 at the end catches both deleting too little and
  // deleting too much.
  in.exec("INSERT INTO message_reactions(message_id,user_id,emoji) VALUES('d1',?,'+'),('k1',?,'+')",
          {owner->uid, owner->uid});
  in.exec("INSERT INTO message_deliveries(message_id,user_id) VALUES('d2',?)", {member->uid});
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES('d1',?)", {owner->uid});
  in.exec("INSERT INTO conversation_reads(conversation_id,user_id,message_id) VALUES(?,?,'d2')", {gid, member->uid});
  in.exec("INSERT INTO conversation_push_mutes(conversation_id,user_id) VALUES(?,?)", {gid, member->uid});
  // Throws away the events of adding the member and setting the picture, so that the deletion's
  // event is the single one expected later.
  owner->drain();
  ownerMain->drain();
  member->drain();

  // Membership is not enough to delete. The refused attempt also tells nobody, or the member would
  // have more than one event below.
  EXPECT_EQ(errorCode(member->call("delete_conversation", {{"conversation_id", gid}})),
            "only_the_creator_can_delete_a_channel_or_group");
  json::object reply = owner->call("delete_conversation", {{"conversation_id", gid}});
  EXPECT_EQ(str(reply, "type"), "conversation_deleted");
  EXPECT_TRUE(flag(reply, "ok"));
  EXPECT_FALSE(reply.contains("data"));

  // Main connections only: the owner's older connection hears nothing.
  std::string event = R"({"data":{"conversation_id":")" + gid + R"("},"type":"conversation_deleted"})";
  auto onMain = ownerMain->drain();
  ASSERT_EQ(onMain.size(), 1u);
  EXPECT_EQ(json::encode(onMain[0]), event);
  auto onMember = member->drain();
  ASSERT_EQ(onMember.size(), 1u);
  EXPECT_EQ(json::encode(onMember[0]), event);
  EXPECT_TRUE(owner->drain().empty());
  EXPECT_TRUE(outsider->drain().empty());

  // Each query takes the deleted group's id as its single parameter.
  struct Remaining {
    const char* sql;
    int64_t count;
  } remaining[] = {
      {"SELECT COUNT(*) FROM conversations WHERE id=?", 0},
      {"SELECT COUNT(*) FROM conversation_members WHERE conversation_id=?", 0},
      {"SELECT COUNT(*) FROM conversation_avatars WHERE conversation_id=?", 0},
      {"SELECT COUNT(*) FROM conversation_reads WHERE conversation_id=?", 0},
      {"SELECT COUNT(*) FROM conversation_push_mutes WHERE conversation_id=?", 0},
      {"SELECT COUNT(*) FROM messages WHERE conversation_id=?", 0},
  };
  for (const Remaining& r : remaining) EXPECT_EQ(in.count(r.sql, {gid}), r.count) << r.sql;
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM attachments WHERE message_id IN ('a1','d1','d2')"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_reactions"), 1);  // k1's
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_deliveries"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_hidden"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE conversation_id=?", {kept}), 1);
  EXPECT_FALSE(std::filesystem::exists(in.mediaFile("only.png")));
  EXPECT_TRUE(std::filesystem::exists(in.mediaFile("shared.png")));  // still named by k1

  // Deleting twice is refused, not quietly accepted.
  EXPECT_EQ(errorCode(owner->call("delete_conversation", {{"conversation_id", gid}})), "channel_or_group_unavailable");
  // A direct chat is answered like an unknown id, even to the user who is set as its owner.
  in.exec("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES('dm','direct','','',?)", {owner->uid});
  EXPECT_EQ(errorCode(owner->call("delete_conversation", {{"conversation_id", "dm"}})), "channel_or_group_unavailable");
}

// Two tables of requests run in order on the same group and channel, so a case that succeeds
// changes what the later ones find. The counts and events afterwards sum up the whole run.
TEST_P(Conversations, MembersNamesAndPictures) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto member = in.user("member@example.com");
  ASSERT_TRUE(owner && member);
  std::string group = str(obj(create(*owner, "group", "G"), "data"), "id");
  std::string channel = str(obj(create(*owner, "channel", "C"), "data"), "id");

  // Writes a bot straight into the tables. Its user row has "@" and the handle as email, which is
  // how add_member finds it below. A deleted bot gets no managed_bots or bot_settings row, hence
  // the early return.
  auto bot = [&](const std::string& handle, const std::string& role, const std::string& status, bool groups,
                 bool channels) {
    in.exec("INSERT INTO users(email,password_hash,display_name,role) VALUES(?,'',?,?)", {"@" + handle, handle, role});
    // count() simply returns the number that a query yields, here the new user's id.
    int64_t id = in.count("SELECT id FROM users WHERE email=?", {"@" + handle});
    if (role != "managed_bot") return;
    in.exec("INSERT INTO managed_bots(handle,owner_id,status) VALUES(?,?,?)", {handle, owner->uid, status});
    in.exec("INSERT INTO bot_settings(bot_id,allow_groups,allow_channels) VALUES(?,?,?)", {id, groups, channels});
  };
  // One bot for each reason to refuse: deleted, active but open to channels only, and open to both
  // but still pending.
  bot("gonebot", "deleted_bot", "", false, false);
  bot("chanbot", "managed_bot", "active", false, true);
  bot("waitbot", "managed_bot", "pending", true, true);

  // An unknown conversation gets the same answer as one owned by somebody else. chanbot is refused
  // for the group but accepted for the channel, so the two permissions are looked at separately,
  // and a pending bot is refused even though its settings allow both. The last address differs
  // from the stored one in case and blanks and still finds the member.
  struct Case {
    std::string who;  // "owner" or "member"
    std::string conversation, email, code;
  } cases[] = {
      {"member", group, owner->email, "only_the_conversation_owner_can_add_members"},
      {"owner", "nope", member->email, "only_the_conversation_owner_can_add_members"},
      {"owner", group, "nobody@example.com", "user_not_found"},
      {"owner", group, "@gonebot", "bot_unavailable"},
      {"owner", group, "@chanbot", "bot_invites_disabled"},
      {"owner", channel, "@chanbot", ""},
      {"owner", group, "@waitbot", "bot_invites_disabled"},
      {"owner", group, owner->email, ""},  // already the owner: nothing changes
      {"owner", group, "  MEMBER@Example.com ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorCode((c.who == "owner" ? owner : member)
                            ->call("add_member", {{"conversation_id", c.conversation}, {"email", c.email}})),
              c.code)
        << c.email;
  // The owner and the member: adding the owner again made no second row, and the next check shows
  // that it did not lower the role either.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=?", {group}), 2);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=? AND user_id=? AND role='owner'",
                     {group, owner->uid}),
            1);
  // Only the added user hears of it (the owner too, for adding itself).
  EXPECT_EQ(member->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));

  std::string good = pngDataURL(96, 96);
  // The picture may be 96 pixels each way, tested one side at a time. Cutting 8 characters keeps
  // whole base64 groups but loses the end of the PNG; "!" is outside the alphabet. URL lengths
  // here go up in steps of four, and 65534 passes while the next, 65538, is refused. The plain
  // picture comes after the padded one, so it is the one left in place.
  struct Edit {
    std::string who, type, conversation, value, code;
  } edits[] = {
      {"owner", "rename_conversation", group, "  ", "conversation_name_must_be_between_1_and_120_characters"},
      {"owner", "rename_conversation", group, std::string(121, 'x'), "conversation_name_must_be_between_1_and_120_characters"},
      {"member", "rename_conversation", group, "Mine", "conversation_owner_required"},
      {"owner", "rename_conversation", "nope", "Mine", "conversation_owner_required"},
      {"owner", "set_conversation_avatar", group, "", "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, pngDataURL(97, 96), "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, pngDataURL(96, 97), "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, "data:image/jpeg;base64," + base64("\xff\xd8\xff\xe0"), "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, good.substr(0, good.size() - 8), "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, good + "!", "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, paddedDataURL(65538), "invalid_avatar"},
      {"owner", "set_conversation_avatar", group, paddedDataURL(65534), ""},
      {"member", "set_conversation_avatar", group, good, "conversation_owner_required"},
      {"owner", "set_conversation_avatar", group, good, ""},
      {"owner", "rename_conversation", group, "  Renamed  ", ""},
  };
  for (const Edit& e : edits) {
    json::object fields{{"conversation_id", e.conversation}};
    // A new name travels in "name", a picture in "body".
    fields[e.type == "rename_conversation" ? "name" : "body"] = e.value;
    json::object reply = (e.who == "owner" ? owner : member)->call(e.type, fields);
    // A picture's URL can run to 65538 characters, so a failure prints its start and its length.
    EXPECT_EQ(errorCode(reply), e.code) << e.type << " " << e.value.substr(0, 40) << " " << e.value.size();
    if (e.code.empty()) {
      EXPECT_EQ(str(reply, "type"), "conversation_updated");
    }
  }
  json::array items = list(member->call("conversations"), "data");
  // The channel is missing here because the member was never added to it.
  ASSERT_EQ(items.size(), 1u);
  json::object g = items[0].get_object();
  EXPECT_EQ(str(g, "thumbnail"), good);  // the data URL itself
  EXPECT_EQ(str(g, "name"), "Renamed");
  // Each successful edit told the members once.
  EXPECT_EQ(member->drainTypes(), (Texts{"conversations_changed", "conversations_changed", "conversations_changed"}));
}

// With the option off, channels cannot be reached by slug any more, while owners and existing
// members go on working with them. Groups are not affected.
TEST_P(Conversations, ChannelsWhileTheSocialNetworkIsOff) {
  Instance& in = start({{"social_network", false}});
  auto owner = in.user("owner@example.com");
  auto member = in.user("member@example.com");
  ASSERT_TRUE(owner && member);
  // Creating a channel still works, and the kind is not turned into "group".
  json::object ch = obj(create(*owner, "channel", "Radio"), "data");
  ASSERT_EQ(str(ch, "kind"), "channel");
  json::object gr = obj(create(*owner, "group", "Radio club"), "data");

  for (const char* type : {"open_named_conversation", "join_conversation"}) {
    // Refused to both users, so not even being the owner opens a channel by its slug.
    EXPECT_EQ(errorCode(member->call(type, {{"name", str(ch, "slug")}})), "social_network_disabled") << type;
    EXPECT_EQ(errorCode(owner->call(type, {{"name", str(ch, "slug")}})), "social_network_disabled") << type;
  }
  EXPECT_EQ(errorCode(member->call("open_named_conversation", {{"name", str(gr, "slug")}})), "");

  // Members of a channel still hear of its changes and still list it.
  ASSERT_EQ(errorCode(owner->call("add_member", {{"conversation_id", str(ch, "id")}, {"email", member->email}})), "");
  EXPECT_EQ(member->drainTypes(), (Texts{"conversations_changed"}));
  ASSERT_EQ(errorCode(owner->call("rename_conversation", {{"conversation_id", str(ch, "id")}, {"name", "Radio 2"}})), "");
  EXPECT_EQ(member->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));
  json::array items = list(member->call("conversations"), "data");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0].get_object(), "name"), "Radio 2");

  // Leaving to look on is no way back in: the channel cannot be previewed.
  EXPECT_EQ(errorCode(member->call("leave_conversation", {{"conversation_id", str(ch, "id")}, {"mode", "preview"}})), "");
  EXPECT_EQ(owner->drainTypes(), (Texts{"conversations_changed"}));
  EXPECT_TRUE(member->drain().empty());
}

// TEST_P bodies run only for the parameters that an instantiation supplies; without this line none
// of the tests above would run.
VELKO_ON_BOTH_DRIVERS(Conversations);

// The server object itself on one database, without the binary around it.
class ConversationStore : public DatabaseTest {};

// A console request holds the administration lock while it waits for the
// database; a creation that took the database first and then waited for
// that lock would hold both sides up.
TEST_P(ConversationStore, CreationWaitsForTheAdministrationLockBeforeTheDatabase) {
  auto database = open();
  ASSERT_TRUE(database);
  // The server takes over the database, so the test reaches it through server.db from here on.
  app::Server server(cfg(), std::move(database));
  app::request req;
  req.type = "create_conversation";
  req.name = "Late";
  app::response reply;
  // Plays the console request: this thread holds the lock and then goes to the database.
  std::unique_lock console(server.admin.mu);
  // Only the new thread touches `reply` until join() returns, so it needs no lock of its own.
  std::thread creation([&] { reply = server.createConversation(7, req); });
  // Too short a wait could merely let a wrong order go unnoticed; it cannot make a right one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach the lock
  // The creation should be waiting for the lock with no hold on the database, so this transaction
  // has to start and commit at once.
  auto tx = server.db->begin();
  // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined, which
  // ends the whole program.
  EXPECT_TRUE(tx.ok()) << tx.error().message();
  if (tx.ok()) {
    EXPECT_TRUE((*tx)->exec("INSERT INTO server_settings(singleton,instance,options) VALUES(1,'i','{}')").ok());
    EXPECT_FALSE((*tx)->commit());
  }
  // Has to come before join(), because the creation cannot finish while this thread holds the
  // lock.
  console.unlock();
  creation.join();
  EXPECT_TRUE(reply.ok) << reply.error_code;
}

// Who may read and who hears of a wall, its discussion, a channel, its
// discussions and a direct chat; then the same with the social network
// switched off while the server runs.
TEST_P(ConversationStore, AccessRulesAndAudience) {
  auto database = open();
  ASSERT_TRUE(database);
  app::Server s(cfg(), std::move(database));
  // Stops short of ending the test on a failed statement but reports it with its text.
  auto exec = [&](std::string_view sql) { EXPECT_TRUE(s.db->exec(sql).ok()) << sql; };
  // User 1 owns the wall and the channel; 2, 3 and 4 hold 1 as a contact,
  // 1 blocked 3 and 4 blocked 1; 5 is a stranger.
  exec(R"(INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES
      ('wall:1','wall','','',1), ('ch','channel','C','channel_abc',1), ('dm','direct','','',1),
      ('d-post','discussion','','',1), ('d-gone','discussion','','',1), ('d-wall','discussion','','',1))");
  // The members of the discussions are chosen to differ from the readers of their posts: 5 is in
  // d-post but not in the channel, 3 is in d-wall but blocked by the wall's owner.
  exec(R"(INSERT INTO conversation_members(conversation_id,user_id) VALUES ('wall:1',1), ('ch',1), ('ch',2),
      ('dm',1), ('dm',2), ('d-post',2), ('d-post',5), ('d-gone',2), ('d-wall',2), ('d-wall',3))");
  exec("INSERT INTO contacts(user_id,contact_id) VALUES (2,1), (3,1), (4,1)");
  exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES (1,3), (4,1)");
  exec("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES ('p','ch',1,'post'), ('w','wall:1',1,'post')");
  // The post "gone" has no message row, so its discussion hangs on nothing.
  exec(R"(INSERT INTO channel_post_discussions(post_id,conversation_id) VALUES
      ('p','d-post'), ('gone','d-gone'), ('w','d-wall'))");

  // Asks for each of the five users in turn, so the result is in ascending order and can be
  // compared directly.
  auto readers = [&](const std::string& id, bool source) {
    std::vector<int64_t> out;
    for (int64_t uid = 1; uid <= 5; ++uid)
      if (source ? s.canReadSource(uid, id) : s.canReadConversation(uid, id)) out.push_back(uid);
    return out;
  };
  // Sorted, so that the test does not depend on the order in which the server lists users.
  auto audience = [&](const std::string& id) {
    std::vector<int64_t> out = s.audience(id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<int64_t>;
  struct Case {
    std::string id;
    Ids sourceReaders, readers, audience;
  };
  // Compares three answers for each conversation: who passes canReadSource, who passes
  // canReadConversation, and who is told of events.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(readers(c.id, true), c.sourceReaders) << c.id;
      EXPECT_EQ(readers(c.id, false), c.readers) << c.id;
      EXPECT_EQ(audience(c.id), c.audience) << c.id;
    }
  };
  // The wall is open to its owner and to those who hold the owner as a contact, except 3, whom the
  // owner blocked; 4 blocked the owner and can still read. For a discussion the first list is its
  // members, the second the readers of the post's channel or wall, and the audience is whoever is
  // in both: {2,5} and {1,2} give {2} for d-post, {2,3} and {1,2,4} give {2} for d-wall. Without
  // its post, d-gone has neither readers nor audience.
  check({
      {"wall:1", {1, 2, 4}, {1, 2, 4}, {1, 2, 4}},
      {"ch", {1, 2}, {1, 2}, {1, 2}},
      {"dm", {1, 2}, {1, 2}, {1, 2}},
      {"d-post", {2, 5}, {1, 2}, {2}},  // read through the channel, not the discussion's members
      {"d-gone", {2}, {}, {}},
      {"d-wall", {2, 3}, {1, 2, 4}, {2}},
      {"nope", {}, {}, {}},
  });

  {
    // The options are changed under the administration lock, and the inner block releases it
    // before check() calls the server again, which may need the same lock.
    std::lock_guard lock(s.admin.mu);
    s.admin.id = "running";
    s.admin.opts = cfg();
    s.admin.opts.SocialNetwork = false;
  }
  // canReadSource gives the same answers as before, and the direct chat is untouched. Walls and
  // channels can no longer be read, nor can the discussions that depend on them. The channel keeps
  // its audience, but the discussion of its post loses its own, because there the audience must
  // also be able to read the post.
  check({
      {"wall:1", {1, 2, 4}, {}, {}},
      {"ch", {1, 2}, {}, {1, 2}},  // members still hear of it
      {"dm", {1, 2}, {1, 2}, {1, 2}},
      {"d-post", {2, 5}, {}, {}},
      {"d-wall", {2, 3}, {}, {}},
  });
}

VELKO_ON_BOTH_DRIVERS(ConversationStore);

}  // namespace
}  // namespace velko
