// The local media store: where stored files live and their removal once no
// row names them.
#include <filesystem>
#include <system_error>

#include "internal/app/server.h"

namespace velko::app {
namespace {

// A key names a file directly inside "uploads": anything else (a path, "..",
// an absolute name) could reach outside it.
bool plainLocalName(const std::string& key) {
  if (key.empty() || key == "." || key == "..") return false;
  return key.find('/') == std::string::npos && key.find('\\') == std::string::npos;
}

}  // namespace

std::string Server::mediaRoot() const {
  return cfg.media.LocalPath.empty() ? std::string("./data/media") : cfg.media.LocalPath;
}

std::vector<std::string> Server::messageMediaKeys(const std::string& messageID) {
  std::vector<std::string> keys;
  auto rows = db->fetch(q("SELECT storage_key FROM attachments WHERE message_id=?"), {messageID});
  if (!rows.ok()) return keys;
  for (const db::Row& r : *rows) {
    if (r[0].isNull()) continue;
    std::string key = r[0].toText();
    keys.push_back(std::filesystem::path(key).filename().string());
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

// Seam: the media store's own limit reader replaces this.
int64_t Server::maxMediaBytes() {
  int64_t mib = options().UploadMiB;
  return (mib <= 0 ? 100 : mib) << 20;
}

// Seam: the media store replaces this with the real claiming of uploads;
// until then no upload can be attached.
Result<json::array> Server::attachUploadedMedia(db::Queryer&, int64_t, const std::string&,
                                                const std::vector<std::string>&) {
  return Error("upload missing or expired");
}

}  // namespace velko::app
