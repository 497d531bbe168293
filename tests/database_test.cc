// The storage layer: values and time texts, placeholder rewriting, the
// migration chain and history, the schema of a fresh database, the repairs
// of databases written before the history existed, and concurrent writers.
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/database/db.h"
#include "internal/database/migrate.h"
#include "internal/database/tags.h"
#include "internal/release/release.h"
#include "tests/harness/databases.h"

namespace velko::db {
namespace {

using testing::DatabaseTest;
using Ids = std::vector<int64_t>;
// Id of the single step that chain() holds in these tests. An id is the date and time digits of
// the migration's file name run together: m261216_120000 gives 261216120000. That is beyond 32
// bits, so ids are int64_t throughout. A history that stops at {1, 2} has not run this step yet.
constexpr int64_t kPolicy = 261216120000;

// Works on anything with ok() and error(). The expression is evaluated once, through r_, which
// matters for calls that may not be repeated, such as get() on a future; #expr only prints its
// text. ASSERT_TRUE returns from the enclosing function, so the macro fits functions returning
// void, and inside a lambda it leaves just that lambda. The error text is read on failure only, so
// a successful result is never asked for its message.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    auto&& r_ = (expr);                                  \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().message(); \
  } while (0)

// Takes any Queryer, so the same helper counts through the pool, inside a transaction or inside a
// snapshot. Only the first column of the first row is read. A failed query is reported here and
// answers -1, a number no COUNT(*) gives, so the caller's comparison fails as well instead of
// passing by luck.
int64_t count(Queryer& q, const std::string& sql, const Args& args = {}) {
  auto row = q.fetchRow(sql, args);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
  return row.ok() ? (*row)[0].toInt() : -1;
}

// A history that cannot be read is reported here and comes back as an empty list. An empty list is
// also a real answer, for a history table without rows, so it is the EXPECT that tells the two
// apart, not the return value.
Ids history(Queryer& q) {
  auto h = History(q);
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : Ids{};
}

// No space follows the comma: {"user_id","contact_id"} becomes "user_id,contact_id". canonical()
// splits key lists at bare commas and the expected lines are spelled the same way, so the
// separator has to stay as it is.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A table's shape as lines: "name TYPE[ NOT NULL][ DEFAULT d]" per column
// in order, then its primary key, UNIQUE constraints and foreign keys in
// sorted order. Serial ids read "SERIAL". On PostgreSQL a primary key makes
// its columns NOT NULL whatever they declare, so key columns are written
// without it there.
std::vector<std::string> canonical(std::vector<std::string> lines, Driver driver) {
  // Columns must keep their declared order, because that order is part of what is compared; hence
  // the stable form. The result points at the first constraint line, and both the sort and the key
  // search below start from there.
  auto split = std::stable_partition(lines.begin(), lines.end(), [](const std::string& l) {
    return !l.starts_with("PRIMARY KEY(") && !l.starts_with("UNIQUE(") && !l.starts_with("FOREIGN KEY(");
  });
  // The two databases list constraints in orders of their own, so just this tail is sorted. The
  // expected lists pass through here too and may therefore name their constraints in whatever
  // order reads best.
  std::sort(split, lines.end());
  // SQLite lets a key column go without NOT NULL and reports what was declared. The difference
  // between "message_id TEXT" and "tag TEXT NOT NULL" in post_tags is therefore still checked
  // there.
  if (driver != Driver::Postgres) return lines;
  std::set<std::string> key;
  for (auto it = split; it != lines.end(); ++it) {
    if (!it->starts_with("PRIMARY KEY(")) continue;
    // "PRIMARY KEY(" is 12 characters and the closing parenthesis one more, hence 12 and size -
    // 13. "PRIMARY KEY(user_id,contact_id)" has 31 characters, so the 18 of "user_id,contact_id"
    // remain and are split into two names.
    std::stringstream cols(it->substr(12, it->size() - 13));
    for (std::string c; std::getline(cols, c, ',');) key.insert(c);
  }
  // Only column lines are visited, since split marks the first constraint. The 9 is the length of
  // " NOT NULL", and the npos test must stay because erase throws for a position past the end.
  // "contact_id BIGINT NOT NULL" becomes "contact_id BIGINT" when contact_id is in the key, and a
  // DEFAULT after it would be kept.
  for (auto c = lines.begin(); c != split; ++c) {
    auto at = c->find(" NOT NULL");
    if (key.count(c->substr(0, c->find(' '))) && at != std::string::npos) c->erase(at, 9);
  }
  return lines;
}

// Reads one table back from the database's own catalogue and spells it in the form that
// canonical() documents. The two branches query quite different catalogues but must end in
// identical text, because one expected list serves both drivers. A query that fails adds a test
// failure and returns the lines gathered so far.
std::vector<std::string> describeTable(DB& db, const std::string& table) {
  std::vector<std::string> lines;
  // Captures lines by reference but returns a copy, which lets every failing query leave the
  // function in one statement.
  auto fail = [&](const Error& e) { ADD_FAILURE() << table << ": " << e.message(); return lines; };
  if (db.driver() == Driver::SQLite) {
    auto sql = db.fetchRow("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {Value(table)});
    if (!sql.ok()) return fail(sql.error());
    // notnull is also an SQLite keyword, hence the quotes. The pk column is not a flag: it is the
    // column's place in the primary key counted from 1, and 0 for columns outside it.
    auto cols = db.fetch("SELECT name,type,\"notnull\",dflt_value,pk FROM pragma_table_info(?) ORDER BY cid",
                         {Value(table)});
    if (!cols.ok()) return fail(cols.error());
    std::vector<std::pair<int64_t, std::string>> key;
    for (const Row& c : *cols) {
      std::string name = c[0].toText();
      // Matches the exact wording in the stored CREATE text, so a migration has to write "id
      // INTEGER PRIMARY KEY AUTOINCREMENT" with these words and single spaces to be read as
      // SERIAL.
      bool serial = (*sql)[0].toText().find(name + " INTEGER PRIMARY KEY AUTOINCREMENT") != std::string::npos;
      std::string line = name + " " + (serial ? "SERIAL" : c[1].toText());
      if (c[2].toInt()) line += " NOT NULL";
      if (!c[3].isNull()) line += " DEFAULT " + c[3].toText();
      lines.push_back(line);
      if (c[4].toInt()) key.emplace_back(c[4].toInt(), name);
    }
    // Sorting the pairs orders the names by their place in the key, which need not be the order of
    // the columns in the table. The names alone then go into the PRIMARY KEY line.
    std::sort(key.begin(), key.end());
    std::vector<std::string> keyCols;
    for (const auto& [pos, name] : key) keyCols.push_back(name);
    if (!keyCols.empty()) lines.push_back("PRIMARY KEY(" + join(keyCols) + ")");
    // Origin 'u' marks the indexes SQLite builds for UNIQUE constraints. Those from CREATE INDEX
    // have origin 'c' and belong to describeIndexes(), so no index is described twice.
    auto uniques = db.fetch("SELECT name FROM pragma_index_list(?) WHERE origin='u'", {Value(table)});
    if (!uniques.ok()) return fail(uniques.error());
    for (const Row& u : *uniques) {
      auto cols = db.fetch("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {u[0]});
      if (!cols.ok()) return fail(cols.error());
      std::vector<std::string> names;
      for (const Row& c : *cols) names.push_back(c[0].toText());
      lines.push_back("UNIQUE(" + join(names) + ")");
    }
    // A foreign key over several columns comes as several rows with the same id, one for each
    // column pair. Ordering by id and then seq puts those rows side by side and in declared order,
    // which the grouping loop relies on.
    auto fks = db.fetch("SELECT id,\"table\",\"from\",\"to\",on_delete FROM pragma_foreign_key_list(?) ORDER BY id,seq",
                        {Value(table)});
    if (!fks.ok()) return fail(fks.error());
    // No increment in the header: the inner loop moves i to the first row of the next key. It
    // always takes at least one row, since first matches itself, so the outer loop ends. The two
    // rows for conversation_push_mutes become one line, "FOREIGN KEY(conversation_id,user_id)
    // REFERENCES conversation_members(conversation_id,user_id) ON DELETE CASCADE".
    for (size_t i = 0; i < fks->size();) {
      const Row& first = (*fks)[i];
      std::vector<std::string> from, to;
      for (; i < fks->size() && (*fks)[i][0].toInt() == first[0].toInt(); ++i) {
        from.push_back((*fks)[i][2].toText());
        to.push_back((*fks)[i][3].toText());
      }
      // SQLite names the default action, NO ACTION, while PostgreSQL's constraint text leaves it
      // out. Dropping it here makes a plain reference, such as managed_bots.owner_id, read the
      // same on both.
      std::string onDelete = first[4].toText();
      lines.push_back("FOREIGN KEY(" + join(from) + ") REFERENCES " + first[1].toText() + "(" + join(to) + ")" +
                      (onDelete == "NO ACTION" ? "" : " ON DELETE " + onDelete));
    }
  } else {
    // current_schema() keeps a table of the same name in another schema out of the answer. The
    // ordinal position gives the declared column order, as cid does for SQLite.
    auto cols = db.fetch("SELECT column_name,data_type,is_nullable,column_default FROM information_schema.columns "
                         "WHERE table_schema=current_schema() AND table_name=? ORDER BY ordinal_position",
                         {Value(table)});
    if (!cols.ok()) return fail(cols.error());
    // Turns PostgreSQL's long type names into the words the migrations use. A type missing from
    // this map passes through under its own name, so a new column type shows up as a readable
    // mismatch and needs an entry here.
    static const std::map<std::string, std::string> types = {
        {"bigint", "BIGINT"}, {"integer", "INTEGER"}, {"text", "TEXT"},
        {"timestamp without time zone", "TIMESTAMP"}, {"boolean", "BOOLEAN"}};
    for (const Row& c : *cols) {
      std::string type = c[1].toText(), dflt = c[3].toText();
      // A BIGSERIAL column is stored as a bigint whose default is nextval(...) on its sequence. It
      // is written as SERIAL and that default is left out. The NOT NULL that PostgreSQL gives it
      // is removed later by canonical(), because id is in the primary key.
      bool serial = type == "bigint" && dflt.starts_with("nextval(");
      auto known = types.find(type);
      std::string line = c[0].toText() + " " + (serial ? "SERIAL" : known != types.end() ? known->second : type);
      if (c[2].toText() == "NO") line += " NOT NULL";
      if (!c[3].isNull() && !serial) {
        // PostgreSQL prints a text default with its cast, so 'user'::text has its last 6
        // characters cut and reads 'user'. Booleans come back in lower case and are raised to
        // match the spelling SQLite keeps from the CREATE text.
        if (dflt.ends_with("::text")) dflt.resize(dflt.size() - 6);
        if (dflt == "false" || dflt == "true") dflt = dflt == "true" ? "TRUE" : "FALSE";
        line += " DEFAULT " + dflt;
      }
      lines.push_back(line);
    }
    // Only primary key, unique and foreign key constraints are fetched. CHECK constraints are not
    // part of the compared shape; the fresh-database test tries them by inserting rows that they
    // must refuse.
    auto cons = db.fetch("SELECT pg_get_constraintdef(c.oid) FROM pg_constraint c JOIN pg_class t ON "
                         "t.oid=c.conrelid JOIN pg_namespace n ON n.oid=t.relnamespace WHERE "
                         "n.nspname=current_schema() AND t.relname=? AND c.contype IN ('p','u','f')",
                         {Value(table)});
    if (!cons.ok()) return fail(cons.error());
    for (const Row& c : *cons) {
      std::string def = c[0].toText(), out;
      // "FOREIGN KEY (a, b) REFERENCES t(x, y)" written like the SQLite form.
      for (size_t i = 0; i < def.size(); ++i) {
        // Two kinds of space are dropped: one before an opening parenthesis and one after a comma.
        // "PRIMARY KEY (user_id, contact_id)" becomes "PRIMARY KEY(user_id,contact_id)", while the
        // spaces in "ON DELETE CASCADE" stay. The length test keeps def[i + 1] inside the string.
        if (def[i] == ' ' && i + 1 < def.size() && def[i + 1] == '(') continue;
        if (def[i] == ' ' && i > 0 && def[i - 1] == ',') continue;
        out += def[i];
      }
      lines.push_back(out);
    }
  }
  // The branches above may add constraints in any order, as canonical() sorts them. What they must
  // keep is the order of the column lines.
  return canonical(lines, db.driver());
}

// Indexes besides those of keys and UNIQUE constraints, by name:
// "name ON table(cols)[ UNIQUE][ PARTIAL]".
std::vector<std::string> describeIndexes(DB& db) {
  std::vector<std::string> out;
  // Both queries give the same five columns: index, table, unique, partial and the joined column
  // names. SQLite sorts by seqno in an inner query before joining; PostgreSQL numbers the key
  // columns with WITH ORDINALITY for the same purpose, because the order of columns decides what
  // an index can serve. On PostgreSQL, indexes tied to a constraint are excluded through conindid,
  // which does the work of origin 'c' on SQLite.
  auto rows = db.driver() == Driver::SQLite
                  ? db.fetch("SELECT l.name,m.name,l.\"unique\",l.partial,(SELECT group_concat(name,',') FROM "
                             "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) FROM sqlite_master m, "
                             "pragma_index_list(m.name) l WHERE m.type='table' AND l.origin='c' ORDER BY l.name")
                  : db.fetch("SELECT i.relname,t.relname,x.indisunique,x.indpred IS NOT NULL,(SELECT "
                             "string_agg(a.attname,',' ORDER BY k.n) FROM unnest(x.indkey) WITH ORDINALITY "
                             "k(attnum,n) JOIN pg_attribute a ON a.attrelid=t.oid AND a.attnum=k.attnum) FROM "
                             "pg_index x JOIN pg_class i ON i.oid=x.indexrelid JOIN pg_class t ON t.oid=x.indrelid "
                             "JOIN pg_namespace n ON n.oid=t.relnamespace WHERE n.nspname=current_schema() AND NOT "
                             "EXISTS(SELECT 1 FROM pg_constraint c WHERE c.conindid=x.indexrelid) ORDER BY 1");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  // The EXPECT above does not leave the function, so a failed query has to stop here, before the
  // rows are read.
  if (!rows.ok()) return out;
  for (const Row& r : *rows)
    out.push_back(r[0].toText() + " ON " + r[1].toText() + "(" + r[4].toText() + ")" +
                  (r[2].toBool() ? " UNIQUE" : "") + (r[3].toBool() ? " PARTIAL" : ""));
  return out;
}

TEST(Placeholders, RewrittenOnlyForPostgres) {
  const char* sql =
      "SELECT COUNT(*) FROM user_blocks WHERE (blocker_id=? AND blocked_id=?) OR (blocker_id=? AND blocked_id=?)";
  // Numbering runs through the whole text, not per clause: the four marks become $1 to $4 in order
  // of appearance, which lets one positional argument list serve both drivers. A value used twice,
  // like the two ids here, is therefore passed twice.
  EXPECT_EQ(query(Driver::Postgres, sql),
            "SELECT COUNT(*) FROM user_blocks WHERE (blocker_id=$1 AND blocked_id=$2) OR (blocker_id=$3 AND "
            "blocked_id=$4)");
  EXPECT_EQ(query(Driver::SQLite, sql), sql);
  // Quoting is not considered, and multi-byte text passes through intact.
  EXPECT_EQ(query(Driver::Postgres, "SELECT '?', 'ё?' WHERE a=?"), "SELECT '$1', 'ё$2' WHERE a=$3");
}

// sqliteTimeText() is the form in which times are stored as text on SQLite, and rfc3339() is the
// form with T and Z. parseTime() has to read both back, together with the shapes PostgreSQL
// prints.
TEST(Times, TextForms) {
  using namespace std::chrono;
  // The half second is there to show how fractions are written: 500 ms prints as ".5", with
  // trailing zeros cut.
  Time t = sys_days(year(2026) / 12 / 21) + hours(9) + minutes(11) + seconds(46) + milliseconds(500);
  EXPECT_EQ(sqliteTimeText(t), "2026-12-21 09:11:46.5 +0000 UTC");
  EXPECT_EQ(rfc3339(t), "2026-12-21T09:11:46.5Z");
  // With a fraction of zero the decimal point goes as well. The line after it adds one nanosecond
  // and expects all nine digits, so the time type has to keep nanoseconds.
  EXPECT_EQ(sqliteTimeText(t - milliseconds(500)), "2026-12-21 09:11:46 +0000 UTC");
  EXPECT_EQ(rfc3339(t + nanoseconds(1)), "2026-12-21T09:11:46.500000001Z");

  struct Case { const char* text; Time want; };
  // Every row but the last names the same instant. An offset is subtracted to reach UTC:
  // 14:41:46.5+05:30 is 09:11:46.5, and 12:11:46.5+03 is the same. A text without an offset counts
  // as UTC, and a zone name after a numeric offset, as in "+0300 MSK", does not alter the result.
  Case cases[] = {
      {"2026-12-21 09:11:46.5 +0000 UTC", t},
      {"2026-12-21 09:11:46.5", t},
      {"2026-12-21 09:11:46.5+00", t},
      {"2026-12-21 12:11:46.5+03", t},
      {"2026-12-21 14:41:46.5+05:30", t},
      {"2026-12-21T09:11:46.5Z", t},
      {"2026-12-21T10:11:46.500+01:00", t},
      {"2026-12-21 12:11:46.5 +0300 MSK", t},
      {"2026-12-21 09:11:46", t - milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto got = parseTime(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    // SQLite hands times back as text, so a text Value must accept the same forms as parseTime()
    // does.
    EXPECT_EQ(Value(std::string(c.text)).toTime(), c.want) << c.text;
  }
  // Refused are a month out of range, a time without seconds, plain words and anything left over
  // after a valid time. The last matters because a parser that stopped early would take "junk" for
  // a zone.
  for (const char* bad : {"", "2026-13-01 00:00:00", "2026-12-21 09:11", "yesterday", "2026-12-21 09:11:46 junk"})
    EXPECT_FALSE(parseTime(bad).ok()) << bad;
}

TEST(Drivers, OnlyTheTwoExactNames) {
  // The match is exact: neither letter case nor a trailing space is forgiven, and a common alias
  // such as "postgresql" is refused too.
  for (const char* name : {"", "SQLite", "postgresql", "mysql", "sqlite "}) {
    auto d = parseDriver(name);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), std::string("unsupported database driver \"") + name + "\"");
  }
  // The quoted literal: escapes for quotes, controls, characters that do
  // not print (non-ASCII spaces, format characters) and bytes that are not
  // UTF-8; letters of any script stay as they are.
  struct Quote { std::string text, want; };
  Quote quotes[] = {
      {"we\"ird\n", "\"we\\\"ird\\n\""},
      {"ёж\x01\x7f\\", "\"ёж\\x01\\x7f\\\\\""},
      {"a\u00a0b\u200b\u0085", "\"a\\u00a0b\\u200b\\u0085\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"\xff\xc0\x80\xed\xa0\x80", "\"\\xff\\xc0\\x80\\xed\\xa0\\x80\""},
  };
  for (const auto& q : quotes)
    EXPECT_EQ(parseDriver(q.text).error().message(), "unsupported database driver " + q.want) << q.want;

  // No folder or file is made for a refused driver.
  char dir[] = "/tmp/velko-driver.XXXXXX";
  // mkdtemp writes the generated name over the X characters, so dir has to be a writable array and
  // not a pointer to a literal.
  ASSERT_TRUE(::mkdtemp(dir));
  // The path lies in a folder that does not exist yet. If Raw() prepared the file system before
  // looking at the driver name, "sub" would be there afterwards and the stat below would succeed.
  Config cfg{"Sqlite", std::string(dir) + "/sub/server.db", ""};
  auto db = Raw(cfg);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unsupported database driver \"Sqlite\"");
  struct stat st;
  EXPECT_NE(::stat((std::string(dir) + "/sub").c_str(), &st), 0);
  ::rmdir(dir);
}

// buildChain() turns file names into ordered steps, and chain() gives those of the loaded release.
// This test looks at the real chain first and then feeds buildChain() small made-up file lists.
TEST(Chain, BuiltFromFileNames) {
  // Load() answers with an error value, so false means success. The plain tests that use the chain
  // or call Open() begin with this call.
  ASSERT_FALSE(release::Load());
  const auto& steps = chain();
  // A new migration file changes this count, and with it the histories written as {1, 2, kPolicy}
  // in the tests below, which spell out the complete chain.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].id, kPolicy);
  EXPECT_EQ(steps[0].protocol, 1);
  // Pins the length of the migration text in bytes, so an edit that changes its length fails here,
  // even one of white space. A database that has this step in its history does not run it again
  // and would never receive such an edit.
  EXPECT_EQ(steps[0].sql.size(), 118u);

  using Files = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case { Files files; std::string err; };
  // The cases are built with 2 as the highest protocol, so p0 and p3 are refused while p1 and p2
  // pass. A malformed name is reported by its path, a problem of order by its id. Ids must lie
  // above 2, because 1 and 2 are the baseline's own entries, and must be unique. The protocol may
  // not fall as ids rise: p2 at 261216120000 followed by p1 at 261217000000 is refused at the
  // later id.
  Case cases[] = {
      {{{"p1/m261216_120000_a.sql", "x"}, {"p2/m261217_000000_b.sql", "y"}}, ""},
      {{{"p1/m261216_120000.sql", "x"}}, "migrations/p1/m261216_120000.sql"},
      {{{"p1/x261216_120000_a.sql", "x"}}, "migrations/p1/x261216_120000_a.sql"},
      {{{"p0/m261216_120000_a.sql", "x"}}, "migrations/p0/m261216_120000_a.sql"},
      {{{"p3/m261216_120000_a.sql", "x"}}, "migrations/p3/m261216_120000_a.sql"},
      {{{"p1/m000000_000002_a.sql", "x"}}, "invalid migration order 2"},
      {{{"p1/m261216_120000_a.sql", "x"}, {"p1/m261216_120000_b.sql", "y"}}, "invalid migration order 261216120000"},
      {{{"p2/m261216_120000_a.sql", "x"}, {"p1/m261217_000000_b.sql", "y"}}, "invalid migration order 261217000000"},
      // Files outside a protocol folder or not ending ".sql" are not migrations.
      {{{"m261216_120000_a.sql", "x"}, {"p1/notes.txt", "y"}}, ""},
  };
  for (const auto& c : cases) {
    auto got = buildChain(c.files, 2);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.err);
  }
  // The first case again, this time for its contents: the id comes from the digits of the file
  // name and the protocol from the folder, so p2/m261217_000000_b.sql gives 261217000000 and 2.
  auto two = buildChain(cases[0].files, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)[1].id, 261217000000);
  EXPECT_EQ((*two)[1].protocol, 2);
}

// A history is valid when it is 1, 2 and then the chain's ids from the start, in order and
// possibly cut short. Upgrade() relies on this to know that what is missing is exactly the tail of
// the chain.
TEST(Chain, Validate) {
  ASSERT_FALSE(release::Load());
  struct Case { Ids ids; std::string err; };
  // Two messages are told apart. When the entry after 1, 2 is not the id the chain has at that
  // place, that id is named, as with 999. A broken beginning, or a history that is longer than the
  // chain, gets the general message, since no single wrong entry stands for it.
  Case cases[] = {
      {{1, 2}, ""},
      {{1, 2, kPolicy}, ""},
      {{}, "unknown migration history"},
      {{1}, "unknown migration history"},
      {{2, 1}, "unknown migration history"},
      {{1, 3}, "unknown migration history"},
      {{1, 2, 999}, "unknown migration 999"},
      {{1, 2, kPolicy, kPolicy + 1}, "unknown migration history"},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.ids).message(), c.err);
  // Names the tables that the chain's steps add beyond the baseline for the given history, so {1,
  // 2} gives none and adding kPolicy gives update_policy.
  EXPECT_EQ(Tables({1, 2, kPolicy}), std::vector<std::string>{"update_policy"});
  EXPECT_TRUE(Tables({1, 2}).empty());
}

TEST(Hashtags, Pattern) {
  using V = std::vector<std::string>;
  struct Case { std::string body; V tags; };
  // A tag begins at the start of the text or after white space, an opening bracket or quote, or
  // one of , : ; ! ?. After a letter, a dot, a hyphen or a closing quote the # is ordinary text,
  // which is why "#a#b" gives only "a". Tags are lower-cased and repeats dropped, so "#News #NEWS
  // #news" gives one. A run of 65 characters gives no tag at all rather than one cut to 64.
  Case cases[] = {
      {"#Новости и #news, (#Test_1)", {"новости", "news", "test_1"}},
      {"#a#b", {"a"}},
      {"#a #b", {"a", "b"}},
      {"(#a),#b", {"a", "b"}},
      {"word#tag", {}},
      {"#tag first", {"tag"}},
      {"«#цитата»", {"цитата"}},
      {"#News #NEWS #news", {"news"}},
      {"#" + std::string(65, 'a'), {}},
      {"#" + std::string(64, 'a'), {std::string(64, 'a')}},
      {"x\u00a0#nbsp", {"nbsp"}},
      {"\u201c#q\u201d [#x]{#y}", {"q", "x", "y"}},
      {"a:#b;#c!#d?#e\t#f\n#g", {"b", "c", "d", "e", "f", "g"}},
      {"a.#dot a-#dash \u00bb#close", {}},
      {"#_x_ #42 #a.b", {"_x_", "42", "a"}},
      // Length counts characters, not bytes.
      {"#" + [] { std::string s; for (int i = 0; i < 64; ++i) s += "\u044f"; return s; }(),
       {[] { std::string s; for (int i = 0; i < 64; ++i) s += "\u044f"; return s; }()}},
      {"#" + [] { std::string s; for (int i = 0; i < 65; ++i) s += "\u042f"; return s; }(), {}},
  };
  // Vectors are compared, so the order of first appearance counts as well as the set of tags.
  for (const auto& c : cases) EXPECT_EQ(hashtags(c.body), c.tags) << c.body;
}

// --- On both drivers ---

class Storage : public DatabaseTest {};
// TEST_P bodies run only for the parameters their suite is instantiated with. The tests below ask
// driver() wherever the two databases are meant to answer differently, and otherwise expect the
// same result from both.
VELKO_ON_BOTH_DRIVERS(Storage);

// Sends each kind of value through a real column and back, then checks the answers that are not
// rows: no row found, a broken constraint and the number of affected rows.
TEST_P(Storage, ValuesRoundTrip) {
  // raw() gives a database without the schema, so a test can create tables of its own. Tests that
  // need the full schema call open().
  auto db = raw();
  ASSERT_TRUE(db);
  ASSERT_OK(db->exec("CREATE TABLE t(id BIGINT PRIMARY KEY, b BOOLEAN, r DOUBLE PRECISION, s TEXT, at TIMESTAMP)"));
  using namespace std::chrono;
  // Microseconds are the finest that a PostgreSQL TIMESTAMP holds. A finer value would not come
  // back equal there, although the text form on SQLite could carry it.
  Time at = sys_days(year(2026) / 12 / 21) + hours(9) + microseconds(123456);
  // The largest and smallest 64-bit integers would be damaged by a detour through double or a
  // 32-bit type.
  ASSERT_OK(db->exec("INSERT INTO t VALUES(?,?,?,?,?)",
                     {Value(INT64_MAX), Value(true), Value(1.5), Value("ёж \"q\""), Value(at)}));
  ASSERT_OK(db->exec("INSERT INTO t VALUES(?,?,?,?,?)", {Value(INT64_MIN), Value(false), nullptr, nullptr, nullptr}));
  auto rows = db->fetch("SELECT id, b, r, s, at FROM t ORDER BY id DESC");
  ASSERT_OK(rows);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "b", "r", "s", "at"}));
  ASSERT_EQ(rows->size(), 2u);
  const Row& a = (*rows)[0];
  EXPECT_EQ(a[0].toInt(), INT64_MAX);
  EXPECT_TRUE(a[1].toBool());
  // SQLite has no boolean storage type, so true comes back as an integer. Code that must run on
  // both drivers should call toBool() and not look at the type.
  EXPECT_EQ(a[1].type(), driver() == Driver::SQLite ? Value::Type::Int : Value::Type::Bool);
  EXPECT_EQ(a[2].toReal(), 1.5);
  EXPECT_EQ(a[3].toText(), "ёж \"q\"");
  EXPECT_EQ(a[4].toTime(), at);
  if (driver() == Driver::SQLite) {
    EXPECT_EQ(a[4].toText(), "2026-12-21 09:00:00.123456 +0000 UTC");
  }
  const Row& b = (*rows)[1];
  EXPECT_EQ(b[0].toInt(), INT64_MIN);
  EXPECT_FALSE(b[1].toBool());
  EXPECT_TRUE(b[2].isNull() && b[3].isNull() && b[4].isNull());

  // A missing row is an error of its own kind, NoRows, and not an empty Row, so callers can tell
  // "not there" from a query that failed.
  auto one = db->fetchRow("SELECT s FROM t WHERE id=?", {Value(int64_t(7))});
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(one.error().is(ErrorKind::NoRows));
  auto dup = db->exec("INSERT INTO t(id) VALUES(?)", {Value(INT64_MAX)});
  ASSERT_FALSE(dup.ok());
  // wrap() adds context to the message but must keep the kind, because callers decide by kind
  // after an error has passed through several layers.
  EXPECT_TRUE(wrap(dup.error(), "context").is(ErrorKind::UniqueViolation));
  // Both rows match, as neither id is 0, so the answer is the number of rows updated.
  auto n = db->exec("UPDATE t SET s=? WHERE id<>?", {Value("x"), Value(int64_t(0))});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  // Without arguments the text runs as written, "?" included.
  auto literal = db->fetchRow("SELECT '?'");
  ASSERT_OK(literal);
  EXPECT_EQ((*literal)[0].toText(), "?");
  // exec() of a SELECT reports what the driver counts: rows returned on PostgreSQL, rows changed
  // on SQLite. The 0 also shows that the 2 from the UPDATE before it is not reported again.
  auto none = db->exec("SELECT id FROM t");
  ASSERT_OK(none);
  EXPECT_EQ(*none, driver() == Driver::SQLite ? 0 : 2);
}

// Opens an empty database and compares everything it then contains with lists written out here. A
// migration that changes the schema has to change these lists too, which makes each schema change
// a visible one on both drivers.
TEST_P(Storage, FreshDatabaseGetsTheWholeSchema) {
  std::string path = cfg().database.SQLitePath;
  int hooks = 0;
  // The hook is counted to show that it does not run for a database created from nothing. It runs
  // ahead of an upgrade of an existing one, as the later tests show.
  auto opened = OpenWith(cfg(), [&](DB&) { ++hooks; return Error(); });
  ASSERT_OK(opened);
  DB& db = **opened;
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(history(db), (Ids{1, 2, kPolicy}));
  // The level of the hashtag index is recorded even though there were no posts to index. The
  // baseline test relies on the same record when it runs the step twice.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM post_index_versions WHERE version=1"), 1);
  if (driver() == Driver::SQLite) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // This second call overwrites st, so the mode checked next is that of the folder and not of
    // the database file.
    ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    // The folder is asked for with 0755 and the process umask takes bits away: 022 leaves 0755,
    // 077 leaves 0700. POSIX has no call that merely reads the umask, so the lambda sets it to 0
    // and puts the old value back at once.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    EXPECT_EQ((*db.fetchRow("PRAGMA journal_mode"))[0].toText(), "wal");
    // SQLite leaves foreign keys off on each new connection unless told otherwise. Without this
    // setting the cascades in the schema would silently do nothing.
    EXPECT_EQ((*db.fetchRow("PRAGMA foreign_keys"))[0].toInt(), 1);
  }

  const bool lite = driver() == Driver::SQLite;
  // Every column with its type, NOT NULL and default, then the keys and
  // references (serial ids read as SERIAL on both drivers).
  const std::map<std::string, std::vector<std::string>> want = {
      {"schema_migrations", {"version BIGINT", "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                             "PRIMARY KEY(version)"}},
      {"server_settings", {"singleton INTEGER", "instance TEXT NOT NULL", "options TEXT NOT NULL",
                           "PRIMARY KEY(singleton)"}},
      {"admin_log", {"id SERIAL", "actor BIGINT NOT NULL", "action TEXT NOT NULL", "subject TEXT NOT NULL",
                     "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "PRIMARY KEY(id)"}},
      {"update_policy", {"id INTEGER", "mandatory INTEGER NOT NULL", "PRIMARY KEY(id)"}},
      {"post_index_versions", {"version INTEGER", "PRIMARY KEY(version)"}},
      {"users", {"id SERIAL", "email TEXT NOT NULL", "password_hash TEXT NOT NULL",
                 "display_name TEXT NOT NULL DEFAULT ''", "age INTEGER NOT NULL DEFAULT 0",
                 "avatar_key TEXT NOT NULL DEFAULT ''", "role TEXT NOT NULL DEFAULT 'user'",
                 "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "PRIMARY KEY(id)", "UNIQUE(email)"}},
      {"suspended_users", {"user_id BIGINT", "PRIMARY KEY(user_id)",
                           "FOREIGN KEY(user_id) REFERENCES users(id) ON DELETE CASCADE"}},
      {"sessions", {"token TEXT", "user_id BIGINT NOT NULL", "expires_at TIMESTAMP NOT NULL",
                    "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "PRIMARY KEY(token)"}},
      {"user_presence", {"user_id BIGINT", "last_seen_at TIMESTAMP NOT NULL", "PRIMARY KEY(user_id)"}},
      {"member_profiles", {"user_id BIGINT", "about TEXT NOT NULL DEFAULT ''",
                           "preview BOOLEAN NOT NULL DEFAULT FALSE", "PRIMARY KEY(user_id)",
                           "FOREIGN KEY(user_id) REFERENCES users(id) ON DELETE CASCADE"}},
      {"web_push_subscriptions", {"id TEXT", "user_id BIGINT NOT NULL", "endpoint TEXT NOT NULL",
                                  "p256dh TEXT NOT NULL", "auth TEXT NOT NULL",
                                  "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "PRIMARY KEY(id)",
                                  "UNIQUE(endpoint)"}},
      {"contacts", {"user_id BIGINT NOT NULL", "contact_id BIGINT NOT NULL", "PRIMARY KEY(user_id,contact_id)"}},
      {"contact_requests", {"sender_id BIGINT NOT NULL", "recipient_id BIGINT NOT NULL",
                            "conversation_id TEXT NOT NULL", "message_id TEXT NOT NULL",
                            "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                            "PRIMARY KEY(sender_id,recipient_id)"}},
      {"user_blocks", {"blocker_id BIGINT NOT NULL", "blocked_id BIGINT NOT NULL",
                       "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                       "PRIMARY KEY(blocker_id,blocked_id)"}},
      {"wall_subscriptions", {"author_id BIGINT NOT NULL", "reader_id BIGINT NOT NULL",
                              "PRIMARY KEY(author_id,reader_id)",
                              "FOREIGN KEY(reader_id,author_id) REFERENCES contacts(user_id,contact_id) ON DELETE "
                              "CASCADE"}},
      {"conversations", {"id TEXT", "kind TEXT NOT NULL", "name TEXT NOT NULL", "slug TEXT NOT NULL DEFAULT ''",
                         "owner_id BIGINT NOT NULL", "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                         "PRIMARY KEY(id)"}},
      {"conversation_members", {"conversation_id TEXT NOT NULL", "user_id BIGINT NOT NULL",
                                "role TEXT NOT NULL DEFAULT 'member'",
                                "joined_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                                "PRIMARY KEY(conversation_id,user_id)"}},
      {"direct_conversations", {"user_low BIGINT NOT NULL", "user_high BIGINT NOT NULL",
                                "conversation_id TEXT NOT NULL", "PRIMARY KEY(user_low,user_high)",
                                "UNIQUE(conversation_id)"}},
      {"conversation_avatars", {"conversation_id TEXT", "thumbnail TEXT NOT NULL", "PRIMARY KEY(conversation_id)",
                                "FOREIGN KEY(conversation_id) REFERENCES conversations(id) ON DELETE CASCADE"}},
      {"conversation_push_mutes", {"conversation_id TEXT NOT NULL", "user_id BIGINT NOT NULL",
                                   "PRIMARY KEY(conversation_id,user_id)",
                                   "FOREIGN KEY(conversation_id,user_id) REFERENCES "
                                   "conversation_members(conversation_id,user_id) ON DELETE CASCADE"}},
      {"conversation_reads", {"conversation_id TEXT NOT NULL", "user_id BIGINT NOT NULL",
                              "message_id TEXT NOT NULL", "PRIMARY KEY(conversation_id,user_id)"}},
      {"channel_post_discussions", {"post_id TEXT", "conversation_id TEXT NOT NULL", "PRIMARY KEY(post_id)",
                                    "UNIQUE(conversation_id)"}},
      {"discussion_comment_bans", {"conversation_id TEXT NOT NULL", "user_id BIGINT NOT NULL",
                                   "expires_at TIMESTAMP", "PRIMARY KEY(conversation_id,user_id)"}},
      {"restricted_polls", {"chat_id TEXT", "PRIMARY KEY(chat_id)",
                            "FOREIGN KEY(chat_id) REFERENCES conversations(id) ON DELETE CASCADE"}},
      {"messages", {"id TEXT", "conversation_id TEXT NOT NULL", "sender_id BIGINT NOT NULL",
                    "body TEXT NOT NULL DEFAULT ''", "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                    "edited_at TIMESTAMP", "link_preview TEXT", "reply_to_id TEXT", "quote_text TEXT",
                    "PRIMARY KEY(id)"}},
      {"message_deliveries", {"message_id TEXT NOT NULL", "user_id BIGINT NOT NULL",
                              "PRIMARY KEY(message_id,user_id)"}},
      {"message_hidden", {"message_id TEXT NOT NULL", "user_id BIGINT NOT NULL", "PRIMARY KEY(message_id,user_id)"}},
      {"message_reactions", {"message_id TEXT NOT NULL", "user_id BIGINT NOT NULL", "emoji TEXT NOT NULL",
                             "PRIMARY KEY(message_id,user_id)"}},
      {"message_forwards", {"message_id TEXT", "kind TEXT NOT NULL", "source_id TEXT NOT NULL", "name TEXT NOT NULL",
                            "PRIMARY KEY(message_id)",
                            "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"message_keyboards", {"message_id TEXT", "layout TEXT NOT NULL", "PRIMARY KEY(message_id)",
                             "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"polls", {"message_id TEXT", "spec TEXT NOT NULL", "closed INTEGER NOT NULL DEFAULT 0",
                 "locked INTEGER NOT NULL DEFAULT 0", "revision INTEGER NOT NULL DEFAULT 1", "PRIMARY KEY(message_id)",
                 "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"poll_votes", {"message_id TEXT NOT NULL", "user_id BIGINT NOT NULL", "choices TEXT NOT NULL",
                      "PRIMARY KEY(message_id,user_id)",
                      "FOREIGN KEY(message_id) REFERENCES polls(message_id) ON DELETE CASCADE"}},
      {"chat_pins", {"conversation_id TEXT NOT NULL", "message_id TEXT NOT NULL", "scope_user BIGINT NOT NULL",
                     "actor BIGINT NOT NULL", "stamp BIGINT NOT NULL",
                     "PRIMARY KEY(conversation_id,message_id,scope_user)",
                     "FOREIGN KEY(conversation_id) REFERENCES conversations(id) ON DELETE CASCADE",
                     "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"pin_hidden", {"message_id TEXT NOT NULL", "user_id BIGINT NOT NULL", "stamp BIGINT NOT NULL",
                      "PRIMARY KEY(message_id,user_id)",
                      "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"conversation_pins", {"conversation_id TEXT", "message_id TEXT NOT NULL", "PRIMARY KEY(conversation_id)",
                             "UNIQUE(message_id)",
                             "FOREIGN KEY(conversation_id) REFERENCES conversations(id) ON DELETE CASCADE",
                             "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"post_tags", {"message_id TEXT", "tag TEXT NOT NULL", "PRIMARY KEY(message_id,tag)",
                     "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"attachments", {"id TEXT", "message_id TEXT NOT NULL", "file_name TEXT NOT NULL",
                       "mime_type TEXT NOT NULL DEFAULT 'application/octet-stream'",
                       "size_bytes BIGINT NOT NULL DEFAULT 0", "storage_key TEXT NOT NULL",
                       "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "PRIMARY KEY(id)"}},
      {"media_uploads", {"id TEXT", "user_id BIGINT NOT NULL", "file_name TEXT NOT NULL", "mime_type TEXT NOT NULL",
                         "size_bytes BIGINT NOT NULL", "storage_key TEXT NOT NULL",
                         "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "PRIMARY KEY(id)"}},
      {"managed_bots", {"handle TEXT", "owner_id BIGINT NOT NULL", "status TEXT NOT NULL", "PRIMARY KEY(handle)",
                        "FOREIGN KEY(owner_id) REFERENCES users(id)"}},
      {"bot_tokens", {"handle TEXT", "digest TEXT NOT NULL", "PRIMARY KEY(handle)", "UNIQUE(digest)",
                      "FOREIGN KEY(handle) REFERENCES managed_bots(handle) ON DELETE CASCADE"}},
      {"bot_settings", {"bot_id BIGINT", "greeting TEXT NOT NULL DEFAULT ''",
                        "allow_groups BOOLEAN NOT NULL DEFAULT FALSE", "allow_channels BOOLEAN NOT NULL DEFAULT FALSE",
                        "PRIMARY KEY(bot_id)", "FOREIGN KEY(bot_id) REFERENCES users(id) ON DELETE CASCADE"}},
      {"bot_commands", {"handle TEXT", "commands TEXT NOT NULL", "PRIMARY KEY(handle)",
                        "FOREIGN KEY(handle) REFERENCES managed_bots(handle) ON DELETE CASCADE"}},
      {"bot_dialogs", {"handle TEXT NOT NULL", "chat_id TEXT NOT NULL", "enabled INTEGER NOT NULL DEFAULT 1",
                       "PRIMARY KEY(handle,chat_id)",
                       "FOREIGN KEY(handle) REFERENCES managed_bots(handle) ON DELETE CASCADE"}},
      {"bot_rights", {"chat_id TEXT NOT NULL", "bot_id BIGINT NOT NULL", "read_mode TEXT NOT NULL",
                      "can_send BOOLEAN NOT NULL", "can_delete BOOLEAN NOT NULL", "can_remove BOOLEAN NOT NULL",
                      "PRIMARY KEY(chat_id,bot_id)",
                      "FOREIGN KEY(chat_id,bot_id) REFERENCES conversation_members(conversation_id,user_id) ON "
                      "DELETE CASCADE"}},
      {"bot_updates", {"id SERIAL", "handle TEXT NOT NULL", "chat_id TEXT NOT NULL", "message_id TEXT NOT NULL",
                       "callback TEXT NOT NULL DEFAULT ''", "version TEXT NOT NULL DEFAULT ''",
                       "answered INTEGER NOT NULL DEFAULT 0", "form_data TEXT NOT NULL DEFAULT ''",
                       "actor_id BIGINT NOT NULL DEFAULT 0", "required_mode TEXT NOT NULL DEFAULT 'direct'",
                       "queued_at BIGINT NOT NULL DEFAULT 0", "PRIMARY KEY(id)", "UNIQUE(message_id,version)",
                       "FOREIGN KEY(handle) REFERENCES managed_bots(handle) ON DELETE CASCADE",
                       "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"bot_clicks", {"message_id TEXT NOT NULL", "version TEXT NOT NULL", "PRIMARY KEY(message_id,version)",
                      "FOREIGN KEY(message_id) REFERENCES messages(id) ON DELETE CASCADE"}},
      {"bot_sends", {"bot_id BIGINT NOT NULL", "request_key TEXT NOT NULL", "fingerprint TEXT NOT NULL",
                     "message_id TEXT NOT NULL", "file_id TEXT NOT NULL", "created BIGINT NOT NULL",
                     "PRIMARY KEY(bot_id,request_key)"}},
      {"bot_activity", {"bot_id BIGINT", "user_id BIGINT NOT NULL", "received BIGINT NOT NULL DEFAULT 0",
                        "sent BIGINT NOT NULL DEFAULT 0", "clicks BIGINT NOT NULL DEFAULT 0",
                        "active_at BIGINT NOT NULL DEFAULT 0", "PRIMARY KEY(bot_id,user_id)",
                        "FOREIGN KEY(bot_id) REFERENCES users(id) ON DELETE CASCADE"}},
      {"bot_api_usage", {"bot_id BIGINT", "last_api BIGINT NOT NULL", "PRIMARY KEY(bot_id)",
                         "FOREIGN KEY(bot_id) REFERENCES users(id) ON DELETE CASCADE"}},
  };
  // A std::map built from a list silently drops a repeated key. The count catches a table entered
  // twice, whose second description would otherwise never be compared.
  ASSERT_EQ(want.size(), 49u);
  // Names starting with sqlite_ are SQLite's own, such as the sequence table that AUTOINCREMENT
  // brings with it, and are not part of the schema.
  auto tables = db.fetch(lite ? "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"
                              : "SELECT table_name FROM information_schema.tables WHERE table_schema=current_schema()");
  ASSERT_OK(tables);
  // Comparing sets of names finds missing and surplus tables alike. The per-table check below
  // would not notice an extra one, as it visits only the tables in want.
  std::set<std::string> names;
  for (const Row& t : *tables) names.insert(t[0].toText());
  std::set<std::string> wantNames;
  for (const auto& [name, lines] : want) wantNames.insert(name);
  EXPECT_EQ(names, wantNames);
  // The expected lines go through canonical() as well. That sorts their constraints and, on
  // PostgreSQL, removes NOT NULL from key columns, so one list can describe both databases.
  for (const auto& [name, lines] : want)
    EXPECT_EQ(describeTable(db, name), canonical(lines, driver())) << name;


  EXPECT_EQ(describeIndexes(db), (std::vector<std::string>{
                                     "attachments_storage_key ON attachments(storage_key)",
                                     "bot_queue_age ON bot_updates(queued_at)",
                                     "bot_send_age ON bot_sends(created)",
                                     "conversations_slug_unique ON conversations(slug) UNIQUE PARTIAL",
                                     "message_reactions_message ON message_reactions(message_id)",
                                     "messages_conversation_created ON messages(conversation_id,created_at)",
                                     "messages_created ON messages(created_at,id)",
                                     "post_tags_lookup ON post_tags(tag,message_id)",
                                 }));
  // The CHECKs: one settings row, one policy row, a 0/1 policy.
  for (const char* sql : {"INSERT INTO server_settings VALUES(2,'i','{}')",
                          "INSERT INTO update_policy VALUES(2,0)", "INSERT INTO update_policy VALUES(1,2)"})
    EXPECT_FALSE(db.exec(sql).ok()) << sql;

  // Defaults, booleans and the partial unique slug index.
  ASSERT_OK(db.exec("INSERT INTO users(email,password_hash) VALUES(?,?)", {Value("a@x"), Value("!")}));
  auto u = db.fetchRow("SELECT id, display_name, age, avatar_key, role, created_at FROM users");
  ASSERT_OK(u);
  EXPECT_EQ((*u)[0].toInt(), 1);
  EXPECT_EQ((*u)[4].toText(), "user");
  // The database's default is compared with the program's clock. Ten minutes allow for a slow
  // machine or clocks slightly apart, while a default written in local time would usually be out
  // by hours.
  EXPECT_LT(std::chrono::abs((*u)[5].toTime() - now()), std::chrono::minutes(10));
  ASSERT_OK(db.exec("INSERT INTO member_profiles(user_id) VALUES(1)"));
  auto preview = db.fetchRow("SELECT preview FROM member_profiles");
  ASSERT_OK(preview);
  // The default FALSE is stored as an integer on SQLite, so its text is "0" there and "false" on
  // PostgreSQL.
  EXPECT_EQ((*preview)[0].toText(), lite ? "0" : "false");
  // The four rows share one name, so names may repeat. g3 and w1 also share the slug 'news', which
  // shows that the unique index does not cover both of their kinds. The channel inserted next is
  // refused for that slug, so channels share their slugs with one of the two.
  for (auto [id, kind, slug] : {std::tuple{"g1", "group", ""}, {"g2", "group", ""}, {"g3", "group", "news"},
                                {"w1", "wall", "news"}})
    ASSERT_OK(db.exec("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES(?,?,'same',?,1)",
                      {Value(id), Value(kind), Value(slug)}));
  auto clash = db.exec("INSERT INTO conversations(id,kind,name,slug,owner_id) VALUES('c1','channel','same','news',1)");
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(clash.error().is(ErrorKind::UniqueViolation));
}

// Builds one row in every table involved, then deletes parents from the bottom up and checks what
// went with them and what was meant to stay.
TEST_P(Storage, DeletionCascades) {
  auto db = open();
  ASSERT_TRUE(db);
  // The order matters because references are checked at each insert: messages before polls, polls
  // before votes, the bot before its updates, members before mutes and rights.
  // wall_subscriptions(1,2) means author 1 and reader 2, and its key points at
  // contacts(user_id,contact_id) as (reader, author), so the contact has to be (2,1).
  for (const char* sql : {
           "INSERT INTO users(email,password_hash) VALUES('a','!')",
           "INSERT INTO conversations(id,kind,name,owner_id) VALUES('c','channel','c',1)",
           "INSERT INTO messages(id,conversation_id,sender_id,body) VALUES('m','c',1,'hi')",
           "INSERT INTO managed_bots(handle,owner_id,status) VALUES('bot',1,'active')",
           "INSERT INTO polls(message_id,spec) VALUES('m','{}')",
           "INSERT INTO poll_votes(message_id,user_id,choices) VALUES('m',1,'[0]')",
           "INSERT INTO chat_pins VALUES('c','m',0,1,5)",
           "INSERT INTO pin_hidden VALUES('m',1,5)",
           "INSERT INTO post_tags VALUES('m','news')",
           "INSERT INTO bot_updates(handle,chat_id,message_id) VALUES('bot','c','m')",
           "INSERT INTO message_reactions VALUES('m',1,'x')",
           "INSERT INTO conversation_members(conversation_id,user_id) VALUES('c',1)",
           "INSERT INTO conversation_push_mutes VALUES('c',1)",
           "INSERT INTO contacts VALUES(2,1)",
           "INSERT INTO wall_subscriptions VALUES(1,2)",
           "INSERT INTO bot_clicks VALUES('m','k')",
           "INSERT INTO message_forwards VALUES('m','user','1','a')",
           "INSERT INTO message_keyboards VALUES('m','[]')",
           "INSERT INTO conversation_pins VALUES('c','m')",
           "INSERT INTO bot_rights VALUES('c',1,'all',TRUE,FALSE,FALSE)",
       })
    ASSERT_OK(db->exec(sql));
  ASSERT_OK(db->exec("DELETE FROM messages WHERE id='m'"));
  // poll_votes does not reference messages. It is emptied in two stages: the message takes its
  // poll along, and the poll takes its votes.
  for (const char* t : {"polls", "poll_votes", "chat_pins", "pin_hidden", "post_tags", "bot_updates", "bot_clicks",
                        "message_forwards", "message_keyboards", "conversation_pins"})
    EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  // message_reactions declares no foreign key, so its row outlives the message. Code that deletes
  // messages has to remove reactions itself.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM message_reactions"), 1);
  // Mutes and bot rights point at the pair (conversation, user) in the member table, so ending a
  // membership clears both without the conversation being touched.
  ASSERT_OK(db->exec("DELETE FROM conversation_members"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM conversation_push_mutes"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM bot_rights"), 0);
  ASSERT_OK(db->exec("DELETE FROM contacts"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM wall_subscriptions"), 0);
  // managed_bots.owner_id references users without a delete action, and the bot is still there.
  // The user therefore cannot be deleted, and the error has a kind that callers can test for.
  auto owner = db->exec("DELETE FROM users WHERE id=1");
  ASSERT_FALSE(owner.ok());
  EXPECT_TRUE(owner.error().is(ErrorKind::ForeignKey)) << owner.error().message();
}

// Follows the ways a transaction can end: commit, rollback, being dropped, a failed statement
// inside it, a body handed to transact(), and a snapshot. The counts build on each other, so users
// is brought back to rows 'a' and 'b' between the parts.
TEST_P(Storage, Transactions) {
  auto db = open();
  ASSERT_TRUE(db);
  {
    // The braces end the life of tx before the next part begins. A transaction that stayed alive
    // would keep its connection, and on SQLite that is the one connection every write needs.
    auto tx = db->begin();
    ASSERT_OK(tx);
    ASSERT_OK((*tx)->exec("INSERT INTO users(email,password_hash) VALUES('a','!')"));
    // fetchRow() also runs statements that write and return rows. 'a' took id 1 in this
    // transaction, so 'b' gets 2.
    auto ret = (*tx)->fetchRow("INSERT INTO users(email,password_hash) VALUES(?,'!') RETURNING id", {Value("b")});
    ASSERT_OK(ret);
    EXPECT_EQ((*ret)[0].toInt(), 2);
    // commit() and rollback() return an error value, so false means that it worked.
    ASSERT_FALSE((*tx)->commit());
    EXPECT_TRUE((*tx)->commit());  // only once
  }
  {
    auto tx = db->begin();
    ASSERT_OK(tx);
    ASSERT_OK((*tx)->exec("INSERT INTO users(email,password_hash) VALUES('c','!')"));
  }  // dropped: rolled back
  {
    auto tx = db->begin();
    ASSERT_OK(tx);
    // Deletes everything and then takes it back, so the count of 2 below shows at once that the
    // rollback restored both rows and that the dropped transaction left no 'c'.
    ASSERT_OK((*tx)->exec("DELETE FROM users"));
    ASSERT_FALSE((*tx)->rollback());
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 2);
  {
    // A failed statement aborts a PostgreSQL transaction, whose COMMIT then
    // rolls back; SQLite undoes only the statement. Either way the answer
    // of commit tells what happened.
    auto tx = db->begin();
    ASSERT_OK(tx);
    ASSERT_OK((*tx)->exec("INSERT INTO users(email,password_hash) VALUES('f','!')"));
    // 'a' has been in the table since the first part, so this insert breaks the unique email.
    EXPECT_FALSE((*tx)->exec("INSERT INTO users(email,password_hash) VALUES('a','!')").ok());
    Error err = (*tx)->commit();
    // On PostgreSQL commit() has to report that nothing was saved, even though the server accepts
    // COMMIT in an aborted transaction and quietly rolls back. On SQLite the insert of 'f'
    // survives the failed statement and is committed.
    EXPECT_EQ(bool(err), driver() == Driver::Postgres) << err.message();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users WHERE email='f'"), err ? 0 : 1);
    // Removes the row that exists only on SQLite, so that the counts further down are the same on
    // both drivers. Where there is no such row it changes nothing.
    ASSERT_OK(db->exec("DELETE FROM users WHERE email='f'"));
  }

  // A body given whole: committed when it returns no error; rolled back,
  // with its error kept, when it does.
  auto insert = [](Queryer& tx, const char* email) -> Error {
    auto r = tx.exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
    return r.ok() ? Error() : r.error();
  };
  EXPECT_FALSE(db->transact([&](Queryer& tx) { return insert(tx, "g"); }));
  // 'h' goes in, then 'a' fails as a duplicate. The body returns that error, so 'h' must vanish as
  // well, and the count over 'g' and 'h' below is 1.
  Error dup = db->transact([&](Queryer& tx) {
    if (Error e = insert(tx, "h")) return e;
    return insert(tx, "a");
  });
  EXPECT_TRUE(dup.is(ErrorKind::UniqueViolation)) << dup.message();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users WHERE email IN ('g','h')"), 1);
  ASSERT_OK(db->exec("DELETE FROM users WHERE email='g'"));

  // A snapshot does not see what commits after it began.
  auto snap = db->beginSnapshot();
  ASSERT_OK(snap);
  EXPECT_EQ(count(**snap, "SELECT COUNT(*) FROM users"), 2);
  // Written through another connection while the snapshot is still open. On SQLite this needs the
  // write-ahead log, where a reader does not hold up a writer. The snapshot still counts 2
  // afterwards.
  ASSERT_OK(db->exec("INSERT INTO users(email,password_hash) VALUES('d','!')"));
  EXPECT_EQ(count(**snap, "SELECT COUNT(*) FROM users"), 2);
  if (driver() == Driver::Postgres) {
    // On PostgreSQL the snapshot also refuses to write; that refusal is checked for this driver
    // only.
    EXPECT_FALSE((*snap)->exec("INSERT INTO users(email,password_hash) VALUES('e','!')").ok());
  }
  (*snap)->rollback();
  // 'a', 'b' and the 'd' that was inserted beside the snapshot.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 3);
}

TEST_P(Storage, PoolHoldsAtMostSixteen) {
  auto db = raw();
  ASSERT_TRUE(db);
  std::vector<std::unique_ptr<Conn>> held;
  // On SQLite one of the sixteen is the connection that every write goes
  // through, so fifteen can be leased.
  const int leases = driver() == Driver::SQLite ? 15 : 16;
  for (int i = 0; i < leases; ++i) {
    auto c = db->acquire();
    ASSERT_OK(c);
    held.push_back(std::move(*c));
  }
  // Atomic because the waiter thread sets it while this thread reads it.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = db->acquire();
    got = c.ok();
  });
  // Gives the waiter time to get a connection it should not get. If the thread starts late, the
  // check below still holds, so a slow machine cannot make this test fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  // Destroying a Conn hands its connection back, and that must wake the waiter. Without the
  // wake-up the join below would never return.
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());
  held.clear();
  db->close();
  // A closed pool must answer with the kind Closed at once and not wait for a connection that will
  // never come.
  auto closed = db->fetch("SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().is(ErrorKind::Closed));
}

// Statements outside transactions wait as jobs when every connection is
// busy: each gets its own answer once a connection comes back, and closing
// the pool ends those still waiting instead of leaving them hanging.
TEST_P(Storage, StatementsQueueForBusyConnections) {
  auto db = raw();
  ASSERT_TRUE(db);
  const int leases = driver() == Driver::SQLite ? 15 : 16;
  // Takes out the given number of connections and keeps them in held; they stay leased until their
  // entries are destroyed.
  auto heldFor = [&](std::vector<std::unique_ptr<Conn>>& held) {
    for (int i = 0; i < leases; ++i) {
      auto c = db->acquire();
      ASSERT_OK(c);
      held.push_back(std::move(*c));
    }
  };
  std::vector<std::unique_ptr<Conn>> held;
  heldFor(held);
  held.pop_back();  // one connection left for everybody's statements
  // That makes 480 statements from 24 threads through a single free connection, so most of them
  // have to queue.
  constexpr int kThreads = 24, kEach = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each statement asks for a number of its own: thread 3 at step 7 sends 3007 and must get
        // 3008. An answer delivered to the wrong caller is therefore noticed. kEach has to stay
        // below 1000 for the numbers to remain distinct.
        int64_t want = t * 1000 + i;
        // The CAST gives the bare placeholder a type, which PostgreSQL needs in order to work out
        // the addition. The largest number sent is 23019, well within INTEGER.
        auto row = db->fetchRow("SELECT CAST(? AS INTEGER) + 1", {Value(want)});
        if (!row.ok() || (*row)[0].toInt() != want + 1) wrong++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  // The threads have been joined, so the one free connection is idle again and can be leased here
  // without waiting.
  auto last = db->acquire();  // now every connection is leased
  ASSERT_OK(last);
  std::vector<std::future<Result<Row>>> waiting;
  // launch::async makes each call start on a thread of its own. Under the default policy a call
  // may be put off until get(), and then nothing would be waiting in the queue when the pool
  // closes.
  for (int i = 0; i < 8; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return db->fetchRow("SELECT 1"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Called while this same thread still holds every lease, so close() may not wait for leases to
  // come back. A statement that had not queued yet finds the pool closed and gets the same kind of
  // error.
  db->close();
  for (auto& w : waiting) {
    // wait_for turns a statement that is never answered into a failure with a message, where get()
    // alone would block.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a queued statement hangs";
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();
  }
  // The leases are given back after the pool was closed, which therefore has to work too. db is
  // declared before them and outlives them.
  held.clear();
  last->reset();
}

// Opening a database that is up to date must not touch it: no hook, no new history entry, and the
// same time on the existing one.
TEST_P(Storage, CompleteHistoryIsLeftAlone) {
  auto first = open();
  ASSERT_TRUE(first);
  auto stamp = first->fetchRow("SELECT applied_at FROM schema_migrations WHERE version=?", {Value(kPolicy)});
  ASSERT_OK(stamp);
  first->close();
  int hooks = 0;
  auto again = OpenWith(cfg(), [&](DB&) { ++hooks; return Error(); });
  ASSERT_OK(again);
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(history(**again), (Ids{1, 2, kPolicy}));
  auto same = (*again)->fetchRow("SELECT applied_at FROM schema_migrations WHERE version=?", {Value(kPolicy)});
  ASSERT_OK(same);
  // An entry that was deleted and written again would carry a new applied_at, even though the list
  // of ids would look the same.
  EXPECT_EQ((*same)[0].toTime(), (*stamp)[0].toTime());
}

TEST_P(Storage, IncompleteOrMissingHistoryIsUpgradedAfterTheHook) {
  // undo turns a complete database back into an older one by removing what the later step, or the
  // history itself, had added.
  struct Case { const char* name; std::vector<const char*> undo; };
  Case cases[] = {
      {"history 1, 2", {"DROP TABLE update_policy", "DELETE FROM schema_migrations WHERE version=261216120000"}},
      {"no history", {"DROP TABLE update_policy", "DROP TABLE schema_migrations"}},
  };
  // Both cases share this database. The upgrade at the end of the first leaves it complete again,
  // which is what the second starts from. In that one the tables exist without a history table, so
  // the baseline has to run over a full schema and leave it working.
  auto db = open();
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sql : c.undo) ASSERT_OK(db->exec(sql));
    int hooks = 0;
    bool sawOldSchema = false;
    // The hook is the caller's last chance to save the database as it was, so it must run before
    // the first change. It looks for update_policy, which the upgrade is about to create, and must
    // not find it.
    ASSERT_FALSE(Upgrade(*db, [&](DB& d) {
      ++hooks;
      sawOldSchema = !*exists(d, "update_policy");
      return Error();
    }));
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(sawOldSchema);
    EXPECT_EQ(history(*db), (Ids{1, 2, kPolicy}));
  }
}

TEST_P(Storage, RefusedHistories) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case { Ids ids; std::string err; };
  // The refusals known from Validate(), now read from a real table. The last entry stays in the
  // database after the loop and is what Open() meets below.
  Case cases[] = {
      {{1, 2, 999}, "unknown migration 999"},
      {{1}, "unknown migration history"},
      {{}, "unknown migration history"},
      {{1, 2, kPolicy, kPolicy + 1}, "unknown migration history"},
  };
  for (const auto& c : cases) {
    // The table is emptied but not dropped, and that is a different state: a missing history table
    // means an older database to be repaired, while an empty one is refused.
    ASSERT_OK(db->exec("DELETE FROM schema_migrations"));
    for (int64_t id : c.ids) ASSERT_OK(db->exec("INSERT INTO schema_migrations(version) VALUES(?)", {Value(id)}));
    int hooks = 0;
    Error err = Upgrade(*db, [&](DB&) { ++hooks; return Error(); });
    EXPECT_EQ(err.message(), c.err);
    // Validation comes before the hook, so a database that will not be upgraded is not put through
    // the caller's preparation either.
    EXPECT_EQ(hooks, 0);
    // A refusal leaves the history exactly as it was found.
    EXPECT_EQ(history(*db), c.ids);
  }
  db->close();
  // Open gives the same refusal.
  auto refused = Open(cfg());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unknown migration history");
}

TEST_P(Storage, HookAndMigrationFailuresStopTheUpgrade) {
  auto db = open();
  ASSERT_TRUE(db);
  // Forgets the step but keeps its table. The hook part needs a step that is still to be run, and
  // the part after it needs that step to fail.
  ASSERT_OK(db->exec("DELETE FROM schema_migrations WHERE version=?", {Value(kPolicy)}));

  Error hookErr = Upgrade(*db, [](DB&) { return Error("archive failed", ErrorKind::FileNotFound); });
  // The prefix tells where the upgrade stopped, while the kind of the hook's own error survives,
  // so callers can still react to FileNotFound.
  EXPECT_EQ(hookErr.message(), "before migration: archive failed");
  EXPECT_TRUE(hookErr.is(ErrorKind::FileNotFound));
  EXPECT_EQ(history(*db), (Ids{1, 2}));

  // update_policy is still there, so the migration's CREATE TABLE fails.
  Error err = Upgrade(*db);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this tests the prefix. It names protocol
  // and id of the failing step, and the database's own message follows.
  EXPECT_EQ(err.message().rfind("migration p1/261216120000: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("update_policy"), std::string::npos) << err.message();
  // The entry for a step is written together with its changes, so a step that failed is not in the
  // history and will be tried again by the next upgrade.
  EXPECT_EQ(history(*db), (Ids{1, 2}));

  // A failing step keeps the ones committed before it.
  ASSERT_OK(db->exec("DROP TABLE update_policy"));
  // A copy of the real chain with one more step whose SQL cannot be parsed. Its id is higher than
  // kPolicy, so it runs last.
  std::vector<Step> steps = chain();
  steps.push_back(Step{261217000000, 1, "CREATE TABLE broken("});
  err = upgradeWith(*db, {}, steps);
  EXPECT_EQ(err.message().rfind("migration p1/261217000000: ", 0), 0u) << err.message();
  // kPolicy ran and was committed before the broken step began. One transaction around all steps
  // would have lost it too.
  EXPECT_EQ(history(*db), (Ids{1, 2, kPolicy}));
}

// A restore happens in two stages: PrepareRestore() builds the schema as it was for the history of
// the saved data, and FinishRestore() then runs the steps that came later. Data saved in an older
// form thus meets the tables it was made for.
TEST_P(Storage, RestoreHooks) {
  auto db = raw();
  ASSERT_TRUE(db);
  ASSERT_FALSE(PrepareRestore(*db, {1, 2}));
  EXPECT_EQ(history(*db), (Ids{1, 2}));
  EXPECT_FALSE(*exists(*db, "update_policy"));
  {
    // FinishRestore() works inside the caller's transaction and leaves the commit to the caller,
    // so the remaining steps take effect together with whatever else that transaction did.
    auto tx = db->begin();
    ASSERT_OK(tx);
    ASSERT_FALSE(FinishRestore(**tx, {1, 2}));
    ASSERT_FALSE((*tx)->commit());
  }
  EXPECT_EQ(history(*db), (Ids{1, 2, kPolicy}));
  EXPECT_TRUE(*exists(*db, "update_policy"));
  // The database has moved on to kPolicy by now, so it can no longer be prepared for {1, 2}. The
  // unknown id 5 on the next line is reported ahead of that, which shows that the requested
  // history is checked first.
  EXPECT_EQ(PrepareRestore(*db, {1, 2}).message(), "restore requires a fresh database");
  EXPECT_EQ(PrepareRestore(*db, {1, 2, 5}).message(), "unknown migration 5");
  // Asking for the history the database already has is accepted, although it is not empty.
  EXPECT_FALSE(PrepareRestore(*db, {1, 2, kPolicy}));
}

// A database made the way releases before the history table made it.
TEST_P(Storage, BaselineRepairsAnOlderDatabase) {
  auto db = raw();
  ASSERT_TRUE(db);
  const bool lite = driver() == Driver::SQLite;
  // The spelling of an auto-numbered key is the one part of these old tables that differs between
  // the databases.
  const std::string serial = lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY";
  // The elements of a braced list in a range-for must share one type, hence std::string around the
  // plain literals beside the two that are concatenated. User 1 is the owner and user 2 the bot.
  // The tables lack the later columns, and conversations still has the unique index on names.
  for (const std::string& sql : {
           "CREATE TABLE users(id " + serial + ", email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, "
           "display_name TEXT NOT NULL DEFAULT '', age INTEGER NOT NULL DEFAULT 0, avatar_key TEXT NOT NULL DEFAULT "
           "'', role TEXT NOT NULL DEFAULT 'user', created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
           std::string("CREATE TABLE conversations(id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, "
                       "owner_id BIGINT NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"),
           std::string("CREATE UNIQUE INDEX conversations_name_unique ON conversations(name)"),
           std::string("CREATE TABLE messages(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, sender_id BIGINT "
                       "NOT NULL, body TEXT NOT NULL DEFAULT '', created_at TIMESTAMP NOT NULL DEFAULT "
                       "CURRENT_TIMESTAMP, edited_at TIMESTAMP NULL)"),
           std::string("CREATE TABLE managed_bots(handle TEXT PRIMARY KEY, owner_id BIGINT NOT NULL REFERENCES "
                       "users(id), status TEXT NOT NULL)"),
           "CREATE TABLE bot_updates(id " + serial + ", handle TEXT NOT NULL, chat_id TEXT NOT NULL, message_id TEXT "
           "NOT NULL)",
           std::string("CREATE TABLE direct_conversations(user_low BIGINT NOT NULL, user_high BIGINT NOT NULL, "
                       "conversation_id TEXT NOT NULL UNIQUE, PRIMARY KEY(user_low,user_high))"),
           std::string("CREATE TABLE conversation_pins(conversation_id TEXT PRIMARY KEY, message_id TEXT NOT NULL "
                       "UNIQUE)"),
           std::string("INSERT INTO users(email,password_hash) VALUES('owner@x','h')"),
           std::string("INSERT INTO users(email,password_hash,role) VALUES('@helper','!','managed_bot')"),
           std::string("INSERT INTO managed_bots VALUES('helper',1,'active')"),
           std::string("INSERT INTO conversations(id,kind,name,owner_id) VALUES('d1','direct','',1)"),
           std::string("INSERT INTO conversations(id,kind,name,owner_id) VALUES('ch','channel','Ch',1)"),
           std::string("INSERT INTO conversations(id,kind,name,owner_id) VALUES('gr','group','Gr',1)"),
           std::string("INSERT INTO direct_conversations VALUES(1,2,'d1')"),
           std::string("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES('md','d1',1,'hello')"),
           std::string("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES('mg','gr',1,'#grouptag')"),
           std::string("INSERT INTO bot_updates(id,handle,chat_id,message_id) VALUES(40,'helper','d1','md')"),
           std::string("INSERT INTO bot_updates(id,handle,chat_id,message_id) VALUES(41,'helper','d1','mg')"),
           std::string("INSERT INTO conversation_pins VALUES('ch','md')"),
       })
    ASSERT_OK(db->exec(sql));
  // 130 channel posts with a tag: three pages of the backfill.
  {
    auto tx = db->begin();
    ASSERT_OK(tx);
    for (int i = 0; i < 130; ++i) {
      char id[16];
      // Padding to three digits makes the text order of the ids the same as their numeric order,
      // p000 to p129.
      std::snprintf(id, sizeof id, "p%03d", i);
      // i % 3 spreads three tags over 130 posts: 44 get #Tag0 and 43 each get #Tag1 and #Tag2,
      // while #common is in every one. These are the numbers checked at the end.
      ASSERT_OK((*tx)->exec("INSERT INTO messages(id,conversation_id,sender_id,body) VALUES(?,'ch',1,?)",
                            {Value(id), Value("post #Tag" + std::to_string(i % 3) + " #common")}));
    }
    ASSERT_FALSE((*tx)->commit());
  }
  // Cut down to whole seconds, so it cannot be later than a queued_at that the upgrade takes from
  // the clock afterwards.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  int hooks = 0;
  ASSERT_FALSE(Upgrade(*db, [&](DB&) { ++hooks; return Error(); }));
  // The database has content but no history, so it counts as an existing one and the hook runs,
  // once for the whole upgrade.
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(history(*db), (Ids{1, 2, kPolicy}));
  EXPECT_FALSE(*exists(*db, "bot_events_next"));

  // The obsolete index is gone: names may repeat.
  ASSERT_OK(db->exec("INSERT INTO conversations(id,kind,name,owner_id) VALUES('gr2','group','Gr',1)"));
  // slug added, empty everywhere.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM conversations WHERE slug=''"), 4);
  // Message columns added, NULL for old rows.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM messages WHERE link_preview IS NULL AND reply_to_id IS NULL AND "
                       "quote_text IS NULL"), 132);
  // Old queue rows keep their ids and take defaults.
  auto q = db->fetch("SELECT id,handle,chat_id,message_id,callback,version,answered,required_mode,actor_id,"
                     "form_data,queued_at FROM bot_updates ORDER BY id");
  ASSERT_OK(q);
  ASSERT_EQ(q->size(), 2u);
  // The ids are kept and not renumbered, and the second row is still the one for message 'mg'.
  EXPECT_EQ((*q)[0][0].toInt(), 40);
  EXPECT_EQ((*q)[1][0].toInt(), 41);
  EXPECT_EQ((*q)[1][3].toText(), "mg");
  for (const Row& r : *q) {
    EXPECT_EQ(r[1].toText(), "helper");
    // The three texts are joined so that one comparison shows all of them to be empty.
    EXPECT_EQ(r[4].toText() + r[5].toText() + r[9].toText(), "");
    EXPECT_EQ(r[6].toInt(), 0);
    EXPECT_EQ(r[7].toText(), "direct");
    EXPECT_EQ(r[8].toInt(), 0);
    // Old rows are given the time of the upgrade in seconds and not the column's default of 0,
    // which would make them look extremely old. The 600 seconds leave room for a slow run.
    EXPECT_GE(r[10].toInt(), before);
    EXPECT_LE(r[10].toInt(), before + 600);
  }
  // The next id follows the largest kept one.
  auto next = db->fetchRow("INSERT INTO bot_updates(handle,chat_id,message_id,version) VALUES('helper','d1','md',"
                           "'x') RETURNING id");
  ASSERT_OK(next);
  // Rows 40 and 41 were stored with explicit ids, which do not move a PostgreSQL sequence by
  // themselves, so the upgrade has to set it. The insert uses version 'x' because message 'md'
  // already has a row, and message and version together must be unique.
  EXPECT_EQ((*next)[0].toInt(), 42);
  // Derived bot tables.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM bot_dialogs WHERE handle='helper' AND chat_id='d1' AND enabled=1"), 1);
  // Worked out from the direct conversation between user 1 and user 2, the bot's own account.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM bot_activity WHERE bot_id=2 AND user_id=1"), 1);
  // The old pin became a shared pin by the owner.
  auto pin = db->fetch("SELECT conversation_id,message_id,scope_user,actor,stamp FROM chat_pins");
  ASSERT_OK(pin);
  ASSERT_EQ(pin->size(), 1u);
  EXPECT_EQ((*pin)[0][0].toText() + "/" + (*pin)[0][1].toText(), "ch/md");
  // Scope 0 stands for a pin that everybody sees. The actor is user 1, the owner of 'ch', because
  // the old table did not say who had pinned the message. The stamp is 0, as the time was not kept
  // either.
  EXPECT_EQ((*pin)[0][2].toInt(), 0);
  EXPECT_EQ((*pin)[0][3].toInt(), 1);
  EXPECT_EQ((*pin)[0][4].toInt(), 0);
  // Hashtags of channel posts, not of group messages.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM post_tags WHERE tag='common'"), 130);
  // The posts say "#Tag1" and the index holds "tag1", so the backfill uses the same lower-casing
  // as hashtags().
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM post_tags WHERE tag='tag1'"), 43);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM post_tags WHERE tag='grouptag'"), 0);

  // Running the step again adds nothing: the pin move is recorded, the
  // backfill level is recorded.
  ASSERT_OK(db->exec("DELETE FROM chat_pins"));
  // With both tables emptied, anything that a second run copied or indexed again would show up as
  // rows.
  ASSERT_OK(db->exec("DELETE FROM post_tags"));
  // Called directly, because Upgrade() would see the complete history and do nothing. A pin that
  // somebody has removed since must not come back.
  ASSERT_FALSE(baseline(*db));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM chat_pins"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM post_tags"), 0);
  EXPECT_EQ(history(*db), (Ids{1, 2, kPolicy}));
}

// The baseline is one transaction, table creation included, which both databases can roll back. A
// half-repaired database would be worse than an old one, since the next attempt would start from a
// state that no release ever made.
TEST_P(Storage, FailedBaselineLeavesTheDatabaseAsItWas) {
  auto db = raw();
  ASSERT_TRUE(db);
  // A conversation_pins row whose conversation has no owner column makes
  // the pin move fail.
  ASSERT_OK(db->exec("CREATE TABLE conversations(id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL)"));
  ASSERT_OK(db->exec("INSERT INTO conversations VALUES('c','group','n')"));
  Error err = baseline(*db);
  ASSERT_TRUE(err);
  // Neither the history table nor users was there before, so finding one of them would mean that
  // part of the step had been kept.
  EXPECT_FALSE(*exists(*db, "schema_migrations"));
  EXPECT_FALSE(*exists(*db, "users"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM conversations"), 1);
}

// PostgreSQL accepts a connection string either as key=value pairs or as a URL, and Raw() has to
// take both.
TEST_P(Storage, DSNForms) {
  if (driver() != Driver::Postgres) GTEST_SKIP() << "PostgreSQL connection strings";
  // The harness gives key=value pairs; the server's own DSN is what the
  // test script sets, a URL there.
  auto kv = Raw(cfg());
  ASSERT_OK(kv);
  // Comes from the environment, so the variable must be set when this suite runs for PostgreSQL.
  Config url{"postgres", "", std::getenv("VELKO_TEST_POSTGRES_DSN")};
  auto byURL = Raw(url);
  ASSERT_OK(byURL);
  EXPECT_EQ(count(**byURL, "SELECT 1"), 1);
  // Nothing is expected to listen on port 1, so the connection fails, and the timeout limits the
  // wait to about two seconds. Raw() must report this itself and not leave it to the first query.
  Config bad{"postgres", "", "postgres://nobody@127.0.0.1:1/none?connect_timeout=2"};
  EXPECT_FALSE(Raw(bad).ok());
}

// Sixteen writers at once on SQLite: every commit lands, none fails busy.
TEST(SQLiteWriters, WaitForEachOther) {
  ASSERT_FALSE(release::Load());
  // Declared before db, so it is destroyed after it: the database is still there while the pool
  // shuts down.
  auto fresh = testing::FreshDatabase::create(Driver::SQLite);
  ASSERT_OK(fresh);
  auto db = Open((*fresh)->config());
  ASSERT_OK(db);
  constexpr int kThreads = 16, kEach = 40;
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex errMu;
  auto fail = [&](const Error& e) {
    // The increment hands the old value 0 to exactly one thread, so only that one writes
    // firstError and the first failure is the one reported. It is read after the joins.
    if (failures++ == 0) {
      std::lock_guard lock(errMu);
      firstError = e.message();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step make every address unique, for example "3-17". A unique violation can
        // then come only from the deliberate duplicates.
        std::string email = std::to_string(t) + "-" + std::to_string(i);
        // The four remainders of i / 4 exercise four ways to write: 0 reads and then writes in a
        // transaction, 1 is a single statement, 2 is rolled back, and 3 hands a body to
        // transact(). Each thread goes through them in turn, so all four run side by side.
        if (i % 4 == 2) {
          // A transaction that fails and rolls back takes only its own rows
          // with it, whoever else committed beside it.
          auto tx = (*db)->begin();
          if (!tx.ok()) { fail(tx.error()); continue; }
          auto ins = (*tx)->exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
          if (!ins.ok()) { fail(ins.error()); continue; }
          // The duplicate undoes just this statement on SQLite, so the transaction is still open
          // and the explicit rollback below must succeed.
          auto dup = (*tx)->exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
          if (dup.ok() || !dup.error().is(ErrorKind::UniqueViolation)) fail(Error("duplicate accepted"));
          if (Error e = (*tx)->rollback()) fail(e);
        } else if (i % 2 == 0) {
          // Read, then write, in one transaction: the pattern that deadlocks
          // when the write lock is taken late.
          auto tx = (*db)->begin();
          if (!tx.ok()) { fail(tx.error()); continue; }
          // In write-ahead mode a transaction that has read cannot become a writer once another
          // one has committed in between; SQLite answers busy and waiting does not help. begin()
          // therefore has to take the write lock before this read.
          auto n = (*tx)->fetchRow("SELECT COUNT(*) FROM users");
          if (!n.ok()) { fail(n.error()); continue; }
          auto ins = (*tx)->exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
          if (!ins.ok()) { fail(ins.error()); continue; }
          if (Error e = (*tx)->commit()) fail(e);
        } else if (i % 4 == 1) {
          auto ins = (*db)->exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
          if (!ins.ok()) fail(ins.error());
        } else {
          // Bodies given whole share batches with each other; one that
          // fails (every other thread's) undoes only its own row.
          Error err = (*db)->transact([&](Queryer& tx) -> Error {
            auto ins = tx.exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
            if (!ins.ok()) return ins.error();
            // Even threads stop here and are committed. Odd ones go on to a duplicate and return
            // its error, so successes and failures are mixed among the bodies that run at the same
            // time.
            if (t % 2 == 0) return Error();
            auto dup = tx.exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value(email)});
            return dup.ok() ? Error() : dup.error();
          });
          if (t % 2 == 0 && err) fail(err);
          // For odd threads success would be wrong, and so would another kind of error. The
          // failure must reach the very caller whose body caused it.
          if (t % 2 == 1 && !err.is(ErrorKind::UniqueViolation)) fail(Error("duplicate accepted: " + err.message()));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << firstError;
  // Remainders 0 and 1 keep half of the 640 attempts, 320 rows. Remainder 3 keeps its rows only
  // for the 8 even threads, 10 each, so 80 more. Remainder 2 keeps none, which makes 400.
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM users"), kThreads * kEach / 2 + kThreads / 2 * kEach / 4);
  // Step 2 of every thread was rolled back. The pattern needs the hyphen directly before the 2, so
  // steps such as 12 do not match.
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM users WHERE email LIKE '%-2'"), 0);
}

// Writers waiting for the writer connection hold no reader, so the
// transaction that holds the writer can still read through the handle.
TEST(SQLiteWriters, WaitingWritersLeaveReadersFree) {
  ASSERT_FALSE(release::Load());
  auto fresh = testing::FreshDatabase::create(Driver::SQLite);
  ASSERT_OK(fresh);
  auto db = Open((*fresh)->config());
  ASSERT_OK(db);
  // Holds the writer connection until the commit near the end, so every other write in this test
  // has to wait.
  auto tx = (*db)->begin();
  ASSERT_OK(tx);
  ASSERT_OK((*tx)->exec("INSERT INTO users(email,password_hash) VALUES('holder','!')"));
  std::vector<std::thread> waiting;
  // Twenty is more than the fifteen connections that can serve reads. If each waiting writer kept
  // one of them, none would be left for the read below.
  for (int i = 0; i < 20; ++i) {
    waiting.emplace_back([&, i] {
      // Odd threads wait inside a single statement, even ones inside begin(), because both ways
      // have to queue without holding a reader.
      if (i % 2) {
        (*db)->exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value("w" + std::to_string(i))});
      } else if (auto t = (*db)->begin(); t.ok()) {
        (*t)->exec("INSERT INTO users(email,password_hash) VALUES(?,'!')", {Value("t" + std::to_string(i))});
        (*t)->commit();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Runs on its own thread so that the wait can be limited. It goes through the handle, not
  // through tx, and so needs a free reading connection.
  auto read = std::async(std::launch::async, [&] { return (*db)->fetchRow("SELECT COUNT(*) FROM users"); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reader starved";
  ASSERT_OK(read.get());
  // The commit has to come before the joins: the waiting threads can finish only once the writer
  // is free, and joining first would block for good.
  ASSERT_FALSE((*tx)->commit());
  for (auto& t : waiting) t.join();
  // The holder's row and one from each of the twenty threads.
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM users"), 21);
}

// Commits larger than one write of the file layer (it gathers the log's
// writes and hands them on in pieces): readers see them whole, and so does
// the database opened again.
TEST(SQLiteWriters, LargeCommitsAreReadWhole) {
  ASSERT_FALSE(release::Load());
  auto fresh = testing::FreshDatabase::create(Driver::SQLite);
  ASSERT_OK(fresh);
  constexpr int kRows = 600;  // about 2.4 MiB in one commit
  {
    // The inner block closes the pool before the database is opened again, so the second look
    // depends on what reached the files.
    auto db = Open((*fresh)->config());
    ASSERT_OK(db);
    ASSERT_OK((*db)->exec("CREATE TABLE pages(n INTEGER PRIMARY KEY, fill BLOB NOT NULL)"));
    for (int round = 0; round < 3; ++round) {
      Error err = (*db)->transact([&](Queryer& tx) -> Error {
        for (int i = 0; i < kRows; ++i) {
          // A blob of 4000 bytes fills most of a 4096-byte page, so each row costs about one page.
          // Random content makes the pages differ from each other.
          auto ins = tx.exec("INSERT INTO pages(n,fill) VALUES(?,randomblob(4000))",
                             {Value(int64_t(round) * kRows + i)});
          if (!ins.ok()) return ins.error();
        }
        return Error();
      });
      ASSERT_FALSE(err) << err.message();
      // Checks length as well as number. The sums are 600, 1200 and 1800, so a commit that was
      // only partly visible would show at the round where it happened.
      EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM pages WHERE length(fill)=4000"), (round + 1) * kRows);
    }
  }
  auto again = Open((*fresh)->config());
  ASSERT_OK(again);
  EXPECT_EQ(count(**again, "SELECT COUNT(*) FROM pages WHERE length(fill)=4000"), 3 * kRows);
  // A sound database answers the integrity check with the single row 'ok'. Otherwise the rows
  // describe the damage and this count is 0.
  EXPECT_EQ(count(**again, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check='ok'"), 1);
}

// The writer's commits are published before the log is synced (the sync
// runs beside the next commit): a row is there for every other connection
// as soon as its write is acknowledged, and still there after reopening.
TEST(SQLiteWriters, AcknowledgedWritesAreReadAtOnce) {
  ASSERT_FALSE(release::Load());
  auto fresh = testing::FreshDatabase::create(Driver::SQLite);
  ASSERT_OK(fresh);
  constexpr int kWriters = 8, kEach = 150;
  {
    auto db = Open((*fresh)->config());
    ASSERT_OK(db);
    ASSERT_OK((*db)->exec("CREATE TABLE notes(n INTEGER PRIMARY KEY, fill TEXT NOT NULL)"));
    std::atomic<int> failures{0};
    std::string firstError;
    std::mutex errMu;
    auto fail = [&](const std::string& e) {
      // Keeps the first failure only, as in the first writer test; here the text also carries the
      // number of the missing row.
      if (failures++ == 0) {
        std::lock_guard lock(errMu);
        firstError = e;
      }
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          // Gives each writer its own range: writer 2 at step 5 writes 305. No two writers ever
          // collide on the key, so every error is a real one.
          int64_t n = int64_t(w) * kEach + i;
          // Rows of a few pages now and then, so that commits span several
          // writes of the log.
          Error err = (*db)->transact([&](Queryer& tx) -> Error {
            // In SQLite's printf the precision of %c repeats the character, so this makes a text
            // of the given length. 9000 bytes do not fit in one 4096-byte page and spill over into
            // others.
            auto ins = tx.exec("INSERT INTO notes(n,fill) VALUES(?,printf('%.*c',?,'x'))",
                               {Value(n), Value(int64_t(i % 10 == 0 ? 9000 : 40))});
            return ins.error();
          });
          if (err) return fail(err.message());
          // Outside the transaction, so it is served by another connection. If the commit were
          // acknowledged before it was visible, fetchRow() would answer NoRows and be counted as a
          // failure.
          auto row = (*db)->fetchRow("SELECT length(fill) FROM notes WHERE n=?", {Value(n)});
          if (!row.ok()) return fail("row " + std::to_string(n) + ": " + row.error().message());
        }
      });
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures.load(), 0) << firstError;
  }
  auto again = Open((*fresh)->config());
  ASSERT_OK(again);
  // Eight writers with 150 rows each, 1200 in all, now read from a freshly opened pool.
  EXPECT_EQ(count(**again, "SELECT COUNT(*) FROM notes"), kWriters * kEach);
  EXPECT_EQ(count(**again, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check='ok'"), 1);
}

// Under a steady stream of writes, with readers beside them, the
// write-ahead log is checkpointed away from the writers and still starts
// afresh: it never grows towards the size of what was written.
TEST(SQLiteWriters, LogStartsAfreshUnderSteadyWrites) {
  ASSERT_FALSE(release::Load());
  auto fresh = testing::FreshDatabase::create(Driver::SQLite);
  ASSERT_OK(fresh);
  // SQLite keeps the write-ahead log beside the database under the same name with "-wal" added.
  const std::string wal = (*fresh)->config().database.SQLitePath + "-wal";
  auto db = Open((*fresh)->config());
  ASSERT_OK(db);
  ASSERT_OK((*db)->exec("CREATE TABLE pages(n INTEGER PRIMARY KEY, fill BLOB NOT NULL)"));
  constexpr int kWriters = 8, kEach = 1500;  // a page each: about 48 MiB of log in all
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  // The largest size of the log seen while writing. The peak is what counts, because the log may
  // be small again by the end.
  std::atomic<int64_t> longest{0};
  // The file may not exist at some moment, and that counts as size 0.
  auto walSize = [&] {
    struct stat st;
    return ::stat(wal.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&, r] {
      // Steps of 7 share no factor with the 12000 rows, so each reader wanders over the whole
      // table. Rows not written yet are no failure: fetch() then gives an empty list, where
      // fetchRow() would give an error.
      for (int64_t n = r; writing; n += 7)
        if (!(*db)->fetch("SELECT length(fill) FROM pages WHERE n=?", {Value(n % (kWriters * kEach))}).ok())
          ++failures;
    });
  threads.emplace_back([&] {
    while (writing) {
      // Only this thread writes to longest, so reading, comparing and storing need not be one
      // atomic step.
      longest = std::max(longest.load(), walSize());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (!(*db)->exec("INSERT INTO pages(n,fill) VALUES(?,zeroblob(4000))", {Value(int64_t(w) * kEach + i)}).ok())
          ++failures;
    });
  // The writers are joined first, and the flag is cleared only then. Readers and the sampling
  // thread loop until they see it, so joining them earlier would never return.
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 times 1500 is 12000 rows, each insert a commit of its own, so the limit below is tested
  // against the full amount of writing.
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM pages"), kWriters * kEach);
  // The log restarts after some thousands of pages (about 16 MiB); had it
  // not restarted, it would hold all of the 48 MiB written.
  EXPECT_LT(longest.load(), int64_t(32) << 20);
}

}  // namespace
}  // namespace velko::db
