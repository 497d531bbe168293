// The local media store: uploads over HTTP into pending uploads, uploads
// and forwarded files turned into attachments inside the sender's
// transaction, downloads of files and avatars for those who may read them,
// and the removal of stored files once no row names them.
//
// Every stored file lies directly in the folder "uploads" of the media
// folder, named by its storage key: the upload id and the name's extension.
// Forwards and avatars name the file of the attachment they come from, so
// one file may stand behind several rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "internal/app/server.h"
#include "internal/platform/file.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/sniff/sniff.h"

namespace velko::app {
namespace {

constexpr size_t kMaxFileNameBytes = 240;
constexpr size_t kMaxExtensionChars = 16;
constexpr auto kUploadLifetime = std::chrono::hours(24);
constexpr size_t kReadPiece = 256 * 1024;
constexpr std::string_view kOctetStream = "application/octet-stream";

// A key names a file directly inside "uploads": anything else (a path, "..",
// an absolute name) could reach outside it.
bool plainLocalName(const std::string& key) {
  if (key.empty() || key == "." || key == "..") return false;
  return key.find('/') == std::string::npos && key.find('\\') == std::string::npos;
}

bool safeExtensionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The extension that goes into a storage key: the name's tail from its last
// "." (no "/" or "\" after it), letter case kept. A tail longer than 16
// characters, or holding anything but letters, digits, ".", "_" and "-",
// gives none: the key must stay a short, plain file name whatever the
// client sent as a name.
std::string keyExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot);
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return "";
  if (ext.size() > kMaxExtensionChars) return "";
  for (char c : ext)
    if (!safeExtensionChar(c)) return "";
  return std::string(ext);
}

// The name an upload is stored under: the last path element ("\" counting
// as "/"), trimmed; "file" when nothing is left; at most its last 240 bytes,
// starting at a whole character.
std::string cleanFileName(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
  name = trimSpace(name);
  if (name.empty() || name == "." || name == "/") return "file";
  if (name.size() > kMaxFileNameBytes) {
    name.erase(0, name.size() - kMaxFileNameBytes);
    while (!name.empty() && !validUTF8(name)) name.erase(0, 1);
  }
  return name;
}

bool allowedMediaType(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

// The declared type: the "Content-Type" header up to its first ";",
// trimmed.
std::string declaredType(const http::Request& req) {
  std::string type = req.header("Content-Type");
  return trimSpace(std::string_view(type).substr(0, type.find(';')));
}

bool hasHeader(const http::Request& req, std::string_view name) {
  for (const auto& h : req.headers)
    if (equalFoldASCII(h.name, name)) return true;
  return false;
}

http::Response refusal(int status, std::string_view text) { return http::Response::text(status, text); }

http::Response notFound() { return refusal(404, "404 page not found"); }

std::string limitText(int64_t limit) {
  return "Максимальный размер файла: " + std::to_string(limit >> 20) + " Мб";
}

// Creates the folder and its missing parents with mode 0750 (less what the
// umask takes).
Error makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0750) != 0 && errno != EEXIST) return osError("mkdir", at.string(), errno);
  }
  return {};
}

}  // namespace

std::string pathEscape(std::string_view s) { return http::percentEscape(s, "-_.~$&+,:;=@"); }

json::object mediaInfo(std::string id, std::string fileName, std::string mimeType, int64_t size, bool attached) {
  json::object media;
  std::string url = attached ? "/media/" + pathEscape(id) : "";
  media["id"] = std::move(id);
  media["file_name"] = std::move(fileName);
  media["mime_type"] = std::move(mimeType);
  media["size_bytes"] = size;
  media["url"] = std::move(url);
  return media;
}

std::string Server::mediaRoot() const {
  return cfg.media.LocalPath.empty() ? std::string("./data/media") : cfg.media.LocalPath;
}

int64_t Server::maxMediaBytes() {
  int64_t mib;
  {
    std::lock_guard lock(admin.mu);
    mib = (admin.id.empty() ? cfg : admin.opts).UploadMiB;
  }
  if (mib <= 0) mib = 100;
  return mib << 20;
}

std::optional<int64_t> Server::mediaUser(const http::Request& req) {
  std::string tok = req.header("Authorization");
  if (tok.starts_with("Bearer ")) tok.erase(0, 7);
  if (tok.empty()) tok = req.queryValue("token");
  if (tok.empty()) return std::nullopt;
  auto row = db->fetchRow(q("SELECT user_id,expires_at FROM sessions WHERE token=?"), {tok});
  if (!row.ok() || db::now() > (*row)[1].toTime()) return std::nullopt;
  return (*row)[0].toInt();
}

// --- staging -----------------------------------------------------------------

Server::MediaStage::~MediaStage() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_ && !path_.empty()) ::unlink(path_.c_str());
}

Error Server::MediaStage::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return osError("write", path_, n < 0 ? errno : EIO);
    bytes.remove_prefix(size_t(n));
    size_ += n;
  }
  return {};
}

Result<std::string> Server::MediaStage::finish(int64_t uid, const std::string& mimeType) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return osError("close", path_, errno);
  auto inserted = server_->db->exec(server_->q(R"(INSERT INTO media_uploads
      (id,user_id,file_name,mime_type,size_bytes,storage_key,created_at) VALUES (?,?,?,?,?,?,?))"),
                                    {id_, uid, fileName_, mimeType, size_, key_, db::now()});
  if (!inserted.ok()) return inserted.error();
  finished_ = true;
  return id_;
}

Result<std::unique_ptr<Server::MediaStage>> Server::beginStage(const std::string& fileName) {
  auto id = token();
  if (!id.ok()) return id.error();
  auto stage = std::make_unique<MediaStage>();
  stage->server_ = this;
  stage->id_ = *id;
  stage->key_ = *id + keyExtension(fileName);
  stage->fileName_ = fileName;
  std::filesystem::path uploads = std::filesystem::path(mediaRoot()) / "uploads";
  if (Error err = makeFolders(uploads)) return err;
  std::string path = (uploads / stage->key_).string();
  stage->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (stage->fd_ < 0) return osError("open", path, errno);
  stage->path_ = std::move(path);
  return stage;
}

Result<std::string> Server::stageMedia(int64_t uid, const std::string& fileName, const std::string& mimeType,
                                       std::string_view bytes) {
  auto stage = beginStage(fileName);
  if (!stage.ok()) return stage.error();
  if (Error err = (*stage)->write(bytes)) return err;
  return (*stage)->finish(uid, mimeType);
}

// --- attaching ----------------------------------------------------------------

Result<json::array> Server::attachUploadedMedia(db::Queryer& tx, int64_t uid, const std::string& messageID,
                                                const std::vector<std::string>& uploadIDs) {
  json::array out;
  const db::Time oldest = db::now() - kUploadLifetime;
  for (size_t i = 0; i < uploadIDs.size(); ++i) {
    const std::string& id = uploadIDs[i];
    if (id.empty() || std::find(uploadIDs.begin(), uploadIDs.begin() + std::ptrdiff_t(i), id) != uploadIDs.begin() + std::ptrdiff_t(i))
      return Error("invalid media id");
    auto row = tx.fetchRow(
        q("SELECT file_name,mime_type,size_bytes,storage_key,created_at FROM media_uploads WHERE id=? AND user_id=?"),
        {id, uid});
    if (!row.ok() && !row.error().is(ErrorKind::NoRows)) return row.error();
    if (!row.ok() || (*row)[4].toTime() < oldest) return Error("upload missing or expired");
    const db::Row& r = *row;
    auto inserted = tx.exec(q(R"(INSERT INTO attachments (id,message_id,file_name,mime_type,size_bytes,storage_key)
        VALUES (?,?,?,?,?,?))"),
                            {id, messageID, r[0], r[1], r[2], r[3]});
    if (!inserted.ok()) return inserted.error();
    auto removed = tx.exec(q("DELETE FROM media_uploads WHERE id=?"), {id});
    if (!removed.ok()) return removed.error();
    out.push_back(mediaInfo(id, r[0].toText(), r[1].toText(), r[2].toInt(), true));
  }
  return out;
}

Result<json::array> Server::attachMessageMedia(db::Queryer& tx, int64_t uid, const request& req) {
  if (req.forwardSourceID.empty()) return attachUploadedMedia(tx, uid, req.id, req.attachment_ids);

  // The source's rows are read FOR SHARE on PostgreSQL: a deletion of the
  // source then waits for this forward and sees the copies when it asks
  // whether a file is still named.
  std::string sql = "SELECT file_name,mime_type,size_bytes,storage_key FROM attachments WHERE message_id=? ORDER BY created_at,id";
  if (tx.driver() == db::Driver::Postgres) sql += " FOR SHARE";
  auto rows = tx.fetch(q(sql), {req.forwardSourceID});
  if (!rows.ok()) return rows.error();
  auto source = tx.fetchRow(q("SELECT 1 FROM messages WHERE id=?"), {req.forwardSourceID});
  if (!source.ok()) return source.error().is(ErrorKind::NoRows) ? Error("forwarded message missing") : source.error();
  if (rows->empty() && trimSpace(req.body).empty()) return Error("empty forward");

  json::array out;
  const db::Time at = db::now();
  std::filesystem::path uploads = std::filesystem::path(mediaRoot()) / "uploads";
  for (size_t i = 0; i < rows->size(); ++i) {
    const db::Row& r = (*rows)[i];
    struct stat st{};
    std::string path = (uploads / mediaKeyFile(r[3].toText())).string();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) != r[2].toInt())
      return Error("forward media unavailable");
    auto id = token();
    if (!id.ok()) return id.error();
    // Each copy a microsecond after the one before, so they keep the
    // source's order.
    auto inserted = tx.exec(q(R"(INSERT INTO attachments
        (id,message_id,file_name,mime_type,size_bytes,storage_key,created_at) VALUES (?,?,?,?,?,?,?))"),
                            {*id, req.id, r[0], r[1], r[2], r[3], db::Value(at + std::chrono::microseconds(i))});
    if (!inserted.ok()) return inserted.error();
    out.push_back(mediaInfo(*id, r[0].toText(), r[1].toText(), r[2].toInt(), true));
  }
  return out;
}

// --- removal -------------------------------------------------------------------

std::string Server::mediaKeyFile(const std::string& key) {
  return std::filesystem::path(key).filename().string();
}

std::vector<std::string> Server::messageMediaKeys(const std::string& messageID) {
  std::vector<std::string> keys;
  auto rows = db->fetch(q("SELECT storage_key FROM attachments WHERE message_id=?"), {messageID});
  if (!rows.ok()) return keys;
  for (const db::Row& r : *rows) {
    if (r[0].isNull()) continue;
    keys.push_back(mediaKeyFile(r[0].toText()));
  }
  return keys;
}

int64_t Server::removeMediaKeys(const std::vector<std::string>& keys) {
  int64_t removed = 0;
  std::filesystem::path uploads = std::filesystem::path(mediaRoot()) / "uploads";
  for (const std::string& key : keys) {
    auto row = db->fetchRow(q(R"(SELECT EXISTS(SELECT 1 FROM attachments WHERE storage_key=?
        UNION ALL SELECT 1 FROM media_uploads WHERE storage_key=?))"),
                            {key, key});
    if (!row.ok() || (*row)[0].toBool() || !plainLocalName(key)) continue;
    std::error_code ec;
    if (std::filesystem::remove(uploads / key, ec) && !ec) ++removed;
  }
  return removed;
}

// --- HTTP ------------------------------------------------------------------------

void Server::uploadMedia(http::Exchange& ex) {
  const http::Request& req = ex.request();
  http::Response& res = ex.response();
  if (req.method != "POST") {
    res = refusal(405, "method not allowed");
    res.set("Allow", "POST");
    return;
  }
  auto uid = mediaUser(req);
  if (!uid) {
    res = refusal(401, "unauthorized");
    return;
  }
  const std::string purpose = req.queryValue("purpose");
  if (purpose == "avatar" && !req.header("Content-Type").starts_with("image/")) {
    res = refusal(400, "avatar must be an image");
    return;
  }
  if (!cfg.media.Driver.empty() && cfg.media.Driver != "local") {
    res = refusal(501, "configured media driver is not available");
    return;
  }
  const int64_t limit = maxMediaBytes();
  // A declared length says at once that the body is empty or too large, and
  // none of it is read.
  if (auto declared = ex.bodyLength(); declared && (*declared == 0 || *declared > uint64_t(limit))) {
    res = refusal(413, limitText(limit));
    return;
  }

  bool nameValid = true;
  std::string name;
  if (hasHeader(req, "X-File-Name-Base64")) {
    auto decoded = decodeBase64(req.header("X-File-Name-Base64"));
    nameValid = decoded && validUTF8(*decoded);
    if (nameValid) name = *decoded;
  } else {
    name = req.header("X-File-Name");
  }
  name = cleanFileName(std::move(name));

  // The body streams into its file as it arrives; its first bytes are kept
  // for sniffing. When the file cannot be written the rest is still
  // counted, so that an oversized body is told so whatever else failed.
  std::unique_ptr<MediaStage> stage;
  Error stageErr;
  if (nameValid) {
    auto begun = beginStage(name);
    if (begun.ok()) stage = std::move(*begun);
    else stageErr = begun.error();
  }
  std::string head;
  std::unique_ptr<char[]> piece(new char[kReadPiece]);
  int64_t total = 0;
  for (;;) {
    auto n = ex.readBody(piece.get(), kReadPiece);
    if (!n.ok() || *n == 0) {
      if (!n.ok()) total = 0;  // a body that did not arrive whole counts as none
      break;
    }
    total += int64_t(*n);
    if (total > limit) break;
    std::string_view bytes(piece.get(), *n);
    if (head.size() < sniff::kHeaderBytes) head.append(bytes.substr(0, sniff::kHeaderBytes - head.size()));
    if (stage && !stageErr) stageErr = stage->write(bytes);
  }
  if (total == 0 || total > limit) {
    res = refusal(413, limitText(limit));
    return;
  }
  if (!nameValid) {
    res = refusal(400, "invalid file name encoding");
    return;
  }

  std::string type = sniff::contentType(head);
  if (type == kOctetStream) {
    std::string declared = declaredType(req);
    if (!declared.empty() && declared != kOctetStream && allowedMediaType(declared)) type = declared;
  }
  if (purpose == "file") type = kOctetStream;

  Result<std::string> id = stageErr ? Result<std::string>(stageErr) : stage->finish(*uid, type);
  if (!id.ok()) {
    logLine(cat("media upload: ", id.error().message()));
    res = refusal(500, "media storage unavailable");
    return;
  }
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.body = json::encodeLine(mediaInfo(*id, name, type, total, false));
}

void Server::downloadMedia(http::Exchange& ex) {
  const http::Request& req = ex.request();
  http::Response& res = ex.response();
  if (req.method != "GET" && req.method != "HEAD") {
    res = refusal(405, "method not allowed");
    res.set("Allow", "GET, HEAD");
    return;
  }
  auto uid = mediaUser(req);
  if (!uid) {
    res = refusal(401, "unauthorized");
    return;
  }
  std::filesystem::path uploads = std::filesystem::path(mediaRoot()) / "uploads";
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/media/").size());

  if (rest.starts_with("avatar/")) {
    // Any signed-in user may fetch any avatar.
    std::string_view digits = rest.substr(7);
    int64_t owner = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return void(res = notFound());
    auto user = db->fetchRow(q("SELECT avatar_key FROM users WHERE id=?"), {owner});
    if (!user.ok() || (*user)[0].toText().empty()) return void(res = notFound());
    auto row = db->fetchRow(q("SELECT mime_type,storage_key,size_bytes FROM attachments WHERE id=? AND message_id=?"),
                            {(*user)[0].toText(), "avatar:" + std::to_string(owner)});
    if (!row.ok()) return void(res = notFound());
    res.status = 200;
    res.set("Content-Type", (*row)[0].toText());
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "private, no-cache");
    res.filePath = (uploads / mediaKeyFile((*row)[1].toText())).string();
    return;
  }

  const std::string id(rest);
  auto row = db->fetchRow(q(R"(SELECT a.file_name,a.mime_type,a.size_bytes,a.storage_key,m.conversation_id
      FROM attachments a JOIN messages m ON m.id=a.message_id
      LEFT JOIN message_hidden h ON h.message_id=m.id AND h.user_id=?
      WHERE a.id=? AND h.message_id IS NULL)"),
                          {*uid, id});
  if (!row.ok()) return void(res = notFound());
  const db::Row& r = *row;
  const std::string conversation = r[4].toText();
  if (!canReadConversation(*uid, conversation) && !previewOpen(*uid, conversation) &&
      !previewMedia(*uid, conversation, id))
    return void(res = notFound());
  const std::string type = r[1].toText();
  res.status = 200;
  res.set("Content-Type", type);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Disposition", std::string(allowedMediaType(type) ? "inline" : "attachment") +
                                     "; filename*=UTF-8''" + http::extValueEscape(r[0].toText()));
  res.set("Cache-Control", "private, max-age=3600");
  res.filePath = (uploads / mediaKeyFile(r[3].toText())).string();
}

}  // namespace velko::app
