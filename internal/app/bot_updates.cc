// The bot update queue: the rows that tell a bot what happened to it,
// written in the transaction of the event itself; getUpdates, the long
// poll that reads them (never deleting anything); and retention.
//
// A waiting getUpdates holds no thread: the exchange is deferred and looks
// again at most every 500 ms from a timer of its connection.
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/backup/backup.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

// Fills, reads and trims bot_updates. queueChatMessage adds a row per interested bot; botUpdates
// looks once through answerUpdates and, if there is nothing yet, leaves an UpdatePoll with
// waitUpdates, which repeats the look from a timer until rows or the deadline come. Since reading
// deletes nothing, the bot moves forward by its offset, and rows leave through the purge or a
// change of rights. Each look checks token, blocks and rights anew, so a change made during the
// wait takes effect.
constexpr int kMaxUpdates = 50;
constexpr int64_t kMaxTimeout = 30;
constexpr auto kRecheck = std::chrono::milliseconds(500);
// Seven days: 7 * 86400 = 604800. Once its record is purged, an Idempotency-Key counts as new and
// the same request posts again.
constexpr int64_t kSendRecordSeconds = 604800;
constexpr auto kCleanEvery = std::chrono::minutes(15);

// A signed decimal 64-bit integer (one leading sign allowed), nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12a" stops at the letter and is refused. A number beyond 64
  // bits sets ec and is refused too, not cut to the limit.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Message updates and presses the bot may fetch now; see the visibility
// rules of each kind of chat in the conditions.
constexpr std::string_view kSelectUpdates = R"(SELECT u.id,u.chat_id,u.message_id,m.body,u.callback,u.form_data,c.kind,
    CASE WHEN u.callback='' THEN m.sender_id ELSE u.actor_id END
  FROM bot_updates u
  JOIN messages m ON m.id=u.message_id
  JOIN conversations c ON c.id=u.chat_id
  JOIN bot_tokens t ON t.handle=u.handle AND t.digest=?
  JOIN managed_bots a ON a.handle=u.handle AND a.status='active'
  JOIN users b ON b.email='@'||u.handle AND b.role='managed_bot'
  WHERE u.handle=? AND u.id>=? AND u.queued_at>? AND (
    (c.kind='direct' AND EXISTS(SELECT 1 FROM direct_conversations d WHERE d.conversation_id=u.chat_id
        AND NOT EXISTS(SELECT 1 FROM user_blocks k WHERE (k.blocker_id=d.user_low AND k.blocked_id=d.user_high)
          OR (k.blocker_id=d.user_high AND k.blocked_id=d.user_low)))
      AND EXISTS(SELECT 1 FROM bot_dialogs g WHERE g.handle=u.handle AND g.chat_id=u.chat_id AND g.enabled=1))
    OR (c.kind IN ('group','channel') AND (c.kind='group' OR ?) AND EXISTS(SELECT 1 FROM bot_rights p
      WHERE p.chat_id=u.chat_id AND p.bot_id=b.id AND ((u.callback='' AND (p.read_mode='all' OR
        p.read_mode=u.required_mode)) OR (u.callback<>'' AND p.can_send)))))
  ORDER BY u.id LIMIT 50)";

}  // namespace

// Decides whether a message counts as a command for this bot. For the handle "shop", "/Help" is
// true, as a command without "@" is meant for all bots, and "/help@shop" is true by its ending.
// The body is lowercased but the handle is not, so the handle must come in lower case.
bool addressedToBot(std::string_view body, std::string_view handle) {
  const std::string lower = unicodeLower(body);
  const auto words = splitFields(lower);
  if (words.empty()) return false;
  const std::string mention = "@" + std::string(handle);
  const std::string_view first = words[0];
  if (first.starts_with('/') && first.find('@') == std::string_view::npos) return true;
  for (std::string_view token : wordTokens(lower))
    if (token == mention) return true;
  return first.starts_with('/') && first.ends_with(mention);
}

// Runs inside the transaction that stores the message and needs req.id to be set already. Bots
// with read mode "off" are left out by the query; an error stops the loop and goes back to the
// caller.
Error Server::queueChatMessage(db::Queryer& tx, const request& req, int64_t queuedAt) {
  auto candidates = tx.fetch(q(R"(SELECT a.handle,p.read_mode FROM bot_rights p
      JOIN users b ON b.id=p.bot_id AND b.role='managed_bot'
      JOIN managed_bots a ON b.email='@'||a.handle AND a.status='active'
      WHERE p.chat_id=? AND p.read_mode<>'off')"),
                             {req.conversation_id});
  if (!candidates.ok()) return candidates.error();
  for (const db::Row& r : *candidates) {
    const std::string handle = r[0].toText();
    std::string mode;
    // The test comes first even for a bot that reads everything. Its row is then marked "commands"
    // and stays visible if the owner later narrows the bot from "all" to "commands"; a row marked
    // "all" would be dropped.
    if (addressedToBot(req.body, handle)) mode = "commands";
    else if (r[1].toText() == "all") mode = "all";
    else continue;
    auto inserted = tx.exec(q("INSERT INTO bot_updates(handle,chat_id,message_id,version,queued_at,required_mode) "
                              "VALUES(?,?,?,?,?,?)"),
                            {handle, req.conversation_id, req.id, "chat:" + handle, queuedAt, mode});
    if (!inserted.ok()) return inserted.error();
  }
  return Error();
}

// Gives the newest time that counts as expired. With 24 hours and the time 1000000 it is 1000000 -
// 86400 = 913600. A setting of 0 means the default of 168 hours, not "keep nothing".
int64_t Server::botCutoff(int64_t unixSeconds) {
  int64_t hours = options().BotUpdateHours;
  if (hours == 0) hours = 168;
  return unixSeconds - hours * 3600;
}

Error Server::purgeBotQueue(int64_t unixSeconds) {
  // The readers ask for queued_at above the cutoff and this deletes up to and including it, so a
  // row is either readable or due for deletion, with no gap between.
  auto updates = db->exec(q("DELETE FROM bot_updates WHERE queued_at<=?"), {botCutoff(unixSeconds)});
  if (!updates.ok()) return updates.error();
  return db->exec(q("DELETE FROM bot_sends WHERE created<=?"), {unixSeconds - kSendRecordSeconds}).error();
}

// Cleans once at the start and then after each wait, until the stop signal ends the loop. A failed
// purge is logged and tried again in the next round.
void Server::cleanBotQueue(backup::StopSignal& stop) {
  do {
    if (Error err = purgeBotQueue(unixNow())) logLine("bot cleanup: " + err.message());
  } while (!stop.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kCleanEvery)));
}

// One getUpdates request: what it asks for, kept while it waits.
struct Server::UpdatePoll {
  // The digest is kept and not the token, and each look compares it with bot_tokens, so a token
  // replaced during the wait stops delivering.
  std::string handle, digest;
  int64_t offset = 0;
  // A steady clock, so that setting the system time neither shortens nor stretches a wait.
  std::chrono::steady_clock::time_point deadline;
};

// Returns true once a response is written, errors included. False means that there is nothing to
// send and time is left, and that w is untouched.
bool Server::answerUpdates(http::Response& w, const UpdatePoll& poll) {
  // The values fill the question marks of kSelectUpdates in text order: digest, handle, offset,
  // cutoff, channel switch. The last two are worked out on each look, since a wait can outlast a
  // change.
  auto rows = db->fetch(q(kSelectUpdates), {poll.digest, poll.handle, poll.offset, botCutoff(unixNow()),
                                            socialNetworkEnabled()});
  if (!rows.ok()) {
    botFailure(w, 503);
    return true;
  }
  if (rows->empty() && std::chrono::steady_clock::now() < poll.deadline) return false;
  json::array updates;
  std::vector<std::string> messageIDs;
  // Runs parallel to messageIDs and holds each message's place in updates. For a message, a press
  // and a message it is {0, 2}, as presses carry no attachments.
  std::vector<size_t> messageUpdates;
  for (const db::Row& r : *rows) {
    json::object u;
    const int64_t id = r[0].toInt();
    u["update_id"] = id;
    u["chat_id"] = r[1].toText();
    u["message_id"] = r[2].toText();
    u["chat_type"] = r[6].toText();
    u["user_id"] = r[7].toInt();
    const std::string callback = r[4].toText();
    if (callback.empty()) {
      u["text"] = r[3].toText();
      messageIDs.push_back(r[2].toText());
      messageUpdates.push_back(updates.size());
    } else {
      u["callback"] = callback;
      // The bot sends this number back in answerCallback, where botChange finds the press by it.
      u["callback_id"] = id;
      if (const std::string form = r[5].toText(); !form.empty()) {
        auto parsed = json::parse(form);
        if (!parsed.ok()) {
          botFailure(w, 503);
          return true;
        }
        u["form_data"] = std::move(*parsed);
      }
    }
    updates.push_back(std::move(u));
  }
  // Has to run before updates is moved into the answer, and before the sorting, so that the added
  // "attachments" key is sorted as well.
  if (Error err = botAttachments(updates, messageIDs, messageUpdates)) {
    botFailure(w, 503);
    return true;
  }
  for (auto& u : updates) json::sortKeys(u.as_object());
  botOK(w, {{"updates", std::move(updates)}});
  return true;
}

Error Server::botAttachments(json::array& updates, const std::vector<std::string>& messageIDs,
                             const std::vector<size_t>& messageUpdates) {
  // Without this, a batch of presses alone would build "IN ()", which is not valid in standard
  // SQL.
  if (messageIDs.empty()) return Error();
  std::string sql = "SELECT message_id,id,file_name,mime_type,size_bytes FROM attachments WHERE message_id IN (";
  db::Args args;
  for (size_t i = 0; i < messageIDs.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.push_back(messageIDs[i]);
  }
  sql += ")";
  auto rows = db->fetch(q(sql), args);
  if (!rows.ok()) return rows.error();
  for (const db::Row& r : *rows) {
    const std::string message = r[0].toText();
    // There is no break after a match: if two updates name the same message, both get the
    // attachment.
    for (size_t k = 0; k < messageIDs.size(); ++k) {
      if (messageIDs[k] != message) continue;
      json::object& u = updates[messageUpdates[k]].as_object();
      // The index operator creates the key as null on first use, and the next line turns it into
      // an array. Updates without files never get the key.
      json::value& list = u["attachments"];
      if (!list.is_array()) list = json::array();
      list.as_array().push_back(json::object{{"file_id", r[1].toText()},
                                             {"file_name", r[2].toText()},
                                             {"mime_type", r[3].toText()},
                                             {"size_bytes", r[4].toInt()}});
    }
  }
  return Error();
}

void Server::botUpdates(http::Exchange& ex, const std::string& handle) {
  http::Response& w = ex.response();
  const http::Request& r = ex.request();
  auto poll = std::make_shared<UpdatePoll>();
  poll->handle = handle;
  // The offset is inclusive, because the query asks for u.id>=offset. A bot that has handled
  // update 41 asks for 42 next; repeating 41 delivers it again.
  if (const std::string offset = r.queryValue("offset"); !offset.empty()) {
    auto v = parseInt(offset);
    if (!v || *v < 0) return botFailure(w, 400, "offset must be a non-negative integer");
    poll->offset = *v;
  }
  int64_t timeout = 0;
  // Presence is tested here, not content: an empty "timeout=" is refused, while an empty offset
  // counts as 0.
  if (r.hasQuery("timeout")) {
    auto v = parseInt(r.queryValue("timeout"));
    if (!v || *v < 0 || *v > kMaxTimeout) return botFailure(w, 400, "timeout must be an integer from 0 to 30 seconds");
    timeout = *v;
  }
  // With timeout 0 the deadline has passed by the first look, which then answers at once, with an
  // empty list if need be.
  poll->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  poll->digest = botDigest(bearerToken(r.header("Authorization")));
  if (answerUpdates(w, *poll)) return;
  auto pending = ex.defer();
  if (!pending) {
    // Not deferrable (never for this route); answer what there is.
    poll->deadline = {};
    answerUpdates(w, *poll);
    return;
  }
  waitUpdates(std::move(pending), std::move(poll));
}

void Server::waitUpdates(std::shared_ptr<http::Pending> pending, std::shared_ptr<UpdatePoll> poll) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(poll->deadline - std::chrono::steady_clock::now());
  // With 1200 ms left the looks come after 500, 500 and about 200 ms, and the last one answers
  // even when empty. The lower bound covers a deadline that passes between the look and this line,
  // which would make left negative.
  auto wait = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kRecheck));
  // The plain pointer is taken first because the closure moves pending away in the same call that
  // uses it. The closure then owns both objects and keeps them alive until the timer fires.
  http::Pending* p = pending.get();
  p->after(wait, [this, pending = std::move(pending), poll = std::move(poll)]() mutable {
    // Checked before the query, so a client that has hung up costs no further database look, and
    // the chain of timers ends here.
    if (pending->gone()) return pending->drop();
    if (answerUpdates(pending->response(), *poll)) return pending->finish();
    waitUpdates(std::move(pending), std::move(poll));
  });
}

}  // namespace velko::app
