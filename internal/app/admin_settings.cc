// Console actions on the server as a whole: the stored options, the
// branding and the client update policy.
#include "internal/app/admin.h"
#include "internal/release/packages.h"

namespace velko::app {
namespace {

// Matches exactly, so an empty name is refused and a settings request must always carry an emoji
// set.
bool emojiSet(std::string_view s) {
  return s == "noto" || s == "fluent" || s == "system" || s == "noto_animated";
}

// Unlike emojiSet, this accepts an empty string, so a request may leave the creation mode unset.
bool creationMode(std::string_view s) { return s.empty() || s == "all" || s == "admin" || s == "approval"; }

}  // namespace

// Changes ctx.opts as it goes and stores it in one UPDATE at the end, so a refusal on the way
// leaves the stored options as they were.
std::string Server::adminSettings(adminContext& ctx) {
  const struct adminRequest& r = ctx.req;
  config::Config& o = ctx.opts;
  if (!emojiSet(r.Emoji)) return std::string(kAdminFailed);
  o.RegistrationEnabled = r.Registration;
  o.SocialNetwork = r.Social;  // stored as an explicit value
  o.EmojiSet = r.Emoji;
  // Without a value the present limit stays; both 1 and 512 are accepted.
  if (r.UploadMiB) {
    if (*r.UploadMiB < 1 || *r.UploadMiB > 512) return std::string(kAdminFailed);
    o.UploadMiB = *r.UploadMiB;
  }
  // The limits are replaced as a group: a number left out of the group clears the one set before.
  // Zero is a valid limit, only negative numbers are refused.
  if (r.Limits) {
    const ownershipLimits& l = *r.Limits;
    if (!creationMode(l.Creation)) return std::string(kAdminFailed);
    for (const auto& n : {l.Groups, l.Channels, l.Bots})
      if (n && *n < 0) return std::string(kAdminFailed);
    o.MaxGroups = l.Groups;
    o.MaxChannels = l.Channels;
    o.MaxBots = l.Bots;
    o.BotCreation = l.Creation;
  }
  if (!execChanged(ctx.tx, "UPDATE server_settings SET options=?", {config::toJSON(o)}))
    return std::string(kAdminFailed);
  ctx.serverChanged = true;
  return "";
}

std::string Server::adminBranding(adminContext& ctx) {
  if (!ctx.req.Branding || !validBranding(*ctx.req.Branding)) return "invalid_branding";
  ctx.opts.branding = *ctx.req.Branding;
  if (!execChanged(ctx.tx, "UPDATE server_settings SET options=?", {config::toJSON(ctx.opts)}))
    return std::string(kAdminFailed);
  ctx.serverChanged = true;
  return "";
}

// Saving and reading share the reply; saving just writes the policy first.
std::string Server::adminUpdates(adminContext& ctx) {
  if (ctx.req.Action == "saveUpdates") {
    if (ctx.req.Value != "0" && ctx.req.Value != "1") return std::string(kAdminFailed);
    auto saved = ctx.tx.exec(
        q("INSERT INTO update_policy(id,mandatory) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET mandatory=excluded.mandatory"),
        {int64_t(ctx.req.Value == "1")});
    if (!saved.ok()) return std::string(kAdminFailed);
  }
  // The commit comes before the reply is built, so a failed commit cannot be reported as success.
  // ctx.tx is finished from here on.
  if (ctx.tx.commit()) return std::string(kAdminFailed);

  const release::Info& self = packages->identity();
  json::array files;
  for (const release::Package& p : packages->Scan()) files.push_back(release::packageJSON(p));
  json::object data;
  data["server"] = self.Server;
  data["protocol"] = self.Protocol;
  data["mandatory"] = mandatory();
  data["files"] = std::move(files);
  data["configured"] = !self.PublicKey.empty();
  ctx.reply = okResponse("admin", json::value(std::move(data)));
  return "";
}

}  // namespace velko::app
