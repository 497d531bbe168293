// Command lists: the commands a bot publishes, read and replaced by the bot
// over its HTTP interface and by its owner over the WebSocket, and shown to
// the users who chat with it.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/platform/http.h"
#include "internal/platform/text.h"

namespace velko::app {
namespace {

constexpr std::string_view commandPattern = "^/[a-z][a-z0-9_]{0,31}$";
constexpr size_t maxCommands = 64;
constexpr size_t maxDescriptionPoints = 128;

struct botCommandItem {
  std::string command, description;
};
using CommandList = std::vector<botCommandItem>;

bool validCommands(const std::optional<CommandList>& list) {
  static const RE2 pattern{std::string(commandPattern)};
  if (!list || list->size() > maxCommands) return false;
  std::vector<std::string_view> seen;
  for (const botCommandItem& c : *list) {
    if (!RE2::FullMatch(c.command, pattern)) return false;
    for (std::string_view s : seen)
      if (s == c.command) return false;
    seen.push_back(c.command);
    if (trimSpace(c.description).empty() || codePoints(c.description) > maxDescriptionPoints)
      return false;
  }
  return true;
}

// The list from its JSON form. With `strict`, keys other than "command" and
// "description" are refused (bot bodies).
Result<CommandList> commandItems(const json::array& items, bool strict) {
  CommandList out;
  for (const json::value& v : items) {
    botCommandItem c;
    if (v.is_null()) {
      out.push_back(std::move(c));
      continue;
    }
    if (!v.is_object()) return Error(cat("json: cannot unmarshal ", json::kindName(v), " into a command"));
    json::Fields f(v.get_object());
    if (strict)
      if (Error err = f.onlyKnown({"command", "description"})) return err;
    if (Error err = f.get("command", c.command)) return err;
    if (Error err = f.get("description", c.description)) return err;
    out.push_back(std::move(c));
  }
  return out;
}

json::array commandsJSON(const CommandList& list) {
  json::array out;
  for (const botCommandItem& c : list) out.push_back(json::object{{"command", c.command}, {"description", c.description}});
  return out;
}

Error saveCommands(db::DB& db, const std::string& handle, const CommandList& list) {
  auto saved = db.exec(db::query(db.driver(), "INSERT INTO bot_commands(handle,commands) VALUES(?,?) "
                                              "ON CONFLICT(handle) DO UPDATE SET commands=excluded.commands"),
                       {handle, json::encode(commandsJSON(list))});
  return saved.error();
}

}  // namespace

Result<json::array> Server::readCommands(const std::string& handle) {
  auto row = db->fetchRow(q("SELECT commands FROM bot_commands WHERE handle=?"), {handle});
  if (!row.ok()) {
    if (row.error().is(ErrorKind::NoRows)) return json::array();
    return row.error();
  }
  auto parsed = json::parse((*row)[0].toText());
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return Error("stored commands are not a list");
  auto items = commandItems(parsed->get_array(), false);
  if (!items.ok()) return items.error();
  return commandsJSON(*items);
}

void Server::commandAPI(http::Exchange& ex, const std::string& handle) {
  http::Response& w = ex.response();
  const std::string& path = ex.request().path;
  if (path == "/bot/getMyCommands") {
    auto list = readCommands(handle);
    if (!list.ok()) return botFailure(w, 503);
    return botOK(w, {{"commands", std::move(*list)}});
  }
  if (path == "/bot/deleteMyCommands") {
    if (saveCommands(*db, handle, {})) return botFailure(w, 503);
    return botOK(w, {{"commands", json::array()}});
  }
  // setMyCommands.
  auto body = readBotBody(ex.request().body, {"commands"});
  if (!body.ok()) return botFailure(w, 400);
  std::optional<CommandList> list;
  if (const json::value* v = json::Fields(*body).find("commands"); v && !v->is_null()) {
    if (!v->is_array()) return botFailure(w, 400);
    auto items = commandItems(v->get_array(), true);
    if (!items.ok()) return botFailure(w, 400);
    list = std::move(*items);
  }
  if (!validCommands(list)) return botFailure(w, 400);
  if (saveCommands(*db, handle, *list)) return botFailure(w, 503);
  botOK(w, {{"commands", commandsJSON(*list)}});
}

response Server::commandPanel(int64_t uid, request& req) {
  std::string handle;
  if (req.type == "bot_chat_commands") {
    auto bot = db->fetchRow(q(R"(SELECT a.handle FROM managed_bots a
        JOIN users b ON b.email='@'||a.handle AND b.role='managed_bot'
        JOIN direct_conversations d ON ((d.user_low=? AND d.user_high=b.id) OR (d.user_high=? AND d.user_low=b.id))
        WHERE d.conversation_id=?)"),
                            {uid, uid, req.conversation_id});
    if (!bot.ok()) return errorResponse("bot_unavailable");
    handle = (*bot)[0].toText();
  } else {
    auto owned = db->fetchRow(q("SELECT status FROM managed_bots WHERE handle=? AND owner_id=?"), {req.name, uid});
    if (!owned.ok()) return errorResponse("bot_unavailable");
    handle = req.name;
    if (req.type == "bot_commands_save") {
      std::string status = (*owned)[0].toText();
      std::optional<CommandList> list;
      if (req.commands) {
        auto items = commandItems(*req.commands, false);
        if (!items.ok()) return errorResponse("invalid_commands");
        list = std::move(*items);
      }
      if ((status != "active" && status != "stopped") || !validCommands(list))
        return errorResponse("invalid_commands");
      if (saveCommands(*db, handle, *list)) return errorResponse("bot_unavailable");
    }
  }
  auto list = readCommands(handle);
  if (!list.ok()) return errorResponse("bot_unavailable");
  return okResponse(req.type, json::value(std::move(*list)));
}

}  // namespace velko::app
