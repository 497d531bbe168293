// Bot files: the four upload methods, which send one file (and a caption)
// as a message, and the two read methods, which describe or stream an
// attachment that the bot may see in a chat.
//
// An upload is read as it arrives: the multipart parser keeps at most
// 1 MiB of the form in memory and spools larger files to temporary files,
// which are hashed, sniffed and copied into the media store in pieces, so a
// request of any size up to the limit holds little memory. Staging and
// sending are separate steps; a send that fails after staging removes what
// it staged before it answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/multipart/multipart.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/sniff/sniff.h"

namespace velko::app {
namespace {

// The upload paths and the type prefix that the file's content must have
// ("*" takes any type).
constexpr std::pair<std::string_view, std::string_view> botFileTypes[] = {
    {"/bot/sendPhoto", "image/"},
    {"/bot/sendVideo", "video/"},
    {"/bot/sendAudio", "audio/"},
    {"/bot/sendDocument", "*"},
};

constexpr size_t kFormMemory = 1 << 20;
constexpr uint64_t kFormOverhead = 65536;
constexpr size_t kMaxCaptionBytes = 16384;
constexpr size_t kMaxFileNameBytes = 240;

// The file name as stored: every "\" turned into "/", then the last path
// element; nullopt when it is too long or holds ":", CR, LF or NUL.
std::optional<std::string> uploadName(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
  if (name.size() > kMaxFileNameBytes || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
    return std::nullopt;
  return name;
}

// The extension part of a storage key: from the last "." after the last
// "/" or "\" to the end, dot included.
std::string nameExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return "";
  return std::string(name.substr(dot));
}

}  // namespace

bool botUploadPath(std::string_view path) {
  for (const auto& [p, prefix] : botFileTypes)
    if (p == path) return true;
  return false;
}

void Server::botFile(http::Exchange& ex, const std::string& handle) {
  const http::Request& r = ex.request();
  for (const auto& [path, prefix] : botFileTypes)
    if (path == r.path) return botUpload(ex, handle, prefix);
  botReadFile(ex, handle);
}

void Server::botUpload(http::Exchange& ex, const std::string& handle, std::string_view requiredType) {
  const http::Request& r = ex.request();
  http::Response& w = ex.response();
  const int64_t limit = maxMediaBytes();

  auto boundary = multipart::boundaryOf(r.header("Content-Type"));
  if (!boundary.ok()) return botFailure(w, 400);
  multipart::Limits limits;
  limits.maxMemory = kFormMemory;
  limits.maxBody = uint64_t(limit) + kFormOverhead;
  std::error_code noTemp;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(noTemp);
  limits.spoolFolder = noTemp ? "/tmp" : temp.string();
  auto form = multipart::parse(*boundary, [&](char* buf, size_t size) { return ex.readBody(buf, size); }, limits);
  if (!form.ok()) return botFailure(w, 400);

  const std::string chatID = form->value("chat_id").value_or("");
  auto bot = botPeer(r, handle, chatID);
  if (!bot.ok()) return botFailure(w, 403);
  const int64_t botID = *bot;
  if (!cfg.media.Driver.empty() && cfg.media.Driver != "local") return botFailure(w, 503);

  const std::string caption = form->value("caption").value_or("");
  if (caption.size() > kMaxCaptionBytes) return botFailure(w, 400);
  auto files = form->files("file");
  if (files.size() != 1 || form->fileCount() != 1) return botFailure(w, 400);
  const multipart::Part& file = *files[0];
  auto name = uploadName(file.fileName);
  if (!name) return botFailure(w, 400);
  if (file.size == 0 || file.size > uint64_t(limit)) return botFailure(w, 413);

  // One pass over the content gives its digest and its first bytes.
  crypto::Sha256 digest;
  std::string head;
  Error read = multipart::stream(file, [&](std::string_view bytes) {
    digest.update(bytes);
    if (head.size() < sniff::kHeaderBytes) head.append(bytes.substr(0, sniff::kHeaderBytes - head.size()));
    return Error();
  });
  if (read) return botFailure(w, 413);
  const std::string type = sniff::contentType(head);
  if (requiredType != "*" && !type.starts_with(requiredType)) return botFailure(w, 415);

  const std::string key = r.header("Idempotency-Key");
  std::string fingerprint;
  if (!key.empty()) {
    auto fileDigest = digest.hex();
    if (!fileDigest.ok()) return botFailure(w, 503);
    json::array values{json::value(r.path), json::value(chatID), json::value(caption), json::value(*name),
                       json::value(*fileDigest)};
    fingerprint = sendFingerprint(values);
    if (replaySend(w, botID, key, fingerprint)) return;
  }

  auto stage = beginStage(*name);
  Result<std::string> uploadID = stage.ok() ? Result<std::string>(std::string()) : Result<std::string>(stage.error());
  if (stage.ok()) {
    Error copied = multipart::stream(file, [&](std::string_view bytes) { return (*stage)->write(bytes); });
    uploadID = copied ? Result<std::string>(copied) : (*stage)->finish(botID, type);
  }
  if (!uploadID.ok()) {
    logLine(cat("bot upload: ", uploadID.error().message()));
    return botFailure(w, 503);
  }

  request send;
  send.botReply = true;
  send.sendKey = key;
  send.sendHash = fingerprint;
  send.conversation_id = chatID;
  send.body = caption;
  send.attachment_ids = {*uploadID};
  response sent = storeMessage(botID, send);
  if (sent.ok) {
    botOK(w, {{"file_id", *uploadID}, {"message_id", sent.id}});
    return;
  }
  auto dropped = db->exec(q("DELETE FROM media_uploads WHERE id=? AND user_id=?"), {*uploadID, botID});
  if (dropped.ok() && *dropped == 1) removeMediaKeys({*uploadID + nameExtension(*name)});
  if (sendError(w, botID, key, fingerprint, sent)) return;
  botFailure(w, 403);
}

void Server::botReadFile(http::Exchange& ex, const std::string& handle) {
  const http::Request& r = ex.request();
  http::Response& w = ex.response();
  const std::string fileID = r.queryValue("file_id");
  const std::string chatID = r.queryValue("chat_id");
  auto bot = botPeer(r, handle, chatID);
  if (!bot.ok()) return botFailure(w, 403);

  // The attachment belongs to a message of that chat that is not hidden for
  // the bot; in a group or channel the message is the bot's own while it
  // may send there, or one queued for it that has not expired and that its
  // read mode still shows.
  auto row = db->fetchRow(q(R"(SELECT a.id,a.file_name,a.mime_type,a.size_bytes,a.storage_key FROM attachments a
      JOIN messages m ON m.id=a.message_id WHERE a.id=? AND m.conversation_id=?
      AND (EXISTS(SELECT 1 FROM direct_conversations WHERE conversation_id=m.conversation_id)
        OR EXISTS(SELECT 1 FROM bot_rights p WHERE p.bot_id=? AND p.chat_id=m.conversation_id
          AND ((p.can_send AND m.sender_id=p.bot_id) OR EXISTS(SELECT 1 FROM bot_updates u WHERE u.handle=?
            AND u.message_id=m.id AND u.callback='' AND u.queued_at>?
            AND (p.read_mode='all' OR p.read_mode=u.required_mode)))))
      AND NOT EXISTS(SELECT 1 FROM message_hidden WHERE message_id=m.id AND user_id=?))"),
                          {fileID, chatID, *bot, handle, botCutoff(unixNow()), *bot});
  if (!row.ok()) return botFailure(w, 404);
  const db::Row& a = *row;

  if (r.path == "/bot/getFile") {
    json::object attachment;
    attachment["file_id"] = a[0].toText();
    attachment["file_name"] = a[1].toText();
    attachment["mime_type"] = a[2].toText();
    attachment["size_bytes"] = a[3].toInt();
    json::sortKeys(attachment);
    botOK(w, {{"file", std::move(attachment)}});
    return;
  }

  const std::string key = std::filesystem::path(a[4].toText()).filename().string();
  const std::string path = (std::filesystem::path(mediaRoot()) / "uploads" / key).string();
  int fd = key.empty() || key == "." || key == ".." ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return botFailure(w, 404);
  w.set("Content-Disposition", http::contentDisposition("attachment", a[1].toText()));
  w.set("Content-Type", "application/octet-stream");
  w.set("X-Content-Type-Options", "nosniff");
  http::serveContent(r, w, fd);
}

}  // namespace velko::app
