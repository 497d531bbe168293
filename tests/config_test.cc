/*
 * Checks the configuration code: loading with defaults and validation, encoding to JSON and back,
 * and saving the web push keys into an existing file. Load and save tests work on real files in a
 * temporary folder. A table fixes both the error texts and the order in which the checks run. The
 * save tests share a fixture that supplies the keys and lists any other files in the folder, so
 * they can compare exact bytes and see that no temporary file stays behind.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/harness/process.h"

namespace velko::config {
namespace {

using velko::testing::TempDir;

Result<Config> loadText(const TempDir& dir, std::string_view text) {
  dir.write("config.json", text);
  return Load(dir.file("config.json"));
}

TEST(ConfigLoad, EmptyObjectGetsDefaults) {
  TempDir dir;
  auto cfg = loadText(dir, "{}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->SourcePath, dir.file("config.json"));
  EXPECT_EQ(cfg->Listen, ":7474");
  EXPECT_EQ(cfg->MaxConnections, 1000);
  EXPECT_EQ(cfg->database.Driver, "sqlite");
  EXPECT_EQ(cfg->database.SQLitePath, "./data/server.db");
  EXPECT_EQ(cfg->media.Driver, "local");
  EXPECT_EQ(cfg->media.LocalPath, "./data/media");
  EXPECT_EQ(cfg->EmojiSet, "noto_animated");
  EXPECT_EQ(cfg->SocialNetwork, std::optional<bool>(true));
  EXPECT_FALSE(cfg->RegistrationEnabled);
  EXPECT_EQ(cfg->IPMode, "any");
  EXPECT_EQ(cfg->AdminName, "Administrator");
  EXPECT_EQ(cfg->BotCreation, "");
  // Absent limits stay empty rather than becoming 0, which would be a limit in its own right.
  EXPECT_FALSE(cfg->MaxBots.has_value());
  EXPECT_FALSE(cfg->MaxGroups.has_value());
  EXPECT_TRUE(cfg->webPush.VAPIDSubject.empty());
}

struct LoadCase {
  const char* name;
  const char* json;
  const char* error;  // empty: loads
};

class ConfigLoadCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadCases, ChecksInOrder) {
  TempDir dir;
  auto cfg = loadText(dir, GetParam().json);
  // An empty expected text means the document must load. The streamed error text is evaluated only
  // when the check fails, so error() is not called on a loaded configuration.
  if (*GetParam().error == 0) {
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  } else {
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), GetParam().error);
  }
}

// upload_mib and bot_update_hours are tried at the last accepted value and one above it, such as
// 512 and 513. The cases with "Before" in their name break two rules at once, and the expected
// text shows which check runs first: upload_mib 600 with bot_update_hours -5 gives the retention
// error, so retention is checked before the upload size. Each case's name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoadCases,
    ::testing::Values(
        LoadCase{"UploadAtLimit", R"({"upload_mib": 512})", ""},
        LoadCase{"UploadAbove", R"({"upload_mib": 513})", "invalid upload_mib"},
        LoadCase{"UploadNegative", R"({"upload_mib": -1})", "invalid upload_mib"},
        LoadCase{"RetentionAtLimit", R"({"bot_update_hours": 87600})", ""},
        LoadCase{"RetentionAbove", R"({"bot_update_hours": 87601})", "invalid bot retention or rate limit"},
        LoadCase{"RetentionNegative", R"({"bot_update_hours": -1})", "invalid bot retention or rate limit"},
        LoadCase{"RateNegative", R"({"bot_requests_per_second": -1})", "invalid bot retention or rate limit"},
        LoadCase{"BotCreationCase", R"({"bot_creation": "Admin"})", "invalid bot_creation"},
        LoadCase{"BotCreationApproval", R"({"bot_creation": "approval"})", ""},
        LoadCase{"NegativeChannels", R"({"max_channels_per_user": -1})", "negative ownership limit"},
        LoadCase{"EmojiCase", R"({"emoji_set": "Noto"})",
                 "emoji_set must be noto_animated, noto, fluent or system"},
        LoadCase{"EmojiFluent", R"({"emoji_set": "fluent"})", ""},
        LoadCase{"OnlyPublicKey", R"({"web_push": {"vapid_public_key": "abc"}})",
                 "web_push.vapid_public_key and web_push.vapid_private_key must both be configured"},
        LoadCase{"OnlyPrivateKeyBlankPublic",
                 R"({"web_push": {"vapid_public_key": "  ", "vapid_private_key": "k"}})",
                 "web_push.vapid_public_key and web_push.vapid_private_key must both be configured"},
        LoadCase{"DriverUnknown", R"({"database": {"driver": "mysql"}})",
                 "database.driver must be sqlite or postgres"},
        LoadCase{"PostgresWithoutDSN", R"({"database": {"driver": "postgres"}})",
                 "database.postgres_dsn is required"},
        LoadCase{"PostgresCapitals", R"({"database": {"driver": "POSTGRES", "postgres_dsn": "host=x"}})", ""},
        LoadCase{"IPModeUnknown", R"({"ip_mode": "some"})", "ip_mode must be any, local, allowlist, or denylist"},
        // The earlier check wins when several fail.
        LoadCase{"RetentionBeforeUpload", R"({"upload_mib": 600, "bot_update_hours": -5})",
                 "invalid bot retention or rate limit"},
        LoadCase{"UploadBeforeBotCreation", R"({"upload_mib": 600, "bot_creation": "x"})", "invalid upload_mib"},
        LoadCase{"BotCreationBeforeLimits", R"({"bot_creation": "x", "max_bots_per_user": -1})",
                 "invalid bot_creation"},
        LoadCase{"LimitsBeforeEmoji", R"({"max_groups_per_user": -1, "emoji_set": "x"})",
                 "negative ownership limit"},
        LoadCase{"EmojiBeforeWebPush", R"({"emoji_set": "x", "web_push": {"vapid_public_key": "a"}})",
                 "emoji_set must be noto_animated, noto, fluent or system"},
        LoadCase{"WebPushBeforeDriver",
                 R"({"web_push": {"vapid_private_key": "a"}, "database": {"driver": "x"}})",
                 "web_push.vapid_public_key and web_push.vapid_private_key must both be configured"},
        LoadCase{"DriverBeforeIPMode", R"({"database": {"driver": "x"}, "ip_mode": "x"})",
                 "database.driver must be sqlite or postgres"},
        LoadCase{"DSNBeforeIPMode", R"({"database": {"driver": "postgres"}, "ip_mode": "x"})",
                 "database.postgres_dsn is required"},
        // Wrong JSON types fail with the reader's error.
        LoadCase{"TextForNumber", R"({"upload_mib": "5"})",
                 "json: cannot unmarshal string into field \"upload_mib\" of type int64"},
        LoadCase{"FractionForInteger", R"({"max_connections": 1.5})",
                 "json: cannot unmarshal number 1.5 into field \"max_connections\" of type int64"},
        LoadCase{"NumberForSection", R"({"database": 1})",
                 "json: cannot unmarshal number 1 into field \"database\" of type object"},
        LoadCase{"NotAnObject", "[]", "json: cannot unmarshal array into a configuration object"},
        LoadCase{"UnknownKeysIgnored", R"({"whatever": [1, 2], "database": {"x": true}})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both "LISTEN" and "listen" are present, and the exact spelling wins although it stands second;
// keys with no exact match, such as "Max_Groups_Per_User", are taken in whatever case they have.
TEST(ConfigLoad, KeysMatchWithoutCaseExactPreferred) {
  TempDir dir;
  auto cfg = loadText(dir, R"({
    "LISTEN": "0.0.0.0:1", "listen": "127.0.0.1:2", "Max_Groups_Per_User": 0,
    "IP_MODE": "AllowList", "Database": {"Driver": "SQLite", "SQLITE_PATH": "/x/db"},
    "Web_Push": {"VAPID_Public_Key": " pub ", "vapid_private_key": "priv"},
    "social_network": false, "admin_name": "  ", "max_connections": -3
  })");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Listen, "127.0.0.1:2");
  EXPECT_EQ(cfg->MaxGroups, std::optional<int64_t>(0));  // a present zero: no groups at all
  EXPECT_FALSE(cfg->MaxChannels.has_value());
  // Values are normalized too: "AllowList" and "SQLite" become lower case, and the spaces around "
  // pub " are trimmed.
  EXPECT_EQ(cfg->IPMode, "allowlist");
  EXPECT_EQ(cfg->database.Driver, "sqlite");
  EXPECT_EQ(cfg->database.SQLitePath, "/x/db");
  EXPECT_EQ(cfg->webPush.VAPIDPublicKey, "pub");
  // Both keys are set and no subject is given, so the default one is filled in.
  EXPECT_EQ(cfg->webPush.VAPIDSubject, kDefaultVAPIDSubject);
  EXPECT_EQ(cfg->SocialNetwork, std::optional<bool>(false));
  // A blank name and a negative connection count fall back to the defaults instead of failing the
  // load.
  EXPECT_EQ(cfg->AdminName, "Administrator");
  EXPECT_EQ(cfg->MaxConnections, 1000);
}

TEST(ConfigLoad, MissingFileIsTellable) {
  TempDir dir;
  auto cfg = Load(dir.file("config.json"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.error().is(ErrorKind::FileNotFound));
  EXPECT_EQ(cfg.error().message(), "open " + dir.file("config.json") + ": no such file or directory");
}

TEST(ConfigJSON, DeclaredOrderAndOmittedEmptyKeys) {
  Config c;
  c.Listen = ":1";
  std::string empty = toJSON(c);
  EXPECT_EQ(empty.find("\"upload_mib\""), std::string::npos);
  EXPECT_EQ(empty.find("\"bot_creation\""), std::string::npos);
  EXPECT_EQ(empty.find("\"max_bots_per_user\""), std::string::npos);
  EXPECT_EQ(empty.find("\"social_network\""), std::string::npos);
  EXPECT_EQ(empty.find("SourcePath"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix check: branding comes
  // first.
  EXPECT_EQ(empty.rfind("{\"branding\":{\"name\":\"\",", 0), 0u) << empty;
  // A missing left-hand key gives npos, the largest value, so these comparisons also fail when
  // that key is absent.
  EXPECT_LT(empty.find("\"bot_update_hours\""), empty.find("\"listen\""));
  EXPECT_LT(empty.find("\"ip_denylist\":null"), empty.find("\"database\""));

  c.UploadMiB = 7;
  c.BotCreation = "all";
  // Zero and false are present values in an optional, so they must be written, unlike the unset
  // ones above.
  c.MaxGroups = 0;
  c.SocialNetwork = false;
  c.IPAllowlist = {"10.0.0.0/8"};
  c.branding.Name = "<b>";
  c.SourcePath = "/never/written";
  std::string full = toJSON(c);
  EXPECT_NE(full.find("\"upload_mib\":7,\"bot_update_hours\":0"), std::string::npos) << full;
  EXPECT_NE(full.find("\"max_groups_per_user\":0,\"listen\""), std::string::npos) << full;
  EXPECT_NE(full.find("\"social_network\":false"), std::string::npos);
  EXPECT_NE(full.find("\\u003cb\\u003e"), std::string::npos);

  auto back = fromJSON(full);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Compares encoded text, which covers every key written at once; SourcePath is not part of it
  // and so comes back empty.
  EXPECT_EQ(toJSON(*back), full);
  EXPECT_TRUE(back->SourcePath.empty());
  // No defaults are filled in on this path.
  auto bare = fromJSON("{}");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->Listen.empty());
  EXPECT_FALSE(bare->SocialNetwork.has_value());
}

class SaveWebPushTest : public ::testing::Test {
 protected:
  // A configuration ready to save, pointing at this test's file; it does not create that file,
  // which each test writes itself when it needs one.
  Config keys() {
    Config c;
    c.SourcePath = dir.file("config.json");
    c.webPush = {"PUB", "PRIV", "mailto:x@y.z"};
    return c;
  }
  // Names everything in the folder except config.json, so a temporary file left by a save shows
  // up.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename() != "config.json") out.push_back(e.path().filename().string());
    return out;
  }
  TempDir dir;
};

// The odd spacing outside the object must survive byte for byte; rewriting the whole file would
// lose it.
TEST_F(SaveWebPushTest, ReplacesOnlyTheMultiLineObject) {
  const std::string before =
      "{\n"
      "    \"listen\" : \"127.0.0.1:9\",   \"z\": 1.50,\n"
      "  \"web_push\": {\n"
      "    \"vapid_public_key\": \"\",\n"
      "    \"vapid_private_key\": \"\"\n"
      "  },\n"
      "  \"a\": [ 1,2 ]\n"
      "}\n";
  dir.write("config.json", before);
  ::chmod(dir.file("config.json").c_str(), 0640);
  ASSERT_FALSE(SaveWebPush(keys()));
  // The object becomes one compact line, and the result ends in one more newline than the
  // original.
  const std::string after =
      "{\n"
      "    \"listen\" : \"127.0.0.1:9\",   \"z\": 1.50,\n"
      "  \"web_push\": {\"vapid_public_key\":\"PUB\",\"vapid_private_key\":\"PRIV\",\"vapid_subject\":\"mailto:x@y.z\"},\n"
      "  \"a\": [ 1,2 ]\n"
      "}\n\n";
  EXPECT_EQ(dir.read("config.json"), after);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must still be the 0640 set
  // above.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(leftovers().empty());
  auto cfg = Load(dir.file("config.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->webPush.VAPIDPrivateKey, "PRIV");
}

// Without a web_push key there is nothing to replace, so the whole file is written anew. Top-level
// keys are sorted, while keys inside a nested object keep their order: sqlite_path stays before
// driver. The number keeps its spelling 1.50, and the ampersand is escaped.
TEST_F(SaveWebPushTest, RewritesSortedWithoutObject) {
  dir.write("config.json", R"({"listen":":1","database":{"sqlite_path":"a&b","driver":"sqlite"},"n":1.50,"e":{},"l":[]})");
  ASSERT_FALSE(SaveWebPush(keys()));
  EXPECT_EQ(dir.read("config.json"),
            "{\n"
            "  \"database\": {\n"
            "    \"sqlite_path\": \"a\\u0026b\",\n"
            "    \"driver\": \"sqlite\"\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"listen\": \":1\",\n"
            "  \"n\": 1.50,\n"
            "  \"web_push\": {\n"
            "    \"vapid_public_key\": \"PUB\",\n"
            "    \"vapid_private_key\": \"PRIV\",\n"
            "    \"vapid_subject\": \"mailto:x@y.z\"\n"
            "  }\n"
            "}\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SaveWebPushTest, AmbiguousObjectTextRewritesWholeFile) {
  // The same text stands twice, so replacing "the" occurrence would be a guess.
  dir.write("config.json", R"({"web_push":{},"branding":{}})");
  ASSERT_FALSE(SaveWebPush(keys()));
  std::string text = dir.read("config.json");
  // The sorted order puts branding before web_push, the reverse of the input, which shows that the
  // whole file was rewritten.
  EXPECT_EQ(text.rfind("{\n  \"branding\": {},\n  \"web_push\": {\n", 0), 0u) << text;
}

// Three failures in turn: no file, a document that is not an object, and a folder that takes no
// new files.
TEST_F(SaveWebPushTest, FailuresLeaveFileAndNoTemporary) {
  Config missing = keys();
  Error err = SaveWebPush(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrorKind::FileNotFound));

  dir.write("config.json", "[1]");
  EXPECT_TRUE(SaveWebPush(keys()));
  EXPECT_EQ(dir.read("config.json"), "[1]");

  if (::geteuid() != 0) {  // root writes into read-only folders anyway
    // Mode 0500 still allows reading but lets nothing be created or renamed within the folder;
    // write access is restored before the content is compared.
    dir.write("config.json", "{}");
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_TRUE(SaveWebPush(keys()));
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(dir.read("config.json"), "{}");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SaveWebPushTest, PathFromEnvironmentWhenNoneKnown) {
  dir.write("config.json", "{}");
  Config c = keys();
  c.SourcePath.clear();
  ::setenv("VELKO_CONFIG", dir.file("config.json").c_str(), 1);
  // The result is held until the variable is unset, because a failed ASSERT returns at once and
  // would leave VELKO_CONFIG set for later tests.
  Error err = SaveWebPush(c);
  ::unsetenv("VELKO_CONFIG");
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(dir.read("config.json").find("\"vapid_public_key\": \"PUB\""), std::string::npos);
}

}  // namespace
}  // namespace velko::config
