// A fixture for message tests: conversations made over the protocol or,
// for the kinds that have no request of their own yet, written straight
// into the test's database beside the running server.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/protocol.h"

namespace velko::testing {

// The head of a PNG image: enough for content sniffing to call it one.
inline const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(40, '\1');

// The events of one type, in arrival order.
inline std::vector<json::object> ofType(const std::vector<json::object>& events, std::string_view type) {
  std::vector<json::object> out;
  for (const auto& e : events)
    if (str(e, "type") == type) out.push_back(e);
  return out;
}

class MessagingTest : public ProtocolTest {
 protected:
  std::string room(Client& owner, const std::vector<Client*>& members, std::string_view kind = "group",
                   std::string_view name = "Room") {
    return makeRoom(owner, members, kind, name);
  }
  // A conversation written into the database; the first member owns it.
  std::string insertConversation(std::string_view kind, const std::vector<int64_t>& members,
                                 std::string_view name = "Room") {
    std::string id = std::string(kind) + "-" + std::to_string(++made_);
    int64_t owner = members.empty() ? 0 : members[0];
    instance_->exec("INSERT INTO conversations (id, kind, name, owner_id) VALUES (?, ?, ?, ?)", {id, kind, name, owner});
    for (int64_t m : members)
      instance_->exec("INSERT INTO conversation_members (conversation_id, user_id, role) VALUES (?, ?, ?)",
                  {id, m, m == owner ? "owner" : "member"});
    return id;
  }
  // A direct chat of two users with its pair row; `members` of them are
  // members of it (both by default).
  std::string direct(int64_t a, int64_t b, bool bothMembers = true) {
    std::string id = insertConversation("direct", bothMembers ? std::vector<int64_t>{a, b} : std::vector<int64_t>{a}, "");
    instance_->exec("INSERT INTO direct_conversations (user_low, user_high, conversation_id) VALUES (?, ?, ?)",
                {std::min(a, b), std::max(a, b), id});
    return id;
  }
  void contact(int64_t owner, int64_t other) {
    instance_->exec("INSERT INTO contacts (user_id, contact_id) VALUES (?, ?)", {owner, other});
  }
  // Sends a message and returns the reply.
  json::object send(Client& who, const std::string& conv, std::string body, json::object extra = {}) {
    extra["conversation_id"] = conv;
    extra["body"] = std::move(body);
    return who.call("send_message", std::move(extra));
  }
  // Sends a message that must be accepted and returns its id.
  std::string sent(Client& who, const std::string& conv, std::string body, json::object extra = {}) {
    json::object reply = send(who, conv, std::move(body), std::move(extra));
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(reply);
    return str(obj(reply, "data"), "id");
  }
  // An upload to "/media/upload" with the client's session.
  HttpResult upload(const Client& c, std::string body, HeaderList headers = {}, std::string query = "") {
    headers.push_back({"Authorization", "Bearer " + c.token});
    return httpRequest(instance_->port, "POST", "/media/upload" + query, headers, std::move(body));
  }
  // An upload that must succeed; its reply.
  json::object uploaded(const Client& c, std::string body, HeaderList headers = {}, std::string query = "") {
    HttpResult r = upload(c, std::move(body), std::move(headers), query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v.ok() && v->is_object() ? v->get_object() : json::object();
  }
  // A request under "/media/" with the client's session.
  HttpResult get(const Client& c, const std::string& path, std::string_view method = "GET") {
    return httpRequest(instance_->port, method, path, {{"Authorization", "Bearer " + c.token}});
  }

 private:
  int made_ = 0;
};

}  // namespace velko::testing
