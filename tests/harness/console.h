// A signed-in administrator on a started server, and the console requests
// that the console tests make of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "tests/harness/messaging.h"

namespace velko::testing {

class ConsoleTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    srv_ = &start({}, binary());
    ASSERT_TRUE(srv_->started);
    root_ = Client::login(srv_->port, "admin@example.com", "admin-password");
    ASSERT_TRUE(root_);
  }

  // The program the fixture starts; the server binary when empty.
  virtual std::string binary() const { return {}; }

  // One console request (by the administrator unless `who` is given); the reply.
  json::object admin(json::object fields, Client* who = nullptr) {
    return (who ? *who : *root_).call("admin", {{"admin", fields}});
  }
  // The "data" of a console request that must succeed.
  json::value ok(json::object fields, Client* who = nullptr) {
    json::object reply = admin(fields, who);
    EXPECT_TRUE(flag(reply, "ok")) << json::encode(fields) << " -> " << json::encode(reply);
    EXPECT_EQ(str(reply, "type"), "admin");
    return reply.contains("data") ? reply["data"] : json::value();
  }
  // The error code of a console request that must be refused.
  std::string refused(json::object fields, Client* who = nullptr) {
    json::object reply = admin(fields, who);
    EXPECT_FALSE(flag(reply, "ok")) << json::encode(fields) << " -> " << json::encode(reply);
    return str(reply, "error_code");
  }
  // The first column of the first row of a query.
  std::string text(std::string_view sql, const db::Args& args = {}) {
    auto row = srv_->database().fetchRow(db::query(srv_->database().driver(), sql), args);
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? (*row)[0].toText() : "";
  }
  std::string lastSubject(std::string_view action) {
    return text("SELECT subject FROM admin_log WHERE action=? ORDER BY id DESC LIMIT 1", {action});
  }

  Instance* srv_ = nullptr;
  std::unique_ptr<Client> root_;
};

}  // namespace velko::testing
