// Hashtag pages and suggestions over the real protocol: what the send path
// and edits index, which tagged posts each reader finds, paging, and the
// order of suggestions.
#include <gtest/gtest.h>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

class Tags : public MessagingTest {
 protected:
  // The ids of a "tag_posts" page, newest first; the reply's error code
  // instead when it fails.
  Texts tagPosts(Client& c, const std::string& tag, const std::string& before = "") {
    json::object req{{"tag", tag}};
    if (!before.empty()) req["before_id"] = before;
    json::object reply = c.call("tag_posts", req);
    if (!flag(reply, "ok")) return {"error:" + errorCode(reply)};
    EXPECT_EQ(str(reply, "type"), "tag_posts");
    Texts ids;
    for (const auto& v : list(reply, "data")) ids.push_back(str(v.get_object(), "id"));
    return ids;
  }
  Texts suggest(Client& c, const std::string& prefix) {
    json::object reply = c.call("tag_suggestions", {{"tag", prefix}});
    if (!flag(reply, "ok")) return {"error:" + errorCode(reply)};
    EXPECT_EQ(str(reply, "type"), "tag_suggestions");
    Texts tags;
    for (const auto& v : list(reply, "data")) tags.emplace_back(v.get_string());
    return tags;
  }
  static std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }
  std::string wallOf(Client& c) {
    json::object reply = c.call("open_personal", {{"kind", "wall"}});
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
    return str(obj(reply, "data"), "id");
  }
};

TEST_P(Tags, ReadersFindTheirTaggedPosts) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto reader = in.user("reader@example.org");
  auto stranger = in.user("stranger@example.org");
  ASSERT_TRUE(owner && reader && stranger);
  contact(reader->uid, owner->uid);
  std::string wall = wallOf(*owner);
  std::string channel = room(*owner, {reader.get()}, "channel", "News");
  std::string group = room(*owner, {reader.get(), stranger.get()});

  std::string wallPost = sent(*owner, wall, "#News today, (#Test_1)");
  std::string channelPost = sent(*owner, channel, "channel #news");
  std::string groupPost = sent(*owner, group, "group #news");
  std::string hidden = sent(*owner, wall, "hidden #news");
  in.exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)", {hidden, reader->uid});
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM post_tags WHERE message_id = ?", {wallPost}), 2);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM post_tags WHERE message_id = ?", {groupPost}), 0);

  // Newest first; the request's tag is matched in lower case.
  EXPECT_EQ(tagPosts(*reader, "News"), (Texts{channelPost, wallPost}));
  EXPECT_EQ(tagPosts(*owner, "news"), (Texts{hidden, channelPost, wallPost}));
  EXPECT_EQ(tagPosts(*stranger, "news"), Texts{});
  EXPECT_EQ(tagPosts(*reader, "test_1"), Texts{wallPost});

  // Paging: strictly before the anchor, which must itself be on the
  // listing of that tag for that reader.
  EXPECT_EQ(tagPosts(*reader, "news", channelPost), Texts{wallPost});
  EXPECT_EQ(tagPosts(*reader, "news", wallPost), Texts{});
  EXPECT_EQ(tagPosts(*reader, "news", groupPost), Texts{});
  EXPECT_EQ(tagPosts(*reader, "news", hidden), Texts{});
  EXPECT_EQ(tagPosts(*owner, "news", hidden), (Texts{channelPost, wallPost}));

  // Items are page items of their posts.
  json::object page = reader->call("tag_posts", {{"tag", "news"}});
  json::array items = list(page, "data");
  ASSERT_EQ(items.size(), 2u);
  for (const auto& v : items) {
    const json::object& item = v.get_object();
    EXPECT_EQ(num(item, "comment_count"), 0) << json::encode(item);
    EXPECT_FALSE(flag(item, "delivered"));
    EXPECT_FALSE(flag(item, "read"));
  }
  EXPECT_EQ(str(items[0].get_object(), "conversation_id"), channel);
  EXPECT_EQ(str(items[1].get_object(), "conversation_id"), wall);

  // An edit re-indexes the post.
  EXPECT_TRUE(flag(owner->call("edit_message", {{"message_id", wallPost}, {"body", "now #fresh"}}), "ok"));
  EXPECT_EQ(tagPosts(*reader, "news"), Texts{channelPost});
  EXPECT_EQ(tagPosts(*reader, "fresh"), Texts{wallPost});

  // The wall owner's block ends the reader's view of the wall, not of the
  // channel.
  in.exec("INSERT INTO user_blocks (blocker_id, blocked_id) VALUES (?, ?)", {owner->uid, reader->uid});
  EXPECT_EQ(tagPosts(*reader, "fresh"), Texts{});
  EXPECT_EQ(tagPosts(*reader, "news"), Texts{channelPost});

  struct Case {
    std::string tag;
    const char* code;
  };
  const Case cases[] = {
      {"#news", "error:invalid_tag"},
      {"", "error:invalid_tag"},
      {"two words", "error:invalid_tag"},
      {std::string(65, 'a'), "error:invalid_tag"},
      {std::string(64, 'a'), ""},
      // Length counts characters, not bytes.
      {repeat("я", 64), ""},
      {repeat("Я", 65), "error:invalid_tag"},
  };
  for (const Case& c : cases) {
    Texts got = tagPosts(*reader, c.tag);
    EXPECT_EQ(got.empty() ? "" : got[0], c.code) << c.tag;
    got = suggest(*reader, c.tag);
    EXPECT_EQ(got.empty() ? "" : got[0], c.code) << c.tag;
  }
  // Checking a tag stays on the regular expressions' fast path, which says
  // nothing when it holds.
  EXPECT_EQ(in.server->log().find("DFA out of memory"), std::string::npos) << in.server->log();
}

TEST_P(Tags, SuggestionsByUseThenName) {
  Instance& in = start();
  auto owner = in.user("owner@example.org");
  auto reader = in.user("reader@example.org");
  ASSERT_TRUE(owner && reader);
  contact(reader->uid, owner->uid);
  std::string wall = wallOf(*owner);
  std::string group = room(*owner, {reader.get()});
  sent(*owner, wall, "#ne1 #ne2 #ne3 #ne4 #ne5 #ne6 #ne7 #ne8 #ne9 #NEWS");
  sent(*owner, wall, "#news #nest");
  sent(*owner, wall, "#news #nest");
  sent(*owner, wall, "#other");
  // Group posts are not indexed, so they count for nothing.
  for (int i = 0; i < 5; ++i) sent(*owner, group, "#ne9");
  std::string hidden = sent(*owner, wall, "#nest");
  in.exec("INSERT INTO message_hidden (message_id, user_id) VALUES (?, ?)", {hidden, reader->uid});

  EXPECT_EQ(suggest(*reader, "Ne"), (Texts{"news", "nest", "ne1", "ne2", "ne3", "ne4", "ne5", "ne6"}));
  // Ties go by the tag: the owner sees the hidden post too.
  EXPECT_EQ(suggest(*owner, "ne"), (Texts{"nest", "news", "ne1", "ne2", "ne3", "ne4", "ne5", "ne6"}));
  EXPECT_EQ(suggest(*reader, "news"), Texts{"news"});
  EXPECT_EQ(suggest(*reader, "x"), Texts{});

  // "_" stands for itself, not for any one character.
  sent(*owner, wall, "#a_b1 #axb2");
  EXPECT_EQ(suggest(*reader, "a_b"), Texts{"a_b1"});
  EXPECT_EQ(suggest(*reader, "a"), (Texts{"a_b1", "axb2"}));

  // A reader who loses the contact loses the suggestions.
  in.exec("DELETE FROM contacts WHERE user_id = ?", {reader->uid});
  EXPECT_EQ(suggest(*reader, "ne"), Texts{});
}

TEST_P(Tags, RefusedWhileTheSocialNetworkIsOff) {
  Instance& in = start({{"social_network", false}});
  auto user = in.user("user@example.org");
  ASSERT_TRUE(user);
  EXPECT_EQ(errorCode(user->call("tag_posts", {{"tag", "#bad"}})), "social_network_disabled");
  EXPECT_EQ(errorCode(user->call("tag_suggestions", {{"tag", "ok"}})), "social_network_disabled");
}

VELKO_ON_BOTH_DRIVERS(Tags);

}  // namespace
}  // namespace velko
