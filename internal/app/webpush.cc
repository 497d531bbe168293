// Web Push: browsers' subscriptions, per-conversation mutes, and the
// notifications sent to users who have no open connection.
//
// A notification costs its sender nothing but a queue entry: `sendPushText`
// queues the recipient; two workers read the subscriptions of the waiting
// recipients of one event together and encrypt one body per subscription;
// the sender (internal/webpush) delivers them from its own thread. Queues
// are bounded; when one is full the oldest notification goes, with a log
// line, never the message that caused it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "internal/app/server.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/webpush/sender.h"
#include "internal/webpush/webpush.h"

namespace velko::app {
namespace {

constexpr int kWorkers = 2;
// Recipients of one event read out with one statement.
constexpr size_t kBatch = 64;
// Recipients waiting to be read out; each becomes one delivery per
// subscription in the sender's own bounded queue.
constexpr size_t kMaxWaiting = 20000;
constexpr int kTTLSeconds = 60;
constexpr auto kTokenLifetime = std::chrono::hours(12);

bool webPushConfigured(const config::Config& cfg) {
  return !cfg.webPush.VAPIDPublicKey.empty() && !cfg.webPush.VAPIDPrivateKey.empty();
}

std::string textField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

}  // namespace

Result<std::pair<std::string, std::string>> generateVAPIDKeys() {
  auto keys = webpush::generateKeys();
  if (!keys.ok()) return keys.error();
  if (trimSpace(keys->privateKey).empty() || trimSpace(keys->publicKey).empty())
    return Error("generated empty VAPID key");
  return std::pair{keys->privateKey, keys->publicKey};
}

struct Server::PushQueue {
  struct Job {
    int64_t uid;
    std::string conversationID, title, body;
    bool sameEvent(const Job& o) const {
      return conversationID == o.conversationID && title == o.title && body == o.body;
    }
  };

  explicit PushQueue(Server& s) : server(s) {
    for (int i = 0; i < kWorkers; ++i)
      workers.emplace_back([this] {
        webpush::lowerPriority();
        work();
      });
  }
  ~PushQueue() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    ready.notify_all();
    for (auto& t : workers) t.join();
  }

  void add(Job job) {
    std::optional<Job> dropped;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      jobs.push_back(std::move(job));
      if (jobs.size() > kMaxWaiting) {
        dropped = std::move(jobs.front());
        jobs.pop_front();
      }
      wake = idle > 0;
    }
    // A message to a large group adds a job per member in a row: only a
    // worker that sleeps is woken, so the sender does not wake them a
    // thousand times.
    if (wake) ready.notify_one();
    if (dropped) logLine(cat("Web Push queue full: dropped the oldest notification for user ", dropped->uid));
  }

  // A subscription its push service called gone; removed by a worker, since
  // the sender's thread never waits for the database.
  void forget(std::string id) {
    {
      std::lock_guard<std::mutex> lock(mu);
      gone.push_back(std::move(id));
    }
    ready.notify_one();
  }

  void work() {
    for (;;) {
      std::vector<Job> batch;
      std::deque<std::string> stale;
      {
        std::unique_lock<std::mutex> lock(mu);
        ++idle;
        ready.wait(lock, [&] { return stopping || !jobs.empty() || !gone.empty(); });
        --idle;
        if (stopping) return;
        stale.swap(gone);
        // The recipients of one event that wait in a row are read out
        // together; the other worker takes the next ones.
        while (!jobs.empty() && batch.size() < kBatch && (batch.empty() || jobs.front().sameEvent(batch.front()))) {
          batch.push_back(std::move(jobs.front()));
          jobs.pop_front();
        }
        if (!jobs.empty() && idle > 0) ready.notify_one();
      }
      for (const std::string& id : stale)
        (void)server.db->exec(server.q("DELETE FROM web_push_subscriptions WHERE id=?"), {id});
      if (!batch.empty()) deliver(batch);
    }
  }

  // Sends one event to the subscriptions of up to kBatch recipients.
  void deliver(const std::vector<Job>& batch) {
    // One statement for every batch: the list is filled up with the first
    // recipient, which the database reads as one.
    static const std::string sql = [] {
      std::string list;
      for (size_t i = 0; i < kBatch; ++i) list += i ? ",?" : "?";
      return "SELECT id,user_id,endpoint,p256dh,auth FROM web_push_subscriptions s WHERE user_id IN (" + list +
             ") AND NOT EXISTS(SELECT 1 FROM conversation_push_mutes m WHERE m.user_id=s.user_id AND "
             "m.conversation_id=?)";
    }();
    const Job& event = batch.front();
    // A recipient twice in the batch (two messages alike) is owed two.
    std::unordered_map<int64_t, int> owed;
    db::Args args;
    for (const Job& j : batch) ++owed[j.uid];
    for (size_t i = 0; i < kBatch; ++i) args.emplace_back(batch[i < batch.size() ? i : 0].uid);
    args.emplace_back(event.conversationID);
    auto rows = server.db->fetch(server.q(sql), args);
    if (!rows.ok() || rows->rows.empty()) return;

    json::object message;
    message["body"] = event.body;
    message["title"] = event.title;
    const std::string payload = json::encode(message);
    const config::WebPush& keys = server.cfg.webPush;
    const std::string subject = webpush::subject(keys.VAPIDSubject);
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                (std::chrono::system_clock::now() + kTokenLifetime).time_since_epoch())
                                .count();
    // The token depends only on the push service, and most subscriptions
    // share a few.
    std::unordered_map<std::string, std::string> tokens;

    for (const db::Row& r : rows->rows) {
      if (r.size() < 5 || r[0].isNull() || r[1].isNull() || r[2].isNull()) continue;
      std::string id = r[0].toText(), endpoint = r[2].toText();
      for (int n = owed[r[1].toInt()]; n > 0; --n) {
        webpush::Delivery d;
        Error err = prepare(d, endpoint, r[3].toText(), r[4].toText(), payload, subject, expires, keys, tokens);
        if (err) {
          logLine("Web Push send failed for subscription " + id + ": " + err.message());
          break;
        }
        d.done = [this, id](const webpush::Outcome& out) { finished(id, out); };
        sender.send(std::move(d));
      }
    }
  }

  static Error prepare(webpush::Delivery& d, const std::string& endpoint, const std::string& p256dh,
                       const std::string& auth, const std::string& payload, const std::string& subject,
                       int64_t expires, const config::WebPush& keys,
                       std::unordered_map<std::string, std::string>& tokens) {
    auto browserKey = webpush::decodeBase64(p256dh);
    auto secret = webpush::decodeBase64(auth);
    if (!browserKey.ok() || !secret.ok()) return Error("invalid subscription keys");
    auto aud = webpush::audience(endpoint);
    if (!aud.ok()) return aud.error();
    auto token = tokens.find(*aud);
    if (token == tokens.end()) {
      auto made = webpush::authorization(*aud, subject, expires, keys.VAPIDPrivateKey, keys.VAPIDPublicKey);
      if (!made.ok()) return made.error();
      token = tokens.emplace(*aud, std::move(*made)).first;
    }
    auto body = webpush::encrypt(payload, *browserKey, *secret);
    if (!body.ok()) return body.error();
    d.endpoint = endpoint;
    d.body = std::move(*body);
    d.authorization = token->second;
    d.ttl = kTTLSeconds;
    return Error();
  }

  void finished(const std::string& id, const webpush::Outcome& out) {
    if (out.dropped) {
      logLine("Web Push queue full: dropped the oldest notification for subscription " + id);
    } else if (out.status == 0) {
      logLine("Web Push send failed for subscription " + id + ": " + out.error);
    } else if (out.status < 200 || out.status > 299) {
      logLine(cat("Web Push service returned HTTP ", out.status, " for subscription ", id));
      if (out.status == 404 || out.status == 410) forget(id);
    }
  }

  Server& server;
  std::mutex mu;  // guards `jobs`, `gone`, `idle` and `stopping`
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::deque<std::string> gone;
  int idle = 0;  // workers waiting for `ready`
  bool stopping = false;
  std::vector<std::thread> workers;
  // Declared last: it stops first, while the queue its callbacks use is
  // still there.
  webpush::Sender sender;
};

void Server::sendPushText(int64_t uid, const std::string& conversationID, const std::string& title,
                          const std::string& body) {
  if (!webPushConfigured(cfg)) return;
  std::call_once(pushOnce_, [this] { push_ = std::make_shared<PushQueue>(*this); });
  push_->add({uid, conversationID, title, body});
}

json::object Server::webPushConfig() const {
  json::object data;
  data["enabled"] = webPushConfigured(cfg);
  if (webPushConfigured(cfg)) data["public_key"] = cfg.webPush.VAPIDPublicKey;
  json::sortKeys(data);
  return data;
}

void Server::notifyWebPush(int64_t uid, const std::string& conversationID, const std::string& senderName) {
  sendPushText(uid, conversationID, "Новое сообщение", senderName + " отправил(а) вам сообщение");
}

response Server::saveWebPushSubscription(int64_t uid, request& req) {
  if (!req.subscription) return errorResponse("invalid_push_subscription");
  const json::object& sub = *req.subscription;
  std::string endpoint = textField(sub, "endpoint");
  json::object keys;
  if (auto it = sub.find("keys"); it != sub.end() && it->value().is_object()) keys = it->value().get_object();
  std::string p256dh = textField(keys, "p256dh"), auth = textField(keys, "auth");
  auto url = boost::urls::parse_uri(endpoint);
  if (!url || url->scheme() != "https" || url->encoded_host().empty() || p256dh.empty() || auth.empty())
    return errorResponse("invalid_push_subscription");

  auto id = token();
  if (!id.ok()) return errorResponse("push_subscription_save_failed");
  // An endpoint is one browser: subscribing it again, from whichever
  // account, moves it to the caller with the new keys and keeps its id.
  auto saved = db->exec(q(R"(INSERT INTO web_push_subscriptions(id,user_id,endpoint,p256dh,auth) VALUES(?,?,?,?,?)
      ON CONFLICT(endpoint) DO UPDATE SET user_id=excluded.user_id,p256dh=excluded.p256dh,auth=excluded.auth)"),
                        {*id, uid, endpoint, p256dh, auth});
  if (!saved.ok()) return errorResponse("push_subscription_save_failed");
  return okResponse("webpush_subscribe");
}

response Server::deleteWebPushSubscription(int64_t uid, request& req) {
  if (req.subscription_id.empty()) return errorResponse("invalid_push_subscription");
  auto removed = db->exec(q("DELETE FROM web_push_subscriptions WHERE user_id=? AND endpoint=?"),
                          {uid, req.subscription_id});
  if (!removed.ok()) return errorResponse("push_subscription_delete_failed");
  return okResponse("webpush_unsubscribe");
}

response Server::setPushMute(int64_t uid, request& req) {
  auto allowed = db->fetchRow(q(R"(SELECT EXISTS(SELECT 1 FROM conversation_members m
      JOIN conversations c ON c.id=m.conversation_id
      WHERE m.user_id=? AND c.id=? AND c.kind IN ('group','channel')))"),
                              {uid, req.conversation_id});
  if (!allowed.ok() || !(*allowed)[0].toBool()) return errorResponse("conversation_unavailable");
  bool mute = req.type == "mute_conversation";
  auto done = mute ? db->exec(q("INSERT INTO conversation_push_mutes(conversation_id,user_id) VALUES(?,?) ON CONFLICT DO NOTHING"),
                              {req.conversation_id, uid})
                   : db->exec(q("DELETE FROM conversation_push_mutes WHERE conversation_id=? AND user_id=?"),
                              {req.conversation_id, uid});
  if (!done.ok()) return errorResponse("push_preference_save_failed");
  return okResponse(req.type);
}

}  // namespace velko::app
