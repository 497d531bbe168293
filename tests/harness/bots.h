// A fixture for the bot platform over the real protocol: a server, an HTTP
// client for the bot interface and the master bot's chat of each user.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "tests/harness/messaging.h"

namespace velko::testing {

class BotTest : public MessagingTest {
 protected:
  // Rows of buttons. Built one by one: a braced list holding a single array
  // is that array itself to clang, a list holding it to GCC.
  static json::array keyboard(std::initializer_list<json::array> rows) {
    json::array out;
    for (const json::array& row : rows) out.push_back(row);
    return out;
  }
  // A keyboard of one row of one button.
  static json::array keyboard(const json::object& button) {
    json::array row;
    row.push_back(button);
    return keyboard({row});
  }
  Instance& boot(json::object overrides = {}) {
    Instance& srv = start(std::move(overrides));
    http_ = std::make_unique<HttpClient>(srv.port);
    return srv;
  }
  std::unique_ptr<Client> admin() {
    auto c = Client::login(instance_->port, "admin@example.com", "admin-password");
    EXPECT_TRUE(c) << instance_->server->log();
    return c;
  }
  // The caller's direct chat with the master bot.
  std::string masterChat(Client& who) {
    json::object opened = who.call("open_mentioned_user", {{"email", "@BotMaster"}});
    EXPECT_TRUE(flag(opened, "ok")) << json::encode(opened);
    return str(obj(opened, "data"), "id");
  }
  // Writes to the master bot and returns its reply message.
  json::object ask(Client& who, const std::string& text) {
    auto [chat, fresh] = chats_.try_emplace(&who);
    if (fresh) chat->second = masterChat(who);
    who.drain();
    json::object ack = send(who, chat->second, text);
    EXPECT_TRUE(flag(ack, "ok")) << json::encode(ack);
    auto messages = ofType(who.drain(), "message");
    EXPECT_EQ(messages.size(), 1u) << text;
    return messages.empty() ? json::object() : obj(messages.back(), "data");
  }
  std::string say(Client& who, const std::string& text) { return str(ask(who, text), "body"); }
  // A new bot's token, issued by its owner.
  std::string issue(Client& owner, const std::string& handle) {
    json::object reply = owner.call("bot_token_issue", {{"name", handle}});
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
    return str(obj(reply, "data"), "secret");
  }
  HttpResult bot(std::string_view method, std::string_view path, const std::string& token, std::string body = "") {
    HeaderList headers;
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return http_->request(method, path, headers, std::move(body));
  }
  // The reply's "data" as JSON text.
  static std::string dataOf(const json::object& reply) {
    auto it = reply.find("data");
    return it == reply.end() ? std::string() : json::encode(it->value());
  }
  int64_t lastAPI(const std::string& handle) {
    return instance_->count(
        "SELECT COALESCE(MAX(l.last_api),0) FROM bot_api_usage l JOIN users b ON b.id=l.bot_id WHERE b.email=?",
        {"@" + handle});
  }

  // An active bot of the administrator that groups and channels may add,
  // with its token.
  std::string makeBot(Client& root, const std::string& handle) {
    EXPECT_EQ(say(root, "/new " + handle), "Бот зарегистрирован: @" + handle);
    json::object saved = root.call("bot_settings_save",
                                   {{"name", handle},
                                    {"settings", json::object{{"id", botID(handle)}, {"display", handle},
                                                              {"groups", true}, {"channels", true}}}});
    EXPECT_TRUE(flag(saved, "ok")) << json::encode(saved);
    return issue(root, handle);
  }
  int64_t botID(const std::string& handle) {
    return instance_->count("SELECT id FROM users WHERE email=?", {"@" + handle});
  }
  std::string chatWith(Client& who, const std::string& handle) {
    return str(obj(who.call("open_mentioned_user", {{"email", "@" + handle}}), "data"), "id");
  }
  HttpResult poll(const std::string& token, const std::string& query = "") {
    return bot("GET", "/bot/getUpdates" + (query.empty() ? "" : "?" + query), token);
  }
  // The updates of an answer that must succeed.
  json::array updates(const std::string& token, const std::string& query = "") {
    HttpResult r = poll(token, query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    if (!v.ok() || !v->is_object()) return {};
    return list(v->get_object(), "updates");
  }
  // Switches the social network (channels and walls) off or on through the
  // console.
  void setSocial(Client& root, bool on) {
    json::object reply = root.call(
        "admin", {{"admin", json::object{{"Action", "settings"}, {"Emoji", "noto"}, {"Registration", true},
                                         {"Social", on}}}});
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
  }
  static Texts texts(const json::array& list) {
    Texts out;
    for (const auto& u : list) out.push_back(str(u.as_object(), "text"));
    return out;
  }

  std::unique_ptr<HttpClient> http_;
  std::map<Client*, std::string> chats_;
};

}  // namespace velko::testing
