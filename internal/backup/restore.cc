// Restoring an archive into an empty database and an empty media folder.
// Media entries are extracted first, into a temporary folder beside the
// media folder; the rows are loaded in one transaction; the folder takes
// the media folder's place just before the commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "internal/backup/backup.h"
#include "internal/backup/dump.h"
#include "internal/database/migrate.h"
#include "internal/platform/file.h"
#include "internal/platform/text.h"
#include "internal/platform/zip.h"
#include "internal/release/release.h"

namespace velko::backup {
namespace {

constexpr size_t kMaxMetadata = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The path after "media/" as folders and a file name, or "invalid path".
Result<std::vector<std::string>> mediaPath(const zip::Entry& e) {
  const Error invalid("invalid path");
  if (e.special || !e.name.starts_with("media/")) return invalid;
  std::string_view rest = std::string_view(e.name).substr(6);
  if (rest.empty() || rest.find(':') != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos)
    return invalid;
  std::vector<std::string> parts;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return invalid;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// Writes one media entry under the temporary folder. Every folder is
// opened without following links and the file is created new, so nothing
// can land outside the folder; `budget` is what the target may still take.
Error extract(int root, zip::Reader& zr, uint64_t index, const zip::Entry& e, uint64_t& budget) {
  auto parts = mediaPath(e);
  if (!parts.ok()) return parts.error();
  int dir = ::dup(root);
  if (dir < 0) return osError("open", e.name, errno);
  Fd current(dir);
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const char* p = (*parts)[i].c_str();
    if (::mkdirat(current.fd, p, 0700) != 0 && errno != EEXIST) return osError("mkdir", e.name, errno);
    int next = ::openat(current.fd, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return osError("mkdir", e.name, errno);
    ::close(current.fd);
    current.fd = next;
  }
  Fd out(::openat(current.fd, parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return osError("open", e.name, errno);
  auto in = zr.read(index);
  if (!in.ok()) return wrap(in.error(), e.name);
  std::string buf(64 * 1024, '\0');
  Error copyErr;
  for (;;) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n.ok()) {
      copyErr = wrap(n.error(), e.name);
      break;
    }
    if (*n == 0) break;
    if (*n > budget) {
      copyErr = Error("archive expands past the free space of the media folder");
      break;
    }
    budget -= *n;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      ssize_t w = ::write(out.fd, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        copyErr = osError("write", e.name, w < 0 ? errno : EIO);
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    if (copyErr) break;
  }
  int fd = std::exchange(out.fd, -1);
  int closed = ::close(fd);
  if (copyErr) return copyErr;
  if (closed != 0) return osError("close", e.name, errno);
  return {};
}

// Whether the column is one of TIMESTAMP type.
bool timeColumn(const std::string& upperType) {
  return upperType.starts_with("TIMESTAMP") || upperType == "DATETIME" || upperType == "DATE";
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The destination table's columns and types; it must hold no row.
Result<db::Rows> emptyDestination(db::Tx& tx, const std::string& table) {
  auto probe = tx.fetch("SELECT * FROM " + table + " LIMIT 1");
  if (!probe.ok()) return probe.error();
  if (!probe->empty() || probe->types.size() != probe->columns.size())
    return Error("destination unavailable or not empty");
  return probe;
}

// Whether the dump goes on past `tables[k]` without it: the next value is
// the header of a later table of the list, or the closing "end". An archive
// written before an upgrade holds only the tables its database had then;
// the others are restored empty.
bool absent(const Result<DumpValue>& next, const std::vector<std::string>& tables, size_t k) {
  if (!next.ok()) return false;
  if (next->kind == DumpValue::Kind::String) return next->text == "end";
  if (next->kind != DumpValue::Kind::Array || next->items.empty() ||
      next->items[0].kind != DumpValue::Kind::String)
    return false;
  return std::find(tables.begin() + static_cast<ptrdiff_t>(k) + 1, tables.end(), next->items[0].text) !=
         tables.end();
}

// Loads one table from the dump, whose header has been read: the
// destination must be empty, the header must name each of its columns once.
Error load(db::Tx& tx, const std::string& table, const Result<DumpValue>& header, DumpReader& in, bool postgres) {
  auto probe = emptyDestination(tx, table);
  if (!probe.ok()) return probe.error();

  const Error incompatible("incompatible schema");
  if (!header.ok() || header->kind != DumpValue::Kind::Array || header->items.size() != probe->columns.size() + 1)
    return incompatible;
  for (const auto& item : header->items)
    if (item.kind != DumpValue::Kind::String) return incompatible;
  if (header->items[0].text != table) return incompatible;

  std::unordered_map<std::string, std::string> types;  // column to its type, upper case
  for (size_t i = 0; i < probe->columns.size(); ++i) types[probe->columns[i]] = upper(probe->types[i]);
  struct Column {
    bool boolean = false;
    bool time = false;
  };
  std::vector<Column> columns;
  std::string sql = "INSERT INTO " + table + " (";
  std::string values;
  for (size_t i = 1; i < header->items.size(); ++i) {
    const std::string& name = header->items[i].text;
    auto it = types.find(name);
    if (it == types.end()) return Error("unexpected column");
    columns.push_back({it->second.starts_with("BOOL"), !postgres && timeColumn(it->second)});
    types.erase(it);
    if (i > 1) {
      sql += ",";
      values += ",";
    }
    sql += name;
    values += "$" + std::to_string(i);
  }
  sql += ") VALUES (" + values + ")";

  db::Args args;
  for (;;) {
    auto v = in.next();
    if (!v.ok()) return v.error();
    if (v->kind == DumpValue::Kind::Null) return {};
    if (v->kind != DumpValue::Kind::Array) return Error("damaged archive");
    args.clear();
    for (size_t i = 0; i < v->items.size(); ++i) {
      const DumpValue& cell = v->items[i];
      const Column col = i < columns.size() ? columns[i] : Column{};
      switch (cell.kind) {
        case DumpValue::Kind::Null: args.emplace_back(); break;
        case DumpValue::Kind::Bool: args.emplace_back(cell.boolean); break;
        case DumpValue::Kind::Number: {
          auto n = dumpInteger(cell.text);
          if (!n.ok()) return n.error();
          if (postgres && col.boolean) {
            args.emplace_back(*n != 0);
          } else {
            args.emplace_back(*n);
          }
          break;
        }
        case DumpValue::Kind::String: {
          // Restored times on SQLite take the text form that new rows get,
          // so that times compared as text keep their order.
          if (col.time) {
            auto t = db::parseTime(cell.text);
            if (t.ok()) {
              args.emplace_back(*t);
              break;
            }
          }
          args.emplace_back(cell.text);
          break;
        }
        default: return Error("damaged archive");
      }
    }
    if (args.size() != columns.size()) return Error("damaged archive");
    auto done = tx.exec(sql, args);
    if (!done.ok()) return done.error();
  }
}

// The free space of the file system that holds `path`.
uint64_t freeSpace(const std::string& path) {
  struct statvfs vs;
  if (::statvfs(path.c_str(), &vs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
}

Result<std::vector<int64_t>> readMetadata(zip::Reader& zr) {
  auto in = zr.read(0);
  if (!in.ok()) return in.error();
  std::string text;
  std::string buf(64 * 1024, '\0');
  while (text.size() < kMaxMetadata) {
    auto n = (*in)->read(buf.data(), std::min(buf.size(), kMaxMetadata - text.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::Fields::typeError("release.json", *v, "object");
  json::Fields f(v->get_object());
  std::string server;
  int64_t protocol = 0;
  std::vector<int64_t> ids;
  if (Error err = f.get("Server", server)) return err;
  if (Error err = f.get("Protocol", protocol)) return err;
  if (Error err = f.get("Migrations", ids)) return err;
  if (protocol < 1 || protocol > release::Current().Protocol)
    return Error("unsupported backup protocol p" + std::to_string(protocol));
  if (Error err = db::Validate(ids)) return err;
  return ids;
}

// The media folder must be missing or empty.
Error mediaAvailable(const std::string& media) {
  std::error_code ec;
  std::filesystem::directory_iterator it(media, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec || it != std::filesystem::directory_iterator()) return Error("media directory unavailable or not empty");
  return {};
}

}  // namespace

Error Restore(const std::string& path, const config::Config& cfg) {
  auto opened = zip::Reader::open(path);
  if (!opened.ok()) return opened.error();
  zip::Reader& zr = **opened;
  const uint64_t count = zr.count();

  uint64_t next = 0;
  std::vector<int64_t> ids = {1, 2};
  if (count > 0) {
    auto first = zr.entry(0);
    if (!first.ok()) return first.error();
    if (first->name == "release.json") {
      auto meta = readMetadata(zr);
      if (!meta.ok()) return meta.error();
      ids = std::move(*meta);
      next = 1;
    }
  }
  if (next >= count) return Error("unsupported archive");
  auto dumpEntry = zr.entry(next);
  if (!dumpEntry.ok()) return dumpEntry.error();
  if (dumpEntry->name != "talvoro-v1.jsonl") return Error("unsupported archive");
  const uint64_t dumpIndex = next++;

  std::string media = std::filesystem::path(cfg.media.LocalPath.empty() ? "./data/media" : cfg.media.LocalPath)
                          .lexically_normal()
                          .string();
  while (media.size() > 1 && media.back() == '/') media.pop_back();
  if (Error err = mediaAvailable(media)) return err;

  std::string parent = std::filesystem::path(media).parent_path().string();
  if (parent.empty()) parent = ".";
  {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return osError("mkdir", parent, ec.value());
  }
  std::string temp = parent + "/.restore-XXXXXX";
  if (!::mkdtemp(temp.data())) return osError("mkdir", temp, errno);
  struct RemoveAll {
    std::string path;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{temp};

  // An archive that declares more than the target can hold is refused
  // before anything is written; one that inflates past what it declares
  // stops at its entry.
  uint64_t declared = 0;
  std::vector<zip::Entry> entries;
  for (uint64_t i = next; i < count; ++i) {
    auto e = zr.entry(i);
    if (!e.ok()) return e.error();
    if (Error err = mediaPath(*e).error()) return err;
    declared += e->size;
    entries.push_back(std::move(*e));
  }
  uint64_t budget = freeSpace(temp);
  if (declared > budget) return Error("archive expands past the free space of the media folder");
  {
    Fd root(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) return osError("open", temp, errno);
    for (size_t k = 0; k < entries.size(); ++k)
      if (Error err = extract(root.fd, zr, next + k, entries[k], budget)) return err;
  }

  auto database = db::Raw(cfg.database);
  if (!database.ok()) return database.error();
  struct Close {
    db::DB& d;
    ~Close() { d.close(); }
  } closeDB{**database};
  if (Error err = db::PrepareRestore(**database, ids)) return err;
  auto tx = (*database)->begin();
  if (!tx.ok()) return tx.error();

  auto dumpReader = zr.read(dumpIndex);
  if (!dumpReader.ok()) return dumpReader.error();
  zip::EntryReader& dumpIn = **dumpReader;
  DumpReader in([&dumpIn](char* buf, size_t n) { return dumpIn.read(buf, n); });
  const bool postgres = cfg.database.Driver == "postgres";
  std::vector<std::string> tables = dumpTables();
  for (auto& t : db::Tables(ids)) tables.push_back(t);
  auto value = in.next();
  for (size_t k = 0; k < tables.size(); ++k) {
    if (absent(value, tables, k)) {
      if (Error err = emptyDestination(**tx, tables[k]).error()) return wrap(err, tables[k]);
      continue;
    }
    if (Error err = load(**tx, tables[k], value, in, postgres)) return wrap(err, tables[k]);
    value = in.next();
  }
  if (!value.ok() || value->kind != DumpValue::Kind::String || value->text != "end")
    return Error("damaged archive");
  auto rest = in.atEnd();
  if (!rest.ok() || !*rest) return Error("damaged archive");

  if (postgres) {
    for (const char* table : {"users", "bot_updates", "admin_log"}) {
      std::string t = table;
      auto done = (*tx)->exec("SELECT setval(pg_get_serial_sequence('" + t + "','id'),GREATEST(COALESCE(MAX(id),1),1)) FROM " + t);
      if (!done.ok()) return done.error();
    }
  }
  if (Error err = db::FinishRestore(**tx, ids)) return err;

  if (::rmdir(media.c_str()) != 0 && errno != ENOENT) return osError("remove", media, errno);
  if (::rename(temp.c_str(), media.c_str()) != 0) return osError("rename", temp, errno);
  if (Error err = (*tx)->commit()) {
    ::rename(media.c_str(), temp.c_str());
    return err;
  }
  return {};
}

}  // namespace velko::backup
