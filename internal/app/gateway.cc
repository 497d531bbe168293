// The WebSocket gateway: admission, sign-in, token check, dispatch, and the
// clean-up when a connection ends.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/app/admin.h"
#include "internal/app/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/unicode.h"
#include "internal/platform/websocket.h"

namespace velko::app {

// The state a connection's reader keeps; touched only by its own requests,
// which run one at a time.
struct ConnState {
  ConnPtr ws;
  // 0 until a sign-in succeeds. Nothing here sets it back, so a connection serves one account for
  // its whole life.
  int64_t uid = 0;
  // Set together with uid; later requests must carry this same token.
  std::string token;
  // True once the connection is in the server's maps. It can stay false after a sign-in whose
  // reply could not be sent, and disconnect then has nothing to undo.
  bool registered = false;
};

bool reservedSystemAddress(std::string_view address) {
  std::string a = trimSpace(address);
  if (!a.empty() && a[0] == '@') a.erase(0, 1);
  // Full folding, so that look-alikes such as "botmaſter" (long s) or a
  // Kelvin sign cannot pass for another address.
  return unicodeFold(a) == "botmaster";
}

// The steps of one connection's life. onMessage runs for each message and calls signIn, which uses
// startSession for a login or registration; registerConnection follows once the auth reply is
// sent, and disconnect undoes it at the end.
struct Server::Gateway {
  static void onMessage(Server& s, ConnState& st, const std::string& text);
  static response signIn(Server& s, ConnState& st, request& req);
  static response startSession(Server& s, ConnState& st, int64_t uid);
  static void registerConnection(Server& s, ConnState& st);
  static void disconnect(Server& s, ConnState& st);
};

namespace {

// The largest message a connection may send before it is signed in; every
// sign-in request fits, and a stranger cannot make the server hold more.
constexpr size_t kSignedOutMessageBytes = 64 * 1024;

response authReply(int64_t uid, const std::string& token) {
  response r;
  r.type = "auth";
  r.ok = true;
  r.user_id = uid;
  r.token = token;
  return r;
}

}  // namespace

void Server::websocket(http::Exchange& ex) {
  http::Request& req = ex.request();
  // A client that names its protocol is checked like an update check; one
  // that must update may not connect.
  if (req.hasQuery("protocol") && checkClient(req)["required"] == true) {
    ex.response() = http::Response::text(426, "update required");
    return;
  }
  if (!slots_->take()) {
    static RateLimitedLog refusing(std::chrono::seconds(10));
    refusing.log("websocket: connection limit reached; refusing new connections");
    ex.response() = http::Response::text(503, "connection limit reached");
    return;
  }
  ConnPtr ws = ex.upgrade();
  if (!ws) {
    slots_->give();
    return;
  }
  auto st = std::make_shared<ConnState>();
  st->ws = ws;
  ws->limitMessages(kSignedOutMessageBytes);
  ws->start([this, st](std::string message) { Gateway::onMessage(*this, *st, message); },
            [this, st] {
              Gateway::disconnect(*this, *st);
              // The connection holds these callbacks; dropping our hold on it
              // breaks the cycle.
              st->ws.reset();
              slots_->give();
            });
}

void Server::Gateway::onMessage(Server& s, ConnState& st, const std::string& text) {
  auto decoded = decodeRequest(text);
  if (!decoded.ok()) {
    st.ws->close();
    return;
  }
  request& req = decoded.value();
  // Handlers may reuse the request's id field for the id they made (a new
  // message's id); the reply goes back under the client's own id.
  const std::string requestID = req.id;
  bool signInType = req.type == "login" || req.type == "register" || req.type == "authenticate";
  if (signInType && st.uid != 0) {
    st.ws->close();
    return;
  }
  response reply;
  if (signInType) {
    reply = signIn(s, st, req);
  } else if (st.uid == 0 || st.token.empty() || req.token != st.token) {
    reply = errorResponse("authenticate_first");
  } else if (req.type == "close_preview") {
    // No preview names the empty id, and `clearPreview` reads an empty id
    // as "whatever it names".
    if (!req.conversation_id.empty()) s.clearPreview(st.uid, st.ws.get(), req.conversation_id);
    reply = okResponse("close_preview");
  } else if (req.type == "link_preview") {
    // Answered when the fetch ends; the connection reads on meanwhile.
    s.draftLink(st.ws, st.uid, req);
    return;
  } else if (req.type == "webpush_config") {
    reply = okResponse("webpush_config", json::value(s.webPushConfig()));
  } else {
    if (req.type == "join_conversation" || req.type == "open_named_conversation" ||
        req.type == "leave_conversation" || req.type == "open_forward_source" || req.type == "admin" ||
        req.type == "update_profile")
      req.connection = st.ws;
    reply = s.dispatch(st.uid, req);
  }
  reply.id = requestID;
  auto frame = std::make_shared<const std::string>(encodeResponse(reply));
  bool sent;
  {
    WriteLock lock(s.mu);
    sent = st.ws->send(frame);
  }
  if (!sent) {
    st.ws->close();
    return;
  }
  if (reply.type == "auth" && reply.ok) {
    st.ws->limitMessages(SIZE_MAX);
    registerConnection(s, st);
  }
}

response Server::Gateway::signIn(Server& s, ConnState& st, request& req) {
  if (req.type == "login") {
    std::string email = unicodeLower(req.email);
    auto row = s.db->fetchRow(s.q(R"(SELECT id, password_hash FROM users
        WHERE email = ? AND role IN ('admin', 'user')
          AND id NOT IN (SELECT user_id FROM suspended_users))"),
                              {email});
    if (!row.ok() || !crypto::bcryptMatches((*row)[1].toText(), req.password))
      return errorResponse("invalid_credentials");
    return startSession(s, st, (*row)[0].toInt());
  }

  if (req.type == "register") {
    if (!s.options().RegistrationEnabled) return errorResponse("registration_is_disabled");
    std::string trimmed = trimSpace(req.email);
    if (reservedSystemAddress(req.email) || (!trimmed.empty() && trimmed[0] == '@'))
      return errorResponse("reserved_system_address");
    if (req.email.find('@') == std::string::npos || !validUserPassword(req.password))
      return errorResponse("valid_email_and_password_8_chars_required");
    std::string email = unicodeLower(req.email);
    auto hash = crypto::bcryptHash(req.password);
    if (!hash.ok()) return errorResponse("registration_failed");
    int64_t uid = 0;
    {
      std::lock_guard lock(s.creationMu);
      auto row = s.db->fetchRow(
          s.q("INSERT INTO users (email, password_hash, display_name) VALUES (?, ?, ?) RETURNING id"),
          {email, *hash, req.name});
      if (!row.ok()) {
        // A taken address is the user's mistake; anything else is the
        // server's, and the log says what it was.
        if (!row.error().is(ErrorKind::UniqueViolation)) logLine(cat("register: ", row.error().message()));
        return errorResponse("registration_failed");
      }
      uid = (*row)[0].toInt();
    }
    return startSession(s, st, uid);
  }

  // "authenticate"
  auto row = s.db->fetchRow(s.q(R"(SELECT user_id, expires_at FROM sessions
      WHERE token = ? AND user_id NOT IN (SELECT user_id FROM suspended_users))"),
                            {req.token});
  if (!row.ok() || (*row)[1].toTime() < db::now()) return errorResponse("invalid_or_expired_session");
  st.uid = (*row)[0].toInt();
  st.token = req.token;
  return authReply(st.uid, st.token);
}

// A session that nothing would accept is worse than none: when the token or
// its row cannot be made, the client is told and stays signed out.
response Server::Gateway::startSession(Server& s, ConnState& st, int64_t uid) {
  auto token = s.token();
  if (!token.ok()) return errorResponse("session_unavailable");
  // 24 * 30 = 720 hours, or 30 days from now.
  auto expires = db::now() + std::chrono::hours(24 * 30);
  auto inserted = s.db->exec(s.q("INSERT INTO sessions (token, user_id, expires_at) VALUES (?, ?, ?)"),
                             {*token, uid, expires});
  if (!inserted.ok()) {
    logLine(cat("session: ", inserted.error().message()));
    return errorResponse("session_unavailable");
  }
  // The connection counts as signed in only once the session row exists.
  st.uid = uid;
  st.token = *token;
  return authReply(uid, *token);
}

void Server::Gateway::registerConnection(Server& s, ConnState& st) {
  {
    WriteLock lock(s.mu);
    // The newest connection becomes the user's main one, replacing an earlier one that stays
    // listed in userConnections.
    s.clients[st.uid] = st.ws;
    s.connections[st.ws.get()] = st.uid;
    s.userConnections[st.uid].push_back(st.ws);
    st.registered = true;
  }
  s.broadcastPresence(st.uid);
}

void Server::Gateway::disconnect(Server& s, ConnState& st) {
  if (st.uid == 0 || !st.registered) return;
  bool wasMain = false, nowOffline = false;
  {
    WriteLock lock(s.mu);
    s.connections.erase(st.ws.get());
    // A reference into the map, so it must not be used after the erase of this entry below.
    auto& mine = s.userConnections[st.uid];
    std::erase(mine, st.ws);
    s.clearPreview(st.uid, st.ws.get());
    auto it = s.clients.find(st.uid);
    if (it != s.clients.end() && it->second == st.ws) {
      wasMain = true;
      s.clients.erase(it);
      // The latest remaining connection takes over as main. With A and B open and B main, closing
      // B promotes A, while closing A leaves B in place.
      if (!mine.empty()) s.clients[st.uid] = mine.back();
    }
    if (mine.empty()) {
      s.userConnections.erase(st.uid);
      nowOffline = wasMain;
    }
  }
  if (!nowOffline) return;
  // The SELECT yields no row for a deleted user, so none is written. The result is not checked,
  // and the presence broadcast follows either way.
  s.db->exec(s.q(R"(INSERT INTO user_presence (user_id, last_seen_at)
      SELECT id, ? FROM users WHERE id = ? AND role <> 'deleted'
      ON CONFLICT (user_id) DO UPDATE SET last_seen_at = excluded.last_seen_at)"),
             {db::now(), st.uid});
  s.broadcastPresence(st.uid);
}

}  // namespace velko::app
