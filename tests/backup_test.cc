// Backups through the binary: "-backup" and "-restore" across drivers, the
// refusals of a restore, the download, the schedule, "-migrate" and the
// archive written before an older database is upgraded.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/zip.h"
#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;
using db::Driver;

struct Ran {
  int status = -1;
  std::string output, last;
};

// Runs the binary in `dir` (which holds config.json) to its end.
Ran runIn(const std::string& dir, std::vector<std::string> args) {
  auto p = Process::start({.workdir = dir, .args = std::move(args), .input = Input::Null, .env = {}});
  if (!p) return {};
  auto st = p->wait();
  return {st.value_or(-999), p->output(), p->lastLogLine()};
}

// The configuration of a fresh database in its own folder.
void configure(const FreshDatabase& fresh) { writeConfig(fresh.folder(), {{"database", databaseSection(fresh)}}); }

std::unique_ptr<FreshDatabase> freshOn(Driver d) {
  bool unavailable = false;
  auto made = FreshDatabase::create(d, &unavailable);
  if (!made.ok()) {
    if (unavailable && !postgresRequired()) return nullptr;
    ADD_FAILURE() << made.error().message();
    return nullptr;
  }
  return std::move(*made);
}

// The archive file of a "-backup" run, from its one line of output.
std::string archiveOf(const FreshDatabase& fresh, const Ran& r) {
  std::string line = r.output.substr(0, r.output.find('\n'));
  return fresh.folder() + "/" + line;
}

std::string readAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// --- backup and restore, across drivers ----------------------------------

class BackupRestore : public ::testing::TestWithParam<std::pair<Driver, Driver>> {};

TEST_P(BackupRestore, RestoredServerServesTheSameHistoryFilesAndSessions) {
  auto [from, to] = GetParam();
  auto src = freshOn(from);
  auto dst = freshOn(to);
  if (!src || !dst) GTEST_SKIP() << "no PostgreSQL server";

  std::string group, historyBefore, token;
  int64_t aliceID = 0, maxUser = 0;
  const std::string fileBytes = "picture bytes \x01\x02\x03";
  {
    Instance srv(*src);
    ASSERT_TRUE(srv.started) << srv.server->log();
    auto alice = srv.user("alice@example.com");
    auto bob = srv.user("bob@example.com");
    ASSERT_TRUE(alice && bob);
    json::object made = alice->call("create_conversation", {{"kind", "group"}, {"name", "Room"}});
    group = str(obj(made, "data"), "id");
    ASSERT_TRUE(flag(alice->call("add_member", {{"conversation_id", group}, {"email", bob->email}}), "ok"));
    for (const char* body : {"first <b>&", "второе", "third"}) {
      json::object sent = alice->call("send_message", {{"conversation_id", group}, {"body", body}});
      ASSERT_TRUE(flag(sent, "ok")) << json::encode(sent);
    }
    std::string messageID = str(obj(alice->call("send_message", {{"conversation_id", group}, {"body", "file"}}), "data"), "id");
    srv.exec("INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key) VALUES(?,?,?,?,?,?)",
             {"att1", messageID, "p.png", "image/png", int64_t(fileBytes.size()), "att1.png"});
    std::filesystem::create_directories(src->folder() + "/data/media/uploads");
    FILE* f = std::fopen(srv.mediaFile("att1.png").c_str(), "wb");
    std::fwrite(fileBytes.data(), 1, fileBytes.size(), f);
    std::fclose(f);
    srv.exec("INSERT INTO member_profiles(user_id,about,preview) VALUES(?,?,?)", {alice->uid, "about", true});
    json::object h = alice->call("history", {{"conversation_id", group}});
    historyBefore = json::encode(h["data"]);
    token = alice->token;
    aliceID = alice->uid;
    maxUser = srv.count("SELECT MAX(id) FROM users");
    srv.server->stop();
  }
  Ran backup = runIn(src->folder(), {"-backup"});
  ASSERT_EQ(backup.status, 0) << backup.last;
  std::string archive = archiveOf(*src, backup);

  configure(*dst);
  Ran restore = runIn(dst->folder(), {"-restore", archive});
  ASSERT_EQ(restore.status, 0) << restore.last;
  EXPECT_EQ(restore.output, "Restore completed\n");

  Instance srv(*dst);
  ASSERT_TRUE(srv.started) << srv.server->log();
  // The old session still signs in, and the history reads the same.
  Client old;
  old.token = token;
  auto alice = old.second(srv.port);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->uid, aliceID);
  json::object h = alice->call("history", {{"conversation_id", group}});
  EXPECT_EQ(json::encode(h["data"]), historyBefore);
  EXPECT_EQ(readAll(srv.mediaFile("att1.png")), fileBytes);
  EXPECT_TRUE(srv.database().fetchRow("SELECT preview FROM member_profiles")->at(0).toBool());

  // New rows continue: the next user gets the next id, and a new message
  // sorts after the restored ones.
  auto carol = srv.user("carol@example.com");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->uid, maxUser + 1);
  std::string newest =
      str(obj(alice->call("send_message", {{"conversation_id", group}, {"body", "after restore"}}), "data"), "id");
  json::array items = list(alice->call("history", {{"conversation_id", group}}), "data");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(str(items.back().as_object(), "id"), newest);
}

std::string pairName(const ::testing::TestParamInfo<std::pair<Driver, Driver>>& info) {
  auto n = [](Driver d) { return d == Driver::SQLite ? std::string("SQLite") : std::string("Postgres"); };
  return n(info.param.first) + "To" + n(info.param.second);
}

INSTANTIATE_TEST_SUITE_P(Drivers, BackupRestore,
                         ::testing::Values(std::pair{Driver::SQLite, Driver::SQLite},
                                           std::pair{Driver::Postgres, Driver::Postgres},
                                           std::pair{Driver::SQLite, Driver::Postgres},
                                           std::pair{Driver::Postgres, Driver::SQLite}),
                         pairName);

}  // namespace
}  // namespace velko
