/*
 * Reads the JSON configuration, checks it, and writes it back. Load parses a file, decodes it over
 * a default Config, then lets checkAndFill normalise values and supply defaults; fromJSON stops
 * after decoding, which suits options that were stored by toJSON. SaveWebPush works on the file's
 * text instead of a whole Config, so that it replaces just the "web_push" member. It splices the
 * new object in where it can, otherwise it rewrites the file with sorted keys, and in both cases
 * replaceFile swaps the result in by a rename.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace velko::config {
namespace {

// Leaves the enclosing function with the first error. The do/while makes it a single statement, so
// it can follow an `if` without braces.
#define VELKO_TRY(expr)              \
  do {                               \
    if (Error e_ = (expr)) return e_; \
  } while (0)

// Stops at the first field that fails; the fields before it are already written to `b`, so a
// caller must drop the result on an error. The other decoders work the same way.
Error decodeBranding(const json::object& o, Branding& b) {
  json::Fields f(o);
  VELKO_TRY(f.get("name", b.Name));
  VELKO_TRY(f.get("welcome", b.Welcome));
  VELKO_TRY(f.get("logo", b.Logo));
  VELKO_TRY(f.get("icon", b.Icon));
  VELKO_TRY(f.get("background", b.Background));
  VELKO_TRY(f.get("accent", b.Accent));
  VELKO_TRY(f.get("support", b.Support));
  VELKO_TRY(f.get("privacy", b.Privacy));
  VELKO_TRY(f.get("terms", b.Terms));
  return {};
}

// The driver is taken as written here; checkAndFill lowers its case and rejects unknown names.
Error decodeDatabase(const json::object& o, Database& d) {
  json::Fields f(o);
  VELKO_TRY(f.get("driver", d.Driver));
  VELKO_TRY(f.get("sqlite_path", d.SQLitePath));
  VELKO_TRY(f.get("postgres_dsn", d.PostgresDSN));
  return {};
}

Error decodeMedia(const json::object& o, Media& m) {
  json::Fields f(o);
  VELKO_TRY(f.get("driver", m.Driver));
  VELKO_TRY(f.get("local_path", m.LocalPath));
  VELKO_TRY(f.get("s3_endpoint", m.S3Endpoint));
  VELKO_TRY(f.get("s3_bucket", m.S3Bucket));
  VELKO_TRY(f.get("s3_region", m.S3Region));
  VELKO_TRY(f.get("s3_access_key", m.S3AccessKey));
  VELKO_TRY(f.get("s3_secret_key", m.S3SecretKey));
  return {};
}

// Takes the keys one by one; that they come as a pair is checked later, in checkAndFill.
Error decodeWebPush(const json::object& o, WebPush& w) {
  json::Fields f(o);
  VELKO_TRY(f.get("vapid_public_key", w.VAPIDPublicKey));
  VELKO_TRY(f.get("vapid_private_key", w.VAPIDPrivateKey));
  VELKO_TRY(f.get("vapid_subject", w.VAPIDSubject));
  return {};
}

// Fills `cfg` from one decoded JSON value; fields whose keys are absent or
// null keep what they held.
Error decodeInto(const json::value& v, Config& cfg) {
  // A document that is just null is accepted and changes nothing, so Load goes on with the
  // defaults.
  if (v.is_null()) return {};
  if (!v.is_object())
    return Error(cat("json: cannot unmarshal ", json::kindName(v), " into a configuration object"));
  json::Fields f(v.get_object());
  const json::object* sub = nullptr;
  VELKO_TRY(f.getObject("branding", sub));
  if (sub) VELKO_TRY(decodeBranding(*sub, cfg.branding));
  VELKO_TRY(f.get("upload_mib", cfg.UploadMiB));
  VELKO_TRY(f.get("bot_update_hours", cfg.BotUpdateHours));
  VELKO_TRY(f.get("bot_requests_per_second", cfg.BotRequestsPerSecond));
  VELKO_TRY(f.get("bot_creation", cfg.BotCreation));
  // The three ownership limits are optional values: a missing key stays unset, which is distinct
  // from a limit of 0.
  VELKO_TRY(f.get("max_bots_per_user", cfg.MaxBots));
  VELKO_TRY(f.get("max_groups_per_user", cfg.MaxGroups));
  VELKO_TRY(f.get("max_channels_per_user", cfg.MaxChannels));
  VELKO_TRY(f.get("listen", cfg.Listen));
  VELKO_TRY(f.get("max_connections", cfg.MaxConnections));
  VELKO_TRY(f.get("registration_enabled", cfg.RegistrationEnabled));
  VELKO_TRY(f.get("emoji_set", cfg.EmojiSet));
  VELKO_TRY(f.get("social_network", cfg.SocialNetwork));
  VELKO_TRY(f.get("admin_email", cfg.AdminEmail));
  VELKO_TRY(f.get("admin_name", cfg.AdminName));
  VELKO_TRY(f.get("admin_password", cfg.AdminPassword));
  VELKO_TRY(f.get("ip_mode", cfg.IPMode));
  VELKO_TRY(f.get("ip_allowlist", cfg.IPAllowlist));
  VELKO_TRY(f.get("ip_denylist", cfg.IPDenylist));
  VELKO_TRY(f.getObject("database", sub));
  if (sub) VELKO_TRY(decodeDatabase(*sub, cfg.database));
  VELKO_TRY(f.getObject("media", sub));
  if (sub) VELKO_TRY(decodeMedia(*sub, cfg.media));
  VELKO_TRY(f.getObject("web_push", sub));
  if (sub) VELKO_TRY(decodeWebPush(*sub, cfg.webPush));
  return {};
}

// Compares exactly, letter case included, so callers that accept any case lower the string first.
// An empty string matches only where "" is listed.
bool oneOf(const std::string& s, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (s == a) return true;
  return false;
}

// The checks and defaults, in the order whose first failure is reported.
Error checkAndFill(Config& c) {
  // Both ends of the range are allowed: 0 and 87600 pass, -1 and 87601 fail.
  if (c.BotUpdateHours < 0 || c.BotUpdateHours > 87600 || c.BotRequestsPerSecond < 0)
    return Error("invalid bot retention or rate limit");
  if (c.UploadMiB < 0 || c.UploadMiB > 512) return Error("invalid upload_mib");
  // An empty value is valid and stays empty, and toJSON then leaves the key out. The case is not
  // lowered, so "Admin" is refused.
  if (!oneOf(c.BotCreation, {"", "all", "admin", "approval"})) return Error("invalid bot_creation");
  // The first star reaches the optional, the second its number. Unset limits are skipped, and 0 is
  // allowed.
  for (const auto* limit : {&c.MaxBots, &c.MaxGroups, &c.MaxChannels})
    if (limit->has_value() && **limit < 0) return Error("negative ownership limit");
  if (c.EmojiSet.empty()) c.EmojiSet = "noto_animated";
  if (!oneOf(c.EmojiSet, {"noto_animated", "noto", "fluent", "system"}))
    return Error("emoji_set must be noto_animated, noto, fluent or system");

  // Only a missing setting becomes true; an explicit false is kept.
  if (!c.SocialNetwork.has_value()) c.SocialNetwork = true;
  if (c.Listen.empty()) c.Listen = ":7474";
  // Zero and negative numbers both become 1000, so they cannot be used to mean "no limit" or "no
  // connections".
  if (c.MaxConnections <= 0) c.MaxConnections = 1000;
  // Trimmed before the test, so a name of blanks only also gets the default.
  c.AdminName = trimSpace(c.AdminName);
  if (c.AdminName.empty()) c.AdminName = "Administrator";
  // The mode and the drivers are lowered and defaulted here but compared at the end, so "Local" or
  // an empty value passes those checks.
  c.IPMode = asciiLower(c.IPMode);
  if (c.IPMode.empty()) c.IPMode = "any";
  c.database.Driver = asciiLower(c.database.Driver);
  if (c.database.Driver.empty()) c.database.Driver = "sqlite";
  if (c.database.SQLitePath.empty()) c.database.SQLitePath = "./data/server.db";
  c.media.Driver = asciiLower(c.media.Driver);
  if (c.media.Driver.empty()) c.media.Driver = "local";
  if (c.media.LocalPath.empty()) c.media.LocalPath = "./data/media";

  WebPush& w = c.webPush;
  w.VAPIDPublicKey = trimSpace(w.VAPIDPublicKey);
  w.VAPIDPrivateKey = trimSpace(w.VAPIDPrivateKey);
  w.VAPIDSubject = trimSpace(w.VAPIDSubject);
  // The two tests differ exactly when one key is set and the other is not. Keys of blanks only
  // were trimmed to empty above and count as not set.
  if (w.VAPIDPublicKey.empty() != w.VAPIDPrivateKey.empty())
    return Error("web_push.vapid_public_key and web_push.vapid_private_key must both be configured");
  // Without keys an empty subject stays empty.
  if (!w.VAPIDPublicKey.empty() && w.VAPIDSubject.empty()) w.VAPIDSubject = kDefaultVAPIDSubject;

  if (!oneOf(c.database.Driver, {"sqlite", "postgres"}))
    return Error("database.driver must be sqlite or postgres");
  // The DSN is demanded only for postgres; with sqlite it may stay empty.
  if (c.database.Driver == "postgres" && c.database.PostgresDSN.empty())
    return Error("database.postgres_dsn is required");
  if (!oneOf(c.IPMode, {"any", "local", "allowlist", "denylist"}))
    return Error("ip_mode must be any, local, allowlist, or denylist");
  return {};
}

// An empty list is written as null, the form the stored options have
// always had for lists nobody set.
json::value stringList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Shared by toJSON and SaveWebPush, so both write the key names that decodeWebPush reads.
json::object webPushObject(const WebPush& w) {
  json::object o;
  o["vapid_public_key"] = w.VAPIDPublicKey;
  o["vapid_private_key"] = w.VAPIDPrivateKey;
  o["vapid_subject"] = w.VAPIDSubject;
  return o;
}

// Re-indents one raw JSON value (known to be valid) the way a whole file is
// written: two blanks per level, ": " after keys, empty containers as "{}"
// and "[]". Key order, numbers and string bytes stay as they were, but for
// the characters that our writer always escapes.
void reindentRaw(std::string& out, std::string_view raw, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  bool justOpened = false;  // the last token was '{' or '[' and nothing followed yet
  // With depth 1, {"a":[1,2]} opens at level 2, puts "a" after 4 blanks and the numbers after 6
  // blanks each, then closes the list after 4 and the object after 2. Blanks of the input outside
  // strings are dropped, as the layout is made anew.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isWS(c)) continue;
    // The line break after an opening bracket waits for the next token, because a closing one must
    // follow directly to give "{}" or "[]".
    if (justOpened && c != '}' && c != ']') newline(depth);
    if (c == '}' || c == ']') {
      // Lowered before the line break, so the closing bracket lines up with the line that opened
      // it.
      --depth;
      if (!justOpened) newline(depth);
      justOpened = false;
      out.push_back(c);
      continue;
    }
    justOpened = false;
    if (c == '{' || c == '[') {
      out.push_back(c);
      ++depth;
      justOpened = true;
    } else if (c == ',') {
      out.push_back(',');
      newline(depth);
    } else if (c == ':') {
      out += ": ";
    } else if (c == '"') {
      // The whole string is consumed here, so brackets, commas, colons and blanks inside it are
      // not taken for structure.
      out.push_back('"');
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        char d = raw[i];
        // Both bytes of an escape are copied together, otherwise the quote in \" would end the
        // string. Valid JSON guarantees the second byte.
        if (d == '\\') {
          out.push_back(d);
          out.push_back(raw[++i]);
        } else if (d == '<') {
          out += "\\u003c";
        } else if (d == '>') {
          out += "\\u003e";
        } else if (d == '&') {
          out += "\\u0026";
        } else if (d == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; only the last byte tells
          // them apart.
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Skips the two remaining bytes; the loop itself steps over the first.
          i += 2;
        } else {
          out.push_back(d);
        }
      }
      out.push_back('"');
    } else {
      // Numbers, true, false and null pass through byte by byte, so a number keeps its exact
      // spelling.
      out.push_back(c);
    }
  }
}

// Takes each value as raw JSON text and writes the members sorted by key. Sorting pointers leaves
// `members` in its own order and copies no values; a stable sort keeps equal keys in their given
// order.
std::string writeMapIndented(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  if (sorted.empty()) return "{}";
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out.push_back(',');
    out += "\n  ";
    out += json::encode(json::value(sorted[i]->first));
    out += ": ";
    // Members sit one level inside the outer object, so their nested content starts from depth 1.
    reindentRaw(out, sorted[i]->second, 1);
  }
  out += "\n}";
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `part` must not be empty, since
// the search would then never move forward; SaveWebPush tests for that first.
size_t countOccurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + part.size()))
    ++n;
  return n;
}

// "config.json" gives ".", "/config.json" gives "/", and "etc/config.json" gives "etc".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `text` into a new temporary file next to `path` with the given
// permission bits and renames it over `path`, so that readers see either the
// old file or the complete new one.
Error replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // It has to lie in the target's own folder, because a rename cannot cross file systems.
  std::string tmp = folderOf(path) + "/.web-push-config-XXXXXX.tmp";
  // The 4 is the length of ".tmp", which follows the six X's. The call writes the chosen name back
  // into `tmp`, which the later steps use.
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return osError("create temporary file in", folderOf(path), errno);
  // Cleans up and builds the error. The error number comes in as an argument, so it is read before
  // close and unlink can overwrite errno.
  auto fail = [&](std::string_view op, int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, tmp, errnum);
  };
  // mkstemps creates the file for its owner only; fchmod sets the wanted bits exactly, unaffected
  // by the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  // A write may take fewer bytes than offered, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose content never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  // Cleared before the result is tested, so that `fail` does not close the descriptor a second
  // time; its number might belong to another file by then.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return osError("rename", tmp, e);
  }
  return {};
}

}  // namespace

// Applies no checks or defaults from checkAndFill, so unset limits stay unset, and SourcePath is
// not filled in.
Result<Config> fromJSON(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  Config cfg;
  if (Error err = decodeInto(*parsed, cfg)) return err;
  return cfg;
}

Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto parsed = json::parse(*text);
  if (!parsed.ok()) return parsed.error();
  Config cfg;
  // Remembered so that SaveWebPush later writes to the file that was loaded.
  cfg.SourcePath = path;
  if (Error err = decodeInto(*parsed, cfg)) return err;
  if (Error err = checkAndFill(cfg)) return err;
  return cfg;
}

// Uses the keys that decodeInto reads, so fromJSON can take the text back; SourcePath is not
// included. Passwords and private keys are written as they are, so a caller that wants them left
// out must clear them first, as runtimeOptions does by copying selected fields.
std::string toJSON(const Config& c) {
  json::object o;
  json::object b;
  b["name"] = c.branding.Name;
  b["welcome"] = c.branding.Welcome;
  b["logo"] = c.branding.Logo;
  b["icon"] = c.branding.Icon;
  b["background"] = c.branding.Background;
  b["accent"] = c.branding.Accent;
  b["support"] = c.branding.Support;
  b["privacy"] = c.branding.Privacy;
  b["terms"] = c.branding.Terms;
  o["branding"] = std::move(b);
  if (c.UploadMiB != 0) o["upload_mib"] = c.UploadMiB;
  o["bot_update_hours"] = c.BotUpdateHours;
  o["bot_requests_per_second"] = c.BotRequestsPerSecond;
  if (!c.BotCreation.empty()) o["bot_creation"] = c.BotCreation;
  // Unset limits are left out instead of written as 0, so that reading the text back keeps the
  // difference.
  if (c.MaxBots) o["max_bots_per_user"] = *c.MaxBots;
  if (c.MaxGroups) o["max_groups_per_user"] = *c.MaxGroups;
  if (c.MaxChannels) o["max_channels_per_user"] = *c.MaxChannels;
  o["listen"] = c.Listen;
  o["max_connections"] = c.MaxConnections;
  o["registration_enabled"] = c.RegistrationEnabled;
  o["emoji_set"] = c.EmojiSet;
  if (c.SocialNetwork) o["social_network"] = *c.SocialNetwork;
  o["admin_email"] = c.AdminEmail;
  o["admin_name"] = c.AdminName;
  o["admin_password"] = c.AdminPassword;
  o["ip_mode"] = c.IPMode;
  o["ip_allowlist"] = stringList(c.IPAllowlist);
  o["ip_denylist"] = stringList(c.IPDenylist);
  json::object d;
  d["driver"] = c.database.Driver;
  d["sqlite_path"] = c.database.SQLitePath;
  d["postgres_dsn"] = c.database.PostgresDSN;
  o["database"] = std::move(d);
  json::object m;
  m["driver"] = c.media.Driver;
  m["local_path"] = c.media.LocalPath;
  m["s3_endpoint"] = c.media.S3Endpoint;
  m["s3_bucket"] = c.media.S3Bucket;
  m["s3_region"] = c.media.S3Region;
  m["s3_access_key"] = c.media.S3AccessKey;
  m["s3_secret_key"] = c.media.S3SecretKey;
  o["media"] = std::move(m);
  o["web_push"] = webPushObject(c.webPush);
  return json::encode(o);
}

// Writes only the web push settings of `cfg`; its other fields do not reach the file.
Error SaveWebPush(const Config& cfg) {
  std::string path = cfg.SourcePath;
  // The path is the loaded file, else VELKO_CONFIG, else "config.json" in the working directory.
  // An empty variable counts as not set.
  if (path.empty()) {
    const char* env = std::getenv("VELKO_CONFIG");
    path = env ? env : "";
  }
  if (path.empty()) path = "config.json";

  // Read again at each save, so that edits made to the file since it was loaded are kept.
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto members = json::parseRawObject(*text);
  if (!members.ok()) return members.error();
  std::string compact = json::encode(webPushObject(cfg.webPush));

  std::string next;
  auto it = std::find_if(members->begin(), members->end(),
                         [](const auto& m) { return m.first == "web_push"; });
  // Splicing needs the old object's text to be unique. If "web_push" and "branding" are both {},
  // the count is 2 and a search might hit the wrong one, so the whole file is rewritten instead.
  if (it != members->end() && !it->second.empty() && it->second[0] == '{' &&
      countOccurrences(*text, it->second) == 1) {
    // Only the object's own bytes change: the layout, key order and every
    // other byte stay as the administrator wrote them.
    size_t at = text->find(it->second);
    next = text->substr(0, at) + compact + text->substr(at + it->second.size());
  } else {
    // The place in the list does not matter for a new member, as writeMapIndented sorts by key.
    if (it != members->end()) it->second = compact;
    else members->emplace_back("web_push", compact);
    next = writeMapIndented(*members);
  }
  next.push_back('\n');

  // The new file takes over the old one's permission bits; the mask 07777 drops the file type from
  // st_mode.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  return replaceFile(path, next, st.st_mode & 07777);
}

}  // namespace velko::config
