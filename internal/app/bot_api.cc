// The bot HTTP interface's gateway: one handler for every route under
// "/bot/". It finds the bot by the digest of its bearer token, applies the
// per-bot request rate, stamps the bot's last call, refuses bots that are
// not active and hands the request to the family that the path names.
//
// Bots call often and from many connections at once, so nothing here
// serialises one bot behind another but the rate counter's short lock: the
// lookup runs on a pooled connection, and the stamp is written at most once
// per bot and second (it holds whole seconds, so the skipped writes would
// have written the value already there).
#include "internal/app/bot_api.h"

#include <chrono>
#include <functional>

#include "internal/app/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http.h"
#include "internal/platform/text.h"

namespace velko::app {

std::string botDigest(std::string_view text) { return crypto::sha256Hex(text); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> newBotToken() {
  auto hex = crypto::randomHex32();
  if (!hex.ok()) return hex.error();
  return std::string(kBotTokenPrefix) + *hex;
}

std::string_view bearerToken(std::string_view authorization) {
  auto fields = splitFields(authorization);
  if (fields.size() != 2 || !equalFoldASCII(fields[0], "Bearer")) return {};
  std::string_view token = fields[1];
  // Only the prefix is judged here; the rest of the token only by the lookup.
  if (token.size() < 3 || !token.starts_with(kBotTokenPrefix)) return {};
  return token;
}

std::string botErrorBody(int status, std::string_view description) {
  json::object body;
  body["description"] = description;
  body["error_code"] = status;
  body["ok"] = false;
  return json::encodeLine(body);
}

std::string botDescription(int status, int64_t uploadLimitMiB) {
  switch (status) {
    case 400: return "Check the request fields, message length and keyboard format";
    case 401: return "Provide a valid bot token in the Authorization header";
    case 403: return "Check bot status, chat permissions and message ownership";
    case 404: return "File unavailable in this chat";
    case 409: return "Idempotency-Key was already used with a different request";
    case 413: return cat("Provide a non-empty file up to ", uploadLimitMiB, " MiB");
    case 415: return "File content does not match the upload method";
    case 429: return "Bot request limit exceeded. Retry in one second";
    case 503: return "Storage temporarily unavailable. Retry later";
    default: return "";
  }
}

namespace {

// The standard reason phrase, for a failure without a description of its own.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The twenty routes, all served by `botGetMe`.
constexpr std::string_view kBotRoutes[] = {
    "GET /bot/getMe",          "GET /bot/getMyCommands",     "GET /bot/getFile",
    "GET /bot/downloadFile",   "GET /bot/getUpdates",        "POST /bot/sendPoll",
    "POST /bot/getPoll",       "POST /bot/closePoll",        "POST /bot/removeChatMember",
    "POST /bot/sendPhoto",     "POST /bot/sendDocument",     "POST /bot/sendVideo",
    "POST /bot/sendAudio",     "POST /bot/setMyCommands",    "POST /bot/deleteMyCommands",
    "POST /bot/sendMessage",   "POST /bot/editMessageText",  "POST /bot/editMessageKeyboard",
    "POST /bot/deleteMessage", "POST /bot/answerCallback",
};

using Family = void (Server::*)(http::Exchange&, const std::string& handle);

// The family that serves a path; paths not named here go to `botSend`.
Family familyOf(std::string_view path) {
  static const std::pair<std::string_view, Family> families[] = {
      {"/bot/sendPoll", &Server::botPoll},          {"/bot/getPoll", &Server::botPoll},
      {"/bot/closePoll", &Server::botPoll},         {"/bot/getMyCommands", &Server::commandAPI},
      {"/bot/setMyCommands", &Server::commandAPI},  {"/bot/deleteMyCommands", &Server::commandAPI},
      {"/bot/getFile", &Server::botFile},           {"/bot/downloadFile", &Server::botFile},
      {"/bot/sendPhoto", &Server::botFile},         {"/bot/sendVideo", &Server::botFile},
      {"/bot/sendAudio", &Server::botFile},         {"/bot/sendDocument", &Server::botFile},
      {"/bot/getUpdates", &Server::botUpdates},     {"/bot/getMe", nullptr},
  };
  for (const auto& [p, family] : families)
    if (p == path) return family;
  return &Server::botSend;
}

}  // namespace

Result<json::object> readBotBody(std::string_view body, std::initializer_list<std::string_view> known) {
  auto parsed = json::parse(body.substr(0, kBotBodyBytes));
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) return Error(cat("json: cannot unmarshal ", json::kindName(*parsed), " into a body"));
  if (Error err = json::Fields(parsed->get_object()).onlyKnown(known)) return err;
  return std::move(parsed->get_object());
}

bool validBotHandle(std::string_view handle) {
  if (handle.size() < 3 || handle.size() > 32 || handle[0] < 'a' || handle[0] > 'z') return false;
  for (char c : handle)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void Server::botFailure(http::Response& w, int status, std::string_view detail) {
  std::string description(detail);
  if (description.empty()) description = botDescription(status, status == 413 ? maxMediaBytes() / 1048576 : 0);
  if (description.empty()) description = reasonPhrase(status);
  w.status = status;
  w.body = botErrorBody(status, description);
}

void Server::botOK(http::Response& w, json::object keys) {
  keys["ok"] = true;
  json::sortKeys(keys);
  w.status = 200;
  w.body = json::encodeLine(keys);
}

void Server::addBotRoutes(http::Router& router) {
  for (std::string_view route : kBotRoutes) router.handle(route, [this](http::Exchange& ex) { botGetMe(ex); });
}

bool Server::allowBot(const std::string& handle, int64_t second) {
  std::lock_guard lock(botLimit.mu);
  if (second != botLimit.second || botLimit.counts.empty()) {
    botLimit.second = second;
    botLimit.counts.clear();
  }
  int64_t limit = options().BotRequestsPerSecond;
  if (limit == 0) limit = 60;
  int64_t& count = botLimit.counts[handle];
  if (count >= limit) return false;
  ++count;
  return true;
}

void Server::stampBotCall(const std::string& digest, int64_t second) {
  botStampCache::Shard& shard = botStamps.shards[std::hash<std::string>()(digest) % botStamps.shards.size()];
  bool fresh = true;
  {
    std::lock_guard lock(shard.mu);
    if (second > shard.second) {
      shard.second = second;
      shard.digests.clear();
    }
    // A call of an earlier second (the clock stepped back) is written
    // through; the stamp itself only moves forward.
    if (second == shard.second) fresh = shard.digests.insert(digest).second;
  }
  if (!fresh) return;
  auto stamped = db->exec(q(R"(INSERT INTO bot_api_usage(bot_id,last_api) SELECT b.id,? FROM users b
      JOIN bot_tokens t ON b.email='@'||t.handle WHERE t.digest=? AND b.role='managed_bot'
      ON CONFLICT(bot_id) DO UPDATE SET last_api=excluded.last_api WHERE bot_api_usage.last_api<excluded.last_api)"),
                          {second, digest});
  if (!stamped.ok()) {
    // Ignored, but the next call of the second tries again.
    std::lock_guard lock(shard.mu);
    if (shard.second == second) shard.digests.erase(digest);
  }
}

void Server::botGetMe(http::Exchange& ex) {
  http::Response& w = ex.response();
  w.set("Cache-Control", "no-store");
  w.set("Content-Type", "application/json");
  const http::Request& r = ex.request();

  const std::string authorization = r.header("Authorization");
  std::string_view token = bearerToken(authorization);
  Result<db::Row> bot = Error("malformed Authorization header", ErrorKind::NoRows);
  std::string digest;
  if (!token.empty()) {
    digest = botDigest(token);
    bot = db->fetchRow(
        q("SELECT b.handle,b.status FROM managed_bots b JOIN bot_tokens t ON b.handle=t.handle WHERE t.digest=?"),
        {digest});
  }
  if (!bot.ok()) {
    if (bot.error().is(ErrorKind::NoRows)) {
      w.set("WWW-Authenticate", "Bearer");
      botFailure(w, 401);
    } else {
      botFailure(w, 503);
    }
    return;
  }
  std::string handle = (*bot)[0].toText();
  if ((*bot)[1].toText() != "active") {
    botFailure(w, 403);
    return;
  }
  int64_t second = unixNow();
  if (!allowBot(handle, second)) {
    w.set("Retry-After", "1");
    botFailure(w, 429);
    return;
  }
  stampBotCall(digest, second);
  if (botMasterID == 0) {
    botFailure(w, 403);
    return;
  }

  Family family = familyOf(r.path);
  if (family) {
    (this->*family)(ex, handle);
    return;
  }
  botOK(w, {{"handle", handle}});
}

}  // namespace velko::app
