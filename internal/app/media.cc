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

}  // namespace velko::app
