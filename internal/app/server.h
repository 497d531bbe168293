// The one server object that every handler works on, the request and reply
// records of the WebSocket protocol, and the helpers all handlers share.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/app/run.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/platform/json.h"
#include "internal/platform/result.h"
#include "internal/platform/websocket.h"

namespace velko::netaddr {
class Addr;
}
namespace velko::linkfetch {
struct LinkEntry;
class LinkCache;
}  // namespace velko::linkfetch
namespace velko::backup {
class StopSignal;
}  // namespace velko::backup

namespace velko::http {
class Pending;
class WebSocket;
class Exchange;
class Router;
struct Request;
struct Response;
}  // namespace velko::http

namespace velko::release {
class Packages;
}

namespace velko::app {

struct adminRequest;
struct adminContext;
struct ownedResource;
struct deletionEffects;
struct deletionReviewResult;
struct orphanReview;

using ConnPtr = std::shared_ptr<http::WebSocket>;
// One encoded frame: a JSON value and a line feed. Built once per event and
// queued unchanged on every receiving connection.
using Frame = std::shared_ptr<const std::string>;

// Where a forwarded message first came from: kind "channel", "group",
// "wall" or "user"; the source conversation's id (the first writer's user
// id in decimal for "user"); and the name shown with the copy.
struct forwardOrigin {
  std::string kind, id, name;
};

// One button of a message's keyboard. A keyboard is a list of rows, each a
// list of buttons; `keyboardJSON` writes it in the field order below.
struct commandButton {
  json::array components;  // the form of a sole callback button
  std::string callback, version, style, label, command, prompt;
  // "components" was given, even as an empty list (a bot's keyboard before
  // `checkKeyboard`, which writes the form in its stored form).
  bool hasComponents = false;
};
using Keyboard = std::vector<std::vector<commandButton>>;
// The keyboard's JSON: keys in field order, "components", "callback",
// "version", "style" and "prompt" left out when empty.
json::array keyboardJSON(const Keyboard& rows);
// A bot's keyboard from its JSON, rows of button objects without other
// keys; an error when a value has the wrong type. It is checked by
// `checkKeyboard`.
Result<Keyboard> decodeKeyboard(const json::array& rows);
// The rules of a bot's keyboard, rows in order and buttons left to right:
// nullopt when it passes, with `version` (32 lowercase hexadecimal
// characters, one per request) stamped into every callback button and the
// forms written in their stored form; else the description of the 400
// answer, empty for the default one.
std::optional<std::string> checkKeyboard(Keyboard& rows, const std::string& version);

// One client message on "/ws", decoded into a fresh record per message.
struct request {
  std::string type, id, token;
  std::string conversation_id, body, message_id;
  int64_t user_id = 0;
  std::string name, email, password, kind, mode;
  int64_t days = 0;
  std::string before_id, read_message_id;
  int64_t target_id = 0;
  std::string reply_to_id, quote_text;
  std::vector<std::string> attachment_ids;
  std::string emoji, avatar_id, new_password;
  bool block_user = false;
  std::optional<json::object> subscription;
  std::string subscription_id, link_url;
  std::optional<json::object> poll;
  std::vector<int64_t> choices;
  int64_t revision = 0;
  std::optional<json::object> form_data;  // text values only; absent or null stays empty
  std::optional<json::object> rights;
  std::optional<json::object> settings;
  std::optional<json::array> commands;  // objects only
  std::optional<std::string> about;
  std::optional<bool> preview;
  std::string tag, slug;
  std::optional<json::object> admin;

  // Filled only by server code.
  ConnPtr connection;
  // The sender writes through the bot interface.
  bool botReply = false;
  // The id of the message that this one forwards; empty when it is none.
  std::string forwardSourceID;
  // The origin of a forwarded message; absent for every other message.
  std::optional<forwardOrigin> forward;
  // Buttons stored with the message (bots and the master bot).
  Keyboard keyboard;
  // A bot's Idempotency-Key and the fingerprint of its request.
  std::string sendKey, sendHash;
};

// A poll definition, stored as JSON in polls.spec and carried in "poll".
struct pollSpec {
  std::string Question;
  std::vector<std::string> Options;
  bool Public = false, Multiple = false, Change = false, Retract = false;
  std::string Results;  // "always", "voted" or "closed"
  int64_t Ends = 0;     // Unix seconds; 0 for none
  bool Quiz = false;
  std::optional<int64_t> Correct;
  std::string Explanation;

  // Whether the definition may be stored; trims the question and answers
  // and makes an empty `Results` "voted" on the way.
  bool valid();
  // A set of answer indexes that a vote may carry.
  bool validChoices(const std::vector<int64_t>& choices) const;
  // The JSON object in field order; "correct" and an empty "explanation"
  // left out.
  json::object toJSON() const;
  static Result<pollSpec> fromJSON(const json::object& o);
};

// Decodes one message; an error for anything that is not a JSON object of
// the right field types ("null" is an empty request).
Result<request> decodeRequest(std::string_view text);

// The reply to every request: "type", "ok", then "error", "error_code",
// "id", "user_id", "token" and "data", each of the last six left out when
// empty.
struct response {
  std::string type;
  bool ok = false;
  std::string error, error_code, id;
  int64_t user_id = 0;
  std::string token;
  std::optional<json::value> data;
  // "data" written as JSON text already (replies too large to build as a
  // tree first); used instead of `data` when not empty.
  std::string encodedData;
};

std::string encodeResponse(const response& r);  // with the line feed
response okResponse(std::string type, std::optional<json::value> data = std::nullopt);
response errorResponse(std::string_view code);
std::string englishErrorMessage(std::string_view code);

// An event: {"data": ..., "type": ...}, keys sorted; "data" left out when
// the type carries none.
Frame eventFrame(std::string_view type, std::optional<json::object> data = std::nullopt);

// The same bytes as a frame that lives as long as the process and owns no
// count: copies of it cost nothing, so a frame sent on every message by
// every thread (a static one) does not make all of them fight over its
// reference count.
Frame lastingFrame(const Frame& frame);

// Whether an address matches one of the IP filter's entries.
bool matches(const std::optional<netaddr::Addr>& addr, const std::vector<std::string>& entries);

// The nine texts of a branding, keys "name" to "terms" in that order.
json::object brandingJSON(const config::Branding& b);
// Whether a branding passes the rules: lengths of the three texts, the
// accent colour, and safe https links for the five pictures and pages.
bool validBranding(const config::Branding& b);

// Is this the master bot's address ("botmaster", with or without one
// leading "@", any letter case, blanks trimmed)?
bool reservedSystemAddress(std::string_view address);
// Whether an account or a conversation slug other than the master bot's own
// already holds its address; logs the warning when one does.
Result<bool> botMasterConflict(db::DB& database);
// Adds received, sent and click counts to the activity row of a (bot, user)
// pair inside the caller's transaction; received messages and clicks make
// the user active now.
Error countBotEvent(db::Queryer& tx, int64_t botID, int64_t userID, int64_t received, int64_t sent, int64_t clicks);
// Whether a group or channel message is meant for the bot: a command to
// every bot, a mention of "@" and the handle as a word of its own, or a
// command ending in "@" and the handle.
bool addressedToBot(std::string_view body, std::string_view handle);
// "group_" or "channel_", a lowercase letter, then 2 to 31 lowercase letters,
// digits or underscores.
bool validConversationSlug(std::string_view slug);
// The quote made from a message body: each line feed becomes a blank, then
// the text is cut to 160 code points (no ellipsis).
std::string truncateQuote(std::string_view body);
// The avatar address shown to clients: empty without an avatar key, else
// "/media/avatar/<uid>?v=<key>".
std::string avatarURL(int64_t uid, std::string_view avatarKey);
// A new Web Push application key pair, (private key, public key), both as
// unpadded base64url.
Result<std::pair<std::string, std::string>> generateVAPIDKeys();
// An upload or attachment as clients see it: "id", "file_name",
// "mime_type", "size_bytes", "url" (empty for an upload, else "/media/" and
// the escaped id).
json::object mediaInfo(std::string id, std::string fileName, std::string mimeType, int64_t size, bool attached);
// Escapes one URL path segment: unreserved characters and the
// sub-delimiters a segment may hold stay, every other byte becomes %XX.
std::string pathEscape(std::string_view s);

// What `contactPreview` found: whether the other user is a bot, and the
// preview reply when the other is neither a contact nor a bot.
struct ContactPreview {
  bool bot = false;
  std::optional<response> reply;
};

// The administration lock and what it guards.
struct adminState {
  std::mutex mu;
  std::string id;      // the server instance id; empty until loaded
  config::Config opts; // the stored options
};

struct previewKey {
  int64_t uid = 0;
  http::WebSocket* conn = nullptr;
  bool operator==(const previewKey&) const = default;
};
struct previewKeyHash {
  size_t operator()(const previewKey& k) const {
    return std::hash<int64_t>()(k.uid) ^ (std::hash<const void*>()(k.conn) << 1);
  }
};

// Holds `mu` to write to connections. Frames are queued under the lock; the
// connections' writers are started once it is released, so `mu` is never
// held for the costly part of a write.
class WriteLock {
 public:
  explicit WriteLock(std::mutex& m) : lock_(m) {}

 private:
  http::DeferredWrites deferred_;  // declared first: ends after the lock
  std::lock_guard<std::mutex> lock_;
};

// The bot request-rate counter (`botLimit` of `Server`): the requests
// admitted for each bot handle within one Unix second. Only `allowBot`
// touches it.
struct botRate {
  std::mutex mu;
  int64_t second = 0;
  std::unordered_map<std::string, int64_t> counts;
};

// Which tokens had the bot's last call stamped in the current second, in
// shards so that bots do not wait for each other.
struct botStampCache {
  struct Shard {
    std::mutex mu;
    int64_t second = 0;
    std::unordered_set<std::string> digests;
  };
  std::array<Shard, 16> shards;
};

// Lock order, where several are taken: `creationMu` (or the bot-rate lock),
// then the administration lock (`admin.mu`), then `mu`. Nothing waits for a
// database connection or the network while holding `mu`: under it, code only
// reads or changes the registry and appends frames to outgoing queues.
class Server {
 public:
  Server(config::Config cfg, std::unique_ptr<db::DB> database);
  ~Server();

  adminState admin;
  // The client update packages of the package folder, checked against the
  // release key built into the program.
  std::unique_ptr<release::Packages> packages;
  int64_t botMasterID = 0;
  botRate botLimit;
  std::mutex creationMu;
  const config::Config cfg;
  std::unique_ptr<db::DB> db;

  // --- start (server.cc) ---------------------------------------------------
  Error initAdminWithPrompt(const AdminPrompt& prompt);
  // A copy of the effective runtime options. Never called with a write
  // transaction open: on SQLite that transaction holds the database's write
  // lock, while a console request holds the administration lock and waits
  // for the database, so the two would stall each other.
  config::Config options();
  // A new session token or server-chosen id. Fails only when the secure
  // random source fails (the failure is logged).
  Result<std::string> token();
  std::string q(std::string_view sql) const { return db::query(db->driver(), sql); }

  // --- HTTP surface (server.cc) --------------------------------------------
  void addRoutes(http::Router& router);
  // Every HTTP request: the IP filter, then the media CORS layer, then the
  // route table.
  void serveHTTP(http::Exchange& ex, const http::Router& router);
  bool ipAllowed(const std::string& remoteAddr);

  // --- gateway and registry (gateway.cc, registry.cc) ----------------------
  void websocket(http::Exchange& ex);
  // Writes one frame to every connection of a user; the caller holds `mu`.
  void writeUserLocked(int64_t uid, const Frame& frame);
  void broadcastAll(const Frame& frame);
  // The user's main connection, null when the user is offline; the caller
  // holds `mu`. A reference into the registry: copy it to keep it past `mu`.
  const ConnPtr& mainConnectionLocked(int64_t uid);
  bool isOnline(int64_t uid);
  void broadcastPresence(int64_t uid);
  bool previewOpen(int64_t uid, const std::string& conversationID);
  void previewChanged(const std::string& conversationID, std::string_view kind,
                      const std::string& messageID);
  void setPreview(int64_t uid, http::WebSocket* conn, const std::string& conversationID);
  // Removes the entry of (uid, conn); only when it names `conversationID`
  // unless that is empty.
  void clearPreview(int64_t uid, http::WebSocket* conn, const std::string& conversationID = "");
  bool publicPreview(const std::string& conversationID);
  bool socialNetworkEnabled();

  // The server-wide connection lock and the registry it guards.
  std::mutex mu;
  std::unordered_map<int64_t, ConnPtr> clients;                 // user to main connection
  std::unordered_map<http::WebSocket*, int64_t> connections;    // connection to user
  // Every connection of each user, kept beside `connections` so that writing
  // to one user does not walk every connection of the server.
  std::unordered_map<int64_t, std::vector<ConnPtr>> userConnections;

  // --- access rules and fan-out (access.cc) ---------------------------------
  bool canReadSource(int64_t uid, const std::string& conversationID);
  // The conversation's kind and whether `canReadSource` holds, in one read;
  // an error of kind NoRows when there is no such conversation.
  struct SourceAccess {
    std::string kind;
    bool readable = false;
  };
  Result<SourceAccess> sourceAccess(int64_t uid, const std::string& conversationID);
  bool canReadConversation(int64_t uid, const std::string& conversationID);
  // Every member's user id, in the database's order; empty on an error.
  std::vector<int64_t> conversationMembers(const std::string& conversationID);
  // The users who receive the conversation's events. A caller that has just
  // read the conversation's kind passes it and saves the look-up.
  std::vector<int64_t> audience(const std::string& conversationID, std::string kind = {});
  // Sends one event (encoded once) to every connection of every audience
  // member and tells the viewers of its public preview. An event without
  // data (such as "conversations_changed") carries no "data" key. The caller
  // must not hold `mu`.
  void notifyConversationMembers(const std::string& conversationID, std::string_view type,
                                 std::optional<json::object> data = std::nullopt);
  void broadcastConversation(const std::string& conversationID, std::string_view type,
                             std::optional<json::object> data = std::nullopt) {
    notifyConversationMembers(conversationID, type, std::move(data));
  }

  // --- Web Push (webpush.cc) -----------------------------------------------
  // Sends one notification (title and body) to every Web Push subscription
  // of a user, unless the user muted the conversation. Returns at once: the
  // subscriptions are read and the deliveries made off the caller's thread,
  // so the send path may call it for each offline recipient, with or
  // without a database transaction behind it, but never while holding `mu`.
  void sendPushText(int64_t uid, const std::string& conversationID, const std::string& title,
                    const std::string& body);
  // The "data" of the "webpush_config" reply: "enabled" and, when both keys
  // are configured, "public_key".
  json::object webPushConfig() const;
  // The new-message notification: "Новое сообщение", from the sender's name.
  void notifyWebPush(int64_t uid, const std::string& conversationID, const std::string& senderName);
  response saveWebPushSubscription(int64_t uid, request& req);
  response deleteWebPushSubscription(int64_t uid, request& req);
  // "mute_conversation" and "unmute_conversation".
  response setPushMute(int64_t uid, request& req);

  // --- handlers --------------------------------------------------------------
  // Dispatch of a signed-in request by type; "unknown_event_type" otherwise.
  response dispatch(int64_t uid, request& req);

  // Conversations (conversations.cc).
  response createConversation(int64_t uid, request& req);
  response conversations(int64_t uid);
  response searchConversations(int64_t uid, request& req);
  // "open_named_conversation" and "join_conversation"; also opens (never
  // joins) for the forward path, given only "name" and the connection.
  response openNamedConversation(int64_t uid, request& req);
  response leaveConversation(int64_t uid, request& req);
  response deleteConversation(int64_t uid, request& req);
  response addMember(int64_t uid, request& req);
  // "rename_conversation" and "set_conversation_avatar".
  response editConversation(int64_t uid, request& req);
  // n letters "a" to "z", each equally likely.
  Result<std::string> randomSlugSuffix(size_t n);

  // Contacts, requests, blocks and people search (contacts.cc).
  response contacts(int64_t uid);
  response contactRequests(int64_t uid);
  response acceptContactRequest(int64_t uid, request& req);
  response blockContactRequest(int64_t uid, request& req);
  response blockedUsers(int64_t uid);
  response unblockUser(int64_t uid, request& req);
  response addContact(int64_t uid, request& req);
  // Finds or creates the direct chat of the caller and `req.user_id`; only
  // "user_id" is read.
  response openDirect(int64_t uid, request& req);
  // The other user's bot flag and, for a person the caller does not hold as
  // a contact, the "direct" reply of a chat that does not exist yet. An
  // error when there is no such user or a block stands either way.
  Result<ContactPreview> contactPreview(int64_t uid, int64_t other, const std::string& name);
  response openMentionedUser(int64_t uid, request& req);
  response searchUsers(int64_t uid, request& req);

  // Sending (messages.cc).
  // The one path by which a message is stored and announced ("message",
  // "send_message", and every other sender inside the server).
  response storeMessage(int64_t uid, request& req);

  // History, receipts and reactions (history.cc).
  response history(int64_t uid, request& req);
  response messageDelivered(int64_t uid, request& req);
  response markRead(int64_t uid, request& req);
  response toggleMessageReaction(int64_t uid, request& req);
  // Runs a query of the 20 page columns (message id, sender id, body,
  // created_at, delivered, read, edited_at, reply_to_id, quote_text, quote
  // author, link_preview, forward name, sender avatar_key, sender
  // display_name, conversation kind, conversation name, conversation id,
  // poll flag, keyboard layout, reactions flag) and answers a "history"
  // reply of message items for the reader, in the query's row order.
  response messagePage(int64_t uid, std::string_view sql, const db::Args& args);
  // The page columns over `from` (a FROM clause that names the messages m
  // and their conversations c), with the joins the columns need; its first
  // argument is the reader, whose hidden messages join as h (so a page
  // keeps "h.message_id IS NULL"). The caller adds WHERE and ORDER BY.
  static std::string pageSelect(std::string_view from);
  // Listings over many conversations (the feed, tag pages) read their
  // candidates first and sort them while there are at most this many, and
  // otherwise walk all messages newest first.
  static constexpr int fewPosts = 2000;
  // Whether the rows of `fromWhere` (a FROM clause with its WHERE) number
  // more than `n`; at most n + 1 rows are read.
  bool moreRowsThan(const std::string& fromWhere, const db::Args& args, int n);
  // The message's attachments as media records, oldest first; empty on a
  // database error.
  json::array messageAttachments(const std::string& messageID);
  // The message's reactions grouped by emoji, with "mine" for the reader;
  // empty on a database error.
  json::array messageReactions(const std::string& messageID, int64_t uid);

  // Media store (media.cc).
  // The media folder: the configured local path, or "./data/media".
  std::string mediaRoot() const;
  // The upload limit in bytes: the stored "upload_mib" (100 when 0 or
  // less) MiB, read under the administration lock.
  int64_t maxMediaBytes();
  // The signed-in user of an HTTP media request (the "Authorization"
  // header, with or without "Bearer ", else the "token" query parameter),
  // or nothing without an unexpired session.
  std::optional<int64_t> mediaUser(const http::Request& req);
  // A pending upload being written piece by piece: its file is made at
  // once under its final name in "uploads" and removed again unless
  // `finish` stores its `media_uploads` row.
  class MediaStage {
   public:
    ~MediaStage();
    Error write(std::string_view bytes);
    // Closes the file and inserts the row; the upload id, or an error (the
    // file is then removed).
    Result<std::string> finish(int64_t uid, const std::string& mimeType);
    const std::string& id() const { return id_; }

   private:
    friend class Server;
    Server* server_ = nullptr;
    std::string id_, key_, path_, fileName_;
    int fd_ = -1;
    int64_t size_ = 0;
    bool finished_ = false;
  };
  Result<std::unique_ptr<MediaStage>> beginStage(const std::string& fileName);
  // Stores bytes as a pending upload of the user; its id, or an error.
  Result<std::string> stageMedia(int64_t uid, const std::string& fileName, const std::string& mimeType,
                                 std::string_view bytes);
  // Inside the send path's transaction: claims the uploads of
  // `req.attachment_ids` for the new message `req.id`, or copies the
  // attachments of the forwarded message `req.forwardSourceID`. The media
  // records of the new message, or an error that must roll back.
  Result<json::array> attachMessageMedia(db::Queryer& tx, int64_t uid, const request& req);
  // Inside the caller's transaction: turns the user's own uploads (each id
  // once, at most 24 hours old) into attachments of `messageID` (a message,
  // or "avatar:" and a user id) and drops the upload rows.
  Result<json::array> attachUploadedMedia(db::Queryer& tx, int64_t uid, const std::string& messageID,
                                          const std::vector<std::string>& uploadIDs);
  // "/media/upload" and everything else under "/media/".
  void uploadMedia(http::Exchange& ex);
  void downloadMedia(http::Exchange& ex);
  // Removes each stored file that no attachment or upload row names any
  // more; call after the commit that dropped the rows. Returns the number
  // of files removed.
  int64_t removeMediaKeys(const std::vector<std::string>& keys);
  // The storage keys of a message's attachments (each its last path
  // element), read before the rows go; empty on a database error.
  std::vector<std::string> messageMediaKeys(const std::string& messageID);
  // A stored key reduced to its last path element (keys written by older
  // versions may carry folders), as `removeMediaKeys` takes it.
  static std::string mediaKeyFile(const std::string& key);

  // Own profile (profiles.cc).
  response profile(int64_t uid);
  // Needs `req.connection` and `req.token`: a new password ends every other
  // session and connection of the account, not the asking one.
  response updateProfile(int64_t uid, request& req);

  // Backups (backups.cc).
  // "GET /media/backups/{name}": one archive for an administrator.
  void downloadBackup(http::Exchange& ex);

  // Link previews of messages (link_flow.cc).
  // The preview value to store with a new or edited message, decided before
  // its transaction: the card as JSON, a pending marker, or empty (NULL).
  struct messageLink {
    std::string stored;
    // The running fetch whose card replaces the pending marker.
    std::shared_ptr<linkfetch::LinkEntry> entry;
  };
  messageLink prepareLink(int64_t uid, const request& req);
  // After the commit: puts the preview into the announced message object
  // (which holds at least "id" and "conversation_id").
  void finishLink(const messageLink& link, json::object& message);
  // A stored value beginning "pending:" becomes "link_pending"; any other
  // non-empty value goes in raw as "link_preview".
  static void attachLink(json::object& message, const std::string& stored);
  // "link_preview": answers with the card once the fetch has ended, on
  // whichever thread ends it; the connection reads on meanwhile.
  void draftLink(const ConnPtr& conn, int64_t uid, const request& req);
  // At start: no fetch survives a restart, so a stored pending marker would
  // never be replaced. Such messages get no card.
  void clearPendingLinks();

  // Edit, delete and clear (edits.cc).
  response editMessage(int64_t uid, request& req);
  // Mode "everyone" or "me"; the bot interface calls it with `botReply` set
  // and the chat as conversation_id.
  response deleteMessage(int64_t uid, request& req);
  // "clear_direct_chat", and "delete_contact" with `removeContact`.
  response clearDirectChat(int64_t uid, request& req, bool removeContact);
  // Inside the caller's transaction: deletes the messages whose ids the
  // subquery `selectIDs` (with `args`) gives, with their receipts, hidden
  // marks, read markers, reactions and attachments, and the discussions of
  // those that are posts, comments and all. The storage keys of the files
  // whose rows went are added to `keys`, for `removeMediaKeys` after the
  // commit.
  Error eraseMessages(db::Queryer& tx, const std::string& selectIDs, const db::Args& args,
                      std::vector<std::string>& keys);

  // Forwards (forward.cc).
  response forwardMessage(int64_t uid, request& req);
  response openForwardSource(int64_t uid, request& req);
  Result<app::forwardOrigin> forwardOrigin(const std::string& messageID, const std::string& kind,
                                           const std::string& conversationID, int64_t senderID);
  // Inside the send transaction: records the origin of a forwarded message
  // under the new message's id (`req.id`); nothing for other messages.
  Error saveForward(db::Queryer& tx, const request& req);

  // Pins (pins.cc).
  // "pin_message", "unpin_message", "unpin_all", "get_pin" and "get_pins".
  response conversationPin(int64_t uid, request& req);
  response listPins(int64_t uid, request& req);

  // Polls (polls.cc).
  // "get_poll", "vote_poll", "edit_poll" and "close_poll"; the bot interface
  // calls it with `botReply` set.
  response pollAction(int64_t uid, request& req);
  response pollPolicy(int64_t uid, request& req);
  // The send path's poll rules for a conversation of this kind: a group
  // with restricted polls takes them from its owner and bots only
  // ("poll_restricted"), and polls live in direct chats, groups and
  // channels ("invalid_poll_chat"). Empty when the poll may go on.
  std::string pollChatRule(int64_t uid, const request& req, const std::string& kind, int64_t ownerID);

  // Administration console (admin.cc, admin_users.cc, admin_bulk.cc).
  // A console request: the "admin" object decoded, the connection's session
  // and connection filled in, then one action in one transaction.
  response adminRequest(int64_t uid, request& req);
  response adminRequest(int64_t uid, struct adminRequest& ar);
  // Runs a statement in the console's transaction; true only when it
  // succeeded and changed at least one row.
  bool execChanged(db::Queryer& tx, std::string_view sql, const db::Args& args = {});
  // A paged console list: the statement with " LIMIT 25 OFFSET ?" appended,
  // run with the search pattern and the page's offset, each row as `width`
  // texts.
  std::string adminPage(struct adminContext& ctx, std::string sql, size_t width);
  std::string adminHome(struct adminContext& ctx);
  std::string adminUsers(struct adminContext& ctx);
  std::string adminViewUser(struct adminContext& ctx);
  std::string adminLog(struct adminContext& ctx);
  std::string adminExportUsers(struct adminContext& ctx);
  // "block", "unblock", "logout", "promote", "demote".
  std::string adminUserState(struct adminContext& ctx);
  std::string adminCreateUser(struct adminContext& ctx);
  std::string adminEditUser(struct adminContext& ctx);
  // "bulkJoin", "bulkBlock", "bulkUnblock", "reviewImport", "importUsers":
  // they write their own log row and commit on their own.
  response bulkUsers(db::Tx& tx, int64_t uid, struct adminRequest& ar);
  // Chats and bots (admin_chats.cc).
  std::string adminChatList(struct adminContext& ctx);   // "group", "channel"
  std::string adminBotList(struct adminContext& ctx);    // "bots"
  std::string adminChatDetails(struct adminContext& ctx);  // "chatDetails", "editChat"
  std::string adminTransfer(struct adminContext& ctx);
  std::string adminBotTransfer(struct adminContext& ctx);
  // "revoke", "approveBot", "rejectBot", "blockBot", "unblockBot".
  std::string adminBotState(struct adminContext& ctx);
  std::string adminChatDeletion(struct adminContext& ctx);  // "reviewChat", "deleteChat"
  std::string adminUserDeletion(struct adminContext& ctx);  // "ownershipSummary", "deleteUser"
  std::string adminCleanup(struct adminContext& ctx);  // "reviewCleanup", "cleanup"
  // Settings, branding and the update policy (admin_settings.cc).
  std::string adminSettings(struct adminContext& ctx);   // "settings"
  std::string adminBranding(struct adminContext& ctx);   // "branding"
  std::string adminUpdates(struct adminContext& ctx);    // "updates", "saveUpdates"
  // "backups", "createBackup", "deleteBackup", "backupPlan", "saveBackupPlan"
  // (admin_backups.cc).
  std::string adminBackups(struct adminContext& ctx);
  // Deletion reviews and erasure (admin_erase.cc); all run in the console's
  // transaction and none commits.
  Result<std::vector<struct ownedResource>> ownershipSummary(db::Queryer& tx, int64_t uid);
  Result<struct deletionReviewResult> deletionReview(db::Queryer& tx, int64_t uid);
  Result<std::string> contentRevision(db::Queryer& tx, std::string_view seed,
                                      const std::vector<struct ownedResource>& items);
  Error eraseContent(db::Queryer& tx, const std::vector<struct ownedResource>& items, struct deletionEffects& out);
  Error eraseAccount(db::Queryer& tx, int64_t uid, const std::vector<struct ownedResource>& items,
                     struct deletionEffects& out);
  // After the commit: removes the files no row names any more and tells the
  // former members of every erased conversation, then everybody.
  void finishDeletion(const struct deletionEffects& effects);
  // Upload files older than a day that no row names.
  Result<struct orphanReview> orphanUploads(db::Queryer& tx);
  // Closes every connection of the users but `except`; the readers then
  // end and unregister them as usual. Takes `mu`.
  void closeConnections(const std::vector<int64_t>& uids, const http::WebSocket* except = nullptr);

  // Client updates and branding (updates.cc, branding.cc).
  // Whether an available update is mandatory; a failing query says no.
  bool mandatory();
  // The update-check answer for the query parameters "version", "platform"
  // and "protocol".
  json::object checkClient(const http::Request& req);
  // "GET /media/updates" and "GET /media/updates/{name}".
  void updates(http::Exchange& ex);
  // "GET /branding": the stored branding for anybody, or nine empty texts
  // when it no longer passes the rules.
  void publicBranding(http::Exchange& ex);

  // Walls, feed and member profiles (walls.cc).
  // Tells every connection of a user that the walls it may read changed.
  void wallAccessChanged(int64_t uid);
  // "open_personal": the caller's wall or saved messages, made on first use.
  response openPersonal(int64_t uid, request& req);
  response feed(int64_t uid, request& req);
  response memberProfile(int64_t uid, request& req);
  // "subscribe_wall" and "unsubscribe_wall".
  response setWallSubscription(int64_t uid, request& req);
  // After a wall post is committed and announced: a notice to each
  // subscriber of the author, as an event or, offline, as a push.
  void notifyWallSubscribers(int64_t authorID, const std::string& wallID, const std::string& authorName);
  // Whether the attachment belongs to a post of the wall's public preview
  // as the viewer sees it (the newest posts of a member profile), which
  // lets a viewer who cannot read the wall download it.
  bool previewMedia(int64_t viewer, const std::string& conversationID, const std::string& attachmentID);
  // The owner of a wall; 0 when the id names no wall.
  int64_t wallOwner(const std::string& conversationID);
  // SQL that holds when the reader may read a wall whose owner is the
  // expression `owner`: the owner, or a contact of the owner whom the owner
  // has not blocked. Its three arguments are the reader's id.
  static std::string wallReaderSQL(std::string_view owner);

  // Hashtags (tags.cc): "tag_posts", and "tag_suggestions" with the flag.
  response tags(int64_t uid, request& req, bool suggestions);

  // Discussions under channel and wall posts (discussions.cc).
  response openDiscussion(int64_t uid, request& req);
  response discussionInfo(int64_t uid, request& req);
  response banDiscussionCommenter(int64_t uid, request& req);
  // Also reached from "delete_message" when the post's owner deletes a
  // comment for everyone.
  response deleteDiscussionComment(int64_t uid, request& req);
  // Tells the readers of the post that its comment count changed; returns
  // the count (0, and nothing sent, when the post is gone).
  int64_t publishCommentCount(const std::string& discussionID);
  // The current owner of the conversation that holds the discussion's
  // post; 0 when there is no such post.
  int64_t discussionOwner(const std::string& discussionID);

  // --- bot platform (bot_*.cc) -------------------------------------------------
  // The bot HTTP interface (bot_api.cc). Every route under "/bot/" is served
  // by `botGetMe`, which hands the request to the family its path names.
  void addBotRoutes(http::Router& router);
  void botGetMe(http::Exchange& ex);
  // Whether a request of this bot in this Unix second is admitted. Takes the
  // bot-rate lock, then (through `options`) the administration lock.
  bool allowBot(const std::string& handle, int64_t second);
  // A failure answer: the status and {"description", "error_code", "ok":
  // false}; the description is `detail`, else the status's default one.
  void botFailure(http::Response& w, int status, std::string_view detail = {});
  // A success answer: status 200 and the keys with "ok": true.
  void botOK(http::Response& w, json::object keys = {});
  // The families: each writes the whole answer for the bot of `handle`.
  void botUpdates(http::Exchange& ex, const std::string& handle);
  void botSend(http::Exchange& ex, const std::string& handle);
  void botPoll(http::Exchange& ex, const std::string& handle);
  void botFile(http::Exchange& ex, const std::string& handle);
  void commandAPI(http::Exchange& ex, const std::string& handle);

  // Bot sends, edits and member removal (bot_send.cc).
  // The bot's user id when it may act in the chat for the request's path:
  // a direct chat whose dialog is on, or a group or channel where it has the
  // right the path needs (`chatPeer`). A "no such row" error otherwise.
  Result<int64_t> botPeer(const http::Request& r, const std::string& handle, const std::string& chatID);
  Result<int64_t> chatPeer(const http::Request& r, const std::string& handle, const std::string& chatID);
  // Answers a send whose Idempotency-Key was used before (the stored
  // message, or 409 for another fingerprint) or is too long (400); false
  // when the send is not a repeat and is still to be answered.
  bool replaySend(http::Response& w, int64_t botID, const std::string& key, const std::string& fingerprint);
  // Answers a send that the send path refused with "duplicate_send" (from
  // the winner's record) or "message_storage_failed" (503); false for any
  // other refusal, which the caller answers.
  bool sendError(http::Response& w, int64_t botID, const std::string& key, const std::string& fingerprint,
                 const response& failed);
  // editMessageText, editMessageKeyboard, deleteMessage and answerCallback.
  void botChange(http::Response& w, int64_t botID, const std::string& handle, std::string_view method,
                 int64_t callbackID, const std::string& chatID, const std::string& messageID,
                 const std::string& text, const std::optional<Keyboard>& keyboard);
  void removeChatMember(http::Response& w, int64_t botID, const std::string& chatID, int64_t userID);

  // The master bot and its system account (bot_master.cc).
  // Creates the account at start (unless its address is taken) and fills
  // `botMasterID`.
  Error initBotMaster();
  // Gives every bot that is not pending the users row that represents it.
  Error syncBotProfiles();
  // The master bot's reply to a user's message.
  std::string botMasterCommand(int64_t uid, std::string_view body);
  std::vector<std::vector<commandButton>> masterKeyboard(int64_t uid, std::string_view body,
                                                         std::string_view reply);

  // Bot panels, settings, statistics and tokens (bot_panels.cc).
  // "bot_list", "bot_delete", "bot_stop", "bot_resume", "bot_cancel".
  response botPanel(int64_t uid, request& req);
  // "bot_settings_read", "bot_settings_save".
  response botSettingsPanel(int64_t uid, request& req);
  response botStats(int64_t uid, request& req);
  // "bot_token_issue", "bot_token_replace", "bot_token_revoke",
  // "bot_token_status".
  response manageBotToken(int64_t uid, request& req);

  // The update queue (bot_updates.cc). Inside the send transaction: one
  // update per active bot that reads the group or channel and for which
  // the message is meant (`req.id` is the new message's id).
  Error queueChatMessage(db::Queryer& tx, const request& req, int64_t queuedAt);
  // The queue's horizon: rows queued at or before it are expired.
  int64_t botCutoff(int64_t unixSeconds);
  // Removes the expired updates and the idempotency records of sends older
  // than seven days.
  Error purgeBotQueue(int64_t unixSeconds);
  // Purges now and every 15 minutes until `stop`.
  void cleanBotQueue(backup::StopSignal& stop);

  // Bot rights in groups and channels, and bot dialogs (bot_rights.cc).
  // "chat_bots", "set_bot_rights".
  response chatBots(int64_t uid, request& req);
  // "bot_dialog", "bot_disable", "bot_block".
  response botDialog(int64_t uid, request& req);
  // Inside the send transaction of a user's message to a bot: whether the
  // dialog is on afterwards (a first message turns it on, "/start" turns it
  // on again).
  bool enableBotDialog(db::Queryer& tx, const std::string& handle, const std::string& chatID, bool restart);

  // Bot files (bot_files.cc): the four uploads ("/bot/sendPhoto", ...),
  // whose file's sniffed type must begin with `requiredType` ("*" for any),
  // and getFile and downloadFile.
  void botUpload(http::Exchange& ex, const std::string& handle, std::string_view requiredType);
  void botReadFile(http::Exchange& ex, const std::string& handle);

  // Presses of callback buttons (bot_callbacks.cc): "bot_callback".
  response botCallback(int64_t uid, request& req);

  // Command lists (bot_commands.cc): "bot_chat_commands",
  // "bot_commands_read", "bot_commands_save".
  response commandPanel(int64_t uid, request& req);
  // The bot's published list as JSON (empty when it saved none).
  Result<json::array> readCommands(const std::string& handle);

 private:
  // getUpdates (bot_updates.cc): writes the answer and gives true when
  // updates are there, the deadline passed or the selection failed.
  struct UpdatePoll;
  bool answerUpdates(http::Response& w, const UpdatePoll& poll);
  void waitUpdates(std::shared_ptr<http::Pending> pending, std::shared_ptr<UpdatePoll> poll);
  // Adds "attachments" to the message updates (`messageUpdates[i]` is the
  // index in `updates` of the update of `messageIDs[i]`).
  Error botAttachments(json::array& updates, const std::vector<std::string>& messageIDs,
                       const std::vector<size_t>& messageUpdates);

  // The slots of `max_connections`, one per open WebSocket connection,
  // taken without waiting.
  struct Slots {
    explicit Slots(int64_t capacity) : capacity(capacity) {}
    bool take() {
      int64_t n = used.load();
      while (n < capacity)
        if (used.compare_exchange_weak(n, n + 1)) return true;
      return false;
    }
    void give() { used.fetch_sub(1); }
    const int64_t capacity;
    std::atomic<int64_t> used{0};
  };
  std::unique_ptr<Slots> slots_;
  // Writes the bot's last-call stamp at most once per token and second.
  void stampBotCall(const std::string& digest, int64_t second);
  botStampCache botStamps;
  struct Gateway;
  friend struct Gateway;

  std::mutex previewsMu_;
  std::unordered_map<previewKey, std::string, previewKeyHash> previews_;
  // previews_.size(), readable without the lock: every message asks whether
  // anybody previews its conversation, and nearly always nobody does.
  std::atomic<size_t> previewCount_{0};

  // The notifications waiting to be read out and sent; made by the first
  // notification. Declared after `db` and `cfg`, so that its workers stop
  // before those go.
  struct PushQueue;
  std::once_flag pushOnce_;
  std::shared_ptr<PushQueue> push_;  // shared: deleted where the type is known

  // Link fetches (link_flow.cc). Declared last: it goes first, and its
  // fetches end before anything they call back into.
  std::unique_ptr<linkfetch::LinkCache> links_;
  void publishLink(const std::shared_ptr<linkfetch::LinkEntry>& entry, const std::string& messageID,
                   const std::string& conversationID, const std::string& marker);
};

}  // namespace velko::app
