// Writing archives, the background job and its state, listing, opening,
// deleting and pruning archives, and the opener with its before hook.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include <re2/re2.h>

#include "internal/backup/backup.h"
#include "internal/database/migrate.h"
#include "internal/platform/file.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/zip.h"
#include "internal/release/release.h"

namespace velko::backup {
namespace {

// The job state of the background backup, shared by the console, the
// schedule and the task itself; read and written atomically, no lock.
std::atomic<bool> running{false};
// Fed by the writer's callback in create and set back to zero only in launch, so it counts up
// across archives that are made without the background job.
std::atomic<int64_t> written{0};
std::atomic<bool> failed{false};

// The name the dump entry gets inside the zip.
constexpr const char* kDumpName = "talvoro-v1.jsonl";

// A descriptor closed when it goes out of scope.
struct Fd {
  // A value of -1 means that no descriptor is held, and the destructor then does nothing.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // opened elsewhere in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor over to the caller, who must close it from then on; the -1 left behind
  // keeps the destructor from doing so.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

Error makeFolder() {
  // Only a folder made here gets the mode; an existing one keeps its own.
  if (::mkdir(kFolder, 0700) != 0 && errno != EEXIST) return osError("mkdir", kFolder, errno);
  struct stat st;
  // EEXIST from mkdir also comes up when a plain file has this name, so the kind is checked here.
  // stat follows links, so a link to a directory is accepted.
  if (::stat(kFolder, &st) != 0) return osError("mkdir", kFolder, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", kFolder, ENOTDIR);
  return {};
}

namespace {

// A new temporary file of the folder whose name begins with `prefix`.
Result<int> tempFile(std::string_view prefix, std::string* path) {
  std::string name = std::string(kFolder) + "/" + std::string(prefix) + "XXXXXX";
  // mkstemp replaces the six X in place, hence the writable buffer, and creates the file
  // exclusively with access for the owner only. The prefixes used here begin with a dot, so
  // validName refuses these names and a listing never shows them.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return osError("open", name, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (path) *path = name;
  return fd;
}

// Writes all of `bytes`.
Error writeAll(int fd, std::string_view bytes, std::string_view what) {
  // A write may take only part of the bytes, so the loop goes on with the rest. A signal before
  // the first byte (EINTR) just repeats the call, and a write of zero bytes counts as an I/O error
  // so that the loop cannot spin forever.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return osError("write", what, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The dump goes to a file of its own first (unlinked at once, so nothing is
// left behind), line by line through a buffer; the archive then streams it
// like any other file.
class DumpFile {
 public:
  explicit DumpFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.fd; }
  Error line(const json::value& v) {
    json::encodeTo(buf_, v);
    buf_ += '\n';
    // Lines collect until 1 MiB is reached, which keeps the number of writes low on tables with
    // many small rows. What remains below that mark reaches the file only through a final flush.
    return buf_.size() >= (1 << 20) ? flush() : Error();
  }
  Error flush() {
    Error err = writeAll(fd_.fd, buf_, "dump");
    // The buffer is emptied after a failed write too, so a failure must end the dump: the lost
    // lines are not written again.
    buf_.clear();
    return err;
  }

 private:
  Fd fd_;
  std::string buf_;
};

// JSON has no type for times or blobs, so times become RFC 3339 text and blobs become strings like
// ordinary text. The dump itself does not tell them apart.
json::value dumpCell(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::Null: return nullptr;
    case db::Value::Type::Int: return v.toInt();
    case db::Value::Type::Real: return v.toReal();
    case db::Value::Type::Bool: return v.toBool();
    case db::Value::Type::Time: return json::value(db::rfc3339(v.toTime()));
    case db::Value::Type::Text:
    case db::Value::Type::Blob: return json::value(v.text());
  }
  return nullptr;
}

// Dumps one table: header, rows in the database's order, null.
Error exportTable(db::Tx& tx, const std::string& table, DumpFile& out) {
  db::Rows head;
  bool headWritten = false;
  // The column names are known only once the scan has begun, so the header is written with the
  // first row. A table "t" with columns a and b and one row gives the lines ["t","a","b"], [1,"x"]
  // and null.
  auto writeHead = [&]() -> Error {
    headWritten = true;
    json::array h;
    h.emplace_back(table);
    for (const auto& c : head.columns) h.emplace_back(c);
    return out.line(h);
  };
  json::array row;
  Error err = tx.scan("SELECT * FROM " + table, {}, head, [&](const db::Row& r) -> Error {
    if (!headWritten)
      if (Error e = writeHead()) return e;
    // The same array serves all rows, which spares an allocation for each of them.
    row.clear();
    // Where the driver gives no declared type for a column, the empty type makes cellValue return
    // the value unchanged.
    for (size_t i = 0; i < r.size(); ++i)
      row.push_back(dumpCell(cellValue(r[i], i < head.types.size() ? head.types[i] : std::string())));
    return out.line(row);
  });
  if (err) return err;
  // A table without rows never ran the callback, so its header is still due here; the closing null
  // follows it in either case.
  if (!headWritten)
    if (Error e = writeHead()) return e;
  return out.line(nullptr);
}

std::string mediaFolder(const config::Config& cfg) {
  return cfg.media.LocalPath.empty() ? std::string("./data/media") : cfg.media.LocalPath;
}

// Whether "backups" lies inside the media folder (or is it).
bool backupsInside(const std::string& media) {
  std::error_code ec;
  auto m = std::filesystem::absolute(media, ec).lexically_normal();
  if (ec) return false;
  auto b = std::filesystem::absolute(kFolder, ec).lexically_normal();
  if (ec) return false;
  auto rel = b.lexically_relative(m);
  if (rel.empty()) return false;
  auto first = rel.begin()->string();
  return first != "..";
}

// The media files in the lexical order of a walk of the folder tree, each
// added as an entry that is read when the archive is written.
class MediaWalk {
 public:
  MediaWalk(std::string root, std::map<std::string, int64_t>& expected, zip::Writer& zw)
      : root_(std::move(root)), expected_(expected), zw_(zw) {}

  Error run() {
    struct stat st;
    // lstat does not follow links, so a media folder that is itself a link is refused as
    // unsupported.
    if (::lstat(root_.c_str(), &st) != 0) return osError("lstat", root_, errno);
    if (!S_ISDIR(st.st_mode)) return Error("unsupported file " + root_);
    return dir("");
  }

 private:
  // Names in `rel` are relative to the root and joined with "/", because they serve both as entry
  // names and as keys of the expected files.
  Error dir(const std::string& rel) {
    std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* d = ::opendir(path.c_str());
    if (!d) return osError("open", path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr) return osError("readdir", path, readErr);
    // The folder is read in full and closed before the descent, so deep trees do not hold one open
    // directory per level. Sorting makes the order of entries independent of the file system.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      std::string childPath = root_ + "/" + childRel;
      struct stat st;
      if (::lstat(childPath.c_str(), &st) != 0) return osError("lstat", childPath, errno);
      if (S_ISDIR(st.st_mode)) {
        if (Error err = dir(childRel)) return err;
      } else if (!S_ISREG(st.st_mode)) {
        // Links, sockets and other special files stop the backup instead of being skipped, so an
        // archive never silently lacks something found in the folder.
        return Error("unsupported file " + childPath);
      } else if (Error err = file(childRel, childPath)) {
        return err;
      }
    }
    return {};
  }

  Error file(const std::string& rel, const std::string& path) {
    zip::Writer::Check check;
    // A file the database knows gets a size check that runs when its content is copied, and leaves
    // the map. What is still in the map after the walk is missing on disk. Files unknown to the
    // database are archived without a check.
    if (auto it = expected_.find(rel); it != expected_.end()) {
      uint64_t want = static_cast<uint64_t>(it->second);
      check = [want](uint64_t copied) { return copied == want ? Error() : Error("attachment size mismatch"); };
      expected_.erase(it);
    }
    // Captures the path by value, since it runs when the archive is closed and this call and the
    // walk are long gone.
    auto open = [path]() -> Result<int> {
      // The file may have been replaced since the lstat of the walk, so the kind is checked again
      // on the open descriptor, and O_NOFOLLOW turns a link into ELOOP.
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ELOOP) return Error("unsupported file " + path);
        return osError("open", path, errno);
      }
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("unsupported file " + path);
      }
      return fd;
    };
    // Media files are mostly compressed already: a light level suffices.
    return zw_.add("media/" + rel, std::move(open), std::move(check), 1);
  }

  std::string root_;
  std::map<std::string, int64_t>& expected_;
  zip::Writer& zw_;
};

// Fills an archive from one read snapshot. With `existingOnly` tables that
// the database does not have yet are left out (the archive before the
// upgrade of an older database).
// `dump` must stay open until the archive is closed: its entry is read then.
Error write(db::DB& database, zip::Writer& zw, const config::Config& cfg, bool existingOnly, DumpFile& dump) {
  auto tx = database.beginSnapshot();
  if (!tx.ok()) return tx.error();
  auto hasHistory = db::exists(**tx, "schema_migrations");
  if (!hasHistory.ok()) return hasHistory.error();
  // A database without the history table is taken to stand at migrations 1 and 2, and release.json
  // then lists these two.
  std::vector<int64_t> ids = {1, 2};
  if (*hasHistory) {
    auto h = db::History(**tx);
    if (!h.ok()) return h.error();
    ids = std::move(*h);
  }
  if (Error err = db::Validate(ids)) return err;

  json::object meta;
  meta["Server"] = release::Current().Server;
  meta["Protocol"] = release::Current().Protocol;
  json::array migrations;
  for (int64_t id : ids) migrations.emplace_back(id);
  meta["Migrations"] = std::move(migrations);
  if (Error err = zw.addBytes("release.json", json::encodeLine(meta))) return err;

  // The fixed tables come first and those of the migrations follow, so the order depends only on
  // the list of migration ids.
  std::vector<std::string> tables = dumpTables();
  for (auto& t : db::Tables(ids)) tables.push_back(t);
  for (const auto& table : tables) {
    if (existingOnly) {
      auto has = db::exists(**tx, table);
      if (!has.ok()) return wrap(has.error(), table);
      if (!*has) continue;
    }
    if (Error err = exportTable(**tx, table, dump)) return wrap(err, table);
  }
  // Written only after all tables succeeded, so a dump without this last line was cut short.
  if (Error err = dump.line(json::value("end"))) return err;
  // Without this the lines still in the buffer, up to 1 MiB, would be missing from the file when
  // the archive reads it.
  if (Error err = dump.flush()) return err;
  int dumpSource = dump.fd();
  if (Error err = zw.add(kDumpName, [dumpSource]() -> Result<int> {
        // The duplicate can be closed by the archive without closing the descriptor that DumpFile
        // owns. Both share one file offset, which stands at the end after the writes, so it is set
        // back to the start.
        int fd = ::dup(dumpSource);
        if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
          // Saved first, because close may change errno.
          int e = errno;
          if (fd >= 0) ::close(fd);
          return osError("read", "dump", e);
        }
        return fd;
      }))
    return err;

  std::map<std::string, int64_t> expected;
  db::Rows head;
  // Read in the same snapshot as the dump, so the files demanded here are just those that the
  // dumped rows name. The keys carry "uploads/" because the walk names files relative to the media
  // folder.
  Error listed = (*tx)->scan(
      "SELECT storage_key,size_bytes FROM attachments UNION ALL SELECT storage_key,size_bytes FROM media_uploads", {},
      head, [&](const db::Row& r) -> Error {
        expected["uploads/" + r[0].toText()] = r[1].toInt();
        return {};
      });
  if (listed) return listed;

  std::string media = mediaFolder(cfg);
  if (backupsInside(media)) return Error("backups inside media directory");
  struct stat st;
  // A missing media folder is fine while the database names no files. Otherwise the walk runs
  // regardless, and its own lstat reports the failure.
  bool missing = ::lstat(media.c_str(), &st) != 0 && errno == ENOENT;
  if (!missing || !expected.empty()) {
    MediaWalk walk(media, expected, zw);
    if (Error err = walk.run()) return err;
  }
  if (!expected.empty()) return Error("missing attachments: " + std::to_string(expected.size()));
  // Only read from: the snapshot ends here, and the entries are read from
  // the files when the archive is closed.
  (*tx)->rollback();
  return {};
}

// The local time of a moment.
std::tm localTime(std::chrono::system_clock::time_point t) {
  // localtime_r fills a struct of the caller, which matters as the background thread and others
  // may format times at once.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

const std::vector<std::string>& dumpTables() {
  static const std::vector<std::string> tables = {
      "server_settings", "admin_log", "users", "suspended_users", "managed_bots", "member_profiles",
      "user_presence", "sessions", "web_push_subscriptions", "bot_tokens", "conversations",
      "conversation_members", "conversation_push_mutes", "contacts", "wall_subscriptions", "conversation_avatars",
      "direct_conversations", "contact_requests", "user_blocks", "messages", "bot_updates", "bot_activity",
      "bot_api_usage", "bot_settings", "bot_dialogs", "bot_commands", "restricted_polls", "message_forwards",
      "polls", "poll_votes", "message_keyboards", "conversation_pins", "chat_pins", "pin_hidden",
      "channel_post_discussions", "discussion_comment_bans", "message_deliveries", "message_hidden",
      "conversation_reads", "message_reactions", "attachments", "media_uploads", "bot_rights", "bot_clicks",
      "bot_sends", "post_tags",
  };
  return tables;
}

bool validName(std::string_view name) {
  // Compiled once, at the first call. The anchors make the partial match cover the whole name:
  // "talvoro-1.4.0-p2-2026-12-20_0300_001-auto.zip" passes, with the date, time and counter all
  // taken by [0-9_-]+. Names made by archiveStem and create must keep to this form, or List,
  // Archive and prune would not see them.
  static const RE2 pattern(R"(^talvoro-([0-9]+\.[0-9]+\.[0-9]+-p[0-9]+-)?[0-9_-]+(-auto|-before)?\.zip$)");
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

std::string archiveStem(std::string_view label, std::chrono::system_clock::time_point at) {
  std::tm tm = localTime(at);
  char stamp[32];
  // tm counts years from 1900 and months from 0. The stamp ends at the minute, so two archives of
  // one minute get the same stem, which create resolves with a counter.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return "talvoro-" + std::string(label) + "-" + stamp;
}

db::Value cellValue(const db::Value& v, std::string_view declaredType) {
  // Only text is converted, and only in columns declared as timestamp (with whatever follows),
  // datetime or date. Text that does not parse as a time stays as it is, so no value is lost.
  if (v.type() != db::Value::Type::Text) return v;
  std::string type = asciiLower(declaredType);
  if (!type.starts_with("timestamp") && type != "datetime" && type != "date") return v;
  auto t = db::parseTime(v.text());
  return t.ok() ? db::Value(*t) : v;
}

std::string localRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::tm tm = localTime(t);
  char head[40];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = head;
  auto frac = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (frac < 0) frac += 1000000000;
  // Trailing zeros are cut: 250000000 nanoseconds become ".250000000" and then ".25". As the
  // fraction is not zero here, the cutting stops at a digit before it reaches the point.
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[32];
  // The sign is written apart, so hours and minutes come from the absolute offset: -12600 seconds
  // give 3 hours and 1800 seconds, thus "-03:30".
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  return out + z;
}

// The archive grows under a temporary name and gets its final one only after it was closed without
// error, so a listing never shows a half-written archive.
Result<std::string> create(db::DB& database, const config::Config& cfg, std::string_view suffix) {
  if (Error err = makeFolder()) return err;
  std::string partial;
  auto fd = tempFile(".partial-", &partial);
  if (!fd.ok()) return fd.error();
  // Whatever happens, only the final name is left.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeTemp{partial};

  // The dump's file loses its name at once: the archive reads it through
  // the descriptor, and nothing of it is left behind.
  std::string dumpPath;
  auto dumpFd = tempFile(".dump-", &dumpPath);
  if (!dumpFd.ok()) {
    ::close(*fd);
    return dumpFd.error();
  }
  ::unlink(dumpPath.c_str());
  // Declared before the writer and therefore destroyed after it, since the writer reads the dump
  // through this descriptor until it is closed.
  DumpFile dump(*dumpFd);

  auto zw = zip::Writer::create(*fd, [](uint64_t n) { written.fetch_add(static_cast<int64_t>(n)); });
  if (!zw.ok()) {
    ::close(*fd);
    return zw.error();
  }
  // Before an upgrade the tables of pending migrations do not exist yet, so for "-before" they are
  // skipped instead of failing the dump.
  Error err = write(database, **zw, cfg, suffix == "-before", dump);
  // Closed even when filling failed; the first error is then the one reported, because it names
  // the cause.
  Error closed = (*zw)->close();
  if (err) return err;
  if (closed) return closed;

  std::string stem = std::string(kFolder) + "/" + archiveStem(release::Label(), std::chrono::system_clock::now());
  std::string final = stem + std::string(suffix) + ".zip";
  for (int counter = 1;; ++counter) {
    // link fails when the name exists, where a rename would replace the older archive. A second
    // archive in the same minute thus becomes "..._0300_001.zip", the next "..._0300_002.zip".
    // Other errors end the loop. Afterwards the temporary name is dropped and the file lives on
    // under the final one.
    if (::link(partial.c_str(), final.c_str()) == 0) break;
    if (errno != EEXIST) return osError("link", final, errno);
    char n[24];
    std::snprintf(n, sizeof n, "_%03d", counter);
    final = stem + n + std::string(suffix) + ".zip";
  }
  return final;
}

Result<std::string> Create(db::DB& database, const config::Config& cfg) { return create(database, cfg, ""); }

Result<std::unique_ptr<db::DB>> Open(const config::Config& cfg) {
  // The configuration is copied into the hook, and of the result only the error goes back to the
  // opener; the path is dropped.
  return db::OpenWith(cfg.database, [cfg](db::DB& database) { return create(database, cfg, "-before").error(); });
}

bool claimRunning() {
  bool expected = false;
  // Test and set are one atomic step, so of two callers at the same moment just one gets true.
  return running.compare_exchange_strong(expected, true);
}

// The task begun by launch clears the flag itself when it ends. Releasing it here while that task
// runs would let a second one start beside it.
void releaseRunning() { running.store(false); }

bool Start(db::DB& database, const config::Config& cfg) {
  if (!claimRunning()) return false;
  launch(database, 0, cfg);
  return true;
}

void launch(db::DB& database, int keep, const config::Config& cfg) {
  // Reset before the thread starts, so a listing right after the start does not show the figures
  // of the previous run.
  written.store(0);
  failed.store(false);
  // The thread is detached and nobody waits for it: it keeps its own copy of the configuration but
  // only a reference to the database.
  std::thread([&database, keep, cfg] {
    auto made = create(database, cfg, keep > 0 ? "-auto" : "");
    if (!made.ok()) {
      // Set before the running flag is cleared, so the job does not appear finished while its
      // failure is still unrecorded.
      failed.store(true);
      logLine("backup: " + made.error().message());
      running.store(false);
      return;
    }
    if (keep > 0) {
      // A failed cleanup is only logged and does not mark the job as failed, since the new archive
      // is complete by then.
      if (Error err = prune(keep)) logLine("backup cleanup: " + err.message());
    }
    running.store(false);
  }).detach();
}

Result<Listing> List() {
  Listing out;
  out.running = running.load();
  DIR* d = ::opendir(kFolder);
  if (!d) {
    // Before the first backup there is no folder, which gives an empty listing and no error.
    if (errno != ENOENT) return osError("open", kFolder, errno);
  } else {
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    int readErr = errno;
    ::closedir(d);
    if (readErr) return osError("readdir", kFolder, readErr);
    // Names in descending order first; the stable sort by date below keeps that order among files
    // with equal times.
    std::sort(names.rbegin(), names.rend());
    for (const auto& n : names) {
      if (!validName(n)) continue;
      std::string path = std::string(kFolder) + "/" + n;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
      if (!S_ISREG(st.st_mode)) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      out.items.push_back({n, static_cast<int64_t>(st.st_size), mtime});
    }
    std::stable_sort(out.items.begin(), out.items.end(), [](const Item& a, const Item& b) { return a.Date > b.Date; });
  }
  out.written = written.load();
  out.failed = failed.load();
  return out;
}

json::object toJSON(const Listing& listing) {
  json::array items;
  for (const auto& it : listing.items) {
    json::object o;
    o["Name"] = it.Name;
    o["Size"] = it.Size;
    o["Date"] = localRFC3339(it.Date);
    items.emplace_back(std::move(o));
  }
  json::object out;
  out["failed"] = listing.failed;
  out["items"] = std::move(items);
  out["running"] = listing.running;
  out["written"] = listing.written;
  return out;
}

Result<int> Archive(std::string_view name) {
  const Error invalid("invalid argument");
  if (!validName(name)) return invalid;
  Fd dir(::open(kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return osError("open", kFolder, errno);
  // The name holds no "/" (the pattern forbids it) and a link is not
  // followed, so the open stays inside the folder.
  std::string n(name);
  struct stat st;
  // Checked before the open, because opening a FIFO for reading would wait for a writer.
  if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return invalid;
  int fd = ::openat(dir.fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return invalid;
  // The name may have come to mean another file since the check above, so the descriptor itself is
  // checked too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return invalid;
  }
  return fd;
}

Error Delete(std::string_view name) {
  // Opened only for the checks of Archive, so the same names and kinds of file are refused here. A
  // download that already holds the archive open can still read it to its end.
  auto fd = Archive(name);
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  std::string path = std::string(kFolder) + "/" + std::string(name);
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

Error prune(int keep) {
  auto listing = List();
  if (!listing.ok()) return listing.error();
  int seen = 0;
  for (const auto& it : listing->items) {
    // Manual and "-before" archives are neither counted nor deleted. With keep 2 and five
    // scheduled archives, newest first, the first two stay and the other three go. The first
    // failed deletion ends the run.
    if (!it.Name.ends_with("-auto.zip")) continue;
    if (++seen <= keep) continue;
    if (Error err = Delete(it.Name)) return err;
  }
  return {};
}

}  // namespace velko::backup
