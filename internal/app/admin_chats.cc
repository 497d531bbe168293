// Console actions on groups, channels and managed bots, and the two
// deletions with their reviews.
#include <charconv>

#include "internal/app/admin.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"

namespace velko::app {
namespace {

std::string failed() { return std::string(kAdminFailed); }

bool decimal(const std::string& text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The revision of a chat's details: name, slug and owner.
std::string chatRevision(const std::string& name, const std::string& slug, int64_t owner) {
  return cat(quoteText(name), "/", quoteText(slug), "/", owner);
}

// A new owner must be a person's account that is not suspended.
bool eligibleOwner(Server& s, db::Queryer& tx, int64_t owner) {
  auto row = tx.fetch(s.q(R"(SELECT id FROM users WHERE id=? AND role IN ('admin','user')
      AND NOT EXISTS(SELECT 1 FROM suspended_users WHERE user_id=users.id))"),
                      {owner});
  return row.ok() && !row->empty();
}

// The three statements of an ownership change; each must change a row.
bool moveOwnership(Server& s, db::Queryer& tx, const std::string& chat, int64_t owner) {
  return s.execChanged(tx, "UPDATE conversations SET owner_id=? WHERE id=? AND kind IN ('group','channel')",
                       {owner, chat}) &&
         s.execChanged(tx, "UPDATE conversation_members SET role='member' WHERE conversation_id=? AND role='owner'",
                       {chat}) &&
         s.execChanged(tx, R"(INSERT INTO conversation_members(conversation_id,user_id,role) VALUES(?,?,'owner')
             ON CONFLICT(conversation_id,user_id) DO UPDATE SET role='owner')",
                       {chat, owner});
}

}  // namespace

std::string Server::adminChatList(adminContext& ctx) {
  std::string owner = ctx.req.Filter == "owned" ? cat("owner_id=", ctx.requester, " AND ") : "";
  return adminPage(ctx,
                   cat("SELECT id,name,CAST(owner_id AS TEXT),kind,coalesce((SELECT thumbnail FROM conversation_avatars "
                       "a WHERE a.conversation_id=conversations.id),'') FROM conversations WHERE ",
                       owner, "kind='", ctx.req.Action == "channel" ? "channel" : "group",
                       "' AND lower(name) LIKE lower(?) ESCAPE '\\' ORDER BY id"),
                   5);
}

std::string Server::adminBotList(adminContext& ctx) {
  if (std::string code = adminPage(ctx, R"(SELECT b.handle,b.handle,CAST(b.owner_id AS TEXT),b.status,COALESCE(u.avatar_key,''),CAST(COALESCE(u.id,0) AS TEXT)
 FROM managed_bots b LEFT JOIN users u ON u.role='managed_bot' AND u.email='@'||b.handle
 WHERE lower(b.handle) LIKE lower(?) ESCAPE '\' ORDER BY b.handle)",
                                   6);
      !code.empty())
    return code;
  for (json::value& v : ctx.reply->data->get_array()) {
    json::array& row = v.get_array();
    int64_t botID = 0;
    if (!decimal(std::string(row[5].get_string()), botID)) return failed();
    row[4] = botID == 0 ? std::string() : avatarURL(botID, std::string(row[4].get_string()));
  }
  return "";
}

std::string Server::adminChatDetails(adminContext& ctx) {
  const struct adminRequest& req = ctx.req;
  auto row = ctx.tx.fetch(q(R"(SELECT c.name,c.slug,c.kind,c.owner_id,u.display_name,u.email FROM conversations c
      JOIN users u ON u.id=c.owner_id WHERE c.id=? AND c.kind IN ('group','channel'))"),
                          {req.Key});
  if (!row.ok() || row->empty()) return failed();
  const db::Row& r = (*row)[0];
  const std::string name = r[0].toText(), slug = r[1].toText(), kind = r[2].toText();
  const int64_t owner = r[3].toInt();
  const std::string revision = chatRevision(name, slug, owner);
  if (req.Action == "chatDetails") {
    json::object data;
    data["email"] = r[5].toText();
    data["kind"] = kind;
    data["label"] = r[4].toText();
    data["name"] = name;
    data["owner"] = owner;
    data["revision"] = revision;
    data["slug"] = slug;
    ctx.reply = okResponse("admin", json::value(std::move(data)));
    return "";
  }

  // "editChat"
  if (req.Revision != revision) return "chat_changed";
  std::string newName = trimSpace(req.Name);
  if (newName.empty() || newName.size() > 120) return "conversation_name_must_be_between_1_and_120_characters";
  if (req.Slug != slug) {
    if (!req.Slug.starts_with(kind + "_") || !validConversationSlug(req.Slug)) return "invalid_chat_slug";
    auto taken = ctx.tx.fetchRow(
        q("SELECT EXISTS(SELECT 1 FROM conversations WHERE slug=? UNION ALL SELECT 1 FROM managed_bots WHERE handle=?)"),
        {req.Slug, req.Slug});
    if (!taken.ok()) return failed();
    if ((*taken)[0].toBool()) return "chat_slug_taken";
  }
  if (!execChanged(ctx.tx, "UPDATE conversations SET name=?,slug=? WHERE id=? AND owner_id=? AND name=? AND slug=?",
                   {newName, req.Slug, req.Key, owner, name, slug}))
    return "chat_changed";
  ctx.subject = cat(req.Key, ": ", quoteText(name), " @", slug, " #", owner, " → ", quoteText(newName), " @", req.Slug,
                    " #", req.Owner);
  if (req.Owner != owner && (!eligibleOwner(*this, ctx.tx, req.Owner) || !moveOwnership(*this, ctx.tx, req.Key, req.Owner)))
    return failed();
  ctx.broadcastConversations = true;
  return "";
}

std::string Server::adminTransfer(adminContext& ctx) {
  const struct adminRequest& req = ctx.req;
  if (!eligibleOwner(*this, ctx.tx, req.Owner)) return failed();
  ctx.subject = cat(req.Key, " → ", req.Owner);
  if (!moveOwnership(*this, ctx.tx, req.Key, req.Owner)) return failed();
  ctx.broadcastConversations = true;
  return "";
}

std::string Server::adminBotTransfer(adminContext& ctx) {
  const struct adminRequest& req = ctx.req;
  if (!eligibleOwner(*this, ctx.tx, req.Owner)) return failed();
  ctx.subject = cat(req.Key, " → ", req.Owner);
  if (!execChanged(ctx.tx, "UPDATE managed_bots SET owner_id=? WHERE handle=?", {req.Owner, req.Key})) return failed();
  // The old owner's token stops working; the new owner issues a new one.
  if (!ctx.tx.exec(q("DELETE FROM bot_tokens WHERE handle=?"), {req.Key}).ok()) return failed();
  return "";
}

std::string Server::adminBotState(adminContext& ctx) {
  const std::string& action = ctx.req.Action;
  const std::string& handle = ctx.req.Key;
  ctx.subject = handle;
  bool done = false;
  if (action == "revoke") {
    done = execChanged(ctx.tx, "DELETE FROM bot_tokens WHERE handle=?", {handle});
  } else if (action == "approveBot") {
    std::string address = "@" + handle;
    done = execChanged(ctx.tx, "UPDATE managed_bots SET status='active' WHERE handle=? AND status='pending'", {handle}) &&
           execChanged(ctx.tx,
                       "INSERT INTO users(email,display_name,password_hash,role) VALUES(?,?,'!','managed_bot')",
                       {address, address});
  } else if (action == "rejectBot") {
    done = execChanged(ctx.tx, "DELETE FROM managed_bots WHERE handle=? AND status='pending'", {handle});
  } else if (action == "blockBot") {
    done = execChanged(ctx.tx,
                       "UPDATE managed_bots SET status='blocked' WHERE handle=? AND status IN ('active','stopped')",
                       {handle}) &&
           ctx.tx.exec(q("DELETE FROM bot_tokens WHERE handle=?"), {handle}).ok();
  } else {  // "unblockBot"
    done = execChanged(ctx.tx, "UPDATE managed_bots SET status='stopped' WHERE handle=? AND status='blocked'", {handle});
  }
  return done ? "" : failed();
}

std::string Server::adminChatDeletion(adminContext& ctx) {
  const struct adminRequest& req = ctx.req;
  auto row = ctx.tx.fetch(q("SELECT id,kind,name,owner_id FROM conversations WHERE id=? AND kind IN ('group','channel')"),
                          {req.Key});
  if (!row.ok() || row->empty()) return failed();
  ownedResource item{(*row)[0][0].toText(), (*row)[0][1].toText(), (*row)[0][2].toText()};
  const int64_t owner = (*row)[0][3].toInt();
  auto counts = ctx.tx.fetchRow(q(R"(SELECT count(DISTINCT p.id),count(DISTINCT d.conversation_id),count(c.id)
      FROM messages p LEFT JOIN channel_post_discussions d ON d.post_id=p.id
      LEFT JOIN messages c ON c.conversation_id=d.conversation_id WHERE p.conversation_id=?)"),
                                {req.Key});
  if (!counts.ok()) return failed();
  item.messages = (*counts)[0].toInt();
  item.discussions = (*counts)[1].toInt();
  item.comments = (*counts)[2].toInt();
  std::vector<ownedResource> items{item};
  auto revision = contentRevision(ctx.tx, json::encode(json::array{ownedResourceJSON(item), json::value(owner)}), items);
  if (!revision.ok()) return failed();
  if (req.Action == "reviewChat") {
    json::object data;
    data["item"] = ownedResourceJSON(item);
    data["owner"] = owner;
    data["revision"] = *revision;
    ctx.reply = okResponse("admin", json::value(std::move(data)));
    return "";
  }
  if (req.Value != *revision) return "ownership_changed";
  deletionEffects effects;
  if (eraseContent(ctx.tx, items, effects)) return failed();
  ctx.subject = req.Key;
  ctx.erased = std::move(effects);
  return "";
}

std::string Server::adminUserDeletion(adminContext& ctx) {
  const struct adminRequest& req = ctx.req;
  const bool deleting = req.Action == "deleteUser";
  if (req.Target == ctx.requester) return failed();
  if (deleting && (req.Value.empty() ||
                   !execChanged(ctx.tx, "UPDATE users SET role=role WHERE id=? AND role IN ('user','admin')",
                                {req.Target})))
    return failed();
  auto review = deletionReview(ctx.tx, req.Target);
  if (!review.ok()) return failed();
  if (!deleting) {
    json::array items;
    for (const ownedResource& r : review->items) items.emplace_back(ownedResourceJSON(r));
    json::object data;
    data["items"] = std::move(items);
    data["revision"] = review->revision;
    ctx.reply = okResponse("admin", json::value(std::move(data)));
    return "";
  }
  if (req.Value != review->revision) return "ownership_changed";
  for (const ownedResource& r : review->items)
    if (r.kind == "bot") return "transfer_bots_first";
  deletionEffects effects;
  if (eraseAccount(ctx.tx, req.Target, review->items, effects)) return failed();
  ctx.subject = std::to_string(req.Target);
  ctx.closeTarget = true;
  ctx.erased = std::move(effects);
  return "";
}

}  // namespace velko::app
