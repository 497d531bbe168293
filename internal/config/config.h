// The configuration file: one JSON object read into `Config`, checked and
// given its defaults by `Load`; `SaveWebPush` writes the generated Web Push
// keys back into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result.h"

namespace velko::config {

struct Branding {
  std::string Name, Welcome, Logo, Icon, Background, Accent, Support, Privacy, Terms;
};

struct Database {
  std::string Driver;       // "sqlite" or "postgres"
  std::string SQLitePath;   // "./data/server.db"
  std::string PostgresDSN;
};

struct Media {
  std::string Driver;     // "local"
  std::string LocalPath;  // "./data/media"
  std::string S3Endpoint, S3Bucket, S3Region, S3AccessKey, S3SecretKey;
};

struct WebPush {
  std::string VAPIDPublicKey, VAPIDPrivateKey, VAPIDSubject;
};

// The subject given to generated or configured Web Push keys that name none.
inline constexpr const char* kDefaultVAPIDSubject = "mailto:admin@localhost";

struct Config {
  Branding branding;
  int64_t UploadMiB = 0;
  int64_t BotUpdateHours = 0;
  int64_t BotRequestsPerSecond = 0;
  std::string BotCreation;
  std::optional<int64_t> MaxBots;
  std::optional<int64_t> MaxGroups;
  std::optional<int64_t> MaxChannels;
  std::string SourcePath;  // never read from or written to JSON
  std::string Listen;
  int64_t MaxConnections = 0;
  bool RegistrationEnabled = false;
  std::string EmojiSet;
  std::optional<bool> SocialNetwork;
  std::string AdminEmail;
  std::string AdminName;
  std::string AdminPassword;
  std::string IPMode;
  std::vector<std::string> IPAllowlist;
  std::vector<std::string> IPDenylist;
  Database database;
  Media media;
  WebPush webPush;
};

Result<Config> Load(const std::string& path);
Error SaveWebPush(const Config& cfg);

// The JSON form of a Config (keys in declared order, the "left out when
// empty" keys omitted when empty), as stored for the server options.
std::string toJSON(const Config& cfg);
// Decodes that JSON form without checks or defaults (the stored options).
Result<Config> fromJSON(std::string_view text);

}  // namespace velko::config
