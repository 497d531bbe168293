// Forwards over the real protocol: the origin a copy remembers for every
// kind of source, re-forwarding, forwarding out of a public preview, the
// refusals, and opening the origin again in each of its forms.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// The helpers keep the tests short: forward and openSource send the two requests under test and
// return the whole reply, and origin reads what the server stored about a copy. Replies show what
// a client sees while origin shows what is kept, so most successful forwards are checked through
// both.
class Forwards : public MessagingTest {
 protected:
  // The target is the id of a user and not of a conversation. The server finds or opens the chat
  // of the pair, and the reply names it.
  static json::object forward(Client& who, const std::string& message, int64_t target) {
    return who.call("forward_message", {{"message_id", message}, {"target_id", target}});
  }
  // The origin row of a copy as "kind|source_id|name".
  std::string origin(const std::string& copy) {
    // The query goes to the running instance, so a test has to call start first.
    auto row = instance_->database().fetchRow(
        db::query(instance_->database().driver(), "SELECT kind,source_id,name FROM message_forwards WHERE message_id=?"),
        {copy});
    // A fetch that fails yields a word without bars, which equals no expected origin and so shows
    // up in the comparison.
    if (!row.ok()) return "none";
    return (*row)[0].toText() + "|" + (*row)[1].toText() + "|" + (*row)[2].toText();
  }
  static json::object openSource(Client& who, const std::string& copy) {
    // The type of a successful reply depends on the origin: direct for a person, conversation for
    // a public group, and the name of the request itself for a plain description.
    return who.call("open_forward_source", {{"message_id", copy}});
  }
};

// User a can read a source of every kind and forwards one message of each to b. The later steps
// reuse the copies and contacts made here, so their order matters.
TEST_P(Forwards, OriginsOfEveryKindOfSource) {
  Instance& in = start();
  auto a = in.user("a@example.com", "Anna");
  auto b = in.user("b@example.com", "Boris");
  // This user has an empty display name, so the origin of the message fromc has to carry the
  // fallback text in its place.
  auto c = in.user("c@example.com", "");
  auto owner = in.user("owner@example.com", "Olga");
  auto stranger = in.user("stranger@example.com");
  auto d = in.user("d@example.com", "Dina");
  ASSERT_TRUE(a && b && c && owner && stranger && d);
  // Each pair puts the second user on the contact list of the first. There is none for c or
  // stranger, which the refusals rely on, and a holds owner without being held in return.
  for (auto [x, y] : std::vector<std::pair<int64_t, int64_t>>{
           {a->uid, b->uid}, {b->uid, a->uid}, {a->uid, owner->uid}, {a->uid, d->uid}, {d->uid, a->uid}})
    contact(x, y);
  std::string channel = room(*owner, {a.get()}, "channel", "News");
  std::string group = room(*owner, {a.get()}, "group", "Club");
  std::string wall = insertConversation("wall", {owner->uid}, "");
  std::string ownWall = insertConversation("wall", {a->uid}, "");
  std::string chat = direct(a->uid, c->uid);
  std::string saved = insertConversation("saved", {a->uid}, "");
  // User a is not a member of this group, so the message secret in it is out of reach.
  std::string closed = room(*owner, {}, "group", "Closed");
  insertMessage(in, "post", channel, owner->uid, 1);
  insertMessage(in, "said", group, owner->uid, 2);
  insertMessage(in, "wallpost", wall, owner->uid, 3);
  insertMessage(in, "ownpost", ownWall, a->uid, 4);
  insertMessage(in, "fromc", chat, c->uid, 5);
  insertMessage(in, "note", saved, a->uid, 6);
  insertMessage(in, "secret", closed, owner->uid, 7);
  insertMessage(in, "hidden", group, owner->uid, 8);
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES('hidden',?)", {a->uid});

  // The expected origin has the form kind, source id and name, joined by bars. Channel, group and
  // wall are stored with the id of the conversation, and the unnamed wall takes the name of its
  // owner. A message from a direct or saved chat is stored as a user with the id of its author, so
  // the private conversation itself is not named.
  struct Case {
    std::string message, origin;
  } cases[] = {
      {"post", "channel|" + channel + "|News"},
      {"said", "group|" + group + "|Club"},
      {"wallpost", "wall|" + wall + "|Olga"},
      {"fromc", "user|" + std::to_string(c->uid) + "|\u041f\u043e\u043b\u044c\u0437\u043e\u0432\u0430\u0442\u0435\u043b\u044c"},
      {"note", "user|" + std::to_string(a->uid) + "|Anna"},
  };
  std::string chatAB;
  for (const Case& k : cases) {
    json::object reply = forward(*a, k.message, b->uid);
    ASSERT_EQ(str(reply, "type"), "message_ack") << k.message << json::encode(reply);
    json::object item = obj(reply, "data");
    EXPECT_EQ(str(item, "body"), "body " + k.message);
    // The name is the part after the last bar: an origin ending in |News gives News. This works as
    // long as no name contains a bar.
    EXPECT_EQ(str(item, "forward_name"), k.origin.substr(k.origin.rfind('|') + 1)) << k.message;
    EXPECT_EQ(origin(str(item, "id")), k.origin);
    // Each round overwrites the value. That all five copies went to the same chat is shown by the
    // history page below, which holds exactly five.
    chatAB = str(item, "conversation_id");
  }
  // The copies are ordinary messages of the pair's chat, named by their origin.
  json::array page = list(b->call("history", {{"conversation_id", chatAB}}), "data");
  ASSERT_EQ(page.size(), 5u);
  for (const auto& v : page) EXPECT_FALSE(str(v.as_object(), "forward_name").empty());
  EXPECT_EQ(ofType(b->drain(), "message").size(), 5u);

  // A forward of a forward keeps the first origin, whoever sends it on.
  std::string copy = str(page[0].as_object(), "id");
  // The origin is read from the copy itself, so it does not matter which of the five stands first
  // on the page.
  std::string first = origin(copy);
  json::object again = forward(*b, copy, a->uid);
  ASSERT_EQ(errorCode(again), "");
  // The second copy was sent by b from the chat of the pair, yet its origin names neither b nor
  // that chat.
  EXPECT_EQ(origin(str(obj(again, "data"), "id")), first);
  EXPECT_EQ(str(obj(again, "data"), "forward_name"), first.substr(first.rfind('|') + 1));

  // The chat with a contact is opened when it does not exist yet.
  json::object opened = forward(*a, "post", d->uid);
  ASSERT_EQ(errorCode(opened), "");
  // No chat between a and d was set up, so the row for this conversation has to come from the
  // forward.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM direct_conversations WHERE conversation_id=?",
                     {str(obj(opened, "data"), "conversation_id")}),
            1);

  // A source that is missing, hidden by the user or in a foreign group gives the same code, so the
  // answer does not say which it was. User c is refused although a has a direct chat with c: the
  // contact row decides and not the chat.
  struct Refusal {
    std::string message;
    int64_t target;
    const char* code;
  } refusals[] = {
      {"", b->uid, "invalid_forward_request"},
      {"post", 0, "invalid_forward_request"},
      {"post", -4, "invalid_forward_request"},
      {"nope", b->uid, "message_unavailable"},
      {"hidden", b->uid, "message_unavailable"},
      {"secret", b->uid, "message_unavailable"},
      {"ownpost", b->uid, "cannot_forward_own_wall_post"},
      {"post", stranger->uid, "forward_target_must_be_a_contact"},
      {"post", c->uid, "forward_target_must_be_a_contact"},
  };
  // The number is taken before the refusals and compared after them, so the check does not depend
  // on how many forwards came earlier.
  int64_t copies = in.count("SELECT COUNT(*) FROM message_forwards");
  for (const Refusal& r : refusals) EXPECT_EQ(errorCode(forward(*a, r.message, r.target)), r.code) << r.message;
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_forwards"), copies);

  // A contact who does not hold the forwarder gets the copy as a request.
  contact(a->uid, stranger->uid);
  // The contact row just added goes from a to stranger alone. That turns the earlier refusal into
  // a pending request, and the copy still carries its origin.
  json::object pending = forward(*a, "said", stranger->uid);
  ASSERT_EQ(errorCode(pending), "");
  EXPECT_TRUE(flag(obj(pending, "data"), "request_pending"));
  EXPECT_EQ(str(obj(pending, "data"), "forward_name"), "Club");
  EXPECT_EQ(origin(str(obj(pending, "data"), "id")), "group|" + group + "|Club");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contact_requests WHERE sender_id=? AND recipient_id=?",
                     {a->uid, stranger->uid}),
            1);
  // The send path's own rules still hold: one request at a time.
  EXPECT_EQ(errorCode(forward(*a, "post", stranger->uid)),
            "request_sent_wait_for_contact_confirmation_message_was_not_sent");
  // A copy's text is not edited.
  EXPECT_EQ(errorCode(a->call("edit_message", {{"message_id", str(obj(opened, "data"), "id")}, {"body", "changed"}})),
            "message_unavailable");
}

// The viewer is not a member of the group. Whether the message can be forwarded depends on an open
// preview, so the same request is sent before opening it, while it is open, after closing it and
// after the slug is spoiled.
TEST_P(Forwards, OutOfAPublicPreview) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto viewer = in.user("viewer@example.com");
  auto friend_ = in.user("friend@example.com");
  ASSERT_TRUE(owner && viewer && friend_);
  contact(viewer->uid, friend_->uid);
  contact(friend_->uid, viewer->uid);
  json::object made = owner->call("create_conversation", {{"kind", "group"}, {"name", "Open"}});
  // The group is made through the protocol because the reply supplies the slug under which the
  // viewer opens it.
  std::string group = str(obj(made, "data"), "id"), slug = str(obj(made, "data"), "slug");
  std::string message = sent(*owner, group, "look");

  // The group is already public here, so this refusal shows that being able to open it is not
  // enough: the preview has to be open.
  EXPECT_EQ(errorCode(forward(*viewer, message, friend_->uid)), "message_unavailable");
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", slug}}), "type"), "conversation");
  json::object reply = forward(*viewer, message, friend_->uid);
  ASSERT_EQ(errorCode(reply), "");
  EXPECT_EQ(origin(str(obj(reply, "data"), "id")), "group|" + group + "|Open");
  viewer->call("close_preview", {{"conversation_id", group}});
  EXPECT_EQ(errorCode(forward(*viewer, message, friend_->uid)), "message_unavailable");

  // A group whose slug no longer passes is not public: its preview lets
  // nothing through.
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", slug}}), "type"), "conversation");
  // The slug changes while the preview stays open. The forward has to check again that the group
  // is public and cannot rely on the check made when it was opened.
  in.exec("UPDATE conversations SET slug='Not A Slug' WHERE id=?", {group});
  EXPECT_EQ(errorCode(forward(*viewer, message, friend_->uid)), "message_unavailable");
}

// Two messages differ in one point: the file behind k1 exists on disk, and the one behind the key
// missing is never written.
TEST_P(Forwards, FilesTravelWithTheCopyOrNothingIsStored) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  contact(a->uid, b->uid);
  contact(b->uid, a->uid);
  std::string group = room(*a, {b.get()}, "group", "Club");
  insertMessage(in, "withfile", group, a->uid, 1);
  insertMessage(in, "lostfile", group, a->uid, 2);
  // The directory has to exist first, because opening the stream would not create it.
  std::filesystem::create_directories(std::filesystem::path(in.mediaFile("k1")).parent_path());
  // The five bytes match the size_bytes stored for f1 below.
  std::ofstream(in.mediaFile("k1"), std::ios::binary) << "hello";
  in.exec("INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key) "
          "VALUES ('f1', 'withfile', 'hello.txt', 'text/plain', 5, 'k1'), "
          "('f2', 'lostfile', 'gone.txt', 'text/plain', 5, 'missing')");

  json::object reply = forward(*a, "withfile", b->uid);
  ASSERT_EQ(errorCode(reply), "") << json::encode(reply);
  json::array files = list(obj(reply, "data"), "attachments");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(str(files[0].as_object(), "file_name"), "hello.txt");
  // The copy has its own attachment row but the same storage key, so source and copy name one
  // stored file.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM attachments WHERE message_id=? AND storage_key='k1'",
                     {str(obj(reply, "data"), "id")}),
            1);

  // A file that cannot be copied fails the whole forward: no copy, no origin.
  int64_t messages = in.count("SELECT COUNT(*) FROM messages"), origins = in.count("SELECT COUNT(*) FROM message_forwards");
  EXPECT_EQ(errorCode(forward(*a, "lostfile", b->uid)), "attachment_unavailable_or_expired");
  // Both numbers were taken just before the failing forward. A message stored ahead of its files
  // and then left behind would raise the first of them.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages"), messages);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM message_forwards"), origins);
}

// All copies are made by a and sent to b, and are then opened by different users. What an open
// returns depends on who asks: the same copy can lead a back to themselves and b to a chat with a.
TEST_P(Forwards, OpeningTheSource) {
  Instance& in = start();
  auto a = in.user("a@example.com", "Anna");
  auto b = in.user("b@example.com", "Boris");
  auto c = in.user("c@example.com", "Carl");
  auto owner = in.user("owner@example.com", "Olga");
  ASSERT_TRUE(a && b && c && owner);
  // User b holds owner as a contact, which the wall needs further down. Nobody holds c, so the
  // origin that names c tests the case of somebody who is no contact.
  for (auto [x, y] : std::vector<std::pair<int64_t, int64_t>>{
           {a->uid, b->uid}, {b->uid, a->uid}, {a->uid, owner->uid}, {b->uid, owner->uid}})
    contact(x, y);
  json::object made = owner->call("create_conversation", {{"kind", "group"}, {"name", "Open"}});
  std::string open = str(obj(made, "data"), "id");
  std::string closed = room(*owner, {a.get()}, "group", "Closed");
  // Without a slug the group is not public, so its origin can be described to members but not
  // previewed by others.
  in.exec("UPDATE conversations SET slug='' WHERE id=?", {closed});
  std::string wall = insertConversation("wall", {owner->uid}, "Olga's wall");
  std::string chatAC = direct(a->uid, c->uid);
  std::string saved = insertConversation("saved", {a->uid}, "");
  insertMessage(in, "inopen", open, owner->uid, 1);
  insertMessage(in, "inclosed", closed, owner->uid, 2);
  insertMessage(in, "onwall", wall, owner->uid, 3);
  insertMessage(in, "fromc", chatAC, c->uid, 4);
  insertMessage(in, "mine", saved, a->uid, 5);
  // User a is not a member of the open group and needs this preview to forward from it.
  ASSERT_EQ(str(a->call("open_named_conversation", {{"name", str(obj(made, "data"), "slug")}}), "type"),
            "conversation");
  // Maps the id of each source to the id of its copy, so the checks below can name a copy by where
  // it came from.
  std::map<std::string, std::string> copies;
  for (const char* m : {"inopen", "inclosed", "onwall", "fromc", "mine"}) {
    json::object reply = forward(*a, m, b->uid);
    ASSERT_EQ(errorCode(reply), "") << m << json::encode(reply);
    copies[m] = str(obj(reply, "data"), "id");
  }
  a->call("close_preview", {{"conversation_id", open}});

  // A person: oneself, a contact, or somebody else.
  EXPECT_EQ(json::encode(obj(openSource(*a, copies["mine"]), "data")), R"({"kind":"self"})");
  // This is the copy that gave a the answer self. For b its author is a contact, so b gets the
  // direct chat with Anna.
  json::object contactChat = openSource(*b, copies["mine"]);
  EXPECT_EQ(str(contactChat, "type"), "direct");
  json::object chat = obj(contactChat, "data");
  EXPECT_EQ(num(chat, "contact_id"), a->uid);
  EXPECT_EQ(str(chat, "name"), "Anna");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM direct_conversations WHERE conversation_id=?", {str(chat, "id")}), 1);
  json::object preview = openSource(*b, copies["fromc"]);
  EXPECT_EQ(str(preview, "type"), "direct");
  // User c is no contact of b, so the reply is marked as a preview, though it has the same type as
  // a real chat.
  EXPECT_TRUE(flag(obj(preview, "data"), "contact_preview"));
  EXPECT_EQ(num(obj(preview, "data"), "contact_id"), c->uid);
  EXPECT_EQ(str(obj(preview, "data"), "name"), "Carl");
  // The block is set by c against b, the one who asks. The copy stays readable for b, but its
  // origin no longer opens.
  in.exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?)", {c->uid, b->uid});
  EXPECT_EQ(errorCode(openSource(*b, copies["fromc"])), "message_unavailable");

  // A public group opens as a preview for a non-member.
  json::object group = openSource(*b, copies["inopen"]);
  EXPECT_EQ(str(group, "type"), "conversation") << json::encode(group);
  EXPECT_EQ(str(obj(group, "data"), "id"), open);
  // Opening the origin does not make b a member.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM conversation_members WHERE conversation_id=? AND user_id=?", {open, b->uid}),
            0);

  // Any other source is described to those who read it.
  json::object described = openSource(*a, copies["inclosed"]);
  // The whole reply is compared, so a further field in the description would fail the test. The
  // request id is taken from the reply because it is not known beforehand.
  EXPECT_EQ(json::encode(described), json::encode(json::object{
                                         {"type", "open_forward_source"},
                                         {"ok", true},
                                         {"id", str(described, "id")},
                                         {"data", {{"id", closed}, {"kind", "group"}, {"name", "Closed"}, {"owner_id", owner->uid}}}}));
  // User b can read the copy but is not a member of the closed group, so holding a copy gives no
  // right to its source.
  EXPECT_EQ(errorCode(openSource(*b, copies["inclosed"])), "message_unavailable");
  json::object onWall = obj(openSource(*b, copies["onwall"]), "data");
  EXPECT_EQ(str(onWall, "kind"), "wall");
  EXPECT_EQ(str(onWall, "name"), "Olga's wall");
  EXPECT_EQ(num(onWall, "owner_id"), owner->uid);
  // The wall was open to b through this contact row. With the row gone the same copy is refused,
  // so access is decided anew at every opening.
  in.exec("DELETE FROM contacts WHERE user_id=? AND contact_id=?", {b->uid, owner->uid});
  EXPECT_EQ(errorCode(openSource(*b, copies["onwall"])), "message_unavailable");

  // Only readers of the copy, and not when they hid it or it is no copy.
  EXPECT_EQ(errorCode(openSource(*c, copies["mine"])), "message_unavailable");
  // The hidden row is on the copy and not on the source, and it is enough to stop b from opening
  // the origin.
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES(?,?)", {copies["mine"], b->uid});
  EXPECT_EQ(errorCode(openSource(*b, copies["mine"])), "message_unavailable");
  // The id mine is the source message itself, which a can read but which has no origin row.
  EXPECT_EQ(errorCode(openSource(*a, "mine")), "message_unavailable");
  // The id 12x begins with digits but is not a number. It has to be refused as a whole and not
  // read as user 12.
  in.exec("UPDATE message_forwards SET source_id='12x' WHERE message_id=?", {copies["mine"]});
  EXPECT_EQ(errorCode(openSource(*a, copies["mine"])), "message_unavailable");
}

// While the social network is off a channel is no public source and its
// members cannot read it either: the source opens for nobody.
TEST_P(Forwards, ChannelSourceWhileTheSocialNetworkIsOff) {
  // The switch is off from the start of the server, yet a channel can still be created, which the
  // test needs for its source.
  Instance& in = start({{"social_network", false}});
  auto owner = in.user("owner@example.com");
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(owner && a && b);
  json::object made = owner->call("create_conversation", {{"kind", "channel"}, {"name", "Radio"}});
  ASSERT_EQ(errorCode(made), "") << json::encode(made);
  std::string channel = str(obj(made, "data"), "id");
  in.exec("INSERT INTO conversation_members (conversation_id, user_id, role) VALUES (?, ?, 'member')",
          {channel, a->uid});
  std::string chat = direct(a->uid, b->uid);
  // The copy and its origin row are written directly, so the test covers the opening alone and
  // does not depend on a forward from the channel being allowed.
  insertMessage(in, "copy", chat, a->uid, 1);
  in.exec("INSERT INTO message_forwards(message_id,kind,source_id,name) VALUES('copy','channel',?,'Radio')", {channel});
  // Users a and b can read the copy, and a is a member of the channel as well. The owner belongs
  // to the channel but not to the chat with the copy.
  for (Client* who : {owner.get(), a.get(), b.get()})
    EXPECT_EQ(errorCode(openSource(*who, "copy")), "message_unavailable") << who->email;
  EXPECT_EQ(b->drainTypes(), Texts{});
}

// A copy carries the source's link card, never a marker of a fetch that
// only the source's own update will replace.
TEST_P(Forwards, LinkCardsTravelOnlyWhenFinished) {
  Instance& in = start();
  auto a = in.user("a@example.com", "Anna");
  auto b = in.user("b@example.com", "Boris");
  ASSERT_TRUE(a && b);
  contact(a->uid, b->uid);
  contact(b->uid, a->uid);
  std::string group = room(*a, {}, "group", "Links");
  insertMessage(in, "carded", group, a->uid, 1);
  // Both messages have the same author and group, so the content of link_preview is all that
  // separates the two forwards.
  insertMessage(in, "pending", group, a->uid, 2);
  const std::string card = R"({"url":"https://example.com/a","title":"Page"})";
  in.exec("UPDATE messages SET link_preview=? WHERE id='carded'", {card});
  // The marker sits in the same column as a finished card, so copying the column unseen would
  // carry it along. No fetch is running for it; it is just the stored text.
  in.exec("UPDATE messages SET link_preview=? WHERE id='pending'", {"pending:" + std::string(64, 'b')});

  json::object carded = obj(forward(*a, "carded", b->uid), "data");
  EXPECT_EQ(json::encode(carded.at("link_preview")), card);
  // The copy has to hold the same text as the source, not only show an equal card in the reply.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id=? AND link_preview=?", {str(carded, "id"), card}), 1);
  json::object reply = forward(*a, "pending", b->uid);
  json::object pending = obj(reply, "data");
  // An error reply has no data, and the check for missing keys below would then pass without a
  // copy having been made.
  ASSERT_FALSE(str(pending, "id").empty()) << json::encode(reply);
  // Both keys are left out altogether, whereas the reply to an edit carries them as null.
  EXPECT_FALSE(pending.contains("link_preview") || pending.contains("link_pending")) << json::encode(pending);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id=? AND link_preview IS NULL", {str(pending, "id")}), 1);
}

// This line makes the parameterized tests above run, as in the other suites; a fixture derived
// from Forwards would need its own.
VELKO_ON_BOTH_DRIVERS(Forwards);

}  // namespace
}  // namespace velko
