// The base schema: creates every table of a fresh database and completes
// databases written by releases that kept no history. Each repair has its
// own guard (a missing column, a recorded id, ON CONFLICT DO NOTHING), so
// running over a partly repaired database adds nothing twice.
#include <chrono>

#include "internal/database/migrate.h"
#include "internal/database/tags.h"

namespace velko::db {
namespace {

// The one spot where the dialects differ: ids that are never reused.
constexpr std::string_view kSerial = "{serial}";

// Swaps in the column type for the first "{serial}" only, so a statement may hold one such marker
// at most; a second would reach the database as written. On SQLite "admin_log(id {serial}, actor"
// becomes "admin_log(id INTEGER PRIMARY KEY AUTOINCREMENT, actor". A text without the marker comes
// back unchanged, which lets every statement pass through here.
std::string dialect(std::string_view sql, Driver driver) {
  std::string out(sql);
  auto at = out.find(kSerial);
  if (at != std::string::npos)
    out.replace(at, kSerial.size(),
                driver == Driver::SQLite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY");
  return out;
}

// Shared by the table of a fresh database and by the rebuilt one, so both get the same
// constraints. UNIQUE(message_id,version) admits one row per message and version. The columns
// form_data, actor_id, required_mode and queued_at are absent here on purpose of the flow:
// baselineIn adds them afterwards, to new and old tables alike.
constexpr std::string_view kBotUpdatesShape =
    "(id {serial}, handle TEXT NOT NULL REFERENCES managed_bots(handle) ON DELETE CASCADE, chat_id TEXT NOT NULL, "
    "message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, callback TEXT NOT NULL DEFAULT '', "
    "version TEXT NOT NULL DEFAULT '', answered INTEGER NOT NULL DEFAULT 0, UNIQUE(message_id,version))";

// The result still contains "{serial}", so it must go through dialect() before it is executed. The
// name is pasted in as SQL text and the shape follows with its own opening parenthesis.
std::string botUpdates(std::string_view name) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(name) + std::string(kBotUpdatesShape);
}

// Tables and indexes in creation order; references always point backwards.
const std::vector<std::string>& baseStatements() {
  // Built on the first call and kept for the life of the process. IF NOT EXISTS leaves an existing
  // table as it is, so a column added to a text here reaches only fresh databases; older ones need
  // an ALTER step in baselineIn as well. Order matters for data too: the chat_pins copy looks for
  // version 2 in schema_migrations, so it has to stay ahead of the INSERT that records version 2,
  // or no pin would ever be copied.
  static const std::vector<std::string> list = {
      "CREATE TABLE IF NOT EXISTS schema_migrations(version BIGINT PRIMARY KEY, applied_at TIMESTAMP NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS server_settings(singleton INTEGER PRIMARY KEY CHECK(singleton=1), instance TEXT "
      "NOT NULL, options TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS admin_log(id {serial}, actor BIGINT NOT NULL, action TEXT NOT NULL, subject TEXT "
      "NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS users(id {serial}, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, "
      "display_name TEXT NOT NULL DEFAULT '', age INTEGER NOT NULL DEFAULT 0, avatar_key TEXT NOT NULL DEFAULT '', "
      "role TEXT NOT NULL DEFAULT 'user', created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS suspended_users(user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE "
      "CASCADE)",
      "CREATE TABLE IF NOT EXISTS managed_bots(handle TEXT PRIMARY KEY, owner_id BIGINT NOT NULL REFERENCES "
      "users(id), status TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS member_profiles(user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE "
      "CASCADE, about TEXT NOT NULL DEFAULT '', preview BOOLEAN NOT NULL DEFAULT FALSE)",
      "CREATE TABLE IF NOT EXISTS user_presence(user_id BIGINT PRIMARY KEY, last_seen_at TIMESTAMP NOT NULL)",
      "CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY, user_id BIGINT NOT NULL, expires_at TIMESTAMP "
      "NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS web_push_subscriptions(id TEXT PRIMARY KEY, user_id BIGINT NOT NULL, endpoint "
      "TEXT NOT NULL UNIQUE, p256dh TEXT NOT NULL, auth TEXT NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS bot_tokens(handle TEXT PRIMARY KEY REFERENCES managed_bots(handle) ON DELETE "
      "CASCADE, digest TEXT NOT NULL UNIQUE)",
      "CREATE TABLE IF NOT EXISTS conversations(id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, slug "
      "TEXT NOT NULL DEFAULT '', owner_id BIGINT NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS conversation_members(conversation_id TEXT NOT NULL, user_id BIGINT NOT NULL, role "
      "TEXT NOT NULL DEFAULT 'member', joined_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "PRIMARY KEY(conversation_id,user_id))",
      "CREATE TABLE IF NOT EXISTS conversation_push_mutes(conversation_id TEXT NOT NULL, user_id BIGINT NOT NULL, "
      "PRIMARY KEY(conversation_id,user_id), FOREIGN KEY(conversation_id,user_id) REFERENCES "
      "conversation_members(conversation_id,user_id) ON DELETE CASCADE)",
      "CREATE TABLE IF NOT EXISTS contacts(user_id BIGINT NOT NULL, contact_id BIGINT NOT NULL, "
      "PRIMARY KEY(user_id,contact_id))",
      "CREATE TABLE IF NOT EXISTS wall_subscriptions(author_id BIGINT NOT NULL, reader_id BIGINT NOT NULL, "
      "PRIMARY KEY(author_id,reader_id), FOREIGN KEY(reader_id,author_id) REFERENCES contacts(user_id,contact_id) "
      "ON DELETE CASCADE)",
      "CREATE TABLE IF NOT EXISTS conversation_avatars(conversation_id TEXT PRIMARY KEY REFERENCES "
      "conversations(id) ON DELETE CASCADE, thumbnail TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS direct_conversations(user_low BIGINT NOT NULL, user_high BIGINT NOT NULL, "
      "conversation_id TEXT NOT NULL UNIQUE, PRIMARY KEY(user_low,user_high))",
      "CREATE TABLE IF NOT EXISTS contact_requests(sender_id BIGINT NOT NULL, recipient_id BIGINT NOT NULL, "
      "conversation_id TEXT NOT NULL, message_id TEXT NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP, PRIMARY KEY(sender_id,recipient_id))",
      "CREATE TABLE IF NOT EXISTS user_blocks(blocker_id BIGINT NOT NULL, blocked_id BIGINT NOT NULL, created_at "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(blocker_id,blocked_id))",
      "CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, sender_id BIGINT "
      "NOT NULL, body TEXT NOT NULL DEFAULT '', created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "edited_at TIMESTAMP NULL)",
      botUpdates("bot_updates"),
      "CREATE TABLE IF NOT EXISTS bot_activity(bot_id BIGINT REFERENCES users(id) ON DELETE CASCADE, user_id BIGINT "
      "NOT NULL, received BIGINT NOT NULL DEFAULT 0, sent BIGINT NOT NULL DEFAULT 0, clicks BIGINT NOT NULL DEFAULT "
      "0, active_at BIGINT NOT NULL DEFAULT 0, PRIMARY KEY(bot_id,user_id))",
      "CREATE TABLE IF NOT EXISTS bot_api_usage(bot_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, "
      "last_api BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS bot_settings(bot_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, "
      "greeting TEXT NOT NULL DEFAULT '', allow_groups BOOLEAN NOT NULL DEFAULT FALSE, allow_channels BOOLEAN NOT "
      "NULL DEFAULT FALSE)",
      "CREATE TABLE IF NOT EXISTS bot_dialogs(handle TEXT NOT NULL REFERENCES managed_bots(handle) ON DELETE "
      "CASCADE, chat_id TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(handle,chat_id))",
      "CREATE TABLE IF NOT EXISTS bot_commands(handle TEXT PRIMARY KEY REFERENCES managed_bots(handle) ON DELETE "
      "CASCADE, commands TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS restricted_polls(chat_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE "
      "CASCADE)",
      "CREATE TABLE IF NOT EXISTS message_forwards(message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE "
      "CASCADE, kind TEXT NOT NULL, source_id TEXT NOT NULL, name TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS polls(message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE, spec "
      "TEXT NOT NULL, closed INTEGER NOT NULL DEFAULT 0, locked INTEGER NOT NULL DEFAULT 0, revision INTEGER NOT "
      "NULL DEFAULT 1)",
      "CREATE TABLE IF NOT EXISTS poll_votes(message_id TEXT NOT NULL REFERENCES polls(message_id) ON DELETE "
      "CASCADE, user_id BIGINT NOT NULL, choices TEXT NOT NULL, PRIMARY KEY(message_id,user_id))",
      "CREATE TABLE IF NOT EXISTS message_keyboards(message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE "
      "CASCADE, layout TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS conversation_pins(conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) "
      "ON DELETE CASCADE, message_id TEXT NOT NULL UNIQUE REFERENCES messages(id) ON DELETE CASCADE)",
      "CREATE TABLE IF NOT EXISTS chat_pins(conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE "
      "CASCADE, message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, scope_user BIGINT NOT NULL, "
      "actor BIGINT NOT NULL, stamp BIGINT NOT NULL, PRIMARY KEY(conversation_id,message_id,scope_user))",
      "CREATE TABLE IF NOT EXISTS pin_hidden(message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, "
      "user_id BIGINT NOT NULL, stamp BIGINT NOT NULL, PRIMARY KEY(message_id,user_id))",
      // Pins of the single-pin design become shared pins by the owner, once.
      "INSERT INTO chat_pins SELECT p.conversation_id,p.message_id,0,c.owner_id,0 FROM conversation_pins p JOIN "
      "conversations c ON c.id=p.conversation_id WHERE NOT EXISTS(SELECT 1 FROM schema_migrations WHERE version=2) "
      "ON CONFLICT DO NOTHING",
      "INSERT INTO schema_migrations(version) VALUES(2) ON CONFLICT DO NOTHING",
      "CREATE TABLE IF NOT EXISTS channel_post_discussions(post_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL "
      "UNIQUE)",
      "CREATE TABLE IF NOT EXISTS discussion_comment_bans(conversation_id TEXT NOT NULL, user_id BIGINT NOT NULL, "
      "expires_at TIMESTAMP NULL, PRIMARY KEY(conversation_id,user_id))",
      "CREATE INDEX IF NOT EXISTS messages_conversation_created ON messages(conversation_id, created_at)",
      // Listings over many conversations (the feed, tag pages) walk it
      // newest first.
      "CREATE INDEX IF NOT EXISTS messages_created ON messages(created_at, id)",
      "CREATE TABLE IF NOT EXISTS message_deliveries(message_id TEXT NOT NULL, user_id BIGINT NOT NULL, "
      "PRIMARY KEY(message_id,user_id))",
      "CREATE TABLE IF NOT EXISTS message_hidden(message_id TEXT NOT NULL, user_id BIGINT NOT NULL, "
      "PRIMARY KEY(message_id,user_id))",
      "CREATE TABLE IF NOT EXISTS conversation_reads(conversation_id TEXT NOT NULL, user_id BIGINT NOT NULL, "
      "message_id TEXT NOT NULL, PRIMARY KEY(conversation_id,user_id))",
      "CREATE TABLE IF NOT EXISTS message_reactions(message_id TEXT NOT NULL, user_id BIGINT NOT NULL, emoji TEXT "
      "NOT NULL, PRIMARY KEY(message_id,user_id))",
      "CREATE INDEX IF NOT EXISTS message_reactions_message ON message_reactions(message_id)",
      "CREATE TABLE IF NOT EXISTS attachments(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, file_name TEXT NOT "
      "NULL, mime_type TEXT NOT NULL DEFAULT 'application/octet-stream', size_bytes BIGINT NOT NULL DEFAULT 0, "
      "storage_key TEXT NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE INDEX IF NOT EXISTS attachments_storage_key ON attachments(storage_key)",
      "CREATE TABLE IF NOT EXISTS media_uploads(id TEXT PRIMARY KEY, user_id BIGINT NOT NULL, file_name TEXT NOT "
      "NULL, mime_type TEXT NOT NULL, size_bytes BIGINT NOT NULL, storage_key TEXT NOT NULL, created_at TIMESTAMP "
      "NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO schema_migrations(version) VALUES(1) ON CONFLICT(version) DO NOTHING",
  };
  return list;
}

// Looks in the database's catalog through the same transaction, so columns added by earlier steps
// of baselineIn are already seen. A missing column is a normal false; the error path is for a
// query that failed.
Result<bool> hasBotUpdatesColumn(Tx& tx, std::string_view column) {
  const char* sql =
      tx.driver() == Driver::SQLite
          ? "SELECT EXISTS(SELECT 1 FROM pragma_table_info('bot_updates') WHERE name=$1)"
          : "SELECT EXISTS(SELECT 1 FROM information_schema.columns WHERE table_schema=current_schema() AND "
            "table_name='bot_updates' AND column_name=$1)";
  auto row = tx.fetchRow(sql, {Value(column)});
  if (!row.ok()) return row.error();
  // EXISTS yields exactly one row either way, so row 0, column 0 is there to read once the fetch
  // succeeded.
  return (*row)[0].toBool();
}

// The column names of an SQLite table.
Result<std::vector<std::string>> sqliteColumns(Tx& tx, std::string_view table) {
  auto rows = tx.fetch("PRAGMA table_info(" + std::string(table) + ")");
  if (!rows.ok()) return rows.error();
  std::vector<std::string> names;
  // SQLite lists cid first and name second, so position 1 is the fallback if no heading matches
  // "name".
  size_t col = 1;
  for (size_t i = 0; i < rows->columns.size(); ++i)
    if (rows->columns[i] == "name") col = i;
  for (const Row& r : *rows) names.push_back(r[col].toText());
  return names;
}

// Exact, case-sensitive match by linear scan, which is enough for the column list of one table.
bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// Fills the tag index once for posts written before it existed. The row in post_index_versions
// marks the job as done and is inserted before the work starts; that holds only because baseline()
// runs everything in one transaction, so a failure halfway takes the marker back together with the
// tags.
Error migrateTags(Tx& tx) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS post_tags(message_id TEXT REFERENCES messages(id) ON DELETE CASCADE, tag TEXT "
           "NOT NULL, PRIMARY KEY(message_id,tag))",
           "CREATE INDEX IF NOT EXISTS post_tags_lookup ON post_tags(tag,message_id)",
           "CREATE TABLE IF NOT EXISTS post_index_versions(version INTEGER PRIMARY KEY)",
       }) {
    if (auto r = tx.exec(sql); !r.ok()) return r.error();
  }
  // The affected count tells the two cases apart: 1 when this run placed the marker and has to
  // index, 0 when the row was there already and ON CONFLICT skipped it.
  auto inserted = tx.exec("INSERT INTO post_index_versions VALUES(1) ON CONFLICT DO NOTHING");
  if (!inserted.ok()) return inserted.error();
  if (*inserted == 0) return {};
  std::string last;
  // Pages by key instead of OFFSET: each query starts after the greatest id of the page before.
  // With 150 matching posts the pages hold 64, 64 and 22 rows and the short one ends the loop;
  // with 128 a third, empty page ends it. Starting from an empty string puts the first page at the
  // lowest id.
  for (;;) {
    // The LIKE is a cheap filter that leaves out bodies without a "#". LIMIT keeps the number of
    // bodies in memory at 64, and must match the size compared at the end of the loop.
    auto page = tx.fetch(
        "SELECT m.id,m.body FROM messages m JOIN conversations c ON c.id=m.conversation_id WHERE c.kind IN "
        "('wall','channel') AND m.id>$1 AND m.body LIKE '%#%' ORDER BY m.id LIMIT 64",
        {Value(last)});
    if (!page.ok()) return page.error();
    // Rows come in id order, so the last is the greatest under the
    // database's own collation, which the next page's "m.id>$1" uses.
    if (!page->empty()) last = page->rows.back()[0].toText();
    for (const Row& post : *page) {
      if (Error err = IndexTags(tx, post[0].text(), post[1].text())) return err;
    }
    // Fewer rows than the LIMIT means nothing is left beyond them. If the two numbers drifted
    // apart, the loop would stop early or never see a short page as the last.
    if (page->size() < 64) return {};
  }
}

// Runs the steps in dependency order: base tables, the repair of bot_updates, the tables and
// copies that read its new columns, the columns of conversations and messages, then the tags. It
// stops at the first error and leaves the rollback to baseline(), so it must not be called outside
// a transaction that the caller will undo.
Error baselineIn(Tx& tx) {
  const Driver driver = tx.driver();
  // Every statement of this function goes through dialect(), so texts with and without "{serial}"
  // can be mixed freely. The Error it returns tests true only on failure.
  auto exec = [&](std::string_view sql) -> Error { return tx.exec(dialect(sql, driver)).error(); };

  // Removes an index that would forbid two conversations of the same name. Uniqueness is enforced
  // further down on slug instead.
  if (Error err = exec("DROP INDEX IF EXISTS conversations_name_unique")) return err;
  for (const auto& sql : baseStatements())
    if (Error err = exec(sql)) return err;

  // The earliest queue had no callbacks: rebuild it with its ids kept.
  auto hasCallback = hasBotUpdatesColumn(tx, "callback");
  if (!hasCallback.ok()) return hasCallback.error();
  // A fresh database has the column from the base statements and skips this. Otherwise the rows
  // move into a table of the full shape, since SQLite's ALTER TABLE cannot add a constraint such
  // as UNIQUE(message_id,version). Copied rows take the defaults, an empty callback and version
  // among them, so the constraint allows one copied row per message.
  if (!*hasCallback) {
    for (const std::string& sql : {
             // Create, copy, drop, rename: the rename needs the old name to be free, and the drop
             // must wait for the copy. Indexes of the old table vanish with it; bot_queue_age is
             // created after this point.
             botUpdates("bot_events_next"),
             std::string("INSERT INTO bot_events_next(id,handle,chat_id,message_id) SELECT id,handle,chat_id,"
                         "message_id FROM bot_updates"),
             std::string("DROP TABLE bot_updates"),
             std::string("ALTER TABLE bot_events_next RENAME TO bot_updates"),
         })
      if (Error err = exec(sql)) return err;
    // Copying explicit ids does not advance a PostgreSQL sequence, so the next insert would
    // collide with a copied id. With false as the last argument the given number itself is handed
    // out next: a greatest id of 41 sets 42, an empty table sets 1. SQLite's AUTOINCREMENT follows
    // explicit ids by itself.
    if (driver == Driver::Postgres) {
      if (Error err = exec("SELECT setval(pg_get_serial_sequence('bot_updates','id'),COALESCE(MAX(id),0)+1,false) "
                           "FROM bot_updates"))
        return err;
    }
  }
  // Each text is a full column definition whose first word is the name, so cutting "actor_id
  // BIGINT NOT NULL DEFAULT 0" at the first space gives "actor_id" for the lookup. The defaults
  // are required: a NOT NULL column added to a table with rows needs a value for them.
  for (std::string_view def : {"form_data TEXT NOT NULL DEFAULT ''", "actor_id BIGINT NOT NULL DEFAULT 0",
                               "required_mode TEXT NOT NULL DEFAULT 'direct'", "queued_at BIGINT NOT NULL DEFAULT 0"}) {
    auto has = hasBotUpdatesColumn(tx, def.substr(0, def.find(' ')));
    if (!has.ok()) return has.error();
    if (!*has) {
      if (Error err = exec("ALTER TABLE bot_updates ADD COLUMN " + std::string(def))) return err;
    }
  }
  // Zero is the column's default and stands for a row without a time. Such rows get the current
  // time in Unix seconds, so entries from before the column count as queued now rather than in
  // 1970.
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  if (Error err = exec("UPDATE bot_updates SET queued_at=" + std::to_string(unix) + " WHERE queued_at=0")) return err;

  // These need the columns added above: the age index reads queued_at, the dialog copy filters on
  // required_mode. The bot_activity copy reads bot_dialogs and so follows it; its CASE picks the
  // other side of a direct chat, so for the pair 5 and 9 with bot 9 it stores user 5. Keep a WHERE
  // in each SELECT that precedes ON CONFLICT, as SQLite may otherwise take the ON for a join
  // condition.
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS bot_rights(chat_id TEXT NOT NULL, bot_id BIGINT NOT NULL, read_mode TEXT NOT "
           "NULL, can_send BOOLEAN NOT NULL, can_delete BOOLEAN NOT NULL, can_remove BOOLEAN NOT NULL, "
           "PRIMARY KEY(chat_id,bot_id), FOREIGN KEY(chat_id,bot_id) REFERENCES "
           "conversation_members(conversation_id,user_id) ON DELETE CASCADE)",
           "CREATE INDEX IF NOT EXISTS bot_queue_age ON bot_updates(queued_at)",
           "CREATE TABLE IF NOT EXISTS bot_clicks(message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE "
           "CASCADE, version TEXT NOT NULL, PRIMARY KEY(message_id,version))",
           "INSERT INTO bot_clicks(message_id,version) SELECT message_id,version FROM bot_updates WHERE "
           "callback<>'' ON CONFLICT DO NOTHING",
           "CREATE TABLE IF NOT EXISTS bot_sends(bot_id BIGINT NOT NULL, request_key TEXT NOT NULL, fingerprint "
           "TEXT NOT NULL, message_id TEXT NOT NULL, file_id TEXT NOT NULL, created BIGINT NOT NULL, "
           "PRIMARY KEY(bot_id,request_key))",
           "CREATE INDEX IF NOT EXISTS bot_send_age ON bot_sends(created)",
           "INSERT INTO bot_dialogs(handle,chat_id) SELECT DISTINCT handle,chat_id FROM bot_updates WHERE "
           "callback='' AND required_mode='direct' ON CONFLICT(handle,chat_id) DO NOTHING",
           "INSERT INTO bot_activity(bot_id,user_id) SELECT b.id,CASE WHEN d.user_low=b.id THEN d.user_high ELSE "
           "d.user_low END FROM bot_dialogs p JOIN direct_conversations d ON d.conversation_id=p.chat_id JOIN users "
           "b ON b.email='@'||p.handle AND b.role='managed_bot' WHERE p.enabled=1 AND b.id IN(d.user_low,d.user_high) "
           "ON CONFLICT(bot_id,user_id) DO NOTHING",
       })
    if (Error err = exec(sql)) return err;

  // Name for the SQLite lookup, then the definition for ALTER TABLE. All are nullable, so existing
  // messages need no value. Entries are also picked by position below, so reordering them changes
  // what those steps add.
  static const char* const kMessageColumns[][2] = {
      {"link_preview", "link_preview TEXT NULL"},
      {"edited_at", "edited_at TIMESTAMP NULL"},
      {"reply_to_id", "reply_to_id TEXT NULL"},
      {"quote_text", "quote_text TEXT NULL"},
  };
  bool hasSlug = false;
  // SQLite has no ADD COLUMN IF NOT EXISTS, so there the present columns are read first and
  // compared by name; on PostgreSQL the clause does that check for the message columns.
  if (driver == Driver::SQLite) {
    auto cols = sqliteColumns(tx, "conversations");
    if (!cols.ok()) return cols.error();
    hasSlug = contains(*cols, "slug");
  } else {
    for (const auto& col : kMessageColumns)
      if (Error err = exec("ALTER TABLE messages ADD COLUMN IF NOT EXISTS " + std::string(col[1]))) return err;
    auto row = tx.fetchRow(
        "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema=current_schema() AND "
        "table_name='conversations' AND column_name='slug')");
    if (!row.ok()) return row.error();
    hasSlug = (*row)[0].toBool();
  }
  if (!hasSlug) {
    if (Error err = exec("ALTER TABLE conversations ADD COLUMN slug TEXT NOT NULL DEFAULT ''")) return err;
  }
  // Must follow the slug column's ALTER. Being partial, the index lets any number of rows keep an
  // empty slug, while groups and channels share one set of names: a group "news" and a channel
  // "news" cannot both exist. Creation fails, and the whole baseline with it, if such duplicates
  // are already stored.
  if (Error err = exec("CREATE UNIQUE INDEX IF NOT EXISTS conversations_slug_unique ON conversations(slug) WHERE "
                       "kind IN ('group','channel') AND slug<>''"))
    return err;
  if (driver == Driver::SQLite) {
    auto cols = sqliteColumns(tx, "messages");
    if (!cols.ok()) return cols.error();
    // The list read before the loop stays valid throughout, because no name occurs twice in
    // kMessageColumns.
    for (const auto& col : kMessageColumns) {
      if (contains(*cols, col[0])) continue;
      if (Error err = exec("ALTER TABLE messages ADD COLUMN " + std::string(col[1]))) return err;
    }
  } else {
    for (const auto& col : {kMessageColumns[2], kMessageColumns[3]})
      if (Error err = exec("ALTER TABLE messages ADD COLUMN IF NOT EXISTS " + std::string(col[1]))) return err;
  }
  return migrateTags(tx);
}

}  // namespace

// One transaction covers schema changes, copied rows and the markers that say a copy was done;
// both databases can roll back DDL. A failed run therefore leaves no marker without its data, and
// the next run starts from the same state.
Error baseline(DB& db) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  if (Error err = baselineIn(**tx)) {
    (*tx)->rollback();
    return err;
  }
  // A failure of the commit itself is passed on, so success is reported only once the changes are
  // stored.
  return (*tx)->commit();
}

}  // namespace velko::db
