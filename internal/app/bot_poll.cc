// Polls of bots: sending one into a chat where the bot may post, and
// reading and closing the polls it posted.
#include <string>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/platform/http.h"

namespace velko::app {

// Serves the poll methods of the bot API; the name after "/bot/" in the path picks posting a poll
// or acting on one. The body is checked before botPeer looks up the token and chat, so a malformed
// request gets 400 whoever sends it. botPeer yields the bot's user id, under which storeMessage
// posts the poll and pollAction reads or closes it.
void Server::botPoll(http::Exchange& ex, const std::string& handle) {
  http::Response& w = ex.response();
  const http::Request& r = ex.request();
  const std::string method = r.path.substr(std::string_view("/bot/").size());
  auto body = readBotBody(r.body, {"chat_id", "message_id", "poll"});
  if (!body.ok()) return botFailure(w, 400);
  json::Fields f(*body);
  request req;
  req.botReply = true;
  if (f.get("chat_id", req.conversation_id) || f.get("message_id", req.message_id) || req.conversation_id.empty())
    return botFailure(w, 400);
  const json::value* poll = f.find("poll");
  if (method == "sendPoll") {
    if (!poll || !poll->is_object()) return botFailure(w, 400);
    if (json::Fields(poll->get_object())
            .onlyKnown({"question", "options", "public", "multiple", "change", "retract", "results", "ends_at", "quiz",
                        "correct", "explanation"}))
      return botFailure(w, 400);
    auto definition = pollSpec::fromJSON(poll->get_object());
    if (!definition.ok() || !definition->valid()) return botFailure(w, 400);
    req.poll = definition->toJSON();
  } else {
    // The other methods need no poll: a missing key, null or an object passes and its content is
    // not used.
    if (poll && !poll->is_null() && !poll->is_object()) return botFailure(w, 400);
    if (req.message_id.empty()) return botFailure(w, 400);
  }

  auto bot = botPeer(r, handle, req.conversation_id);
  if (!bot.ok()) return botFailure(w, 403);
  if (method == "sendPoll") {
    response sent = storeMessage(*bot, req);
    if (!sent.ok) return botFailure(w, 403);
    return botOK(w, {{"message_id", sent.id}});
  }
  // Whatever is neither sendPoll nor getPoll closes the poll, so a new method routed here needs
  // its own branch first.
  req.type = method == "getPoll" ? "get_poll" : "close_poll";
  response answered = pollAction(*bot, req);
  if (!answered.ok) return botFailure(w, 403);
  json::object keys;
  // The result arrives either as a value or as encoded JSON text. The text is parsed again so that
  // "data" holds JSON and not a quoted string; with neither, the answer has no "data" key.
  if (answered.data) {
    keys["data"] = *answered.data;
  } else if (!answered.encodedData.empty()) {
    auto data = json::parse(answered.encodedData);
    if (!data.ok()) return botFailure(w, 503);
    keys["data"] = std::move(*data);
  }
  botOK(w, std::move(keys));
}

}  // namespace velko::app
