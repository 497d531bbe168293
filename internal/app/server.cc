// The server object, its start sequence, the stored options and `token`.
#include "internal/app/server.h"
#include "internal/app/admin.h"

#include <cstdio>

#include "internal/linkfetch/cache.h"
#include "internal/platform/crypto.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"
#include "internal/release/packages.h"

namespace velko::app {

// Builds the server from its configuration and database, then prepares what it needs before
// serving: a first administrator and one stored row holding the instance id and runtime options.
// initAdminWithPrompt drives that sequence and uses ensureAdmin for the account. Until it has
// filled the admin state, options() answers from the start configuration; afterwards it answers
// from the stored options. Member order matters here: cfg is declared before slots_, so the
// connection limit is read from the finished cfg and not from the moved-from parameter.
Server::Server(config::Config c, std::unique_ptr<db::DB> database)
    : packages(std::make_unique<release::Packages>(release::kPackageFolder, release::Current())),
      cfg(std::move(c)),
      db(std::move(database)),
      slots_(std::make_unique<Slots>(cfg.MaxConnections)),
      links_(std::make_unique<linkfetch::LinkCache>()) {}

// Defined here, where Packages and LinkCache are complete types; the header only declares them,
// and unique_ptr needs the full type to delete them.
Server::~Server() = default;

config::Config Server::options() {
  // The lock covers both the id test and the copy, so a caller never gets a half-changed set of
  // options.
  std::lock_guard lock(admin.mu);
  return admin.id.empty() ? cfg : admin.opts;
}

// Guessable tokens would let anyone take over sessions, so there is no
// fallback: without the secure random source the operation fails.
Result<std::string> Server::token() {
  auto t = crypto::randomHex32();
  if (!t.ok()) logLine(cat("token: ", t.error().message()));
  return t;
}

// Success does not prove that an administrator exists: a reserved address or one already in use is
// only logged and still returns no error.
Error ensureAdmin(db::DB& database, const config::Config& c) {
  auto hash = crypto::bcryptHash(c.AdminPassword);
  if (!hash.ok()) return hash.error();
  std::string name = trimSpace(c.AdminName);
  if (name.empty()) name = "Administrator";
  // The address is stored trimmed and in lower case, the same form updateProfile writes and the
  // look-up in initAdminWithPrompt searches for.
  std::string email = unicodeLower(trimSpace(c.AdminEmail));
  if (reservedSystemAddress(email)) {
    logLine("WARNING: admin email conflicts with @BotMaster. Skipping admin creation until a different email is configured.");
    return {};
  }
  // On a conflict the existing account keeps its password and role, and the count of inserted rows
  // is 0.
  auto inserted = database.exec(
      "INSERT INTO users (email, password_hash, display_name, role) VALUES ($1, $2, $3, 'admin') "
      "ON CONFLICT (email) DO NOTHING",
      {email, *hash, name});
  if (!inserted.ok()) return inserted.error();
  if (*inserted == 0) {
    auto row = database.fetchRow(db::query(database.driver(), "SELECT role FROM users WHERE email = ?"),
                                 {email});
    if (row.ok() && (*row)[0].toText() != "admin")
      logLine(cat("WARNING: admin email ", email,
                  " belongs to an existing account that is not an administrator. No administrator was created; configure a different email."));
  }
  return {};
}

namespace {

// The ten runtime options of the configuration file, the seed of the stored
// options at the first start.
config::Config runtimeOptions(const config::Config& c) {
  // Starts from a default Config and copies chosen fields, so the administrator password and
  // listen address of the file do not reach the stored options. A new runtime option must be added
  // here to be seeded.
  config::Config o;
  o.UploadMiB = c.UploadMiB;
  o.RegistrationEnabled = c.RegistrationEnabled;
  o.SocialNetwork = c.SocialNetwork;
  o.EmojiSet = c.EmojiSet;
  o.MaxGroups = c.MaxGroups;
  o.MaxChannels = c.MaxChannels;
  o.MaxBots = c.MaxBots;
  o.BotCreation = c.BotCreation;
  o.BotUpdateHours = c.BotUpdateHours;
  o.BotRequestsPerSecond = c.BotRequestsPerSecond;
  return o;
}

}  // namespace

Error Server::initAdminWithPrompt(const AdminPrompt& prompt) {
  auto count = db->fetchRow("SELECT COUNT(*) FROM users WHERE role = 'admin'");
  if (!count.ok()) return count.error();
  if ((*count)[0].toInt() == 0) {
    // A working copy, because cfg is const and the prompt's answers are needed only for this
    // creation.
    config::Config c = cfg;
    bool prompted = false;
    if (c.AdminPassword.empty()) {
      auto creds = prompt(c.AdminEmail);
      if (!creds.ok()) return creds.error();
      c.AdminEmail = creds->email;
      c.AdminPassword = creds->password;
      prompted = true;
    }
    // An address of blanks only would become an administrator without an
    // address once trimmed, so it counts as none.
    if (trimSpace(c.AdminEmail).empty() || !validUserPassword(c.AdminPassword))
      return Error("initial administrator required");
    if (Error err = ensureAdmin(*db, c)) return err;
    if (prompted) {
      // Needed because ensureAdmin may succeed without creating anything. If the typed address
      // belongs to an ordinary user, no row matches and the start fails instead of reporting
      // success.
      auto found = db->fetchRow(q("SELECT id FROM users WHERE email = ? AND role = 'admin'"),
                                {unicodeLower(trimSpace(c.AdminEmail))});
      if (!found.ok())
        return wrap(found.error(), "не удалось подтвердить создание администратора, проверьте адрес почты");
      std::printf("Администратор успешно создан. Логин: %s\n", c.AdminEmail.c_str());
      std::fflush(stdout);
    }
  }

  // Made on every start but kept only on the first; later the conflict clause below discards it
  // and the stored id stays.
  auto instance = crypto::uuid4();
  if (!instance.ok()) return instance.error();
  auto seeded = db->exec(q(R"(INSERT INTO server_settings (singleton, instance, options)
      VALUES (1, ?, ?) ON CONFLICT (singleton) DO NOTHING)"),
                         {*instance, config::toJSON(runtimeOptions(cfg))});
  if (!seeded.ok()) return seeded.error();

  // Read back rather than taken from cfg, so after the first start the stored values win: if
  // MaxBots was seeded as 3 and the file now says 5, options() still gives 3.
  auto row = db->fetchRow("SELECT instance, options FROM server_settings WHERE singleton = 1");
  if (!row.ok()) return row.error();
  auto opts = config::fromJSON((*row)[1].toText());
  if (!opts.ok()) return opts.error();
  // A non-empty id is what switches options() to the stored set. Run calls this before serving
  // begins, and the two fields are written without taking admin.mu.
  admin.id = (*row)[0].toText();
  admin.opts = std::move(opts.value());
  return {};
}

}  // namespace velko::app
