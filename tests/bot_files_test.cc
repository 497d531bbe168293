// Bot files over the real HTTP interface: the four upload methods with their
// type, form, name, caption and size rules, idempotent uploads, and getFile
// and downloadFile with ranges and the group rules for whose files a bot
// may fetch.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/text.h"
#include "tests/harness/bots.h"

namespace velko {
namespace {

using namespace velko::testing;

// Must not occur in any content that the tests upload, or a part would end too early.
const std::string kBoundary = "b0undaryXyZ";
// The length 16 is needed because the literal contains zero bytes; without it the string would
// stop at the first one. With the filler the content is 64 bytes long.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(48, '\x01');
const std::string kMP3 = "ID3\x03" + std::string(60, '\x02');

// One part of a multipart form. A plain field leaves fileName unset, which is not the same as an
// empty name: that would still write a filename parameter.
struct FormPart {
  std::string field, content;
  std::optional<std::string> fileName;  // a file part when set
  // Each line given here must end with its own CR LF, because formBody adds just the blank line
  // that closes the headers.
  std::string extra;                    // more header lines
};

// Writes the parts in the given order. With close set to false the final boundary is left out, as
// in an upload that was cut off.
std::string formBody(const std::vector<FormPart>& parts, bool close = true) {
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (p.fileName) body += "; filename=\"" + *p.fileName + "\"";
    // The first CR LF ends the Content-Disposition line and the second makes the blank line before
    // the content. With no extra lines the two stand together; with some, those lines fall between
    // them.
    body += "\r\n" + p.extra + "\r\n" + p.content + "\r\n";
  }
  if (close) body += "--" + kBoundary + "--\r\n";
  return body;
}

// Works on one bot and its dialog with Bob. The helpers build on token_ and chat_, which are empty
// until setUp has run.
class BotFiles : public BotTest {
 protected:
  HttpResult upload(const std::string& method, const std::string& body, const std::string& key = "",
                    const std::string& query = "") {
    HeaderList headers{{"Authorization", "Bearer " + token_},
                       {"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
    // An empty key sends no header at all, so uploads without a key are not tied to one another.
    if (!key.empty()) headers.push_back({"Idempotency-Key", key});
    return http_->request("POST", "/bot/" + method + query, headers, body);
  }
  // The usual form: the chat, a caption and one file.
  std::string fileForm(const std::string& content, const std::string& name = "pic.png", const std::string& caption = "") {
    // The chat comes before the file and the caption after it, so the server has to take fields
    // from both sides of the file.
    std::vector<FormPart> parts{{"chat_id", chat_}, {"file", content, name}};
    if (!caption.empty()) parts.push_back({"caption", caption});
    return formBody(parts);
  }
  // The chat and file ids go into the query unescaped, so pass values that need no escaping.
  HttpResult read(const std::string& method, const std::string& chat, const std::string& file,
                  HeaderList headers = {}) {
    headers.push_back({"Authorization", "Bearer " + token_});
    return http_->request("GET", "/bot/" + method + "?chat_id=" + chat + "&file_id=" + file, headers);
  }
  static json::object body(const HttpResult& r) {
    // An answer that is not a JSON object becomes an empty one, so the caller's comparison fails
    // and the value of a failed parse is not touched.
    auto v = json::parse(r.body);
    return v.ok() && v->is_object() ? v->get_object() : json::object();
  }
  // A server with a bot and the dialog of bob with it.
  void setUp(json::object overrides = {}) {
    // The lower-case name is not the hook that the test framework calls by itself. Each test calls
    // it first, which lets it pass its own server settings, such as a smaller upload limit.
    Instance& srv = boot(std::move(overrides));
    root_ = admin();
    bob_ = srv.user("bob@example.org");
    ASSERT_TRUE(root_ && bob_);
    token_ = makeBot(*root_, "file_bot");
    chat_ = chatWith(*bob_, "file_bot");
    sent(*bob_, chat_, "hi");
    // Drops the events of the set-up, so that the tests can count the messages that uploads cause.
    bob_->drain();
  }
  size_t storedFiles() {
    // A folder that does not exist sets the error code and ends the loop at once, so the count is
    // then 0.
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(instance_->folder() + "/data/media/uploads", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  // The table name is pasted into the statement, so this is for fixed names from the tests.
  int64_t rows(const std::string& table) { return instance_->count("SELECT COUNT(*) FROM " + table); }

  std::unique_ptr<Client> root_, bob_;
  std::string token_, chat_;
};

TEST_P(BotFiles, UploadsByType) {
  setUp();
  struct Case {
    std::string method, content;
    int status;
    std::string mime;
  } cases[] = {
      {"sendPhoto", kPNG, 200, "image/png"},
      {"sendVideo", kPNG, 415, ""},
      {"sendAudio", kMP3, 200, "audio/mpeg"},
      {"sendAudio", kPNG, 415, ""},
      {"sendPhoto", "plain words", 415, ""},
      {"sendDocument", "plain words", 200, "text/plain; charset=utf-8"},
      {"sendDocument", kPNG, 200, "image/png"},
  };
  // Every case uses the name "f.bin", so the type that comes back can only stem from the content.
  // The caption names the method, which tells the messages apart.
  for (const Case& c : cases) {
    HttpResult r = upload(c.method, fileForm(c.content, "f.bin", "caption of " + c.method));
    ASSERT_EQ(r.status, c.status) << c.method << ": " << r.body;
    // A refused upload skips the drain. Had it sent a message, the next accepted case would find
    // two and fail.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "{\"description\":\"File content does not match the upload method\",\"error_code\":415,\"ok\":false}\n");
      continue;
    }
    json::object answer = body(r);
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"file_id", "message_id", "ok"}));
    auto messages = ofType(bob_->drain(), "message");
    ASSERT_EQ(messages.size(), 1u) << c.method;
    json::object item = obj(messages[0], "data");
    // The ids that the bot gets and those that Bob sees must be the same, for the message here and
    // for the file below.
    EXPECT_EQ(str(item, "id"), str(answer, "message_id"));
    EXPECT_EQ(str(item, "body"), "caption of " + c.method);
    json::array files = list(item, "attachments");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(str(files[0].as_object(), "id"), str(answer, "file_id"));
    EXPECT_EQ(str(files[0].as_object(), "mime_type"), c.mime);
    // The size counts the file alone and not the form around it: 11 for "plain words", 64 for the
    // picture.
    EXPECT_EQ(num(files[0].as_object(), "size_bytes"), int64_t(c.content.size()));
  }
  EXPECT_EQ(rows("media_uploads"), 0);  // every staged file became an attachment
  // Four of the seven cases are accepted: the photo, the audio and the two documents.
  EXPECT_EQ(rows("attachments"), 4);

  // A caption is optional; a name with folders keeps its last element.
  HttpResult bare = upload("sendPhoto", fileForm(kPNG, "C\\dir\\sub/holiday.png"));
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto item = obj(ofType(bob_->drain(), "message").at(0), "data");
  EXPECT_EQ(str(item, "body"), "");
  // The name sent has backslashes and a slash, and everything up to the last of them is dropped.
  EXPECT_EQ(str(list(item, "attachments").at(0).as_object(), "file_name"), "holiday.png");
}

TEST_P(BotFiles, FormRulesStageNothing) {
  // A limit of 1 MiB lets the size cases reach it with small bodies.
  setUp({{"upload_mib", 1}});
  const size_t files = storedFiles();
  const std::string mib(1 << 20, 'x');
  // Rows that leave out query and contentType use the plain address and the multipart type. In the
  // line feed row, the 12 characters of filename="x" are replaced by the extended form, where %0A
  // stands for the line feed. The long name has 237 + 4 = 241 bytes.
  struct Case {
    std::string what, body;
    int status;
    std::string query, contentType;
  } cases[] = {
      {"no file field", formBody({{"chat_id", chat_}, {"caption", "c"}}), 400},
      {"two files in the field", formBody({{"chat_id", chat_}, {"file", kPNG, "a.png"}, {"file", kPNG, "b.png"}}), 400},
      {"another file field", formBody({{"chat_id", chat_}, {"file", kPNG, "a.png"}, {"more", kPNG, "b.png"}}), 400},
      {"file under another name", formBody({{"chat_id", chat_}, {"photo", kPNG, "a.png"}}), 400},
      {"no closing boundary", formBody({{"chat_id", chat_}, {"file", kPNG, "a.png"}}, false), 400},
      {"nested multipart",
       formBody({{"chat_id", chat_}, {"file", kPNG, "a.png", "Content-Type: multipart/mixed; boundary=in\r\n"}}), 400},
      {"oversized part header", formBody({{"chat_id", chat_}, {"file", kPNG, "a.png", "X-Pad: " + std::string(20000, 'p') + "\r\n"}}),
       400},
      {"not multipart", "{\"chat_id\":\"" + chat_ + "\"}", 400, "", "application/json"},
      {"caption of 16,385 bytes", fileForm(kPNG, "a.png", std::string(16385, 'c')), 400},
      {"name of 241 bytes", fileForm(kPNG, std::string(237, 'n') + ".png"), 400},
      {"colon in the name", fileForm(kPNG, "a:b.png"), 400},
      {"line feed in the name",
       formBody({{"chat_id", chat_}, {"file", kPNG, "x", ""}}).replace(
           formBody({{"chat_id", chat_}, {"file", kPNG, "x", ""}}).find("filename=\"x\""), 12,
           "filename*=UTF-8''a%0Ab.png"),
       400},
      {"chat only in the query", formBody({{"file", kPNG, "a.png"}}), 403, "?chat_id=" + chat_},
      {"another chat", formBody({{"chat_id", "nowhere"}, {"file", kPNG, "a.png"}}), 403},
      {"empty file", fileForm("", "a.png"), 413},
      {"one byte over the limit", fileForm(mib + "x", "a.bin"), 413},
      {"body over the limit and 64 KiB", fileForm(mib + std::string(65536, 'x'), "a.bin"), 400},
  };
  // The size rows end in two ways. A file of 1,048,577 bytes is one too many and gives 413. One of
  // 1,114,112 bytes is 1 MiB and 64 KiB by itself, so with the form around it the body is larger
  // still and gives 400.
  for (const Case& c : cases) {
    HeaderList headers{{"Authorization", "Bearer " + token_},
                       {"Content-Type", c.contentType.empty() ? "multipart/form-data; boundary=" + kBoundary : c.contentType}};
    HttpResult r = http_->request("POST", "/bot/sendDocument" + c.query, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // An empty file and one that is too large share a single description.
    if (c.status == 413)
      EXPECT_EQ(str(body(r), "description"), "Provide a non-empty file up to 1 MiB") << c.what;
  }
  // Checked after the whole table: no refused form may leave a row or a file behind, whether it
  // failed in its headers, its fields or its size.
  EXPECT_EQ(rows("media_uploads"), 0);
  EXPECT_EQ(rows("attachments"), 0);
  EXPECT_EQ(storedFiles(), files);
  EXPECT_TRUE(ofType(bob_->drain(), "message").empty());

  // A file of exactly the limit passes.
  HttpResult full = upload("sendDocument", fileForm(mib, "full.bin"));
  // The body is larger than 1 MiB here because of the form's own lines, so the limit applies to
  // the file and not to the request.
  EXPECT_EQ(full.status, 200) << full.body;
}

TEST_P(BotFiles, IdempotentUploads) {
  setUp();
  HttpResult first = upload("sendPhoto", fileForm(kPNG, "a.png", "once"), "key-1");
  ASSERT_EQ(first.status, 200) << first.body;
  // Taken after the first upload, so the later comparisons show whether a repeat or a conflict
  // leaves another file on disk.
  const size_t files = storedFiles();
  bob_->drain();

  // The same upload again answers the first one and stages nothing.
  HttpResult again = upload("sendPhoto", fileForm(kPNG, "a.png", "once"), "key-1");
  EXPECT_EQ(again.status, 200);
  // The whole body is compared, so the repeat must return the same message and file ids and not
  // just succeed.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(storedFiles(), files);
  EXPECT_EQ(rows("media_uploads"), 0);
  EXPECT_EQ(rows("attachments"), 1);
  EXPECT_TRUE(ofType(bob_->drain(), "message").empty());

  // Another caption, file, name or method under the same key is a conflict.
  std::string other = kPNG;
  // Same length and same beginning, with a different last byte. Comparing sizes or the first bytes
  // would not notice the change.
  other.back() = '\x07';
  // Each pair changes one thing about the first upload: the caption, the content, the file name,
  // and last the method with an identical form.
  for (auto [method, form] : {std::pair{"sendPhoto", fileForm(kPNG, "a.png", "twice")},
                              std::pair{"sendPhoto", fileForm(other, "a.png", "once")},
                              std::pair{"sendPhoto", fileForm(kPNG, "b.png", "once")},
                              std::pair{"sendDocument", fileForm(kPNG, "a.png", "once")}})
    EXPECT_EQ(upload(method, form, "key-1").status, 409) << form.size();
  // The form is fine and the key of 129 characters is new, so the 400 comes from the key's length.
  EXPECT_EQ(upload("sendPhoto", fileForm(kPNG), std::string(129, 'k')).status, 400);
  EXPECT_EQ(storedFiles(), files);
  EXPECT_EQ(rows("media_uploads"), 0);

  // A key used for a text message is not an upload's.
  HeaderList json{{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}, {"Idempotency-Key", "key-2"}};
  ASSERT_EQ(http_->request("POST", "/bot/sendMessage", json, "{\"chat_id\":\"" + chat_ + "\",\"text\":\"t\"}").status, 200);
  // Text messages and uploads share one set of keys for the bot, so the key is taken even though
  // no file was ever sent with it.
  EXPECT_EQ(upload("sendPhoto", fileForm(kPNG), "key-2").status, 409);
}

TEST_P(BotFiles, ReadsAndRanges) {
  setUp();
  // Bob sends a file of his own into the dialog.
  const std::string content = "0123456789abcdef";
  // Users upload in another way than bots: the content is the raw body and the name is a header.
  // The file gets into the chat when a message refers to its id.
  HttpResult up = http_->request("POST", "/media/upload?purpose=file",
                                 {{"Authorization", "Bearer " + bob_->token}, {"X-File-Name", "notes.txt"}}, content);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string file = str(body(up), "id");
  sent(*bob_, chat_, "here", {{"attachment_ids", json::array{json::value(file)}}});

  HttpResult info = read("getFile", chat_, file);
  EXPECT_EQ(info.status, 200);
  // The type is the general one here, although the bot's own upload of plain words was reported as
  // text. The size is the 16 bytes of the content.
  EXPECT_EQ(info.body, cat(R"({"file":{"file_id":")", file,
                           R"(","file_name":"notes.txt","mime_type":"application/octet-stream","size_bytes":16},"ok":true})", "\n"));

  HttpResult whole = read("downloadFile", chat_, file);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=notes.txt");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // Both ends of a range are included, so 2-5 gives the four bytes "2345" out of 16.
  HttpResult part = read("downloadFile", chat_, file, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-5/16");
  // Without a start the number counts from the end: the last three bytes are "def".
  EXPECT_EQ(read("downloadFile", chat_, file, {{"Range", "bytes=-3"}}).body, "def");
  HttpResult beyond = read("downloadFile", chat_, file, {{"Range", "bytes=100-"}});
  EXPECT_EQ(beyond.status, 416);
  // A range that starts past the end gets no content, but the header still tells the real size,
  // with a star in place of the range.
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */16");

  // A stored name cannot write headers of its own.
  instance_->exec("UPDATE attachments SET file_name=? WHERE id=?", {"x.txt\r\nX-Injected: yes\r\n\"q\"", file});
  HttpResult evil = read("downloadFile", chat_, file);
  EXPECT_EQ(evil.status, 200);
  EXPECT_FALSE(evil.hasHeader("X-Injected"));
  // The line breaks, the colon, the spaces and the quotes arrive percent-encoded inside the one
  // header value. The simple name above needed no encoding and was sent as it is.
  EXPECT_EQ(evil.header("Content-Disposition"), "attachment; filename*=utf-8''x.txt%0D%0AX-Injected%3A%20yes%0D%0A%22q%22");

  // Unknown files, other chats and missing files.
  EXPECT_EQ(read("getFile", chat_, "nothing").status, 404);
  // The two refusals differ: an unknown file in the bot's own chat is 404, a chat that the bot has
  // no part in is 403.
  EXPECT_EQ(read("getFile", "nowhere", file).status, 403);
  // Removes the content but leaves the database row, so the file is still known to the chat. The
  // file on disk is named by the id and the extension. The check on the result makes sure that
  // there was a file to remove.
  ASSERT_TRUE(std::filesystem::remove(instance_->mediaFile(file + ".txt")));
  HttpResult gone = read("downloadFile", chat_, file);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(str(body(gone), "description"), "File unavailable in this chat");
}

TEST_P(BotFiles, GroupFilesTheBotMaySee) {
  setUp();
  std::string group = room(*root_, {bob_.get()});
  ASSERT_TRUE(flag(root_->call("add_member", {{"conversation_id", group}, {"email", "@file_bot"}}), "ok"));
  const int64_t bot = botID("file_bot");
  // Sets the bot's rights as the administrator and returns the error code, which is empty on
  // success. Hence the comparisons with an empty string before each stage.
  auto rights = [&](const char* read, bool send) {
    json::object r{{"read", read}, {"send", send}, {"delete", false}, {"remove", false}};
    return errorCode(root_->call("set_bot_rights", {{"conversation_id", group}, {"user_id", bot}, {"rights", r}}));
  };
  ASSERT_EQ(rights("all", true), "");
  // Uploads a file as Bob and sends it to the group. Whether the bot may fetch it later depends on
  // the rights at the moment of this call, so the order of the calls matters.
  auto userFile = [&](const std::string& text) {
    HttpResult up = http_->request("POST", "/media/upload?purpose=file",
                                   {{"Authorization", "Bearer " + bob_->token}, {"X-File-Name", "g.txt"}}, "group file");
    std::string id = str(body(up), "id");
    sent(*bob_, group, text, {{"attachment_ids", json::array{json::value(id)}}});
    return id;
  };
  const std::string queued = userFile("for everyone");
  // The form is built by hand because fileForm always names the direct chat.
  HttpResult own = upload("sendDocument", formBody({{"chat_id", group}, {"file", "bot file", "b.txt"}}));
  ASSERT_EQ(own.status, 200) << own.body;
  const std::string ownFile = str(body(own), "file_id");

  EXPECT_EQ(read("getFile", group, queued).status, 200);
  EXPECT_EQ(read("getFile", group, ownFile).status, 200);

  // With reading "commands" only, a plain message of a user is never queued;
  // the bot's own file stays readable while it may send.
  ASSERT_EQ(rights("commands", true), "");
  const std::string unseen = userFile("just chatting");
  EXPECT_EQ(read("getFile", group, unseen).status, 404);
  EXPECT_EQ(read("getFile", group, ownFile).status, 200);

  // An expired update no longer grants access.
  ASSERT_EQ(rights("all", true), "");
  const std::string aging = userFile("old news");
  // The file has to be readable first; otherwise the 404 after the change could have another cause
  // than the age of the update.
  EXPECT_EQ(read("getFile", group, aging).status, 200);
  // Moves the queue time of all updates of this bot far into the past, so the test need not wait
  // for them to expire.
  instance_->exec("UPDATE bot_updates SET queued_at=1 WHERE handle='file_bot'");
  EXPECT_EQ(read("getFile", group, aging).status, 404);

  // Without the send right its own file is gone too; reading "off" and no
  // send right is no access to the chat at all.
  ASSERT_EQ(rights("all", false), "");
  // The bot may still read the group, so the chat is open to it and just the file is not found.
  // With reading off as well, the same request gives 403.
  EXPECT_EQ(read("getFile", group, ownFile).status, 404);
  ASSERT_EQ(rights("off", false), "");
  EXPECT_EQ(read("getFile", group, ownFile).status, 403);
}

// A large upload passes through the server in pieces: the form keeps at
// most 1 MiB in memory and the file is spooled, hashed and copied in turns.
TEST_P(BotFiles, LargeUploadsKeepMemoryFlat) {
  // Raised to 64 MiB so that the 48 MiB file below is accepted.
  setUp({{"upload_mib", 64}});
  // The picture's first bytes stay in front, so sendPhoto still accepts the type. The filler
  // brings the total to exactly 48 MiB.
  const std::string big = kPNG + std::string((48 << 20) - kPNG.size(), 'z');
  // Measured in the server's process and not in the test's, which holds the whole file itself. The
  // value is a peak, so the difference taken later is how far the uploads pushed it up.
  const size_t before = peakResident(instance_->server->pid());
  ASSERT_GT(before, 0u);
  HttpResult r = upload("sendPhoto", fileForm(big, "big.png"), "big-key");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = str(body(r), "file_id");
  EXPECT_EQ(std::filesystem::file_size(instance_->mediaFile(file + ".png")), big.size());
  // The repeat sends all 48 MiB once more, and the second measurement is taken after it, so the
  // limit covers both uploads.
  EXPECT_EQ(upload("sendPhoto", fileForm(big, "big.png"), "big-key").body, r.body);  // hashed the same way again
  const size_t after = peakResident(instance_->server->pid());
  // The skip comes after the checks on the stored file and the repeated answer, so those still run
  // in a sanitizer build.
  if (kSanitized) GTEST_SKIP() << "memory is not measured in the sanitizer build";
  // The allowed growth of 24 MiB is half the file, so a server that held the whole upload in
  // memory would go past it.
  EXPECT_LT(after - before, size_t(24) << 20) << "peak went from " << before << " to " << after;
}

VELKO_ON_BOTH_DRIVERS(BotFiles);

}  // namespace
}  // namespace velko
