// The media store's operations for other features, called on a Server
// object over a real database: copying a forwarded message's files,
// turning uploads into attachments of any owner (an avatar), and removing
// stored files once no row names them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/app/server.h"
#include "tests/harness/databases.h"

namespace velko {
namespace {

using testing::DatabaseTest;

class MediaStore : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config::Config c = cfg();
    c.media.LocalPath = folder() + "/media";
    server_ = std::make_unique<app::Server>(c, open());
    uploads_ = folder() + "/media/uploads";
    std::filesystem::create_directories(uploads_);
  }
  void TearDown() override {
    if (server_) server_->db->close();
    server_.reset();
    DatabaseTest::TearDown();
  }
  void exec(std::string_view sql, const db::Args& args = {}) {
    auto done = server_->db->exec(server_->q(sql), args);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
  }
  int64_t count(std::string_view sql, const db::Args& args = {}) {
    auto row = server_->db->fetchRow(server_->q(sql), args);
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? (*row)[0].toInt() : -1;
  }
  // A stored file and its attachment row.
  void attachment(const std::string& id, const std::string& message, const std::string& key, std::string bytes,
                  int second) {
    std::ofstream(uploads_ + "/" + key, std::ios::binary) << bytes;
    exec("INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key, created_at) "
         "VALUES (?, ?, ?, 'text/plain', ?, ?, ?)",
         {id, message, id + ".txt", int64_t(bytes.size()), key,
          db::Value(db::Time(std::chrono::seconds(1800000000 + second)))});
  }
  void message(const std::string& id, std::string body = "") {
    exec("INSERT INTO messages (id, conversation_id, sender_id, body) VALUES (?, 'c', 1, ?)", {id, body});
  }
  // attachMessageMedia in a transaction of its own, rolled back on error.
  Result<json::array> forward(const std::string& source, std::string body = "") {
    app::request req;
    req.id = "new-" + std::to_string(++made_);
    req.forwardSourceID = source;
    req.body = std::move(body);
    Result<json::array> out = Error("not run");
    Error err = server_->db->transact([&](db::Queryer& tx) -> Error {
      out = server_->attachMessageMedia(tx, 1, req);
      return out.error();
    });
    if (err) return err;
    return out;
  }

  std::unique_ptr<app::Server> server_;
  std::string uploads_;
  int made_ = 0;
};

TEST_P(MediaStore, ForwardsShareTheSourcesFilesInItsOrder) {
  message("src", "text");
  attachment("b-second", "src", "k2.txt", "second file", 2);
  attachment("a-first", "src", "k1.txt", "first", 1);
  auto copied = forward("src");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  ASSERT_EQ(copied->size(), 2u);
  std::vector<std::string> names;
  for (const auto& v : *copied) {
    const json::object& o = v.get_object();
    std::string id(o.at("id").get_string());
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(std::string(o.at("url").get_string()), "/media/" + id);
    names.emplace_back(o.at("file_name").get_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a-first.txt", "b-second.txt"}));
  // The copies name the same files, and read back in the same order.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id = 'new-1' AND storage_key IN ('k1.txt', 'k2.txt')"), 2);
  auto json = server_->messageAttachments("new-1");
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(std::string(json[0].get_object().at("file_name").get_string()), "a-first.txt");

  // The source's deletion keeps the files the forward still names.
  std::vector<std::string> keys = server_->messageMediaKeys("src");
  EXPECT_EQ(keys.size(), 2u);
  exec("DELETE FROM attachments WHERE message_id = 'src'");
  EXPECT_EQ(server_->removeMediaKeys(keys), 0);
  EXPECT_TRUE(std::filesystem::exists(uploads_ + "/k1.txt"));
  exec("DELETE FROM attachments WHERE message_id = 'new-1'");
  EXPECT_EQ(server_->removeMediaKeys(keys), 2);
  EXPECT_FALSE(std::filesystem::exists(uploads_ + "/k1.txt"));
}

TEST_P(MediaStore, ForwardRefusals) {
  message("bare", " \n ");
  message("damaged", "x");
  attachment("whole", "damaged", "whole.txt", "whole", 1);
  attachment("cut", "damaged", "cut.txt", "will be cut", 2);
  std::filesystem::resize_file(uploads_ + "/cut.txt", 3);
  message("folder", "x");
  attachment("dir", "folder", "dir.txt", "", 1);
  std::filesystem::remove(uploads_ + "/dir.txt");
  std::filesystem::create_directory(uploads_ + "/dir.txt");
  struct Case {
    std::string source, body, error;
  } cases[] = {
      {"bare", "", "empty forward"},
      {"bare", " \t", "empty forward"},
      {"damaged", "x", "forward media unavailable"},
      {"folder", "x", "forward media unavailable"},
      {"gone", "text", "forwarded message missing"},
  };
  for (const Case& c : cases) {
    auto got = forward(c.source, c.body);
    ASSERT_FALSE(got.ok()) << c.source;
    EXPECT_EQ(got.error().message(), c.error) << c.source;
  }
  // Nothing of a failed forward stays, not even the copy made before the
  // damaged file was found.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id LIKE 'new-%'"), 0);
  // Text alone is a forward too.
  auto text = forward("bare", "words");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_TRUE(text->empty());
}

TEST_P(MediaStore, UploadsBecomeAttachmentsOfAnyOwner) {
  auto staged = server_->stageMedia(7, "face.png", "image/png", "png bytes");
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_uploads WHERE id = ? AND storage_key = ? AND size_bytes = 9",
                  {*staged, *staged + ".png"}),
            1);
  Result<json::array> attached = Error("not run");
  Error err = server_->db->transact([&](db::Queryer& tx) -> Error {
    attached = server_->attachUploadedMedia(tx, 7, "avatar:7", {*staged});
    return attached.error();
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(attached->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE id = ? AND message_id = 'avatar:7'", {*staged}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_uploads"), 0);
  // A key the file system cannot hold as a plain name is never removed.
  std::ofstream(folder() + "/media/outside") << "x";
  EXPECT_EQ(server_->removeMediaKeys({"../outside", "", "/etc/passwd"}), 0);
  EXPECT_TRUE(std::filesystem::exists(folder() + "/media/outside"));
  // Keys from older rows may hold folders; only the last element counts.
  message("old");
  exec("INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key) "
       "VALUES ('o', 'old', 'o', 'text/plain', 1, 'uploads/deep/key.bin')");
  EXPECT_EQ(server_->messageMediaKeys("old"), (std::vector<std::string>{"key.bin"}));
}

VELKO_ON_BOTH_DRIVERS(MediaStore);

}  // namespace
}  // namespace velko
