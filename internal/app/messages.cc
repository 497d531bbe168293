// The send path: the checks a message must pass, the one transaction that
// stores it with everything that belongs to it, and its announcement after
// the commit.
//
// Sending is the server's hottest path, so the checks read outside any
// transaction, the transaction holds only inserts (ids and times are made
// before it begins), and every event is encoded once and the same frame is
// queued on every receiving connection.
#include "internal/app/bot_api.h"
#include "internal/app/server.h"
#include "internal/database/tags.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/websocket.h"

namespace velko::app {
namespace {

constexpr size_t maxBodyBytes = 1048576;
constexpr size_t maxAttachments = 10;
constexpr size_t quoteCodePoints = 160;

// What the checks decided about one message.
struct SendPlan {
  std::string kind, convName;
  int64_t ownerID = 0;
  std::string senderName, senderAvatarKey;
  std::string replyToID, quoteText, quoteAuthor;
  int64_t peer = 0;            // the other member of a direct chat; 0 when unknown
  bool contactRequest = false;
  bool masterCommand = false;  // a user's message to the master bot
  bool peerIsManagedBot = false;
  std::string botHandle;       // the managed bot peer's handle
};

const Frame& conversationsChangedFrame() {
  static const Frame frame = lastingFrame(eventFrame("conversations_changed"));
  return frame;
}

}  // namespace

std::string truncateQuote(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t points = 0;
  for (char c : body) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++points > quoteCodePoints) break;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

response Server::storeMessage(int64_t uid, request& req) {
  // Polls join first of all: a poll must be valid (normalising it), carry
  // no attachments and no keyboard, and its question becomes the body.
  std::optional<pollSpec> poll;
  if (req.poll) {
    auto definition = pollSpec::fromJSON(*req.poll);
    if (!definition.ok() || !definition->valid() || !req.attachment_ids.empty() || !req.keyboard.empty())
      return errorResponse("invalid_poll");
    poll = std::move(*definition);
    req.body = poll->Question;
  }

  if (req.conversation_id.empty() || req.body.size() > maxBodyBytes)
    return errorResponse("invalid_conversation_id_or_message_too_large");

  // Membership, the conversation and the sender's name in one read; a
  // failing read counts as "not a member".
  auto head = db->fetchRow(q(R"(SELECT
        (SELECT COUNT(*) FROM conversation_members m WHERE m.conversation_id = ? AND m.user_id = ?),
        c.kind, c.owner_id, c.name, u.display_name, u.avatar_key
      FROM (SELECT 1 AS one) x
      LEFT JOIN conversations c ON c.id = ?
      LEFT JOIN users u ON u.id = ?)"),
                           {req.conversation_id, uid, req.conversation_id, uid});
  if (!head.ok() || (*head)[0].toInt() <= 0) return errorResponse("not_a_conversation_member");
  if ((*head)[1].isNull()) return errorResponse("conversation_unavailable");
  SendPlan plan;
  plan.kind = (*head)[1].toText();
  plan.ownerID = (*head)[2].toInt();
  plan.convName = (*head)[3].toText();
  plan.senderName = (*head)[4].toText();
  plan.senderAvatarKey = (*head)[5].toText();
  plan.replyToID = req.reply_to_id;
  plan.quoteText = req.quote_text;

  // Polls join here: a poll in a group with restricted polls needs the
  // owner or a bot ("poll_restricted"), and polls live only in direct chats,
  // groups and channels ("invalid_poll_chat").
  if (poll)
    if (std::string code = pollChatRule(uid, req, plan.kind, plan.ownerID); !code.empty())
      return errorResponse(code);

  const std::string& kind = plan.kind;
  if (kind == "wall") {
    if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
    if (!req.reply_to_id.empty()) return errorResponse("wall_replies_not_allowed");
  }
  if ((kind == "wall" || kind == "saved") && uid != plan.ownerID)
    return errorResponse("conversation_unavailable");

  if (kind == "discussion") {
    if (!socialNetworkEnabled()) return errorResponse("social_network_disabled");
    auto post = db->fetchRow(q(R"(SELECT d.post_id, m.conversation_id FROM channel_post_discussions d
        JOIN messages m ON m.id = d.post_id WHERE d.conversation_id = ?)"),
                             {req.conversation_id});
    if (!post.ok()) return errorResponse("discussion_unavailable");
    if (!canReadSource(uid, (*post)[1].toText())) return errorResponse("not_a_channel_subscriber");
    // A ban that cannot be read is treated as a ban: commenting must not
    // open up while the database fails.
    auto bans = db->fetchRow(q(R"(SELECT COUNT(*) FROM discussion_comment_bans
        WHERE conversation_id = ? AND user_id = ? AND (expires_at IS NULL OR expires_at > ?))"),
                             {req.conversation_id, uid, db::now()});
    if (!bans.ok() || (*bans)[0].toInt() > 0) return errorResponse("discussion_commenting_is_blocked");
    // The post lives in another conversation; a reply to it is the comment
    // itself.
    if (plan.replyToID == (*post)[0].toText()) plan.replyToID.clear();
  }

  if (kind == "channel" && uid != plan.ownerID && !req.botReply)
    return errorResponse("only_the_channel_owner_can_send_messages");

  if (trimSpace(req.body).empty() && req.attachment_ids.empty() && req.forwardSourceID.empty())
    return errorResponse("message_or_attachment_required");

  if (kind == "direct") {
    auto pair = db->fetchRow(
        q("SELECT user_low, user_high FROM direct_conversations WHERE conversation_id = ?"),
        {req.conversation_id});
    // A chat without its pair row has no peer and takes the normal path;
    // a pair row that cannot be read must not skip the block and
    // contact-request rules.
    if (!pair.ok() && !pair.error().is(ErrorKind::NoRows))
      return errorResponse("conversation_unavailable");
    if (pair.ok()) {
      int64_t low = (*pair)[0].toInt(), high = (*pair)[1].toInt();
      plan.peer = uid == low ? high : low;
      // One read for the block, the contact and the bot rules; when it
      // fails, the block rule, which comes first, refuses.
      auto rules = db->fetchRow(q(R"(SELECT
            (SELECT COUNT(*) FROM user_blocks
              WHERE (blocker_id = ? AND blocked_id = ?) OR (blocker_id = ? AND blocked_id = ?)),
            (SELECT COUNT(*) FROM contacts WHERE user_id = ? AND contact_id = ?),
            u.role, u.email
          FROM (SELECT 1 AS one) x
          LEFT JOIN users u ON u.id = ? AND u.role IN ('managed_bot', 'deleted_bot'))"),
                                {uid, plan.peer, plan.peer, uid, plan.peer, uid, plan.peer});
      if (!rules.ok() || (*rules)[0].toInt() > 0)
        return errorResponse("user_blocked_you_or_is_unavailable");
      bool accepted = (*rules)[1].toInt() > 0;
      plan.masterCommand = botMasterID != 0 && plan.peer == botMasterID && uid != botMasterID;
      std::string role = (*rules)[2].toText();
      if (role == "deleted_bot") return errorResponse("bot_unavailable");
      plan.peerIsManagedBot = role == "managed_bot";

      // Polls join here: in a direct chat only a bot, or a user writing to
      // an accepting person (not the master bot, not a managed bot), may
      // send one ("invalid_poll_chat").
      if (poll && !req.botReply && (!accepted || plan.masterCommand || plan.peerIsManagedBot))
        return errorResponse("invalid_poll_chat");

      if (plan.peerIsManagedBot) {
        std::string email = (*rules)[3].toText();
        plan.botHandle = email.starts_with('@') ? email.substr(1) : email;
      }
      plan.contactRequest = !(accepted || req.botReply || plan.masterCommand ||
                              (botMasterID != 0 && uid == botMasterID) || plan.peerIsManagedBot);
    }
  }

  if (plan.contactRequest) {
    auto pending = db->fetchRow(
        q("SELECT 1 FROM contact_requests WHERE sender_id = ? AND recipient_id = ?"),
        {uid, plan.peer});
    if (pending.ok())
      return errorResponse("request_sent_wait_for_contact_confirmation_message_was_not_sent");
    if (req.attachment_ids.size() > maxAttachments) return errorResponse("too_many_attachments");
  } else {
    if (req.attachment_ids.size() > maxAttachments) return errorResponse("too_many_attachments");
    if (!plan.replyToID.empty()) {
      auto target = db->fetchRow(q(R"(SELECT m.body,
            CASE WHEN c.kind = 'channel' THEN c.name ELSE u.display_name END
          FROM messages m
          LEFT JOIN conversations c ON c.id = m.conversation_id
          LEFT JOIN users u ON u.id = m.sender_id
          WHERE m.id = ? AND m.conversation_id = ?
            AND NOT EXISTS (SELECT 1 FROM message_hidden h WHERE h.message_id = m.id AND h.user_id = ?))"),
                                 {plan.replyToID, req.conversation_id, uid});
      if (!target.ok()) return errorResponse("reply_target_unavailable");
      plan.quoteAuthor = (*target)[1].toText();
      if (plan.quoteText.empty()) plan.quoteText = truncateQuote((*target)[0].toText());
    }
  }

  // The preview value to store (a card, a pending marker or nothing) is
  // decided before the transaction begins.
  messageLink link = prepareLink(uid, req);

  const std::string failCode =
      plan.contactRequest ? "request_could_not_be_saved" : "message_storage_failed";
  auto newID = token();
  if (!newID.ok()) return errorResponse(failCode);
  const std::string messageID = *newID;
  const db::Time sentAt = db::now(db->driver());
  // The steps inside the transaction read the new message's id from here.
  req.id = messageID;

  json::array attachments;
  bool mediaFailed = false;
  std::string refusal;  // a refusal decided inside the transaction
  auto attach = [&](db::Queryer& tx) -> Error {
    auto media = attachMessageMedia(tx, uid, req);
    if (!media.ok()) {
      mediaFailed = true;
      return media.error();
    }
    attachments = std::move(*media);
    return Error();
  };
  // One short write; on SQLite it shares its commit with the messages sent
  // at the same moment.
  Error stored = db->transact([&](db::Queryer& tx) -> Error {
    db::Value replyTo = plan.contactRequest || plan.replyToID.empty() ? db::Value() : db::Value(plan.replyToID);
    db::Value quote = plan.contactRequest || plan.quoteText.empty() ? db::Value() : db::Value(plan.quoteText);
    auto inserted = tx.exec(q(R"(INSERT INTO messages
        (id, conversation_id, sender_id, body, reply_to_id, quote_text, created_at, link_preview)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?))"),
                                {messageID, req.conversation_id, uid, req.body, replyTo, quote,
                                 sentAt, link.stored.empty() ? db::Value() : db::Value(link.stored)});
    if (!inserted.ok()) return inserted.error();

    if (plan.contactRequest) {
      auto request = tx.exec(q(R"(INSERT INTO contact_requests
          (sender_id, recipient_id, conversation_id, message_id, created_at) VALUES (?, ?, ?, ?, ?))"),
                                 {uid, plan.peer, req.conversation_id, messageID, sentAt});
      if (!request.ok()) return request.error();
      // The origin of a forwarded first message is saved, and uploads are
      // claimed here as on the normal path.
      if (Error err = saveForward(tx, req)) return err;
      if (Error err = attach(tx)) return err;
      auto member = tx.exec(q(R"(INSERT INTO conversation_members (conversation_id, user_id, role)
          VALUES (?, ?, 'member') ON CONFLICT (conversation_id, user_id) DO NOTHING)"),
                                {req.conversation_id, plan.peer});
      if (!member.ok()) return member.error();
    } else {
      // The origin of a forwarded message is saved with it.
      if (Error err = saveForward(tx, req)) return err;
      // In groups and channels a bot sender needs its right to send, and a
      // user's message is queued for the bots that read the chat.
      if (kind == "group" || kind == "channel") {
        if (req.botReply) {
          auto right = tx.fetchRow(q("SELECT 1 FROM bot_rights WHERE chat_id=? AND bot_id=? AND can_send"),
                                   {req.conversation_id, uid});
          if (!right.ok()) {
            if (right.error().is(ErrorKind::NoRows)) refusal = "bot_unavailable";
            return right.error();
          }
        } else if (Error err = queueChatMessage(tx, req, unixNow())) {
          return err;
        }
      }
      // A bot's Idempotency-Key is recorded with the message; a key taken
      // meanwhile by a concurrent send of the same bot rolls this one back.
      if (req.botReply && !req.sendKey.empty()) {
        auto recorded = tx.exec(q("INSERT INTO bot_sends(bot_id,request_key,fingerprint,message_id,file_id,created) "
                                  "VALUES(?,?,?,?,?,?) ON CONFLICT(bot_id,request_key) DO NOTHING"),
                                {uid, req.sendKey, req.sendHash, messageID,
                                 req.attachment_ids.empty() ? std::string() : req.attachment_ids.front(), unixNow()});
        if (!recorded.ok()) return recorded.error();
        if (*recorded == 0) {
          refusal = "duplicate_send";
          return Error("idempotency key taken");
        }
      }
      // A user's message to a managed bot turns its dialog on ("/start"
      // turns it on again) and becomes the bot's update.
      if (plan.peerIsManagedBot && !req.botReply) {
        if (!enableBotDialog(tx, plan.botHandle, req.conversation_id, trimSpace(req.body) == "/start")) {
          refusal = "bot_disabled";
          return Error("bot dialog is off");
        }
        auto queued = tx.exec(q(R"(INSERT INTO bot_updates(handle,chat_id,message_id,queued_at)
            SELECT a.handle,?,?,? FROM managed_bots a JOIN users b ON b.id=? AND b.role='managed_bot'
              AND b.email='@'||a.handle
            WHERE a.handle=? AND a.status='active')"),
                              {req.conversation_id, messageID, unixNow(), plan.peer, plan.botHandle});
        if (!queued.ok()) return queued.error();
        if (*queued != 1) {
          refusal = "bot_unavailable";
          return Error("bot unavailable");
        }
      }
      // Polls and keyboards join here: their rows are stored with the
      // message.
      if (poll) {
        auto stored = tx.exec(q("INSERT INTO polls (message_id, spec) VALUES (?, ?)"),
                              {messageID, json::encode(poll->toJSON())});
        if (!stored.ok()) return stored.error();
      }
      // Wall and channel posts are indexed by their hashtags.
      if (kind == "wall" || kind == "channel")
        if (Error err = db::IndexTags(tx, messageID, req.body)) return err;
      // The uploads named in attachment_ids are claimed (or a forwarded
      // message's files copied) last, filling `attachments`.
      if (Error err = attach(tx)) return err;
    }
    if (!plan.contactRequest && !req.keyboard.empty()) {
      auto kb = tx.exec(q("INSERT INTO message_keyboards(message_id,layout) VALUES(?,?)"),
                        {messageID, json::encode(keyboardJSON(req.keyboard))});
      if (!kb.ok()) return kb.error();
    }
    // Activity: a user's message to a bot counts as received, a bot's
    // message in a direct chat as sent.
    if (plan.peerIsManagedBot && !req.botReply) {
      if (Error err = countBotEvent(tx, plan.peer, uid, 1, 0, 0)) return err;
    } else if (req.botReply && kind == "direct" && plan.peer != 0) {
      if (Error err = countBotEvent(tx, uid, plan.peer, 0, 1, 0)) return err;
    }
    return Error();
  });
  if (stored) {
    if (!refusal.empty()) return errorResponse(refusal);
    return errorResponse(mediaFailed && !plan.contactRequest ? "attachment_unavailable_or_expired" : failCode);
  }

  // Everything below runs after the commit and cannot undo the message.
  json::object item;
  item["id"] = messageID;
  item["conversation_id"] = req.conversation_id;
  item["sender_id"] = uid;
  item["body"] = req.body;
  item["created_at"] = db::rfc3339(sentAt);
  item["attachments"] = std::move(attachments);
  if (poll) item["is_poll"] = true;
  // The preview keys are added; a pending preview is announced by
  // "link_ready" once its fetch ends.
  finishLink(link, item);
  // A forwarded copy is named by its origin.
  if (req.forward) item["forward_name"] = req.forward->name;

  if (plan.contactRequest) {
    item["request_pending"] = true;
    json::sortKeys(item);
    {
      static const Frame changed = lastingFrame(eventFrame("contact_requests_changed"));
      WriteLock lock(mu);
      if (const ConnPtr& c = mainConnectionLocked(plan.peer)) c->send(changed);
    }
    response r = okResponse("message_ack", json::value(std::move(item)));
    r.id = messageID;
    return r;
  }

  item["sender_name"] = kind == "channel" ? plan.convName : plan.senderName;
  item["avatar_url"] = avatarURL(uid, plan.senderAvatarKey);
  if (kind == "channel" || kind == "wall") {
    // A new post has no discussion yet.
    item["comment_count"] = 0;
  } else if (kind == "discussion") {
    // The post's readers learn the new count, which this item carries too.
    item["comment_count"] = publishCommentCount(req.conversation_id);
  }
  if (!plan.replyToID.empty()) {
    item["reply_to_id"] = plan.replyToID;
    if (!plan.quoteAuthor.empty()) item["quote_author"] = plan.quoteAuthor;
  }
  if (!plan.quoteText.empty()) item["quote_text"] = plan.quoteText;
  if (kind == "wall") item["wall_post"] = true;
  if (!req.keyboard.empty()) item["keyboard"] = keyboardJSON(req.keyboard);
  json::sortKeys(item);

  if (kind == "wall") {
    notifyConversationMembers(req.conversation_id, "message", item);
    notifyWallSubscribers(uid, req.conversation_id, plan.senderName);
  } else {
    Frame messageFrame = eventFrame("message", item);
    if (kind == "group" || kind == "channel") previewChanged(req.conversation_id, "message", messageID);
    std::vector<int64_t> members = audience(req.conversation_id, kind);
    std::vector<int64_t> offline;
    const Frame& changed = conversationsChangedFrame();
    {
      // One pass: each member's connections are touched while they are at
      // hand, and `mu` is held for as short a time as the queueing allows.
      WriteLock lock(mu);
      for (int64_t member : members) {
        if (member != uid && (botMasterID == 0 || member != botMasterID)) {
          if (const ConnPtr& c = mainConnectionLocked(member)) c->send(messageFrame);
          else offline.push_back(member);
        }
        writeUserLocked(member, changed);
      }
    }
    for (int64_t member : offline) notifyWebPush(member, req.conversation_id, plan.senderName);
    // The master bot joins here: a master command is answered by a message
    // of the master bot stored through this same path; its failure is only
    // logged ("BotMaster reply: %s").
    if (plan.masterCommand) {
      request answer;
      answer.conversation_id = req.conversation_id;
      answer.body = botMasterCommand(uid, req.body);
      answer.keyboard = masterKeyboard(uid, req.body, answer.body);
      response sent = storeMessage(botMasterID, answer);
      if (!sent.ok) logLine("BotMaster reply: " + sent.error_code);
    }
  }

  response r = okResponse("message_ack", json::value(std::move(item)));
  r.id = messageID;
  return r;
}

}  // namespace velko::app
