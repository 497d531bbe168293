// The media store over real HTTP and WebSocket against the binary: uploads
// with their refusals, names and types; attaching uploads to messages;
// downloads by every kind of reader; and the files left on disk after
// deletions.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Each group of three bytes becomes a 24-bit number cut into four six-bit digits. A short last
// group is filled with zero bits and its missing digits are written as "=", so the two bytes FF FE
// give "//4=". The casts to uint8_t matter for such bytes: a signed char would spread its sign bit
// over the digits already placed.
std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < in.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

class Media : public MessagingTest {
 protected:
  // Reads the key from the pending upload's row, so it has to be called before the upload is
  // attached to a message, which removes that row. A missing row or a failed query gives an empty
  // string, which then fails the caller's comparison.
  std::string storageKey(const std::string& uploadID) {
    auto row = instance_->database().fetchRow(
        db::query(instance_->database().driver(), "SELECT storage_key FROM media_uploads WHERE id = ?"), {uploadID});
    return row.ok() ? (*row)[0].toText() : "";
  }
};

// Several rows are wrong in two ways at once, and the expected answer tells which check runs
// first. An avatar of type text/plain with an empty body gets 400, so the purpose is checked
// before the size. An empty body with a bad name gets 413, so the size is checked before the name.
TEST_P(Media, UploadRefusalsComeInOrder) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  // The row exists but ran out an hour ago, so the "expired session" case tests the expiry check,
  // while "unknown token" tests a token with no row at all.
  in.exec("INSERT INTO sessions (token, user_id, expires_at) VALUES ('old', ?, ?)",
          {a->uid, db::Value(db::now() - std::chrono::hours(1))});
  // An empty body is answered with this same text, so the 413 cases below share it although
  // nothing in them is large. The number in it follows the configured limit, which is 100 when no
  // option is stored.
  const std::string tooLarge = "Максимальный размер файла: 100 Мб\n";
  struct Case {
    std::string name, method, query;
    HeaderList headers;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"get", "GET", "", {{"Authorization", "Bearer " + a->token}}, "", 405, "method not allowed\n"},
      {"no session", "POST", "", {}, "x", 401, "unauthorized\n"},
      {"unknown token", "POST", "", {{"Authorization", "Bearer nope"}}, "x", 401, "unauthorized\n"},
      {"expired session", "POST", "", {{"Authorization", "old"}}, "x", 401, "unauthorized\n"},
      // The avatar check reads only the header, so the empty body is never
      // reached.
      {"avatar of text",
       "POST",
       "?purpose=avatar",
       {{"Authorization", a->token}, {"Content-Type", "text/plain"}},
       "",
       400,
       "avatar must be an image\n"},
      {"empty body", "POST", "", {{"Authorization", a->token}}, "", 413, tooLarge},
      // The size comes before the name.
      {"empty body, bad name",
       "POST",
       "",
       {{"Authorization", a->token}, {"X-File-Name-Base64", "***"}},
       "",
       413,
       tooLarge},
      {"name not base64",
       "POST",
       "",
       {{"Authorization", a->token}, {"X-File-Name-Base64", "a b="}},
       "x",
       400,
       "invalid file name encoding\n"},
      {"name not UTF-8",
       "POST",
       "",
       {{"Authorization", a->token}, {"X-File-Name-Base64", base64("\xFF\xFE")}},
       "x",
       400,
       "invalid file name encoding\n"},
  };
  // Refusals are plain text ending in a line break, and they carry nosniff like the downloads do.
  // The Allow header is checked just for 405, where HTTP requires it.
  for (const Case& c : cases) {
    HttpResult r = httpRequest(in.port, c.method, "/media/upload" + c.query, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    if (c.status == 405) EXPECT_EQ(r.header("Allow"), "POST");
  }
  // Counted after the whole table, so one refusal that stored a row would show here whichever case
  // it was.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads"), 0);

  // A declared length past the limit is refused before any of the body
  // is sent: the client never has to send it.
  RawClient raw;
  // A raw socket is needed because the request is left unfinished on purpose: it declares
  // 104857601 bytes, one more than 100 MiB, and sends none. A server that waited for the body
  // before answering would leave the read below without its 413.
  ASSERT_TRUE(raw.connect(in.port));
  ASSERT_TRUE(raw.write("POST /media/upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + a->token +
                        "\r\nContent-Length: " + std::to_string((100 << 20) + 1) + "\r\n\r\n"));
  std::string got = raw.read(std::chrono::seconds(10), tooLarge);
  EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
  EXPECT_NE(got.find(tooLarge), std::string::npos) << got;

  // Every way of naming the session works.
  for (const HeaderList& auth : {HeaderList{{"Authorization", "Bearer " + a->token}},
                                 HeaderList{{"Authorization", a->token}}, HeaderList{}}) {
    // The empty header list stands for the third way, the token in the query string. The other two
    // send it in the Authorization header, with and without the "Bearer " prefix.
    std::string query = auth.empty() ? "?token=" + a->token : "";
    HttpResult r = httpRequest(in.port, "POST", "/media/upload" + query, auth, "hello");
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// The limit is inclusive: a body of exactly 1048576 bytes is accepted under a limit of 1 MiB. That
// upload also leaves the one row and the one file which the counts at the end expect.
TEST_P(Media, UploadLimitFollowsTheStoredOption) {
  Instance& in = start({{"upload_mib", 1}});
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(upload(*a, std::string(1 << 20, 'x')).status, 200);
  // Sent in chunks, with no length declared: the body is counted as it
  // comes and refused once it passes the limit.
  RawClient raw;
  ASSERT_TRUE(raw.connect(in.port));
  std::string chunk(64 * 1024, 'y');
  char size[16];
  // A chunk is preceded by its length in hexadecimal, here "10000" for 65536 bytes. With the line
  // break and the closing zero that takes 8 of the 16 bytes.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  ASSERT_TRUE(raw.write("POST /media/upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + a->token +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Sixteen chunks of 64 KiB make exactly 1 MiB, so the seventeenth is the one that passes the
  // limit. No closing zero-length chunk follows, so the refusal has to come from the running count
  // and not from the end of the body. A failed write just ends the loop, because the server may
  // answer and close before everything is sent.
  for (int i = 0; i < 17; ++i)
    if (!raw.write(size + chunk + "\r\n")) break;
  std::string got = raw.read(std::chrono::seconds(10), "Мб");
  EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
  EXPECT_NE(got.find("Максимальный размер файла: 1 Мб\n"), std::string::npos) << got;
  // The one row is the first, accepted upload; the chunked one must not have added another.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads"), 1);
  // The refused body left no file behind.
  size_t files = 0;
  // Looks at the folder itself, because a partly written file would have no row and the count
  // above would miss it.
  for (auto& e : std::filesystem::directory_iterator(folder() + "/data/media/uploads")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The token travels in the query string here, so a log line that quoted the request's target would
// show it. The failure makes the server log something, which gives the last check a line to
// search.
TEST_P(Media, AnUnavailableStoreAnswers500AndLogsNoToken) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  // A plain file where the folder of stored files belongs.
  std::filesystem::create_directories(folder() + "/data/media");
  // This depends on the uploads folder not existing yet. Were it already there, opening it as a
  // file would fail silently and the upload would succeed with 200.
  std::ofstream(folder() + "/data/media/uploads") << "in the way";
  HttpResult r = httpRequest(in.port, "POST", "/media/upload?token=" + a->token, {}, "hello");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "media storage unavailable\n");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads"), 0);
  // The log is read from the server's pipe by another thread: wait for it.
  EXPECT_TRUE(in.server->waitForLog("media upload: ")) << in.server->log();
  // Searched after the wait above, since an empty log would pass this check without proving
  // anything.
  EXPECT_EQ(in.server->log().find(a->token), std::string::npos) << in.server->log();
}

// The server still starts with a driver it does not offer. The setting shows up when somebody
// uploads, as 501, which keeps it apart from the 500 of a local store that cannot be written.
TEST_P(Media, AnotherMediaDriverIsRefused) {
  Instance& in = start({{"media", json::object{{"driver", "s3"}}}});
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  HttpResult r = upload(*a, "hello");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "configured media driver is not available\n");
}

TEST_P(Media, AnUploadIsStoredAsAPendingFile) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  // The PNG bytes come first so that the type is recognised from the content, and the 300000 bytes
  // after them make the body long enough that a lost or repeated piece would show when the file is
  // compared.
  std::string body = kPNG + std::string(300000, '\7');
  HttpResult r = upload(*a, body, {{"X-File-Name", "photo.png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto reply = json::parse(r.body);
  ASSERT_TRUE(reply.ok() && reply->is_object());
  const json::object& info = reply->get_object();
  EXPECT_EQ(keys(info), (Texts{"id", "file_name", "mime_type", "size_bytes", "url"}));
  std::string id = str(info, "id");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(str(info, "file_name"), "photo.png");
  EXPECT_EQ(str(info, "mime_type"), "image/png");
  EXPECT_EQ(num(info, "size_bytes"), int64_t(body.size()));
  // A pending upload has no address yet. The url is filled in once a message takes the upload, as
  // "/media/" and the same id.
  EXPECT_EQ(str(info, "url"), "");

  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads WHERE id = ? AND user_id = ? AND size_bytes = ? "
                     "AND file_name = 'photo.png' AND mime_type = 'image/png'",
                     {id, a->uid, int64_t(body.size())}),
            1);
  // The name on disk is built from the id, and the user's file name gives it no more than the
  // extension. The name shown to people is kept in the row.
  EXPECT_EQ(storageKey(id), id + ".png");
  std::string path = in.mediaFile(id + ".png");
  std::ifstream file(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), body);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder() + "/data/media/uploads").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to zero and put back at once; left at
  // zero, it would loosen the modes of files made later by this process. The folder's mode depends
  // on it: 0750 stays 0750 under a mask of 022 but becomes 0700 under 077. The file is expected at
  // exactly 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask) << std::oct << st.st_mode;
}

// Two results are checked for one header: the name shown to people, which keeps odd characters
// such as line breaks, and the extension put into the storage key, which is dropped unless it is
// short and plain.
TEST_P(Media, FileNamesAreCleanedAndKeysStayPlain) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  std::string cyrillic;
  for (int i = 0; i < 150; ++i) cyrillic += "я";  // 300 bytes
  // Names are cut to 240 bytes from the front, which keeps the extension: 296 letters and ".txt"
  // lose 60 letters and keep 236. The Cyrillic name has 301 bytes, so the cut would fall at byte
  // 61, inside a letter; it moves on to 62 and leaves 239. An extension may have 16 bytes with its
  // dot, so 15 letters stay and 16 give none. Hyphens and underscores are accepted in it, while
  // spaces, control characters and non-ASCII letters are not.
  struct Case {
    HeaderList headers;
    std::string name, extension;
  } cases[] = {
      {{{"X-File-Name", "C:\\Users\\me\\Photo.JPG"}}, "Photo.JPG", ".JPG"},
      {{{"X-File-Name", "docs/report.tar.gz"}}, "report.tar.gz", ".gz"},
      {{{"X-File-Name", "folder/inner/"}}, "inner", ""},
      {{{"X-File-Name", "   "}}, "file", ""},
      {{{"X-File-Name", "."}}, "file", ""},
      {{}, "file", ""},
      {{{"X-File-Name", "noext"}}, "noext", ""},
      {{{"X-File-Name", std::string(296, 'n') + ".txt"}}, std::string(236, 'n') + ".txt", ".txt"},
      // The cut falls inside a two-byte letter, which is dropped whole.
      {{{"X-File-Name", cyrillic + "x"}}, cyrillic.substr(62) + "x", ""},
      {{{"X-File-Name-Base64", base64("  отчёт за год.PDF ")}}, "отчёт за год.PDF", ".PDF"},
      {{{"X-File-Name-Base64", base64("a\\b/c.d e")}}, "c.d e", ""},
      // Extensions that would make a long key, or one that differs from
      // any name the file system shows, give none.
      {{{"X-File-Name", "a." + std::string(16, 'x')}}, "a." + std::string(16, 'x'), ""},
      {{{"X-File-Name", "a." + std::string(15, 'x')}}, "a." + std::string(15, 'x'), "." + std::string(15, 'x')},
      {{{"X-File-Name-Base64", base64("evil.t\r\nxt")}}, "evil.t\r\nxt", ""},
      {{{"X-File-Name-Base64", base64("a.\x01")}}, "a.\x01", ""},
      {{{"X-File-Name", "a.ы"}}, "a.ы", ""},
      {{{"X-File-Name", "v1.2-final_b"}}, "v1.2-final_b", ".2-final_b"},
  };
  for (const Case& c : cases) {
    json::object info = uploaded(*a, "hello", c.headers);
    std::string id = str(info, "id");
    EXPECT_EQ(str(info, "file_name"), c.name) << c.name;
    // The key is compared whole, so a rejected extension must leave the bare id, without even a
    // trailing dot.
    EXPECT_EQ(storageKey(id), id + c.extension) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(in.mediaFile(id + c.extension))) << c.name;
  }
}

// The content decides first. The declared type counts only when the content says nothing better
// than application/octet-stream, and then only for audio and video, with parameters such as codecs
// removed. So text declared as image/png stays text, and a declared PDF is not believed. The
// purpose "file" overrides both and stores application/octet-stream even for a real PNG.
TEST_P(Media, TypesAreSniffedAndDeclaredOnlyForPlayableMedia) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty. The control bytes keep the content from being taken for text.
  const std::string binary("\0\1\2\3binary", 10);
  struct Case {
    std::string body, declared, query, type;
  } cases[] = {
      {kPNG, "", "", "image/png"},
      {kPNG, "application/pdf", "", "image/png"},  // the sniffed type wins
      {"plain words", "image/png", "", "text/plain; charset=utf-8"},
      {"  <HTML><body>", "", "", "text/html; charset=utf-8"},
      {"%PDF-1.7 ...", "", "", "application/pdf"},
      {binary, "", "", "application/octet-stream"},
      {binary, "video/mp4; codecs=\"avc1\"", "", "video/mp4"},
      {binary, " audio/ogg ", "", "audio/ogg"},
      {binary, "application/pdf", "", "application/octet-stream"},
      {binary, "application/octet-stream", "", "application/octet-stream"},
      {kPNG, "image/png", "?purpose=file", "application/octet-stream"},
      {binary, "video/mp4", "?purpose=file", "application/octet-stream"},
      {kPNG, "image/png", "?purpose=avatar", "image/png"},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    // An empty declared type means that this test adds no Content-Type header, which is a
    // different request from one with an empty header.
    if (!c.declared.empty()) headers.push_back({"Content-Type", c.declared});
    json::object info = uploaded(*a, c.body, headers, c.query);
    EXPECT_EQ(str(info, "mime_type"), c.type) << c.declared << " " << c.query;
  }
}

TEST_P(Media, UploadsBecomeAttachmentsOfTheSendersMessage) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  std::string g = room(*a, {b.get()});
  std::string first = str(uploaded(*a, kPNG, {{"X-File-Name", "one.png"}}), "id");
  std::string second = str(uploaded(*a, "%PDF-1.4", {{"X-File-Name", "two.pdf"}}), "id");

  // The text is a single space, so the attachments alone are what make the message worth sending.
  // Their order in the request is the order expected in the reply.
  json::object reply = send(*a, g, " ", {{"attachment_ids", json::array{first, second}}});
  ASSERT_TRUE(flag(reply, "ok")) << json::encode(reply);
  json::array media = list(obj(reply, "data"), "attachments");
  ASSERT_EQ(media.size(), 2u);
  // Compared as encoded JSON, so an additional or missing field fails as well as a wrong value.
  // The attachment keeps the id of its upload.
  EXPECT_EQ(json::encode(media[0]), json::encode(json::object{{"id", first},
                                                               {"file_name", "one.png"},
                                                               {"mime_type", "image/png"},
                                                               {"size_bytes", int64_t(kPNG.size())},
                                                               {"url", "/media/" + first}}));
  EXPECT_EQ(str(media[1].get_object(), "id"), second);
  std::string message = str(obj(reply, "data"), "id");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM attachments WHERE message_id = ?", {message}), 2);
  // Attaching moves an upload: its pending row is gone once the attachment row exists, which is
  // why an id cannot be used for a second message.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads"), 0);
  // The receiver's event and history carry the same records.
  auto events = ofType(b->drain(), "message");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::encode(list(obj(events[0], "data"), "attachments")), json::encode(media));
  json::object page = b->call("history", {{"conversation_id", g}});
  ASSERT_EQ(list(page, "data").size(), 1u);
  EXPECT_EQ(list(list(page, "data")[0].get_object(), "attachments").size(), 2u);

  // Refusals leave nothing: neither the message nor the claimed uploads.
  std::string mine = str(uploaded(*a, "x"), "id");
  std::string theirs = str(uploaded(*b, "y"), "id");
  std::string old = str(uploaded(*a, "z"), "id");
  // One second past 24 hours, just outside the time an upload may wait for its message.
  in.exec("UPDATE media_uploads SET created_at = ? WHERE id = ?",
          {db::Value(db::now() - std::chrono::hours(24) - std::chrono::seconds(1)), old});
  // In turn: the same upload twice, somebody else's, one that is too old, an empty id, and one
  // already attached. Each list starts with a usable upload, so the refusal comes after a good id
  // was seen and has to leave that one unclaimed. All of them give the same error code, which does
  // not tell the sender what was wrong with the id.
  for (const json::array& ids : {json::array{mine, mine}, json::array{mine, theirs}, json::array{mine, old},
                                 json::array{mine, ""}, json::array{mine, first}}) {
    EXPECT_EQ(errorCode(send(*a, g, "text", {{"attachment_ids", ids}})), "attachment_unavailable_or_expired")
        << json::encode(ids);
  }
  // The one message is the successful one from the start of the test. The three uploads named next
  // must still be pending, with "mine" usable again for the last send.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads WHERE id IN (?, ?, ?)", {mine, theirs, old}), 3);
  // An upload of its last day still counts.
  in.exec("UPDATE media_uploads SET created_at = ? WHERE id = ?",
          {db::Value(db::now() - std::chrono::hours(23)), mine});
  EXPECT_TRUE(flag(send(*a, g, "", {{"attachment_ids", json::array{mine}}}), "ok"));
}

TEST_P(Media, DownloadsFollowTheReadersRights) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  auto viewer = in.user("viewer@example.com");
  auto outsider = in.user("outsider@example.com");
  ASSERT_TRUE(a && b && viewer && outsider);
  json::object made = a->call("create_conversation", {{"kind", "group"}, {"name", "Open"}});
  std::string g = str(obj(made, "data"), "id"), slug = str(obj(made, "data"), "slug");
  ASSERT_EQ(errorCode(a->call("add_member", {{"conversation_id", g}, {"email", b->email}})), "");
  // The name holds a line break followed by what would read as a header of its own. Were it copied
  // into Content-Disposition unescaped, the reply would gain a Set-Cookie header, which is checked
  // for below.
  std::string pngID = str(uploaded(*a, kPNG, {{"X-File-Name-Base64", base64("фото\r\nSet-Cookie: x=1;.png")}}), "id");
  std::string pdfID = str(uploaded(*a, "%PDF-1.4 body", {{"X-File-Name", "report.pdf"}}), "id");
  std::string message = sent(*a, g, "files", {{"attachment_ids", json::array{pngID, pdfID}}});

  // Members get the files; an image inline, anything else as a download,
  // and a name that holds line breaks stays escaped.
  HttpResult png = get(*b, "/media/" + pngID);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, kPNG);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(png.header("Cache-Control"), "private, max-age=3600");
  // The name is percent-encoded byte by byte from UTF-8: "ф" becomes %D1%84 and the line break
  // %0D%0A, while letters, digits, the hyphen and the dot stay as they are.
  EXPECT_EQ(png.header("Content-Disposition"),
            "inline; filename*=UTF-8''%D1%84%D0%BE%D1%82%D0%BE%0D%0ASet-Cookie%3A%20x%3D1%3B.png");
  EXPECT_FALSE(png.hasHeader("Set-Cookie"));
  EXPECT_FALSE(png.hasHeader("ETag"));
  EXPECT_FALSE(png.hasHeader("Last-Modified"));
  HttpResult pdf = get(*a, "/media/" + pdfID);
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("Content-Disposition"), "attachment; filename*=UTF-8''report.pdf");
  EXPECT_EQ(pdf.header("Cache-Control"), "private, max-age=3600");
  HttpResult head = get(*b, "/media/" + pngID, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD gives the length of the file although it sends no body.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kPNG.size()));
  EXPECT_EQ(head.body, "");
  // A byte range is not honoured: the file comes whole.
  HttpResult ranged = httpRequest(in.port, "GET", "/media/" + pngID,
                                  {{"Authorization", b->token}, {"Range", "bytes=0-3"}});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, kPNG);

  // Outsiders see nothing, until they look at the group's public preview.
  EXPECT_EQ(get(*outsider, "/media/" + pngID).status, 404);
  // The same answer as for an id that does not exist, so an outsider cannot learn from it whether
  // the file is there.
  EXPECT_EQ(get(*outsider, "/media/" + pngID).body, "404 page not found\n");
  // Opening the group by its slug is what grants the viewer access, and close_preview takes it
  // away again. The right is looked up for each download: the same id gives 200 and then 404.
  ASSERT_EQ(str(viewer->call("open_named_conversation", {{"name", slug}}), "type"), "conversation");
  EXPECT_EQ(get(*viewer, "/media/" + pngID).status, 200);
  viewer->call("close_preview", {{"conversation_id", g}});
  EXPECT_EQ(get(*viewer, "/media/" + pngID).status, 404);

  // A message hidden by the reader serves that reader nothing.
  ASSERT_EQ(errorCode(b->call("delete_message", {{"message_id", message}, {"mode", "me"}})), "");
  EXPECT_EQ(get(*b, "/media/" + pngID).status, 404);
  EXPECT_EQ(get(*a, "/media/" + pngID).status, 200);

  // Each request but the first carries the sender's valid token, so the later answers come from
  // the method or the path and not from missing rights. The storage key is no address: the file
  // named by it exists, yet asking for it gives 404.
  struct Refusal {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;
  } refusals[] = {
      {"GET", "/media/" + pngID, {}, 401, "unauthorized\n"},
      {"POST", "/media/" + pngID, {{"Authorization", a->token}}, 405, "method not allowed\n"},
      {"GET", "/media/nope", {{"Authorization", a->token}}, 404, "404 page not found\n"},
      {"GET", "/media/", {{"Authorization", a->token}}, 404, "404 page not found\n"},
      {"GET", "/media/uploads/" + pngID + ".png", {{"Authorization", a->token}}, 404, "404 page not found\n"},
  };
  for (const Refusal& r : refusals) {
    HttpResult got = httpRequest(in.port, r.method, r.target, r.headers);
    EXPECT_EQ(got.status, r.status) << r.target;
    EXPECT_EQ(got.body, r.body) << r.target;
    if (r.status == 405) EXPECT_EQ(got.header("Allow"), "GET, HEAD");
  }

  // A row whose file is gone answers as missing.
  std::filesystem::remove(in.mediaFile(pdfID + ".pdf"));
  EXPECT_EQ(get(*a, "/media/" + pdfID).status, 404);
}

// A stranger may fetch the files of the wall posts that the owner's
// profile preview shows them, and nothing else of the wall.
TEST_P(Media, WallPreviewsServeTheirFilesToStrangers) {
  Instance& in = start();
  auto owner = in.user("owner@example.com");
  auto stranger = in.user("stranger@example.com");
  ASSERT_TRUE(owner && stranger);
  json::object wall = owner->call("open_personal", {{"kind", "wall"}});
  ASSERT_TRUE(flag(wall, "ok")) << json::encode(wall);
  std::string w = str(obj(wall, "data"), "id");
  std::string photo = str(uploaded(*owner, kPNG), "id");
  sent(*owner, w, "look", {{"attachment_ids", json::array{photo}}});

  // The post already exists at this point, so the 404 comes from the missing profile row and not
  // from a missing file.
  EXPECT_EQ(get(*stranger, "/media/" + photo).status, 404) << "preview off";
  in.exec("INSERT INTO member_profiles (user_id, about, preview) VALUES (?, '', TRUE)", {owner->uid});
  HttpResult shown = get(*stranger, "/media/" + photo);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, kPNG);
  // Three newer posts push it out of the preview.
  for (int i = 0; i < 3; ++i) sent(*owner, w, "newer " + std::to_string(i));
  EXPECT_EQ(get(*stranger, "/media/" + photo).status, 404) << "no longer previewed";
  // The owner reads the wall itself and does not depend on the preview, so the post's age changes
  // nothing here.
  EXPECT_EQ(get(*owner, "/media/" + photo).status, 200);
}

TEST_P(Media, DeletingAMessageRemovesFilesNobodyElseNames) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  std::string g = room(*a, {});
  std::string shared = str(uploaded(*a, "shared bytes", {{"X-File-Name", "s.txt"}}), "id");
  std::string own = str(uploaded(*a, "own bytes", {{"X-File-Name", "o.txt"}}), "id");
  std::string message = sent(*a, g, "two", {{"attachment_ids", json::array{shared, own}}});
  // A forwarded copy elsewhere names the first file too.
  insertMessage(in, "copy", g, a->uid, 1);
  // The row has an id of its own but names the same storage key, as a forward would. Its size of
  // 12 is the length of "shared bytes".
  in.exec("INSERT INTO attachments (id, message_id, file_name, mime_type, size_bytes, storage_key) "
          "VALUES ('copy-a', 'copy', 's.txt', 'text/plain', 12, ?)",
          {shared + ".txt"});

  // One deletion has to treat its two files differently: the key still named by "copy-a" stays on
  // disk, while the other loses its last row and is removed.
  ASSERT_EQ(errorCode(a->call("delete_message", {{"message_id", message}, {"mode", "everyone"}})), "");
  EXPECT_TRUE(std::filesystem::exists(in.mediaFile(shared + ".txt")));
  EXPECT_FALSE(std::filesystem::exists(in.mediaFile(own + ".txt")));
  // Served through the copy's id, although the file on disk is named after the upload whose
  // message is now deleted.
  EXPECT_EQ(get(*a, "/media/copy-a").body, "shared bytes");

  ASSERT_EQ(errorCode(a->call("delete_message", {{"message_id", "copy"}, {"mode", "everyone"}})), "");
  // With the last row that named the key gone, the file goes too.
  EXPECT_FALSE(std::filesystem::exists(in.mediaFile(shared + ".txt")));
}

// The tests above are parameterised, so they run only through an instantiation such as this one.
VELKO_ON_BOTH_DRIVERS(Media);

}  // namespace
}  // namespace velko
