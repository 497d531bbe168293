// History, receipts and reactions.
#include "internal/app/server.h"

namespace velko::app {
namespace {

// Escapes one path segment: unreserved characters and the sub-delimiters
// that a segment may hold stay, every other byte becomes %XX.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

json::array Server::messageAttachments(const std::string& messageID) {
  json::array out;
  auto rows = db->fetch(q(R"(SELECT id, file_name, mime_type, size_bytes FROM attachments
      WHERE message_id = ? ORDER BY created_at, id)"),
                        {messageID});
  if (!rows.ok()) return out;
  for (const db::Row& r : *rows) {
    json::object item;
    std::string id = r[0].toText();
    item["id"] = id;
    item["file_name"] = r[1].toText();
    item["mime_type"] = r[2].toText();
    item["size_bytes"] = r[3].toInt();
    item["url"] = "/media/" + pathEscape(id);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace velko::app
