// The envelope of the WebSocket protocol: requests, replies, events.
#include "internal/app/server.h"

#include "internal/platform/text.h"

namespace velko::app {
namespace {

// Every key a request may carry; the others are skipped unread.
constexpr std::string_view kRequestKeys[] = {
    "type", "id", "token", "conversation_id", "body", "message_id", "user_id", "name", "email",
    "password", "kind", "mode", "days", "before_id", "read_message_id", "target_id", "reply_to_id",
    "quote_text", "attachment_ids", "emoji", "avatar_id", "new_password", "block_user", "subscription",
    "subscription_id", "link_url", "poll", "choices", "revision", "form_data", "rights", "settings",
    "commands", "about", "preview", "tag", "slug", "admin"};

bool requestKey(std::string_view key) {
  for (std::string_view k : kRequestKeys)
    if (equalFoldASCII(key, k)) return true;
  return false;
}

// What the members of one request may hold while they are built: twice its
// text (a long text is one string, copied once) and a mebibyte for the small
// objects a request carries (an import of a few hundred rows). A text of tiny
// values under a key of ours passes it and is refused.
size_t decodeBudget(size_t textBytes) { return 2 * textBytes + 1024 * 1024; }

// The decoded tree is the request's own: its objects are moved, not copied.
json::value* mutableFind(const json::Fields& f, std::string_view key) {
  return const_cast<json::value*>(f.find(key));
}

Error wantObject(const json::Fields& f, std::string_view key, std::optional<json::object>& out) {
  json::value* v = mutableFind(f, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return json::Fields::typeError(key, *v, "object");
  out = std::move(v->get_object());
  return {};
}

}  // namespace

Result<request> decodeRequest(std::string_view text) {
  // Only the keys of a request are built, within a bound near the text's
  // size: a text of many tiny values nobody reads costs nothing.
  auto parsed = json::parseWanted(text, requestKey, decodeBudget(text.size()));
  if (!parsed.ok()) return parsed.error();
  request r;
  if (parsed->is_null()) return r;
  if (!parsed->is_object())
    return Error(cat("json: cannot unmarshal ", json::kindName(*parsed), " into request"));
  json::Fields f(parsed->get_object());
  Error err;
  auto take = [&](Error e) { if (!err && e) err = e; };
  take(f.get("type", r.type));
  take(f.get("id", r.id));
  take(f.get("token", r.token));
  take(f.get("conversation_id", r.conversation_id));
  take(f.get("body", r.body));
  take(f.get("message_id", r.message_id));
  take(f.get("user_id", r.user_id));
  take(f.get("name", r.name));
  take(f.get("email", r.email));
  take(f.get("password", r.password));
  take(f.get("kind", r.kind));
  take(f.get("mode", r.mode));
  take(f.get("days", r.days));
  take(f.get("before_id", r.before_id));
  take(f.get("read_message_id", r.read_message_id));
  take(f.get("target_id", r.target_id));
  take(f.get("reply_to_id", r.reply_to_id));
  take(f.get("quote_text", r.quote_text));
  take(f.get("attachment_ids", r.attachment_ids));
  take(f.get("emoji", r.emoji));
  take(f.get("avatar_id", r.avatar_id));
  take(f.get("new_password", r.new_password));
  take(f.get("block_user", r.block_user));
  take(wantObject(f, "subscription", r.subscription));
  take(f.get("subscription_id", r.subscription_id));
  take(f.get("link_url", r.link_url));
  take(wantObject(f, "poll", r.poll));
  take(f.get("choices", r.choices));
  take(f.get("revision", r.revision));
  if (json::value* v = mutableFind(f, "form_data"); v && !v->is_null()) {
    if (!v->is_object()) {
      take(json::Fields::typeError("form_data", *v, "object"));
    } else {
      // A null answer reads as an empty one.
      for (auto& kv : v->get_object()) {
        if (kv.value().is_null()) kv.value() = "";
        else if (!kv.value().is_string()) take(json::Fields::typeError("form_data", kv.value(), "string"));
      }
      r.form_data = std::move(v->get_object());
    }
  }
  take(wantObject(f, "rights", r.rights));
  take(wantObject(f, "settings", r.settings));
  if (json::value* v = mutableFind(f, "commands"); v && !v->is_null()) {
    if (!v->is_array()) {
      take(json::Fields::typeError("commands", *v, "array"));
    } else {
      for (const auto& e : v->get_array())
        if (!e.is_object() && !e.is_null()) take(json::Fields::typeError("commands", e, "object"));
      r.commands = std::move(v->get_array());
    }
  }
  take(f.get("about", r.about));
  take(f.get("preview", r.preview));
  take(f.get("tag", r.tag));
  take(f.get("slug", r.slug));
  take(wantObject(f, "admin", r.admin));
  if (err) return err;
  return r;
}

// Type and ok are written on every reply; the other fields are left out when empty or zero. Keys
// keep the order of the calls.
std::string encodeResponse(const response& r) {
  std::string out;
  out.reserve(64 + r.encodedData.size());
  json::ObjectWriter o(out, json::ObjectWriter::Keys::AsGiven);
  o.string("type", r.type);
  o.boolean("ok", r.ok);
  if (!r.error.empty()) o.string("error", r.error);
  if (!r.error_code.empty()) o.string("error_code", r.error_code);
  if (!r.id.empty()) o.string("id", r.id);
  if (r.user_id != 0) o.number("user_id", r.user_id);
  if (!r.token.empty()) o.string("token", r.token);
  // Already encoded data wins over the value tree and is inserted as it stands, so it must be one
  // complete JSON value.
  if (!r.encodedData.empty()) o.raw("data", r.encodedData);
  else if (r.data) o.value("data", *r.data);
  o.close();
  out.push_back('\n');
  return out;
}

response okResponse(std::string type, std::optional<json::value> data) {
  response r;
  r.type = std::move(type);
  r.ok = true;
  r.data = std::move(data);
  return r;
}

// Apart from the codes named here, the text is the code with spaces for underscores:
// "reply_target_unavailable" becomes "reply target unavailable".
std::string englishErrorMessage(std::string_view code) {
  if (code == "request_sent_wait_for_contact_confirmation_message_was_not_sent")
    return "Wait for contact confirmation before sending another message";
  if (code == "user_search_unavailable") return "user search unavailable";
  std::string text(code);
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

response errorResponse(std::string_view code) {
  response r;
  r.type = "error";
  r.ok = false;
  r.error = englishErrorMessage(code);
  r.error_code = std::string(code);
  return r;
}

// The data is taken by value, so sorting and moving it leaves the caller's object intact;
// storeMessage still needs its item for the acknowledgement.
Frame eventFrame(std::string_view type, std::optional<json::object> data) {
  json::object o;
  if (data) {
    json::sortKeys(*data);
    o["data"] = std::move(*data);
  }
  o["type"] = type;
  return std::make_shared<const std::string>(json::encodeLine(o));
}

Frame lastingFrame(const Frame& frame) {
  // Never freed: only frames made once, for the life of the process, come here.
  const auto* bytes = new std::string(*frame);
  // Aliasing an empty pointer gives a frame without a control block, so copying it for each
  // connection updates no shared reference count.
  return Frame(Frame(), bytes);
}

}  // namespace velko::app
