// Polls over the real protocol: which definitions the send path takes and
// where, voting, changing and withdrawing, who sees results and quiz
// answers, closing and expiry, the group switch, and concurrent changes.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Helpers that build poll requests from one accepted definition, so that a test names only what
// differs from it.
class Polls : public MessagingTest {
 protected:
  // A definition of three answers with the given keys replaced.
  static json::object definition(json::object changes = {}) {
    json::object o{{"question", "Lunch?"}, {"options", json::array{"Soup", "Salad", "Pie"}}};
    // A key already there keeps its place and a new one goes to the end. The quiz test compares
    // encoded text, so the order in which changes are given matters there.
    for (auto& kv : changes) o[kv.key()] = kv.value();
    return o;
  }
  std::string newPoll(Client& who, const std::string& conv, json::object changes = {}) {
    // A poll is sent as a message with no text of its own, and the id of that message names the
    // poll in the later requests.
    return sent(who, conv, "", {{"poll", definition(std::move(changes))}});
  }
  // Adds the two fields that say which poll is meant to whatever else the request carries.
  static json::object ids(const std::string& conv, const std::string& poll, json::object more = {}) {
    more["conversation_id"] = conv;
    more["message_id"] = poll;
    return more;
  }
  // Empty choices withdraw the vote. The default revision fits a poll that has not been edited,
  // since a poll starts at 1.
  std::string vote(Client& who, const std::string& conv, const std::string& poll, json::array choices,
                   int64_t revision = 1) {
    return errorCode(who.call("vote_poll", ids(conv, poll, {{"choices", choices}, {"revision", revision}})));
  }
  // Reads the poll as this caller sees it; counts, names and the right answer may be missing from
  // the result. A refusal fails the test here.
  json::object view(Client& who, const std::string& conv, const std::string& poll) {
    json::object reply = who.call("get_poll", ids(conv, poll));
    EXPECT_EQ(str(reply, "type"), "get_poll") << json::encode(reply);
    return obj(reply, "data");
  }
  static int64_t unixNow() {
    // Cuts db::now() to whole seconds, the unit of ends_at.
    return std::chrono::duration_cast<std::chrono::seconds>(db::now().time_since_epoch()).count();
  }
};

TEST_P(Polls, DefinitionsThatMayBeStored) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  std::string g = room(*a, {});
  // The texts differ from one another, because equal answers are refused too and the count alone
  // should decide.
  auto answers = [](size_t n) {
    json::array out;
    for (size_t i = 0; i < n; ++i) out.push_back(json::value("answer " + std::to_string(i)));
    return out;
  };
  // 510 bytes in all, so a limit that counted bytes would refuse it.
  std::string cyrillic;  // 255 code points of two bytes each
  for (int i = 0; i < 255; ++i) cyrillic += "\u044f";
  // Most limits come as a pair, the last value taken and the first refused. "correct" counts from
  // 0, so with three answers 2 is the last that fits and 3 is out of range.
  struct Case {
    const char* what;
    // Laid over the default definition, so a refusal comes from the keys named here and not from
    // the rest.
    json::object changes;
    // The closing time must lie after the moment of sending, so "ends now" is refused. The times
    // are computed when the table is built, before the first send, and the hour leaves ample room.
    bool stored;
  } cases[] = {
      {"question of 255", {{"question", std::string(255, 'q')}}, true},
      {"question of 256", {{"question", std::string(256, 'q')}}, false},
      {"255 code points of two bytes", {{"question", cyrillic}}, true},
      {"blank question", {{"question", " \t\u3000 "}}, false},
      {"one answer", {{"options", answers(1)}}, false},
      {"twenty answers", {{"options", answers(20)}}, true},
      {"21 answers", {{"options", answers(21)}}, false},
      {"answer of 128", {{"options", json::array{std::string(128, 'x'), "b"}}}, true},
      {"answer of 129", {{"options", json::array{std::string(129, 'x'), "b"}}}, false},
      {"blank answer", {{"options", json::array{"a", "  "}}}, false},
      {"answers equal but for case and blanks", {{"options", json::array{"Yes", " yes ", "no"}}}, false},
      {"Cyrillic answers equal but for case", {{"options", json::array{"\u0414\u0430", "\u0434\u0430"}}}, false},
      {"ends now", {{"ends_at", unixNow()}}, false},
      {"ended", {{"ends_at", unixNow() - 60}}, false},
      {"ends in an hour", {{"ends_at", unixNow() + 3600}}, true},
      {"ends in the last second of 9999", {{"ends_at", int64_t(253402300799)}}, true},
      {"ends after 9999", {{"ends_at", int64_t(253402300800)}}, false},
      {"results always", {{"results", "always"}}, true},
      {"results closed", {{"results", "closed"}}, true},
      {"results sometimes", {{"results", "sometimes"}}, false},
      {"quiz", {{"quiz", true}, {"correct", 2}, {"explanation", std::string(1024, 'e')}}, true},
      {"quiz explanation of 1025", {{"quiz", true}, {"correct", 2}, {"explanation", std::string(1025, 'e')}}, false},
      {"quiz without correct", {{"quiz", true}}, false},
      {"quiz with correct out of range", {{"quiz", true}, {"correct", 3}}, false},
      {"quiz with negative correct", {{"quiz", true}, {"correct", -1}}, false},
      {"multiple quiz", {{"quiz", true}, {"correct", 0}, {"multiple", true}}, false},
      {"changeable quiz", {{"quiz", true}, {"correct", 0}, {"change", true}}, false},
      {"retractable quiz", {{"quiz", true}, {"correct", 0}, {"retract", true}}, false},
      {"correct without quiz", {{"correct", 0}}, false},
      {"explanation without quiz", {{"explanation", "because"}}, false},
      {"answers not a list", {{"options", "Soup"}}, false},
      {"question not text", {{"question", 5}}, false},
  };
  int stored = 0;
  for (const Case& c : cases) {
    json::object reply = send(*a, g, "ignored", {{"poll", definition(c.changes)}});
    EXPECT_EQ(errorCode(reply), c.stored ? "" : "invalid_poll") << c.what;
    // Adds 1 for each definition expected to be stored, which gives the totals for the two counts
    // below.
    stored += c.stored;
  }
  // A refused definition may leave neither a poll nor a message; an accepted one leaves one of
  // each.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM polls"), stored);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages"), stored);

  // The stored definition is the trimmed one; the question is the body.
  json::object reply = send(*a, g, "ignored", {{"poll", json::object{{"question", "  Where?\n"},
                                                                     {"options", json::array{" Here ", "There"}}}}});
  ASSERT_EQ(errorCode(reply), "");
  json::object item = obj(reply, "data");
  // The blanks and the line break around the question are gone, and the text "ignored" sent along
  // with the poll did not reach the body.
  EXPECT_EQ(str(item, "body"), "Where?");
  EXPECT_TRUE(flag(item, "is_poll"));
  auto row = in.database().fetchRow(db::query(in.database().driver(), "SELECT spec FROM polls WHERE message_id=?"),
                                    {str(item, "id")});
  ASSERT_TRUE(row.ok());
  // Compared as text, so the order of the keys is fixed too. Options that were not sent are
  // written out with their defaults, ends_at 0 standing for no closing time, while "correct" and
  // "explanation" are left out of a poll that is no quiz.
  EXPECT_EQ((*row)[0].toText(),
            R"({"question":"Where?","options":["Here","There"],"public":false,"multiple":false,"change":false,)"
            R"("retract":false,"results":"voted","ends_at":0,"quiz":false})");
  json::array page = list(a->call("history", {{"conversation_id", g}}), "data");
  // Looked up by id, because the page also holds the polls stored from the table. The check that
  // follows must stop the test before an end iterator is read.
  auto shown = std::find_if(page.begin(), page.end(),
                            [&](const json::value& v) { return str(v.as_object(), "id") == str(item, "id"); });
  ASSERT_NE(shown, page.end());
  EXPECT_TRUE(flag(shown->as_object(), "is_poll"));
  EXPECT_EQ(str(shown->as_object(), "body"), "Where?");

  // The definition is checked before anything else, and carries no files.
  EXPECT_EQ(errorCode(a->call("send_message", {{"poll", definition()}, {"attachment_ids", json::array{"up"}}})),
            "invalid_poll");
  // The request names no conversation either, yet the code speaks of the poll, so the definition
  // is judged first.
  EXPECT_EQ(errorCode(a->call("send_message", {{"poll", definition({{"options", answers(1)}})}})), "invalid_poll");
}

TEST_P(Polls, WherePollsMayBeStarted) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto member = in.user("member@example.com");
  auto stranger = in.user("stranger@example.com");
  ASSERT_TRUE(owner && member && stranger);
  std::string g = room(*owner, {member.get()});
  std::string channel = room(*owner, {member.get()}, "channel", "News");

  // Returns the whole reply, so that a caller can read either the switch from it or the error
  // code.
  auto policy = [&](Client& who, const std::string& conv, const char* mode) {
    return who.call("poll_policy", {{"conversation_id", conv}, {"mode", mode}});
  };
  auto allowed = [](const json::object& reply) {
    EXPECT_EQ(str(reply, "type"), "poll_policy") << json::encode(reply);
    return flag(obj(reply, "data"), "allowed");
  };
  // An empty mode changes nothing and reports the switch, which starts out as allowed.
  EXPECT_TRUE(allowed(policy(*owner, g, "")));
  EXPECT_FALSE(allowed(policy(*owner, g, "restrict")));
  // The mode sets a state and does not toggle it: restricting twice still reports false.
  EXPECT_FALSE(allowed(policy(*owner, g, "restrict")));
  EXPECT_FALSE(allowed(policy(*owner, g, "sideways")));  // only reports
  EXPECT_EQ(errorCode(send(*member, g, "", {{"poll", definition()}})), "poll_restricted");
  // The restriction binds the members and not the owner.
  newPoll(*owner, g);
  EXPECT_TRUE(allowed(policy(*owner, g, "allow")));
  newPoll(*member, g);
  // Refused for a plain member, for somebody outside the group, and for the owner of a channel,
  // since the switch belongs to groups.
  for (auto [who, conv] : std::vector<std::pair<Client*, std::string>>{
           {member.get(), g}, {owner.get(), channel}, {stranger.get(), g}})
    EXPECT_EQ(errorCode(policy(*who, conv, "restrict")), "poll_unavailable") << who->email;
  member->drain();
  EXPECT_FALSE(allowed(policy(*owner, g, "restrict")));
  EXPECT_TRUE(member->drain().empty());  // the switch sends nothing
  EXPECT_TRUE(allowed(policy(*owner, g, "allow")));
  EXPECT_TRUE(member->drain().empty());

  newPoll(*owner, channel);
  std::string saved = insertConversation("saved", {owner->uid});
  EXPECT_EQ(errorCode(send(*owner, saved, "", {{"poll", definition()}})), "invalid_poll_chat");

  // A direct chat takes a poll only once the other side accepted the sender.
  std::string chat = direct(owner->uid, stranger->uid);
  EXPECT_EQ(errorCode(send(*owner, chat, "", {{"poll", definition()}})), "invalid_poll_chat");
  // The stranger now holds the owner as a contact, which opens the chat to the owner's polls. The
  // other direction is still missing, so the stranger's own poll is refused below.
  contact(stranger->uid, owner->uid);
  newPoll(*owner, chat);
  EXPECT_EQ(errorCode(send(*stranger, chat, "", {{"poll", definition()}})), "invalid_poll_chat");
  // Two in the group, one in the channel and one in the direct chat.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM polls"), 4);
  // The refused polls in the direct chat did not turn into contact requests, as a first plain
  // message there would.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM contact_requests"), 0);
}

TEST_P(Polls, VotingChangingAndWithdrawing) {
  Instance& in = start();
  auto author = in.user("author@example.com");
  auto voter = in.user("voter@example.com");
  auto other = in.user("other@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(author && voter && other && outsider);
  std::string g = room(*author, {voter.get(), other.get()});
  std::string single = newPoll(*author, g);
  // Takes several choices, lets a vote be changed and lets it be withdrawn; the poll above has
  // none of the three.
  std::string flexible = newPoll(*author, g, {{"multiple", true}, {"change", true}, {"retract", true}});
  author->drain();
  voter->drain();
  other->drain();

  struct Refusal {
    const char* what;
    std::string poll;
    json::array choices;
    // The polls stand at revision 1. Naming 2 gives poll_changed although there has been no such
    // revision, so what counts is that the numbers differ, not which is older.
    int64_t revision;
    std::string code;
  } refusals[] = {
      {"stale revision", single, {0}, 2, "poll_changed"},
      {"an answer twice", single, {0, 0}, 1, "poll_unavailable"},
      {"two answers on a single-choice poll", single, {0, 1}, 1, "poll_unavailable"},
      {"no such answer", single, {5}, 1, "poll_unavailable"},
      {"negative answer", single, {-1}, 1, "poll_unavailable"},
      {"withdrawing without a vote", flexible, {}, 1, "poll_unavailable"},
      {"an answer twice on a multiple-choice poll", flexible, {1, 1}, 1, "poll_unavailable"},
      {"unknown poll", "nope", {0}, 1, "poll_unavailable"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(vote(*voter, g, r.poll, r.choices, r.revision), r.code) << r.what;
  // This vote is well formed, so only the missing membership can refuse it.
  EXPECT_EQ(vote(*outsider, g, single, {0}), "poll_unavailable");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM poll_votes"), 0);
  // An accepted vote locks a poll against editing, so a refused one must not.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM polls WHERE locked=1"), 0);
  EXPECT_TRUE(other->drain().empty());

  // A single-choice poll without "change" or "retract" keeps the first vote.
  EXPECT_EQ(vote(*voter, g, single, {1}), "");
  EXPECT_EQ(vote(*voter, g, single, {2}), "poll_unavailable");
  // Without "retract" an empty choice is refused even though a vote is there to withdraw.
  EXPECT_EQ(vote(*voter, g, single, {}), "poll_unavailable");
  // The vote is stored as JSON text, and the refused change and withdrawal left it as it was.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM poll_votes WHERE message_id=? AND choices='[1]'", {single}), 1);

  // A flexible one is changed and withdrawn; choices keep the voter's order.
  EXPECT_EQ(vote(*voter, g, flexible, {2, 0}), "");
  EXPECT_EQ(vote(*voter, g, flexible, {1}), "");
  // A changed vote replaces the voter's row, so no second one may appear.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM poll_votes WHERE message_id=? AND choices='[1]'", {flexible}), 1);
  EXPECT_EQ(vote(*voter, g, flexible, {2, 0}), "");
  // The choices come back as [2,0], not sorted to [0,2].
  EXPECT_EQ(json::encode(view(*voter, g, flexible).at("mine")), "[2,0]");
  EXPECT_EQ(vote(*voter, g, flexible, {}), "");
  // Withdrawing deletes the row instead of storing an empty choice, and "mine" is then an empty
  // list, not null.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM poll_votes WHERE message_id=?", {flexible}), 0);
  EXPECT_EQ(json::encode(view(*voter, g, flexible).at("mine")), "[]");

  // Each change reached every member once, the voter included.
  std::string changed = json::encode(json::object{
      {"data", {{"conversation_id", g}, {"message_id", flexible}}}, {"type", "poll_changed"}});
  for (Client* c : {author.get(), voter.get(), other.get()}) {
    auto got = ofType(c->drain(), "poll_changed");
    // One vote on the single-choice poll and four steps on the flexible one, [2,0], [1], [2,0] and
    // the withdrawal, make 5. Refused requests add none.
    ASSERT_EQ(got.size(), 5u) << c->email;
    EXPECT_EQ(json::encode(got.back()), changed);
  }
  EXPECT_TRUE(outsider->drain().empty());

  // A vote locks the poll for good, even once it is withdrawn.
  json::object edited = definition({{"question", "Dinner?"}});
  EXPECT_EQ(errorCode(author->call("edit_poll", ids(g, flexible, {{"poll", edited}, {"revision", 1}}))),
            "poll_unavailable");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM polls WHERE message_id=? AND locked=1", {flexible}), 1);
}

TEST_P(Polls, EditingBeforeTheFirstVote) {
  Instance& in = start();
  auto author = in.user("author@example.com");
  auto voter = in.user("voter@example.com");
  ASSERT_TRUE(author && voter);
  std::string g = room(*author, {voter.get()});
  std::string poll = newPoll(*author, g);
  // An edit sends the whole definition again, not just the changed keys, together with the
  // revision it was based on.
  auto edit = [&](Client& who, json::object changes, int64_t revision) {
    json::object fields = ids(g, poll, {{"revision", revision}});
    fields["poll"] = definition(std::move(changes));
    return errorCode(who.call("edit_poll", std::move(fields)));
  };
  EXPECT_EQ(edit(*voter, {{"question", "Mine?"}}, 1), "poll_unavailable");
  // A stale edit gets poll_unavailable, where a stale vote gets poll_changed. A bad or missing
  // definition also gives poll_unavailable here, not the invalid_poll of the send path.
  EXPECT_EQ(edit(*author, {{"question", "Later?"}}, 2), "poll_unavailable");
  EXPECT_EQ(edit(*author, {{"options", json::array{"one"}}}, 1), "poll_unavailable");
  EXPECT_EQ(errorCode(author->call("edit_poll", ids(g, poll, {{"revision", 1}}))), "poll_unavailable");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE edited_at IS NOT NULL"), 0);
  voter->drain();

  // The edited definition is put in order as a new one is: the question is trimmed, and an empty
  // "results" falls back to "voted".
  EXPECT_EQ(edit(*author, {{"question", "  Dinner?  "}, {"results", ""}}, 1), "");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages WHERE id=? AND body=? AND edited_at IS NOT NULL", {poll, "Dinner?"}),
            1);
  json::object v = view(*voter, g, poll);
  // An accepted edit moves the revision from 1 to 2.
  EXPECT_EQ(num(v, "revision"), 2);
  EXPECT_EQ(str(obj(v, "poll"), "question"), "Dinner?");
  EXPECT_EQ(str(obj(v, "poll"), "results"), "voted");
  // can_edit depends on who asks: the same poll gives true to its author and false to the voter.
  EXPECT_TRUE(flag(view(*author, g, poll), "can_edit"));
  EXPECT_FALSE(flag(v, "can_edit"));
  EXPECT_EQ(ofType(voter->drain(), "poll_changed").size(), 1u);

  // A voter who saw the old revision is told that the poll changed.
  EXPECT_EQ(vote(*voter, g, poll, {0}, 1), "poll_changed");
  // The same choice is taken once it names the current revision.
  EXPECT_EQ(vote(*voter, g, poll, {0}, 2), "");
  EXPECT_FALSE(flag(view(*author, g, poll), "can_edit"));
  // Revision 2 is the right one, so it is the vote just cast that stops this edit.
  EXPECT_EQ(edit(*author, {{"question", "Breakfast?"}}, 2), "poll_unavailable");
}

// A channel poll is found by the tags of its question as it stands.
TEST_P(Polls, EditingAChannelPollIndexesItsQuestionAgain) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  ASSERT_TRUE(owner);
  std::string channel = room(*owner, {}, "channel", "News");
  std::string poll = newPoll(*owner, channel, {{"question", "Best #old thing?"}});
  // Sorted by the query, so that the comparison does not hang on the order in which the rows were
  // stored.
  auto tags = [&] {
    auto rows = in.database().fetch(
        db::query(in.database().driver(), "SELECT tag FROM post_tags WHERE message_id=? ORDER BY tag"), {poll});
    EXPECT_TRUE(rows.ok());
    Texts out;
    if (rows.ok())
      for (const db::Row& r : *rows) out.push_back(r[0].toText());
    return out;
  };
  EXPECT_EQ(tags(), (Texts{"old"}));
  json::object fields = ids(channel, poll, {{"revision", 1}});
  fields["poll"] = definition({{"question", "Best #New or #newer thing?"}});
  ASSERT_EQ(errorCode(owner->call("edit_poll", std::move(fields))), "");
  // The old tag is gone and the new ones are stored in lower case; "newer" stays a tag of its own
  // beside "new", which it begins with.
  EXPECT_EQ(tags(), (Texts{"new", "newer"}));
}

TEST_P(Polls, WhoSeesResultsAndQuizAnswers) {
  Instance& in = start();
  auto author = in.user("author@example.com");
  auto voter = in.user("voter@example.com");
  // No name, to see what a public poll shows for such a voter.
  auto reader = in.user("reader@example.com", "");
  ASSERT_TRUE(author && voter && reader);
  std::string g = room(*author, {voter.get(), reader.get()});
  // Four polls, one for each rule: results after voting, with names; results at any time; results
  // at closing; and a quiz.
  std::string voted = newPoll(*author, g, {{"public", true}});
  std::string always = newPoll(*author, g, {{"results", "always"}});
  std::string atClose = newPoll(*author, g, {{"results", "closed"}});
  std::string quiz = newPoll(*author, g, {{"quiz", true}, {"correct", 1}, {"explanation", "Greens"}});

  json::object before = view(*reader, g, voted);
  // Before the reader votes, the counts and names are missing as keys, while the total is shown.
  EXPECT_EQ(keys(before), (Texts{"can_close", "can_edit", "closed", "mine", "poll", "revision", "total"}));
  EXPECT_EQ(vote(*voter, g, voted, {0}), "");
  EXPECT_EQ(vote(*reader, g, voted, {0}), "");
  json::object after = view(*reader, g, voted);
  // Both voters chose answer 0, so its count is 2 and the other two answers stand at 0.
  EXPECT_EQ(json::encode(after.at("counts")), "[2,0,0]");
  EXPECT_EQ(num(after, "total"), 2);
  EXPECT_EQ(json::encode(after.at("mine")), "[0]");
  // Names in the database's order of the votes; a voter without a name is
  // "Участник", an answer nobody chose has null.
  json::array first = after.at("names").as_array()[0].as_array();
  Texts names;
  for (const auto& n : first) names.push_back(std::string(n.as_string()));
  // Sorted here because the order of the names is not fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Texts{"voter", "\u0423\u0447\u0430\u0441\u0442\u043d\u0438\u043a"}));
  EXPECT_EQ(json::encode(after.at("names").as_array()[1]), "null");
  EXPECT_FALSE(view(*author, g, voted).contains("counts"));  // the author has not voted

  EXPECT_EQ(json::encode(view(*reader, g, always).at("counts")), "[0,0,0]");
  // This poll is not public, so its open results come without names.
  EXPECT_FALSE(view(*reader, g, always).contains("names"));
  EXPECT_EQ(vote(*reader, g, atClose, {2}), "");
  // Having voted is not enough under "closed"; the counts appear when the author closes the poll
  // below.
  EXPECT_FALSE(view(*reader, g, atClose).contains("counts"));
  ASSERT_EQ(errorCode(author->call("close_poll", ids(g, atClose))), "");
  json::object closed = view(*reader, g, atClose);
  EXPECT_EQ(json::encode(closed.at("counts")), "[0,0,1]");
  EXPECT_TRUE(flag(closed, "closed"));

  // The right answer shows to the author, to those who answered, and to
  // everybody once the quiz is over.
  auto answer = [](const json::object& v) { return json::encode(v.at("poll")); };
  // Lists the keys in the order in which a definition is stored, since the two are compared as
  // text.
  std::string full = json::encode(definition({{"public", false}, {"multiple", false}, {"change", false},
                                        {"retract", false}, {"results", "voted"}, {"ends_at", 0}, {"quiz", true},
                                        {"correct", 1}, {"explanation", "Greens"}}));
  // Without the answer and explanation keys altogether, so a reader who has not answered gets a
  // definition that names neither.
  std::string hidden = json::encode(definition({{"public", false}, {"multiple", false}, {"change", false},
                                          {"retract", false}, {"results", "voted"}, {"ends_at", 0}, {"quiz", true}}));
  EXPECT_EQ(answer(view(*reader, g, quiz)), hidden);
  EXPECT_EQ(answer(view(*author, g, quiz)), full);
  // Answer 0 is wrong, as the right one is 1. Having answered opens the solution, not having
  // answered well.
  EXPECT_EQ(vote(*voter, g, quiz, {0}), "");
  EXPECT_EQ(answer(view(*voter, g, quiz)), full);
  // One person's answer opens the solution for that person alone.
  EXPECT_EQ(answer(view(*reader, g, quiz)), hidden);
  ASSERT_EQ(errorCode(author->call("close_poll", ids(g, quiz))), "");
  EXPECT_EQ(answer(view(*reader, g, quiz)), full);
}

TEST_P(Polls, ClosingAndExpiry) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto author = in.user("author@example.com");
  auto member = in.user("member@example.com");
  ASSERT_TRUE(owner && author && member);
  std::string g = room(*owner, {author.get(), member.get()});
  // Two polls of the same author, one closed by the author and the other by the owner of the
  // group.
  std::string byAuthor = newPoll(*author, g);
  std::string byOwner = newPoll(*author, g);

  json::object v = view(*member, g, byAuthor);
  EXPECT_FALSE(flag(v, "can_close"));
  // The owner may close a poll that somebody else wrote, which a plain member may not.
  EXPECT_TRUE(flag(view(*owner, g, byAuthor), "can_close"));
  EXPECT_EQ(errorCode(member->call("close_poll", ids(g, byAuthor))), "poll_unavailable");
  EXPECT_EQ(errorCode(author->call("close_poll", ids(g, byAuthor))), "");
  EXPECT_EQ(errorCode(owner->call("close_poll", ids(g, byOwner))), "");
  for (const std::string& poll : {byAuthor, byOwner}) {
    EXPECT_EQ(errorCode(author->call("close_poll", ids(g, poll))), "poll_closed");
    EXPECT_EQ(vote(*member, g, poll, {0}), "poll_closed");
    // The author, the revision and the definition are all in order and nobody has voted, so
    // closing alone refuses the edit.
    EXPECT_EQ(errorCode(author->call("edit_poll", ids(g, poll, {{"poll", definition()}, {"revision", 1}}))), "poll_closed");
    json::object closed = view(*author, g, poll);
    EXPECT_TRUE(flag(closed, "closed"));
    EXPECT_FALSE(flag(closed, "can_close"));
    EXPECT_FALSE(flag(closed, "can_edit"));
  }

  // In a direct chat only the author closes.
  contact(member->uid, author->uid);
  std::string chat = direct(author->uid, member->uid);
  std::string duel = newPoll(*author, chat);
  EXPECT_EQ(errorCode(member->call("close_poll", ids(chat, duel))), "poll_unavailable");
  // The member may not close the poll but still votes in it.
  EXPECT_EQ(vote(*member, chat, duel, {1}), "");
  // A block between the two hides the poll from both.
  in.exec("INSERT INTO user_blocks(blocker_id,blocked_id) VALUES(?,?)", {author->uid, member->uid});
  EXPECT_EQ(errorCode(member->call("get_poll", ids(chat, duel))), "poll_unavailable");
  // The author set the block and is refused as well, even on a poll of its own.
  EXPECT_EQ(errorCode(author->call("close_poll", ids(chat, duel))), "poll_unavailable");
  // Lifted again, so that the steps below do not run under the block.
  in.exec("DELETE FROM user_blocks");

  // A poll past its closing time is over although nothing marked it so.
  std::string expiring = newPoll(*author, g, {{"ends_at", unixNow() + 3600}, {"results", "closed"}});
  EXPECT_EQ(vote(*member, g, expiring, {2}), "");
  // Written straight to the table, since a closing time in the past is refused when sent, and the
  // vote just cast has locked the poll against an edit.
  in.exec("UPDATE polls SET spec=? WHERE message_id=?",
          {json::encode(definition({{"ends_at", unixNow() - 1}, {"results", "closed"}})), expiring});
  EXPECT_EQ(vote(*owner, g, expiring, {0}), "poll_closed");
  EXPECT_EQ(errorCode(author->call("close_poll", ids(g, expiring))), "poll_closed");
  json::object over = view(*owner, g, expiring);
  EXPECT_TRUE(flag(over, "closed"));
  // Expiry opens results kept until closing, just as closing by hand does.
  EXPECT_EQ(json::encode(over.at("counts")), "[0,0,1]");
  // The stored flag is still 0: being over is worked out from ends_at whenever the poll is used.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM polls WHERE message_id=? AND closed=0", {expiring}), 1);

  // A poll of another conversation, or one the reader hid, is not found.
  std::string other = room(*owner, {member.get()});
  EXPECT_EQ(errorCode(member->call("get_poll", ids(other, byAuthor))), "poll_unavailable");
  in.exec("INSERT INTO message_hidden(message_id,user_id) VALUES(?,?)", {byAuthor, member->uid});
  EXPECT_EQ(errorCode(member->call("get_poll", ids(g, byAuthor))), "poll_unavailable");
  // A stored vote that no longer fits the definition spoils the reading.
  in.exec("INSERT INTO poll_votes(message_id,user_id,choices) VALUES(?,?,'[7]')", {byOwner, owner->uid});
  // The stored choice 7 does not exist among three answers. The whole request is refused; the bad
  // vote is not skipped.
  EXPECT_EQ(errorCode(author->call("get_poll", ids(g, byOwner))), "poll_unavailable");
}

// Requests sent on several connections before any reply is read.
std::vector<json::object> together(const std::vector<std::pair<Client*, json::object>>& requests) {
  int n = 0;
  // Takes a copy of each pair, so the id and token added here do not reach the caller's requests.
  for (auto [who, fields] : requests) {
    fields["id"] = "together-" + std::to_string(n++);
    fields["token"] = who->token;
    // Written to the socket directly, because call() waits for its reply and would put the
    // requests one after another.
    EXPECT_TRUE(who->ws.sendJSON(fields));
  }
  std::vector<json::object> replies;
  for (auto& [who, fields] : requests) {
    for (;;) {
      json::object frame = who->ws.receive();
      // Frames without "ok" are events and are dropped, so a later drain() of a client used here
      // may miss some. An empty frame ends the wait as well and is handed back in place of a
      // reply.
      if (frame.empty() || frame.contains("ok")) {
        replies.push_back(frame);
        break;
      }
    }
  }
  // In the order of the requests, whichever was answered first. Replies are not matched by id, so
  // a client should appear once in a call.
  return replies;
}

TEST_P(Polls, ConcurrentChangesAreAppliedOneByOne) {
  Instance& in = start();
  auto author = in.user("author@example.com");
  ASSERT_TRUE(author);
  // Owns the connections; the plain pointers in the list below stay valid as long as this one
  // lives.
  std::vector<std::unique_ptr<Client>> voters;
  std::vector<Client*> members;
  for (int i = 0; i < 6; ++i) {
    voters.push_back(in.user("voter" + std::to_string(i) + "@example.com"));
    ASSERT_TRUE(voters.back());
    members.push_back(voters.back().get());
  }
  auto viewer = in.user("viewer@example.com");
  ASSERT_TRUE(viewer);
  // Created over the protocol because the viewer opens the group by the slug in this reply.
  json::object made = author->call("create_conversation", {{"kind", "group"}, {"name", "Club"}});
  std::string g = str(obj(made, "data"), "id");
  for (Client* m : members) ASSERT_EQ(errorCode(author->call("add_member", {{"conversation_id", g}, {"email", m->email}})), "");
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", str(obj(made, "data"), "slug")}}), "type"),
            "conversation");

  // Every vote counts.
  std::string poll = newPoll(*author, g);
  author->drain();
  viewer->drain();
  std::vector<std::pair<Client*, json::object>> votes;
  // The remainder is 0, 1 or 2, which fits a poll of three answers for any user id.
  for (Client* m : members)
    votes.push_back({m, {{"type", "vote_poll"}, {"conversation_id", g}, {"message_id", poll},
                         {"choices", json::array{int64_t(m->uid % 3)}}, {"revision", 1}}});
  for (const json::object& reply : together(votes)) EXPECT_EQ(errorCode(reply), "") << json::encode(reply);
  json::object v = view(*author, g, poll);
  EXPECT_EQ(num(v, "total"), 6);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM poll_votes WHERE message_id=?", {poll}), 6);
  // One event per change, to every member and to the viewer of the preview.
  EXPECT_EQ(ofType(author->drain(), "poll_changed").size(), 6u);
  auto seen = ofType(viewer->drain(), "preview_changed");
  ASSERT_EQ(seen.size(), 6u);
  // A viewer gets the change wrapped: the type is preview_changed and the real event stands in
  // "kind".
  EXPECT_EQ(json::encode(seen[0]), json::encode(json::object{
                                       {"data", {{"conversation_id", g}, {"kind", "poll_changed"}, {"message_id", poll}}},
                                       {"type", "preview_changed"}}));

  // A viewer reads the poll but changes nothing.
  EXPECT_EQ(num(view(*viewer, g, poll), "total"), 6);
  EXPECT_EQ(vote(*viewer, g, poll, {0}), "poll_unavailable");

  // An edit and a vote on the same revision: one of them wins, never both;
  // two edits of one revision move it on once.
  auto second = author->second(in.port);
  ASSERT_TRUE(second);
  // Which request gets in first is not fixed, so the race is run several times, each time on new
  // polls at revision 1.
  for (int round = 0; round < 4; ++round) {
    std::string fresh = newPoll(*author, g);
    json::object editFields{{"type", "edit_poll"}, {"conversation_id", g}, {"message_id", fresh},
                            {"poll", definition({{"question", "Edited?"}})}, {"revision", 1}};
    auto replies = together({{author.get(), editFields},
                             {members[0], {{"type", "vote_poll"}, {"conversation_id", g}, {"message_id", fresh},
                                           {"choices", json::array{0}}, {"revision", 1}}}});
    bool edited = errorCode(replies[0]).empty(), voted = errorCode(replies[1]).empty();
    EXPECT_NE(edited, voted) << json::encode(replies[0]) << json::encode(replies[1]);
    // The loser's code tells who won. After an edit the vote names a stale revision and gets
    // poll_changed; after a vote the poll is locked and the edit gets poll_unavailable.
    EXPECT_EQ(errorCode(replies[edited ? 1 : 0]), edited ? "poll_changed" : "poll_unavailable");

    // A second poll without votes, so that only the other edit can stand in the way.
    std::string twice = newPoll(*author, g);
    editFields["message_id"] = twice;
    replies = together({{author.get(), editFields}, {second.get(), editFields}});
    // An empty code means success, and the two comparisons add up as 0 or 1 each, so exactly one
    // edit went through.
    EXPECT_EQ(errorCode(replies[0]).empty() + errorCode(replies[1]).empty(), 1);
    // Reads the revision itself, not a number of rows: 2 means one step from 1, where two accepted
    // edits would give 3.
    EXPECT_EQ(in.count("SELECT revision FROM polls WHERE message_id=?", {twice}), 2);
  }
}

VELKO_ON_BOTH_DRIVERS(Polls);

}  // namespace
}  // namespace velko
