// History, receipts and reactions.
#include "internal/app/server.h"

namespace velko::app {

json::array Server::messageAttachments(const std::string& messageID) {
  json::array out;
  auto rows = db->fetch(q(R"(SELECT id, file_name, mime_type, size_bytes FROM attachments
      WHERE message_id = ? ORDER BY created_at, id)"),
                        {messageID});
  if (!rows.ok()) return out;
  for (const db::Row& r : *rows) {
    std::string id = r[0].toText();
    json::object media;
    media["id"] = id;
    media["file_name"] = r[1].toText();
    media["mime_type"] = r[2].toText();
    media["size_bytes"] = r[3].toInt();
    media["url"] = "/media/" + id;
    out.push_back(std::move(media));
  }
  return out;
}

}  // namespace velko::app
