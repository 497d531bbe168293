// Polls: the definition and its rules, reading, voting, editing and closing
// a poll, and the group switch that keeps polls to the group's owner.
//
// Every change is one transaction that first takes the poll row's write
// lock, so concurrent votes on one poll are applied one after the other and
// each sees the state the one before left.
#include <chrono>

#include "internal/app/server.h"
#include "internal/database/tags.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

// The text limits count code points, not bytes, so a Cyrillic question may use all 255 characters.
constexpr size_t maxQuestion = 255, maxAnswer = 128, maxExplanation = 1024;
constexpr size_t minAnswers = 2, maxAnswers = 20;
// The last second of the year 9999.
constexpr int64_t lastEnd = 253402300799;

// Whole seconds, the unit in which a poll's end is stored and compared.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(db::now().time_since_epoch()).count();
}

// Checks only the shape of the list. Whether the numbers fit the poll is left to validChoices,
// which must run before they are used as indexes.
Result<std::vector<int64_t>> decodeChoices(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return Error("poll choices: not a list");
  std::vector<int64_t> out;
  for (const json::value& v : parsed->get_array()) {
    if (!v.is_int64()) return Error("poll choices: not an integer");
    out.push_back(v.get_int64());
  }
  return out;
}

json::array choiceList(const std::vector<int64_t>& choices) {
  json::array out;
  for (int64_t c : choices) out.push_back(c);
  return out;
}

}  // namespace

// Besides checking, this normalises the spec: it trims the question and answers and fills in the
// default for results. Store the spec after the call, not before it.
bool pollSpec::valid() {
  Question = trimSpace(Question);
  size_t q = codePoints(Question);
  if (q < 1 || q > maxQuestion) return false;
  if (Options.size() < minAnswers || Options.size() > maxAnswers) return false;
  // 0 means no end time. Otherwise the end must still lie ahead, so this check suits a new or
  // edited definition; a stored poll that has run out would fail it.
  if (Ends != 0 && (Ends <= unixNow() || Ends > lastEnd)) return false;
  if (Results.empty()) Results = "voted";
  if (Results != "always" && Results != "voted" && Results != "closed") return false;
  std::vector<std::string> seen;
  for (std::string& answer : Options) {
    answer = trimSpace(answer);
    size_t n = codePoints(answer);
    if (n < 1 || n > maxAnswer) return false;
    // Answers are compared trimmed and in lower case, so " Yes" and "yes" count as duplicates,
    // while the stored text keeps its case.
    std::string folded = unicodeLower(answer);
    for (const std::string& s : seen)
      if (s == folded) return false;
    seen.push_back(std::move(folded));
  }
  // An ordinary poll may carry neither a correct answer nor an explanation.
  if (!Quiz) return !Correct && Explanation.empty();
  // A quiz takes one final answer: several choices, changing and retracting are all excluded.
  if (Multiple || Change || Retract) return false;
  // The correct answer is an index from zero; with three options 0 to 2 are valid and 3 is
  // refused.
  if (!Correct || *Correct < 0 || *Correct >= static_cast<int64_t>(Options.size())) return false;
  return codePoints(Explanation) <= maxExplanation;
}

// An empty list is invalid here; pollAction treats it as a retraction before it would call this.
bool pollSpec::validChoices(const std::vector<int64_t>& choices) const {
  if (choices.empty() || (choices.size() > 1 && !Multiple)) return false;
  std::vector<bool> taken(Options.size(), false);
  for (int64_t c : choices) {
    // The range is tested before taken is indexed, so the order of these conditions matters. In a
    // multiple poll {0, 2} passes with three options, while {1, 1} fails as a repeat.
    if (c < 0 || c >= static_cast<int64_t>(Options.size()) || taken[c]) return false;
    taken[c] = true;
  }
  return true;
}

json::object pollSpec::toJSON() const {
  json::object o;
  o["question"] = Question;
  json::array options;
  for (const std::string& a : Options) options.push_back(json::value(a));
  o["options"] = std::move(options);
  o["public"] = Public;
  o["multiple"] = Multiple;
  o["change"] = Change;
  o["retract"] = Retract;
  o["results"] = Results;
  o["ends_at"] = Ends;
  o["quiz"] = Quiz;
  // The answer and its explanation are left out when unset. Reading relies on this to keep them
  // from users who have not voted.
  if (Correct) o["correct"] = *Correct;
  if (!Explanation.empty()) o["explanation"] = Explanation;
  return o;
}

Result<pollSpec> pollSpec::fromJSON(const json::object& o) {
  json::Fields f(o);
  pollSpec p;
  Error err;
  // Keeps the first error and ignores later ones, so the fields can be read in a row and checked
  // once at the end. Limits are not tested here; that is the work of valid().
  auto take = [&](Error e) { if (!err && e) err = e; };
  take(f.get("question", p.Question));
  take(f.get("options", p.Options));
  take(f.get("public", p.Public));
  take(f.get("multiple", p.Multiple));
  take(f.get("change", p.Change));
  take(f.get("retract", p.Retract));
  take(f.get("results", p.Results));
  take(f.get("ends_at", p.Ends));
  take(f.get("quiz", p.Quiz));
  take(f.get("correct", p.Correct));
  take(f.get("explanation", p.Explanation));
  if (err) return err;
  return p;
}

// Returns an error code, or an empty string if the chat takes polls. In a group the owner and bot
// replies pass even while polls are restricted.
std::string Server::pollChatRule(int64_t uid, const request& req, const std::string& kind, int64_t ownerID) {
  if (kind == "group" && uid != ownerID && !req.botReply) {
    // A restriction that cannot be read counts as one.
    auto row = db->fetchRow(q("SELECT COUNT(*) FROM restricted_polls WHERE chat_id = ?"), {req.conversation_id});
    if (!row.ok() || (*row)[0].toInt() > 0) return "poll_restricted";
  }
  if (kind != "direct" && kind != "group" && kind != "channel") return "invalid_poll_chat";
  return "";
}

// Reading and the three changes share the access check, the loading of the poll and the computed
// rights. Reading returns from its own block; the changes go on to one commit and one event.
response Server::pollAction(int64_t uid, request& req) {
  const bool reading = req.type == "get_poll";
  // Readers of a public preview see its polls as they see its history;
  // voting, editing and closing need the conversation itself.
  if (!canReadConversation(uid, req.conversation_id) && !(reading && previewOpen(uid, req.conversation_id)))
    return errorResponse("poll_unavailable");

  auto tx = reading ? db->beginSnapshot() : db->begin();
  if (!tx.ok()) return errorResponse("poll_unavailable");
  db::Tx& t = **tx;
  // Setting closed to itself changes nothing but takes the lock. It must run before the SELECT
  // below, or the closed, locked and revision values could be outdated by the time they are acted
  // on.
  if (!reading &&
      !t.exec(q("UPDATE polls SET closed = closed WHERE message_id = ?"), {req.message_id}).ok())
    return errorResponse("poll_unavailable");

  // The outer join on members gives NULL for a reader who is not a member, which is tested below.
  // A block between the two users of a direct chat makes the poll unavailable even for reading.
  auto row = t.fetchRow(q(R"(SELECT p.spec, p.closed, p.locked, p.revision, m.sender_id, c.owner_id, c.kind,
        cm.user_id
      FROM polls p
      JOIN messages m ON m.id = p.message_id
      JOIN conversations c ON c.id = m.conversation_id
      LEFT JOIN conversation_members cm ON cm.conversation_id = c.id AND cm.user_id = ?
      WHERE p.message_id = ? AND m.conversation_id = ?
        AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?)
        AND (c.kind <> 'direct' OR NOT EXISTS (SELECT 1 FROM direct_conversations d
            JOIN user_blocks b ON (b.blocker_id = d.user_low AND b.blocked_id = d.user_high)
                OR (b.blocker_id = d.user_high AND b.blocked_id = d.user_low)
            WHERE d.conversation_id = c.id)))"),
                        {uid, req.message_id, req.conversation_id, uid});
  if (!row.ok()) return errorResponse("poll_unavailable");
  auto stored = json::parse((*row)[0].toText());
  if (!stored.ok() || !stored->is_object()) return errorResponse("poll_unavailable");
  auto spec = pollSpec::fromJSON(stored->get_object());
  if (!spec.ok()) return errorResponse("poll_unavailable");
  const bool closed = (*row)[1].toInt() == 1, locked = (*row)[2].toInt() == 1;
  const int64_t revision = (*row)[3].toInt(), author = (*row)[4].toInt(), owner = (*row)[5].toInt();
  const std::string kind = (*row)[6].toText();
  const bool member = !(*row)[7].isNull();
  // Requests flagged as bot replies reach only polls that the same user sent.
  if (req.botReply && author != uid) return errorResponse("poll_unavailable");
  if (!reading && !member) return errorResponse("poll_unavailable");

  // An end time closes the poll without touching the closed column. With Ends at 1000 the poll is
  // open at 999 and finished at 1000.
  const bool finished = closed || (spec->Ends != 0 && unixNow() >= spec->Ends);
  // The owner may close others' polls in groups and channels; in a direct chat only the author
  // may.
  const bool mayClose = author == uid || ((kind == "group" || kind == "channel") && owner == uid);

  if (reading) {
    auto votes = t.fetch(q(R"(SELECT v.user_id, v.choices, COALESCE(NULLIF(u.display_name, ''), 'Участник')
        FROM poll_votes v LEFT JOIN users u ON u.id = v.user_id WHERE v.message_id = ?)"),
                         {req.message_id});
    if (!votes.ok()) return errorResponse("poll_unavailable");
    const size_t answers = spec->Options.size();
    std::vector<int64_t> counts(answers, 0);
    std::vector<json::array> names(answers);
    std::vector<int64_t> mine;
    bool voted = false;
    int64_t total = 0;
    for (const db::Row& v : *votes) {
      auto choices = decodeChoices(v[1].toText());
      // The choices index counts and names directly below, so a stored vote that does not fit the
      // poll fails the whole read rather than going out of bounds.
      if (!choices.ok() || !spec->validChoices(*choices)) return errorResponse("poll_unavailable");
      for (int64_t c : *choices) {
        ++counts[c];
        if (spec->Public) names[c].push_back(json::value(v[2].toText()));
      }
      // Counts voters, not choices: votes {0, 1} and {1} give counts of 1 and 2 but a total of 2.
      ++total;
      if (v[0].toInt() == uid) {
        voted = true;
        mine = std::move(*choices);
      }
    }
    // With "voted" the results open once this user has voted, with "closed" only when the poll is
    // finished. Until then the total is sent without the counts.
    const bool shown = finished || spec->Results == "always" || (spec->Results == "voted" && voted);
    // Must come before toJSON, which writes out whatever is still set. The author sees the correct
    // answer from the start.
    if (!finished && !voted && author != uid) {
      spec->Correct.reset();
      spec->Explanation.clear();
    }
    json::object view;
    view["poll"] = spec->toJSON();
    view["closed"] = finished;
    view["mine"] = choiceList(mine);
    view["total"] = total;
    view["revision"] = revision;
    view["can_close"] = mayClose && !finished;
    view["can_edit"] = author == uid && !finished && !locked;
    if (shown) {
      view["counts"] = choiceList(counts);
      if (spec->Public) {
        json::array perAnswer;
        for (json::array& n : names) {
          // An answer nobody chose gets null, so that positions in names keep matching the
          // options.
          if (n.empty()) perAnswer.push_back(nullptr);
          else perAnswer.push_back(std::move(n));
        }
        view["names"] = std::move(perAnswer);
      }
    }
    json::sortKeys(view);
    return okResponse("get_poll", json::value(std::move(view)));
  }

  // A finished poll refuses every change, including a second close.
  if (finished) return errorResponse("poll_closed");
  if (req.type == "edit_poll") {
    // An edit must name the current revision and is possible only until the first vote locks the
    // poll, because votes are stored as indexes into the options.
    if (author != uid || locked || req.revision != revision || !req.poll) return errorResponse("poll_unavailable");
    auto edited = pollSpec::fromJSON(*req.poll);
    if (!edited.ok() || !edited->valid()) return errorResponse("poll_unavailable");
    // The question is kept in both the spec and the message body, so the two updates belong to one
    // transaction. The revision moves with them.
    if (!t.exec(q("UPDATE polls SET spec = ?, revision = revision + 1 WHERE message_id = ?"),
                {json::encode(edited->toJSON()), req.message_id})
             .ok() ||
        !t.exec(q("UPDATE messages SET body = ?, edited_at = CURRENT_TIMESTAMP WHERE id = ?"),
                {edited->Question, req.message_id})
             .ok())
      return errorResponse("poll_unavailable");
    // The question is the post's text: the tags of a channel or wall poll
    // follow it as an edited post's do.
    if ((kind == "channel" || kind == "wall") && db::ReindexTags(t, req.message_id, edited->Question))
      return errorResponse("poll_unavailable");
  } else if (req.type == "vote_poll") {
    // The voter must have seen the current options. If an edit raised the revision from 3 to 4, a
    // vote that still names 3 is told that the poll changed.
    if (req.revision != revision) return errorResponse("poll_changed");
    auto had = t.fetchRow(q("SELECT COUNT(*) FROM poll_votes WHERE message_id = ? AND user_id = ?"),
                          {req.message_id, uid});
    if (!had.ok()) return errorResponse("poll_unavailable");
    const bool hasVote = (*had)[0].toInt() > 0;
    if (!req.choices.empty()) {
      // A first vote needs no further right; replacing one needs a poll that allows changes.
      if (!spec->validChoices(req.choices) || (hasVote && !spec->Change)) return errorResponse("poll_unavailable");
      if (!t.exec(q(R"(INSERT INTO poll_votes (message_id, user_id, choices) VALUES (?, ?, ?)
              ON CONFLICT (message_id, user_id) DO UPDATE SET choices = excluded.choices)"),
                  {req.message_id, uid, json::encode(choiceList(req.choices))})
               .ok())
        return errorResponse("poll_unavailable");
      // Locks the poll against edits from its first vote on. Retracting the vote does not unlock
      // it.
      if (!locked && !t.exec(q("UPDATE polls SET locked = 1 WHERE message_id = ?"), {req.message_id}).ok())
        return errorResponse("poll_unavailable");
    } else {
      // An empty choice list takes the vote back, which needs both an existing vote and a poll
      // that permits it.
      if (!hasVote || !spec->Retract) return errorResponse("poll_unavailable");
      if (!t.exec(q("DELETE FROM poll_votes WHERE message_id = ? AND user_id = ?"), {req.message_id, uid}).ok())
        return errorResponse("poll_unavailable");
    }
  } else if (req.type == "close_poll") {
    if (!mayClose) return errorResponse("poll_unavailable");
    if (!t.exec(q("UPDATE polls SET closed = 1 WHERE message_id = ?"), {req.message_id}).ok())
      return errorResponse("poll_unavailable");
  } else {
    return errorResponse("poll_unavailable");
  }
  if (t.commit()) return errorResponse("poll_unavailable");

  // The event names only the poll and carries no results, since what a user may see depends on
  // their own vote.
  json::object changed;
  changed["conversation_id"] = req.conversation_id;
  changed["message_id"] = req.message_id;
  notifyConversationMembers(req.conversation_id, "poll_changed", std::move(changed));
  return okResponse(req.type);
}

// Only the owner of a group gets past this check. A mode other than allow or restrict changes
// nothing and just reports the current state.
response Server::pollPolicy(int64_t uid, request& req) {
  auto row = db->fetchRow(q("SELECT kind, owner_id FROM conversations WHERE id = ?"), {req.conversation_id});
  if (!row.ok() || (*row)[0].toText() != "group" || (*row)[1].toInt() != uid)
    return errorResponse("poll_unavailable");
  if (req.mode == "allow") {
    if (!db->exec(q("DELETE FROM restricted_polls WHERE chat_id = ?"), {req.conversation_id}).ok())
      return errorResponse("poll_unavailable");
  } else if (req.mode == "restrict") {
    // The presence of a row is the restriction, so restricting twice is harmless and allowing
    // simply deletes it.
    if (!db->exec(q("INSERT INTO restricted_polls (chat_id) VALUES (?) ON CONFLICT (chat_id) DO NOTHING"),
                  {req.conversation_id})
             .ok())
      return errorResponse("poll_unavailable");
  }
  // The answer is read back from the table rather than derived from the request, so it serves the
  // two changes and the plain query alike.
  auto count = db->fetchRow(q("SELECT COUNT(*) FROM restricted_polls WHERE chat_id = ?"), {req.conversation_id});
  if (!count.ok()) return errorResponse("poll_unavailable");
  json::object data;
  data["allowed"] = (*count)[0].toInt() == 0;
  return okResponse("poll_policy", json::value(std::move(data)));
}

}  // namespace velko::app
