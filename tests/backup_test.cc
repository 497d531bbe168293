// Backups through the binary: "-backup" and "-restore" across drivers, the
// refusals of a restore, the download, the schedule, "-migrate" and the
// archive written before an older database is upgraded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/migrate.h"
#include "internal/platform/zip.h"
#include "internal/backup/backup.h"
#include "internal/release/release.h"
#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;
using db::Driver;

// The result of one run. A status of -1 means that the process did not start; a refusal is told by
// the last log line, not by the output.
struct Ran {
  int status = -1;
  std::string output, last;
};

// Runs the binary in `dir` (which holds config.json) to its end.
Ran runIn(const std::string& dir, std::vector<std::string> args) {
  auto p = Process::start({.workdir = dir, .args = std::move(args), .input = Input::Null, .env = {}});
  if (!p) return {};
  auto st = p->wait();
  // A run that ended without an exit status gets -999, which no check here takes for success or
  // for a refusal.
  return {st.value_or(-999), p->output(), p->lastLogLine()};
}

// The configuration of a fresh database in its own folder.
void configure(const FreshDatabase& fresh) { writeConfig(fresh.folder(), {{"database", databaseSection(fresh)}}); }

// Gives a null pointer in two cases: silently when PostgreSQL is missing and not required, and
// with a recorded failure for any other error. Callers have to test the result before using it.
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
  // The output names the archive relative to the folder, as "backups/" and a file name, so the
  // folder goes in front.
  std::string line = r.output.substr(0, r.output.find('\n'));
  return fresh.folder() + "/" + line;
}

std::string readAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // A missing file reads as empty text; a comparison with the expected content then fails instead
  // of crashing.
  if (!f) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A history page as PostgreSQL keeps it: times rounded to microseconds.
std::string toMicroseconds(const std::string& page) {
  // The page is the server's own encoded answer, so it is parsed without a check for errors.
  json::value v = *json::parse(page);
  for (auto& item : v.as_array()) {
    auto& m = item.as_object();
    db::Time t = *db::parseTime(m["created_at"].as_string());
    // Rounds to the nearest microsecond and does not cut off: .1234567 becomes .123457. Cutting
    // would give .123456 and differ from what PostgreSQL stores.
    m["created_at"] = db::rfc3339(std::chrono::round<std::chrono::microseconds>(t));
  }
  return json::encode(v);
}

// --- backup and restore, across drivers ----------------------------------

// A database with users, a group, its history, an attachment and its file,
// moved to a fresh database on another (or the same) driver.
class DriverPair : public ::testing::TestWithParam<std::pair<Driver, Driver>> {
 protected:
  void SetUp() override {
    src = freshOn(GetParam().first);
    dst = freshOn(GetParam().second);
    // Skipping in SetUp keeps the test body from running with a null database. A failure that
    // freshOn recorded still counts.
    if (!src || !dst) GTEST_SKIP() << "no PostgreSQL server";
  }

  // Fills the source through a running server and notes what must survive the move. The server is
  // a local object, gone on return, so the backup or copy runs against a database nobody is
  // serving.
  void populate() {
    Instance srv(*src);
    ASSERT_TRUE(srv.started) << srv.server->log();
    auto alice = srv.user("alice@example.com");
    auto bob = srv.user("bob@example.com");
    ASSERT_TRUE(alice && bob);
    json::object made = alice->call("create_conversation", {{"kind", "group"}, {"name", "Room"}});
    group = str(obj(made, "data"), "id");
    ASSERT_TRUE(flag(alice->call("add_member", {{"conversation_id", group}, {"email", bob->email}}), "ok"));
    // The bodies hold markup characters and Cyrillic letters, so a slip in escaping or encoding
    // would show in the history.
    for (const char* body : {"first <b>&", "второе", "third"}) {
      json::object sent = alice->call("send_message", {{"conversation_id", group}, {"body", body}});
      ASSERT_TRUE(flag(sent, "ok")) << json::encode(sent);
    }
    std::string messageID =
        str(obj(alice->call("send_message", {{"conversation_id", group}, {"body", "file"}}), "data"), "id");
    // The attachment is written as a row and a file, without an upload. The storage key has to
    // equal the file's name, as that is how the two belong together.
    srv.exec("INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key) VALUES(?,?,?,?,?,?)",
             {"att1", messageID, "p.png", "image/png", int64_t(fileBytes.size()), "att1.png"});
    std::filesystem::create_directories(src->folder() + "/data/media/uploads");
    FILE* f = std::fopen(srv.mediaFile("att1.png").c_str(), "wb");
    std::fwrite(fileBytes.data(), 1, fileBytes.size(), f);
    std::fclose(f);
    // A true boolean, since the drivers keep this type differently; checkMoved reads it back.
    srv.exec("INSERT INTO member_profiles(user_id,about,preview) VALUES(?,?,?)", {alice->uid, "about", true});
    // Taken after the last message, so the saved page holds all four.
    json::object h = alice->call("history", {{"conversation_id", group}});
    history = json::encode(h["data"]);
    // Keeping the session's token lets the destination be asked without a sign-in, which proves
    // that the session moved.
    token = alice->token;
    aliceID = alice->uid;
    maxUser = srv.count("SELECT MAX(id) FROM users");
  }

  // The server on the destination serves the same history and sessions
  // (and the file, when media moved too); new rows continue after the moved
  // ones: the next user gets the next id, a new message sorts after them.
  void checkMoved(bool withMedia) {
    Instance srv(*dst);
    ASSERT_TRUE(srv.started) << srv.server->log();
    // A client with nothing but the old token. Its second connection is accepted only if the
    // session row arrived on the destination.
    Client old;
    old.token = token;
    auto alice = old.second(srv.port);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->uid, aliceID);
    json::object h = alice->call("history", {{"conversation_id", group}});
    // Times are rounded if the destination is PostgreSQL. For a PostgreSQL source they are whole
    // microseconds already, and rounding changes nothing.
    EXPECT_EQ(json::encode(h["data"]), GetParam().second == Driver::Postgres ? toMicroseconds(history) : history);
    if (withMedia) EXPECT_EQ(readAll(srv.mediaFile("att1.png")), fileBytes);
    EXPECT_TRUE(srv.database().fetchRow("SELECT preview FROM member_profiles")->at(0).toBool());

    auto carol = srv.user("carol@example.com");
    ASSERT_TRUE(carol);
    // The id counter has to be moved past the copied rows. Left at its start, it would hand out an
    // id that is taken.
    EXPECT_EQ(carol->uid, maxUser + 1);
    std::string newest =
        str(obj(alice->call("send_message", {{"conversation_id", group}, {"body", "after"}}), "data"), "id");
    json::array items = list(alice->call("history", {{"conversation_id", group}}), "data");
    // Four moved messages and the one just sent.
    ASSERT_EQ(items.size(), 5u);
    // History lists the newest first, so the new message has to sort ahead of the moved ones.
    EXPECT_EQ(str(items.front().as_object(), "id"), newest);
  }

  std::unique_ptr<FreshDatabase> src, dst;
  // Ends in control bytes, so a copy that treats the file as text would not match.
  const std::string fileBytes = "picture bytes \x01\x02\x03";
  std::string group, history, token;
  int64_t aliceID = 0, maxUser = 0;
};

// Gives the shared fixture a name of its own, so that this suite can have a different list of
// driver pairs from the "-migrate" one.
class BackupRestore : public DriverPair {};

TEST_P(BackupRestore, RestoredServerServesTheSameHistoryFilesAndSessions) {
  populate();
  Ran backup = runIn(src->folder(), {"-backup"});
  ASSERT_EQ(backup.status, 0) << backup.last;
  // No server has run on the destination, so the config.json that the binary reads is written
  // here.
  configure(*dst);
  Ran restore = runIn(dst->folder(), {"-restore", archiveOf(*src, backup)});
  ASSERT_EQ(restore.status, 0) << restore.last;
  EXPECT_EQ(restore.output, "Restore completed\n");
  checkMoved(true);
}

// Builds names such as "SQLiteToPostgres". GoogleTest wants them unique and made of letters,
// digits or underscores.
std::string pairName(const ::testing::TestParamInfo<std::pair<Driver, Driver>>& info) {
  auto n = [](Driver d) { return d == Driver::SQLite ? std::string("SQLite") : std::string("Postgres"); };
  return n(info.param.first) + "To" + n(info.param.second);
}

// The four combinations of source and destination, same driver included.
INSTANTIATE_TEST_SUITE_P(Drivers, BackupRestore,
                         ::testing::Values(std::pair{Driver::SQLite, Driver::SQLite},
                                           std::pair{Driver::Postgres, Driver::Postgres},
                                           std::pair{Driver::SQLite, Driver::Postgres},
                                           std::pair{Driver::Postgres, Driver::SQLite}),
                         pairName);


// --- the refusals of a restore ----------------------------------------------

using Entries = std::vector<std::pair<std::string, std::string>>;

// Unpacks an archive into name and content pairs in stored order, which the tests rely on when
// they address entries by position. An error is recorded and ends the reading with what was
// gathered so far.
Entries readArchive(const std::string& path) {
  Entries out;
  auto zr = zip::Reader::open(path);
  EXPECT_TRUE(zr.ok()) << zr.error().message();
  if (!zr.ok()) return out;
  for (uint64_t i = 0; i < (*zr)->count(); ++i) {
    auto e = (*zr)->entry(i);
    auto in = (*zr)->read(i);
    EXPECT_TRUE(e.ok() && in.ok());
    if (!e.ok() || !in.ok()) return out;
    std::string bytes, buf(65536, '\0');
    for (;;) {
      auto n = (*in)->read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok()) << n.error().message();
      // A read of 0 bytes is the end of the entry, not an error.
      if (!n.ok() || *n == 0) break;
      bytes.append(buf.data(), *n);
    }
    out.emplace_back(e->name, std::move(bytes));
  }
  return out;
}

// Packs the entries with the project's own writer. The writer works on a file descriptor, so the
// archive goes through a temporary file and is read back before that folder is removed.
std::string zipBytes(const Entries& entries) {
  TempDir tmp;
  std::string path = tmp.file("a.zip");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto w = zip::Writer::create(fd);
  EXPECT_TRUE(w.ok());
  // What these calls return is true on an error, hence the EXPECT_FALSE.
  for (const auto& [name, bytes] : entries) EXPECT_FALSE((*w)->addBytes(name, bytes));
  EXPECT_FALSE((*w)->close());
  return readAll(path);
}

// Reads four bytes with the lowest first: 02 01 00 00 gives 2 + 256 = 258. The cast to uint8_t
// stops a byte from 0x80 up from being widened as a negative number.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
// The reverse of le32, writing the lowest byte first.
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xff);
}

// Changes the record of the entry `name` in the central directory (`central`
// gets the offset of its header) and in its local header (`local`).
void patchEntry(std::string& zip, std::string_view name, const std::function<void(std::string&, size_t)>& central,
                const std::function<void(std::string&, size_t)>& local = {}) {
  // Goes from one central directory header to the next by its signature. After a header with
  // another name the search resumes one byte further on.
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; ++at) {
    // In such a header the name's length is at byte 28, the name itself at byte 46 and the offset
    // of the local header at byte 42.
    size_t len = uint8_t(zip[at + 28]) | uint8_t(zip[at + 29]) << 8;
    if (zip.compare(at + 46, len, name) != 0) continue;
    central(zip, at);
    if (local) local(zip, le32(zip, at + 42));
    return;
  }
  ADD_FAILURE() << "no entry " << name;
}

// Replaces the first occurrence of `from` in the dump.
void edit(std::string& dump, std::string_view from, std::string_view to) {
  size_t at = dump.find(from);
  // Text that is not found fails the test. Without this, a change in the dump's format would leave
  // a case undamaged and its refusal unexplained.
  ASSERT_NE(at, std::string::npos) << from;
  dump.replace(at, from.size(), to);
}

// The section of one table: its header line to its closing null line.
void dropTable(std::string& dump, std::string_view table) {
  size_t at = dump.find("[\"" + std::string(table) + "\"");
  ASSERT_NE(at, std::string::npos);
  // The six bytes of "\nnull\n" are erased too, so the next table's header moves to the very place
  // where this one began.
  size_t end = dump.find("\nnull\n", at);
  dump.erase(at, end + 6 - at);
}

// One way to spoil a good archive. "change" edits the entries before they are packed; "rawChange"
// works on the finished bytes, for damage inside the ZIP headers themselves.
struct RefusalCase {
  std::string name;
  std::function<void(Entries&)> change;
  std::string error;                                 // the last log line (or a part of it)
  std::function<void(std::string&)> rawChange = {};  // on the archive's bytes
};

class RestoreRefusals : public DatabaseTest {};

// Makes one good archive, then for each case damages a copy, restores it into a fresh destination
// and looks for traces.
TEST_P(RestoreRefusals, EveryRefusalLeavesTheDatabaseAndMediaUntouched) {
  // A real archive of a server with rows and one media file.
  {
    // The inner block ends the server before the backup runs.
    Instance srv(*fresh_);
    ASSERT_TRUE(srv.started) << srv.server->log();
    auto alice = srv.user("alice@example.com");
    ASSERT_TRUE(alice);
    std::string group = str(obj(alice->call("create_conversation", {{"kind", "group"}, {"name", "R"}}), "data"), "id");
    std::string id = str(obj(alice->call("send_message", {{"conversation_id", group}, {"body", "x"}}), "data"), "id");
    srv.exec("INSERT INTO attachments(id,message_id,file_name,mime_type,size_bytes,storage_key) VALUES(?,?,?,?,?,?)",
             {"a1", id, "f.bin", "application/octet-stream", int64_t(4), "a1.bin"});
    std::filesystem::create_directories(folder() + "/data/media/uploads");
    std::FILE* f = std::fopen(srv.mediaFile("a1.bin").c_str(), "wb");
    std::fputs("abcd", f);
    std::fclose(f);
  }
  Ran backup = runIn(folder(), {"-backup"});
  ASSERT_EQ(backup.status, 0) << backup.last;
  const Entries good = readArchive(archiveOf(*fresh_, backup));
  // Count and order are asserted because the helpers below reach the release text as entry 0 and
  // the dump as entry 1.
  ASSERT_EQ(good.size(), 3u);
  ASSERT_EQ(good[0].first, "release.json");
  ASSERT_EQ(good[1].first, "talvoro-v1.jsonl");
  ASSERT_EQ(good[2].first, "media/uploads/a1.bin");

  // These helpers return closures that capture by value, as they are called long after the helper
  // has returned.
  auto release = [](std::string text) { return [text](Entries& e) { e[0].second = text + "\n"; }; };
  auto dump = [](std::function<void(std::string&)> fn) { return [fn](Entries& e) { fn(e[1].second); }; };
  auto media = [](std::string name) { return [name](Entries& e) { e.emplace_back(name, "evil"); }; };
  // The newer protocol is worked out from the current one, so that case stays one step ahead when
  // the protocol is raised.
  const int protocol = release::Current().Protocol;
  // Cases differ in the stage they reach: release text, entry order, entry names, ZIP headers,
  // then the dump's rows. The archive without entries is the bare 22-byte end record, four bytes
  // of signature and 18 zeros. The last two cases leave the archive good; the loop knows them by
  // name and prepares the destination instead, so their names must match there.
  std::vector<RefusalCase> cases = {
      {"protocol 0", release(R"({"Server":"1.0.0","Protocol":0,"Migrations":[1,2,261216120000]})"),
       "unsupported backup protocol p0"},
      {"newer protocol",
       release(R"({"Server":"1.0.0","Protocol":)" + std::to_string(protocol + 1) + R"(,"Migrations":[1,2]})"),
       "unsupported backup protocol p" + std::to_string(protocol + 1)},
      {"short history", release(R"({"Server":"1.0.0","Protocol":1,"Migrations":[1]})"), "unknown migration history"},
      {"unknown step", release(R"({"Server":"1.0.0","Protocol":1,"Migrations":[1,2,7]})"), "unknown migration 7"},
      {"no entries", [](Entries&) {}, "unsupported archive",
       [](std::string& zip) { zip = std::string("PK\x05\x06", 4) + std::string(18, '\0'); }},
      {"release only", [](Entries& e) { e.resize(1); }, "unsupported archive"},
      {"media before the dump", [](Entries& e) { std::swap(e[1], e[2]); }, "unsupported archive"},
      {"parent element", media("media/../escaped"), "invalid path"},
      {"absolute path", media("/tmp/escaped"), "invalid path"},
      {"empty element", media("media/a//b"), "invalid path"},
      {"dot element", media("media/./b"), "invalid path"},
      {"colon", media("media/a:b"), "invalid path"},
      {"backslash", media("media/a\\b"), "invalid path"},
      {"outside media", media("other/file"), "invalid path"},
      {"bare media", media("media/"), "invalid path"},
      {"duplicate entry", media("media/uploads/a1.biN"), "file exists",
       [](std::string& zip) {
         // The entry is packed as "a1.biN" and renamed in the finished bytes: byte 5 of that text
         // becomes "n", which makes two entries called "a1.bin". The name starts at byte 46 of the
         // central header and at byte 30 of the local one, and both are changed so that the
         // headers agree.
         auto rename = [](size_t nameAt) {
           return [nameAt](std::string& b, size_t at) { b[b.find("a1.biN", at + nameAt) + 5] = 'n'; };
         };
         patchEntry(zip, "media/uploads/a1.biN", rename(46), rename(30));
       }},
      {"symbolic link", media("media/link"), "invalid path",
       [](std::string& zip) {
         // The upper 16 bits of the external attributes at byte 38 hold the Unix mode, which says
         // what kind of file the entry is; they count when the header names Unix as its system.
         patchEntry(zip, "media/link", [](std::string& b, size_t at) {
           b[at + 5] = 3;                          // made on Unix
           put32(b, at + 38, (0120777u) << 16);    // a symbolic link
         });
       }},
      {"entry larger than declared", [](Entries&) {}, "larger than it declares",
       [](std::string& zip) {
         // Sets the uncompressed size to 2 while the entry holds the four bytes "abcd". The field
         // is at byte 24 of the central header and at byte 22 of the local one.
         auto shrink = [](size_t field) { return [field](std::string& b, size_t at) { put32(b, at + field, 2); }; };
         patchEntry(zip, "media/uploads/a1.bin", shrink(24), shrink(22));
       }},
      {"value after end", dump([](std::string& d) { d += "\"more\"\n"; }), "damaged archive"},
      {"no end", dump([](std::string& d) { d.erase(d.rfind("\"end\"")); }), "damaged archive"},
      {"wrong table", dump([](std::string& d) { edit(d, "[\"messages\",", "[\"letters\","); }),
       "messages: incompatible schema"},
      {"unknown column", dump([](std::string& d) { edit(d, "\"body\"", "\"text\""); }),
       "messages: unexpected column"},
      {"a cell too many", dump([](std::string& d) { edit(d, "\"x\"", "\"x\",null"); }), "messages: damaged archive"},
      {"fraction", dump([](std::string& d) { edit(d, "\"alice\"", "1.5"); }), "users:"},
      {"repeated row",
       dump([](std::string& d) {
         // Finds the end of the header line of "users", then the end of its first row, and puts a
         // copy of that row right behind it, line break included. The row is well formed, so it is
         // the repetition that gets refused.
         size_t at = d.find("\n", d.find("[\"users\","));
         size_t end = d.find("\n", at + 1);
         d.insert(end + 1, d.substr(at + 1, end - at));
       }),
       "users:"},
      {"not empty", [](Entries&) {}, ": destination unavailable or not empty"},
      {"media folder not empty", [](Entries&) {}, "media directory unavailable or not empty"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new destination for each case, so nothing left by one can affect the next.
    auto dst = freshOn(driver());
    ASSERT_TRUE(dst);
    configure(*dst);
    // Works on a copy; the good entries are needed again for the next case.
    Entries entries = good;
    c.change(entries);
    std::string bytes = zipBytes(entries);
    if (c.rawChange) c.rawChange(bytes);
    std::string archive = dst->folder() + "/in.zip";
    std::FILE* f = std::fopen(archive.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    int64_t usersBefore = 0;
    // Starting a server once gives the destination its tables and first rows. Their count is the
    // baseline for the check after the refusal.
    if (c.name == "not empty") {
      Instance srv(*dst);
      ASSERT_TRUE(srv.started);
      usersBefore = srv.count("SELECT COUNT(*) FROM users");
    }
    std::string mediaDir = dst->folder() + "/data/media";
    if (c.name == "media folder not empty") {
      // One file is enough to make the folder count as not empty, and it must still be allowed in
      // the listing below.
      std::filesystem::create_directories(mediaDir);
      std::fclose(std::fopen((mediaDir + "/kept").c_str(), "wb"));
    }

    Ran r = runIn(dst->folder(), {"-restore", archive});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.last.find(c.error), std::string::npos) << r.last;

    // Nothing written: no rows but those that were there, the media folder
    // as it was, no temporary folder and nothing outside.
    auto opened = db::Raw(dst->config().database);
    ASSERT_TRUE(opened.ok());
    auto& d = **opened;
    // A refusal may come before the tables are made, so their absence is accepted and rows are
    // counted where a table exists.
    if (*db::exists(d, "users")) EXPECT_EQ(d.fetchRow("SELECT COUNT(*) FROM users")->at(0).toInt(), usersBefore);
    if (*db::exists(d, "messages")) EXPECT_EQ(d.fetchRow("SELECT COUNT(*) FROM messages")->at(0).toInt(), 0);
    d.close();
    std::vector<std::string> left;
    std::error_code ec;
    // The data folder may not exist at all. With an error code the loop then runs zero times
    // instead of throwing.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dst->folder() + "/data", ec))
      left.push_back(std::filesystem::relative(e.path(), dst->folder()).string());
    std::sort(left.begin(), left.end());
    // The prefix also covers the files SQLite keeps beside its database, such as "server.db-wal".
    for (const auto& name : left)
      EXPECT_TRUE(name == "data/media" || name == "data/media/kept" || name.starts_with("data/server.db")) << name;
    // These are the places the entries with a parent element and an absolute path were aiming at.
    EXPECT_FALSE(std::filesystem::exists(dst->folder() + "/escaped"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped"));
  }
}

VELKO_ON_BOTH_DRIVERS(RestoreRefusals);

// An archive without "release.json" has the history 1, 2: the tables of
// later migrations are made after its rows are loaded, and stay empty.
class RestoreOlderArchive : public DatabaseTest {};

TEST_P(RestoreOlderArchive, TablesOfLaterMigrationsAreMadeEmpty) {
  {
    Instance srv(*fresh_);
    ASSERT_TRUE(srv.started) << srv.server->log();
    // A row in a table that a later migration makes. The dump's section is removed below, so the
    // restored table must come out empty.
    srv.exec("INSERT INTO update_policy(id,mandatory) VALUES(1,1)");
  }
  Ran backup = runIn(folder(), {"-backup"});
  ASSERT_EQ(backup.status, 0) << backup.last;
  Entries entries = readArchive(archiveOf(*fresh_, backup));
  // With the release entry gone the dump becomes entry 0, which the next line relies on.
  entries.erase(entries.begin());
  dropTable(entries[0].second, "update_policy");

  auto dst = freshOn(driver());
  ASSERT_TRUE(dst);
  configure(*dst);
  std::string archive = dst->folder() + "/old.zip";
  std::string bytes = zipBytes(entries);
  std::FILE* f = std::fopen(archive.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  Ran r = runIn(dst->folder(), {"-restore", archive});
  ASSERT_EQ(r.status, 0) << r.last;
  auto opened = db::Open(dst->config().database);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The table exists, or the query itself would fail, and the source's row did not slip in.
  EXPECT_EQ((*opened)->fetchRow("SELECT COUNT(*) FROM update_policy")->at(0).toInt(), 0);
  // The administrator shows that the older archive's own rows were loaded.
  EXPECT_EQ((*opened)->fetchRow("SELECT COUNT(*) FROM users WHERE role='admin'")->at(0).toInt(), 1);
  (*opened)->close();
}

VELKO_ON_BOTH_DRIVERS(RestoreOlderArchive);


// --- the command-line backup, its listing and the archive before migrations

void writeFile(const std::string& path, std::string_view bytes) {
  // Makes the missing parent folders, so a test can place a file in "backups" before the server
  // has made that folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Sets a file's modification time to a number of seconds since 1970.
void touchAt(const std::string& path, int64_t seconds) {
  // Access time and modification time, both with zero nanoseconds.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Archive names in text order. A missing folder gives an empty list through the error code, and
// plan.json is left out by its ending.
std::vector<std::string> archives(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/backups", ec)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".zip")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CommandLineBackup : public DatabaseTest {};

TEST_P(CommandLineBackup, AnOlderDatabaseIsArchivedAsItIsBeforeItsUpgrade) {
  // A database from before the history table and before two tables of the
  // archive's list, holding a user.
  {
    auto d = open();
    // Dropping these tables makes a current database look like an old one. Without its history
    // table it counts as having done migrations 1 and 2.
    for (const char* sql : {"DROP TABLE update_policy", "DROP TABLE schema_migrations", "DROP TABLE post_tags"})
      ASSERT_TRUE(d->exec(sql).ok()) << sql;
    ASSERT_TRUE(d->exec(db::query(d->driver(), "INSERT INTO users(email,password_hash,display_name) VALUES(?,?,?)"),
                        {"old@example.com", "x", "Old"})
                    .ok());
    d->close();
  }
  configure(*fresh_);
  Ran backup = runIn(folder(), {"-backup"});
  ASSERT_EQ(backup.status, 0) << backup.last;
  std::vector<std::string> names = archives(folder());
  // One run leaves two archives: one of the database as it was, and the requested one after the
  // upgrade.
  ASSERT_EQ(names.size(), 2u);
  // Text order puts "...-before.zip" ahead of "....zip" for the same minute, as "-" sorts before
  // "."; if the minute changed between the two, the earlier time comes first anyway.
  const std::string before = names[0];
  const std::string manual = names[1];
  ASSERT_TRUE(before.ends_with("-before.zip")) << before;
  // The output names the requested archive alone, so a script reading it does not pick up the
  // other.
  EXPECT_EQ(backup.output, "backups/" + manual + "\n");
  const std::string stem = "talvoro-" + release::Label() + "-";
  EXPECT_TRUE(manual.starts_with(stem)) << manual;
  // The archive before: the history of a database without one, the tables
  // that were there, the rows that were there. It restores, the tables it
  // lacks left empty.
  Entries old = readArchive(folder() + "/backups/" + before);
  ASSERT_GE(old.size(), 2u);
  // The list ends right after 2, so the archive does not claim the migrations that were about to
  // run.
  EXPECT_NE(old[0].second.find("\"Migrations\":[1,2]}"), std::string::npos) << old[0].second;
  EXPECT_EQ(old[1].second.find("[\"post_tags\""), std::string::npos);
  EXPECT_EQ(old[1].second.find("[\"update_policy\""), std::string::npos);
  EXPECT_NE(old[1].second.find("\"old@example.com\""), std::string::npos);
  // The end marker shows that the dump was written completely.
  EXPECT_TRUE(old[1].second.ends_with("null\n\"end\"\n"));
  // The upgraded database is archived whole, and restores.
  Entries now = readArchive(folder() + "/backups/" + manual);
  ASSERT_GE(now.size(), 2u);
  EXPECT_NE(now[1].second.find("[\"post_tags\""), std::string::npos);
  EXPECT_NE(now[1].second.find("[\"update_policy\""), std::string::npos);
  // Both archives have to restore, the older one through the migrations it still lacks.
  for (const auto& archive : names) {
    SCOPED_TRACE(archive);
    auto dst = freshOn(driver());
    ASSERT_TRUE(dst);
    configure(*dst);
    Ran r = runIn(dst->folder(), {"-restore", folder() + "/backups/" + archive});
    EXPECT_EQ(r.status, 0) << r.last;
  }

  // A second backup within the same minute gets the counter; a complete
  // history writes no archive before.
  Ran again = runIn(folder(), {"-backup"});
  ASSERT_EQ(again.status, 0) << again.last;
  ASSERT_TRUE(again.output.starts_with("backups/") && again.output.ends_with(".zip\n")) << again.output;
  names = archives(folder());
  // Three and not four: the history is complete now, so there was nothing to archive beforehand.
  ASSERT_EQ(names.size(), 3u);
  // Cuts the 8 characters of "backups/" and the line break: from the 14 characters of
  // "backups/a.zip\n" it takes 5, "a.zip".
  std::string second = again.output.substr(8, again.output.size() - 9);
  const std::string minute = manual.substr(0, manual.size() - 4);
  // Checked only if both backups fell into the same minute; otherwise the second has a time of its
  // own and needs no counter.
  if (second.starts_with(minute)) EXPECT_EQ(second, minute + "_001.zip");

  // The listing, newest first: name, size and local date.
  touchAt(folder() + "/backups/" + before, 1700000000);
  // Times set 100 seconds apart make the order by date certain, whatever the names say.
  touchAt(folder() + "/backups/" + manual, 1700000100);
  touchAt(folder() + "/backups/" + second, 1700000200);
  // Two things the listing must pass over: a ZIP file whose name does not fit the pattern, and
  // below it a folder whose name does.
  writeFile(folder() + "/backups/notes.zip", "x");
  std::filesystem::create_directories(folder() + "/backups/talvoro-1.0.0-p1-2026-01-01_0000.zip");
  // The configuration named here does not exist, which shows that listing works without one. The
  // zone is fixed because the dates are local: 1700000000 is 22:13:20 UTC and 23:13:20 in Berlin.
  auto p = Process::start({.workdir = folder(), .args = {"-backup-list", "-config", "missing.json"},
                           .input = Input::Null, .env = {{"TZ", "Europe/Berlin"}}});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait(), 0) << p->log();
  std::string expected;
  for (const auto& [name, date] : std::vector<std::pair<std::string, std::string>>{
           {second, "2023-11-14 23:16:40 +0100 CET"},
           {manual, "2023-11-14 23:15:00 +0100 CET"},
           {before, "2023-11-14 23:13:20 +0100 CET"}})
    expected += name + " " + std::to_string(std::filesystem::file_size(folder() + "/backups/" + name)) + " " +
                date + "\n";
  EXPECT_EQ(p->output(), expected);
}

VELKO_ON_BOTH_DRIVERS(CommandLineBackup);

// --- the schedule -------------------------------------------------------------

class Scheduled : public DatabaseTest {};

TEST_P(Scheduled, ADuePlanWritesAnArchiveAndKeepsTheNewestScheduledOnes) {
  const std::string dir = folder() + "/backups/";
  // Two scheduled archives, one made by hand and one written before an upgrade. The ending of the
  // name decides which of them may be pruned.
  struct Old {
    std::string name;
    int64_t at;
  };
  std::vector<Old> old = {{"talvoro-1.0.0-p1-2020-01-01_0300-auto.zip", 1577847600},
                          {"talvoro-1.0.0-p1-2020-01-02_0300-auto.zip", 1577934000},
                          {"talvoro-1.0.0-p1-2020-01-03_0300.zip", 1578020400},
                          {"talvoro-1.0.0-p1-2020-01-04_0300-before.zip", 1578106800}};
  for (const auto& o : old) {
    writeFile(dir + o.name, "old");
    touchAt(dir + o.name, o.at);
  }
  // The next run lies in the past, so the plan is due as soon as the server starts. Two scheduled
  // archives are to be kept.
  writeFile(dir + "plan.json",
            R"({"Enabled":true,"Frequency":"daily","Clock":"03:00","Days":[1],"Day":1,"Keep":2,)"
            R"("Next":"2020-01-05T03:00:00Z"})"
            "\n");
  // Taken before the server starts, so it is a lower bound for the moment the plan was
  // recalculated.
  auto before = std::chrono::system_clock::now();
  Instance srv(*fresh_);
  ASSERT_TRUE(srv.started) << srv.server->log();

  // The first tick runs at once: a new scheduled archive, the oldest
  // scheduled one pruned, manual and "-before" archives kept.
  std::vector<std::string> names;
  // Waits up to 200 times 100 ms, about 20 seconds. The count alone would not do, as there were
  // four archives at the start: one is added and one pruned, so the oldest must also be gone.
  for (int i = 0; i < 200; ++i) {
    names = archives(folder());
    if (names.size() == 4 && std::find(names.begin(), names.end(), old[0].name) == names.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(names.size(), 4u) << srv.server->log();
  // The new archive sorts last, because its release and date are later than those of the old
  // names.
  EXPECT_TRUE(names[3].starts_with("talvoro-" + release::Label() + "-") && names[3].ends_with("-auto.zip"))
      << names[3];
  // Two scheduled archives remain, the new one and the second old one. The other two do not count
  // towards the limit.
  EXPECT_EQ((Texts{names[0], names[1], names[2]}), (Texts{old[1].name, old[2].name, old[3].name}));
  // Reading it back shows a real archive, not just a file with the right name.
  EXPECT_GT(readArchive(dir + names[3]).size(), 1u);

  // The plan moved on to the next 03:00 after now, still complete.
  std::string plan = readAll(dir + "plan.json");
  auto parsed = json::parse(plan);
  ASSERT_TRUE(parsed.ok()) << plan;
  // Decoded by the same code the server uses, so a plan that was rewritten incompletely would be
  // refused here.
  auto next = backup::decodePlan(plan);
  ASSERT_TRUE(next.ok()) << plan;
  EXPECT_GT(next->Next.time_since_epoch(), before.time_since_epoch());
  // The next 03:00 is a day away at the most; 25 hours also covers the day on which the clocks go
  // back.
  EXPECT_LE(next->Next.time_since_epoch(), (before + std::chrono::hours(25)).time_since_epoch());
  EXPECT_TRUE(next->Enabled);
  EXPECT_EQ(next->Keep, 2);
  // Names starting with a dot would be temporary files left behind by writing the archive or the
  // plan.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_P(Scheduled, ABrokenPlanIsLoggedAndRunsNothing) {
  // "hourly" is not a known frequency. The server has to start all the same and report the plan in
  // its log.
  writeFile(folder() + "/backups/plan.json", R"({"Enabled":true,"Frequency":"hourly","Keep":2})");
  Instance srv(*fresh_);
  ASSERT_TRUE(srv.started) << srv.server->log();
  EXPECT_TRUE(srv.server->waitForLog("backup plan: invalid backup plan")) << srv.server->log();
  // Checked after the log line, when the plan has been looked at and turned down.
  EXPECT_TRUE(archives(folder()).empty());
}

VELKO_ON_BOTH_DRIVERS(Scheduled);

// The plan's next run in a zone with summer time.
TEST(Plan, NextRunsAndRules) {
  // The value is copied because setenv may invalidate the pointer; afterwards the pointer just
  // tells whether the variable was set.
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Turns a local date and time into seconds through mktime, which counts years from 1900 and
  // months from 0: 2026 and 12 become 126 and 11. With tm_isdst at -1 it works out for itself
  // whether summer time applies.
  auto local = [](int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return backup::Seconds(std::chrono::seconds(std::mktime(&tm)));
  };
  // Relies on the defaults of a plan; the expected times below show that these are a daily run at
  // 03:00.
  backup::Plan daily;
  daily.Enabled = true;
  backup::Plan weekly = daily;
  weekly.Frequency = "weekly";
  // Days count from Monday as 1, so 6 and 7 are the weekend. From Monday 21 December 2026 the next
  // runs are Saturday the 26th and Sunday the 27th.
  weekly.Days = {6, 7};
  backup::Plan monthly = daily;
  monthly.Frequency = "monthly";
  // In a shorter month the run moves to the last day, and the plan keeps 31: 30 April is followed
  // by 31 May.
  monthly.Day = 31;
  backup::Plan gap = daily;
  // 02:30 does not exist in Berlin on 29 March 2026, when the clock jumps from 02:00 to 03:00.
  // That day is left out and the next run is on the 30th.
  gap.Clock = "02:30";
  backup::Plan off;
  struct Case {
    const char* name;
    // A reference, so the plans above have to outlive the table.
    const backup::Plan& plan;
    backup::Seconds from, next;
  };
  // The next run is strictly later than the starting time: from 02:59 it is the same day at 03:00,
  // from 03:00 it is the next day. Otherwise a plan that has just run would be due again at once.
  const Case cases[] = {
      {"daily before the clock", daily, local(2026, 12, 20, 2, 59), local(2026, 12, 20, 3, 0)},
      {"daily at the clock", daily, local(2026, 12, 20, 3, 0), local(2026, 12, 21, 3, 0)},
      {"weekends", weekly, local(2026, 12, 21, 12, 0), local(2026, 12, 26, 3, 0)},
      {"weekends, Saturday done", weekly, local(2026, 12, 26, 3, 0), local(2026, 12, 27, 3, 0)},
      {"the 31st in April", monthly, local(2026, 4, 1, 12, 0), local(2026, 4, 30, 3, 0)},
      {"then in May", monthly, local(2026, 4, 30, 3, 0), local(2026, 5, 31, 3, 0)},
      {"spring forward skips the day", gap, local(2026, 3, 28, 12, 0), local(2026, 3, 30, 2, 30)},
      {"disabled", off, local(2026, 3, 28, 12, 0), backup::zeroTime()},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::after(c.plan, c.from), c.next) << c.name;

  // The clock has to be exactly two digits, a colon and two digits, within the day: a missing
  // zero, a trailing space and hour 24 are all refused.
  for (const char* clock : {"3:00", "24:00", "03:00 ", "03:60", "0300"}) {
    backup::Plan p = daily;
    p.Clock = clock;
    EXPECT_FALSE(backup::valid(p)) << clock;
  }
  // A weekly plan without days would have no next run, and day 0 lies below the range that starts
  // with Monday as 1.
  backup::Plan p = weekly;
  p.Days = {};
  EXPECT_FALSE(backup::valid(p));
  p.Days = {0};
  EXPECT_FALSE(backup::valid(p));
  // Both values are outside the range, 0 below it and 1000 above.
  for (int64_t keep : {0, 1000}) {
    p = daily;
    p.Keep = keep;
    EXPECT_FALSE(backup::valid(p)) << keep;
  }
  p = daily;
  // Frequencies are matched by exact letter case.
  p.Frequency = "Daily";
  EXPECT_FALSE(backup::valid(p));
  EXPECT_TRUE(backup::valid(daily) && backup::valid(weekly) && backup::valid(monthly));
  // The zone belongs to the whole process, so it is put back for the tests that run after this
  // one; a variable that was not set is removed, not left empty.
  if (oldTZ) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// --- the download ------------------------------------------------------------

class Download : public ProtocolTest {};

TEST_P(Download, AdministratorsWithABearerSessionOnly) {
  Instance& srv = start();
  const std::string name = "talvoro-1.0.0-p1-2026-01-01_0300.zip";
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += char('a' + i % 26);
  writeFile(folder() + "/backups/" + name, bytes);
  writeFile(folder() + "/backups/plan.json", "{}");
  // The link's name fits the pattern and its target is a real archive, so a refusal below is due
  // to its being a link.
  std::filesystem::create_symlink(folder() + "/backups/" + name,
                                  folder() + "/backups/talvoro-1.0.0-p1-2026-01-02_0300.zip");
  auto admin = Client::login(srv.port, "admin@example.com", "admin-password");
  auto alice = srv.user("alice@example.com");
  ASSERT_TRUE(admin && alice);
  const std::string path = "/media/backups/" + name;
  // Wraps the request so that the header against caching is checked on refusals and errors as well
  // as on downloads.
  auto get = [&](const std::string& target, HeaderList headers = {}, std::string method = "GET") {
    HttpResult r = httpRequest(srv.port, method, target, headers);
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
    return r;
  };
  auto bearer = [](const Client& c) { return HeaderList{{"Authorization", "Bearer " + c.token}}; };

  // Refused: no session, a session only in the query, not an administrator.
  for (auto [target, headers] : std::vector<std::pair<std::string, HeaderList>>{
           {path, {}},
           {path + "?token=" + admin->token, {}},
           {path, bearer(*alice)},
           {path, {{"Authorization", "Bearer nonsense"}}}}) {
    // The second case passes a valid administrator's token in the address. It is refused like the
    // others, so a link alone does not open the archive.
    HttpResult r = get(target, headers);
    EXPECT_EQ(r.status, 403) << target;
    // Compares the first 9 characters, the length of the word, and leaves open what follows it.
    EXPECT_EQ(r.body.substr(0, 9), "forbidden");
  }
  // Names that are not archives of the folder.
  for (const std::string& bad : Texts{"plan.json", "talvoro-x.zip", "..%2Fconfig.json", "sub%2F" + name,
                          "talvoro-1.0.0-p1-2026-01-02_0300.zip", "talvoro-1.0.0-p1-2026-01-03_0300.zip"}) {
    // Sent with the administrator's session, so the name is what fails: a file that is no archive,
    // names outside the pattern, encoded slashes, the link, and a well-formed name without a file.
    HttpResult r = get("/media/backups/" + bad, bearer(*admin));
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body.substr(0, 18), "404 page not found") << bad;
  }

  HttpResult whole = get(path, bearer(*admin));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Content-Type"), "application/zip");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(whole.header("Content-Length"), "1000");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  ASSERT_FALSE(whole.header("Last-Modified").empty());

  // Both ends of a range are included, so 0-99 is 100 bytes.
  HeaderList range = bearer(*admin);
  range.emplace_back("Range", "bytes=0-99");
  HttpResult part = get(path, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 100));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-99/1000");
  // Swaps the Range header, the last in the list, and leaves the session in place. An open range
  // from 990 of 1000 bytes gives the last 10.
  range.back() = {"Range", "bytes=990-"};
  EXPECT_EQ(get(path, range).body, bytes.substr(990));

  HeaderList since = bearer(*admin);
  // Sends back the date the server gave, so the file counts as unchanged and no content is due.
  since.emplace_back("If-Modified-Since", whole.header("Last-Modified"));
  EXPECT_EQ(get(path, since).status, 304);
  HttpResult head = get(path, bearer(*admin), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // Five rows: the whole file, two ranges, the unchanged answer and the HEAD request. The refused
  // and unknown names added none, and the second count shows that no other administrator appears.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM admin_log WHERE actor=? AND action='downloadBackup' AND subject=?",
                      {admin->uid, name}),
            5);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM admin_log WHERE action='downloadBackup'"), 5);

  // A suspended administrator is refused.
  srv.exec("INSERT INTO suspended_users(user_id) VALUES(?)", {admin->uid});
  // The token is the one that worked a moment ago, so the suspension is checked on each request
  // and not just at sign-in.
  EXPECT_EQ(get(path, bearer(*admin)).status, 403);
}

VELKO_ON_BOTH_DRIVERS(Download);


// --- the database copy --------------------------------------------------------

// The arguments of "-migrate" into a fresh database.
std::vector<std::string> migrateTo(const FreshDatabase& dst) {
  // Each driver has its own option for the target, a file path or a connection string.
  if (dst.driver() == Driver::SQLite)
    return {"-migrate", "sqlite", "-target-sqlite-path", dst.config().database.SQLitePath};
  return {"-migrate", "postgres", "-target-postgres-dsn", dst.config().database.PostgresDSN};
}

class Migrate : public DriverPair {};

TEST_P(Migrate, EveryRowMovesAndNewIdsFollowTheCopiedOnes) {
  populate();
  // Kept for a comparison after the run: the copy must not point the source's configuration at the
  // new database.
  const std::string config = readAll(src->folder() + "/config.json");
  Ran r = runIn(src->folder(), migrateTo(*dst));
  ASSERT_EQ(r.status, 0) << r.last;
  EXPECT_EQ(r.output, "Database migration completed. Media files were not touched.\n");
  EXPECT_EQ(readAll(src->folder() + "/config.json"), config);
  EXPECT_EQ(readAll(src->folder() + "/data/media/uploads/att1.png"), fileBytes);
  // The copy moves rows and no files, which is why checkMoved is told not to look for the media
  // file.
  EXPECT_FALSE(std::filesystem::exists(dst->folder() + "/data/media"));
  checkMoved(false);
}

// Three pairs, with SQLite on at least one side of each.
INSTANTIATE_TEST_SUITE_P(Drivers, Migrate,
                         ::testing::Values(std::pair{Driver::SQLite, Driver::SQLite},
                                           std::pair{Driver::SQLite, Driver::Postgres},
                                           std::pair{Driver::Postgres, Driver::SQLite}),
                         pairName);

class MigrateRefusals : public DatabaseTest {};

TEST_P(MigrateRefusals, BadTargetsAndFullDestinationsCopyNothing) {
  {
    // Gives the source a user besides the administrator, so a partial copy would leave rows to be
    // found in the destination.
    Instance srv(*fresh_);
    ASSERT_TRUE(srv.started) << srv.server->log();
    ASSERT_TRUE(srv.user("alice@example.com"));
  }
  const auto& own = fresh_->config().database;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Rows that hold for both drivers: a name in the wrong letter case, an unknown database, and a
  // missing option for each kind.
  std::vector<Case> cases = {
      {{"-migrate", "SQLite", "-target-sqlite-path", "x.db"}, "target must be sqlite or postgres"},
      {{"-migrate", "mysql"}, "target must be sqlite or postgres"},
      {{"-migrate", "sqlite"}, "-target-sqlite-path is required"},
      {{"-migrate", "postgres"}, "-target-postgres-dsn is required"},
  };
  if (driver() == Driver::SQLite) {
    // The first check compares the path as text. The row after it writes the same file differently
    // and gets past that, but is stopped because its tables already have rows.
    cases.push_back({{"-migrate", "sqlite", "-target-sqlite-path", own.SQLitePath},
                     "source and destination SQLite paths must differ"});
    // The same file under another path text is no fresh database.
    cases.push_back({{"-migrate", "sqlite", "-target-sqlite-path", "data/../data/server.db"},
                     "destination table server_settings unavailable or not empty"});
  } else {
    cases.push_back({{"-migrate", "postgres", "-target-postgres-dsn", own.PostgresDSN},
                     "source and destination PostgreSQL DSNs must differ"});
  }
  for (const auto& c : cases) {
    Ran r = runIn(folder(), c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.last, c.error);
  }
  // The refused target name came with this path, and no file may have been made for it.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/x.db"));

  // A destination with rows in one table: the copy fails there and leaves
  // no row anywhere.
  for (Driver target : {Driver::SQLite, Driver::Postgres}) {
    auto dst = freshOn(target);
    // Without a PostgreSQL server this half is left out, and the other target is still tested.
    if (!dst) continue;
    {
      auto d = db::Open(dst->config().database);
      ASSERT_TRUE(d.ok());
      // One row in one table. The tables before it are empty, so the copy can be under way when it
      // meets this one.
      ASSERT_TRUE((*d)->exec("INSERT INTO update_policy(id,mandatory) VALUES(1,0)").ok());
      (*d)->close();
    }
    Ran r = runIn(folder(), migrateTo(*dst));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.last, "destination table update_policy unavailable or not empty");
    auto d = db::Raw(dst->config().database);
    ASSERT_TRUE(d.ok());
    // The source has users, so a count of 0 shows that nothing copied before the failure was kept.
    EXPECT_EQ((*d)->fetchRow("SELECT COUNT(*) FROM users")->at(0).toInt(), 0);
    // The destination's own row has to survive the failed copy.
    EXPECT_EQ((*d)->fetchRow("SELECT COUNT(*) FROM update_policy")->at(0).toInt(), 1);
    (*d)->close();
  }
}

VELKO_ON_BOTH_DRIVERS(MigrateRefusals);

}  // namespace
}  // namespace velko
