// The administration console's records: the "admin" object of a console
// request, the rows of a user import, the ownership limits as the console
// shows them, and what an action hands back to the console frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/server.h"

namespace velko::app {

// One row of a user import; keys are the field names in any letter case.
struct staffRow {
  std::string Name, Email, Password;
};

// Ownership limits as the console sends and shows them; absent or null
// means no limit.
struct ownershipLimits {
  std::optional<int64_t> Groups, Channels, Bots;
  std::string Creation;
};

// The "admin" object of a console request. Each field is read from the key
// that equals its name in any letter case; unknown keys are ignored.
struct adminRequest {
  std::vector<int64_t> IDs;
  std::vector<staffRow> Staff;
  std::optional<config::Branding> Branding;
  std::optional<int64_t> UploadMiB;
  std::optional<ownershipLimits> Limits;
  std::string CurrentPassword;
  std::string session;  // the connection's session token; set by the gateway
  ConnPtr conn;         // the connection that carried the request
  std::string Email, Password, Filter, Action, Key, Value, Search, Name, Slug, Revision;
  int64_t Page = 0;
  int64_t Target = 0;
  int64_t Owner = 0;
  bool Registration = false;
  bool Social = false;
  std::string Emoji;
};

// An absent object gives the empty record; a value of the wrong JSON type
// is an error naming its key.
Result<adminRequest> decodeAdminRequest(const json::object* admin);

// One item of a deletion review: an owned group, channel or wall with its
// message, discussion and comment counts, or an owned bot (counts 0).
struct ownedResource {
  std::string id, kind, name;
  int64_t messages = 0, discussions = 0, comments = 0;
};
// The JSON object of an item, keys in the record's order.
json::object ownedResourceJSON(const ownedResource& r);

// What an erasure leaves for after the commit: storage keys whose files may
// have to go, and each erased conversation's former members.
struct deletionEffects {
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::vector<int64_t>>> members;
};

// The owned items of an account and their review revision.
struct deletionReviewResult {
  std::vector<ownedResource> items;
  std::string revision;
};

// Orphaned upload files (in name order) and their review revision.
struct orphanReview {
  std::vector<std::string> names;
  std::string revision;
};

// The state of one console request between the frame and its action.
struct adminContext {
  int64_t requester = 0;
  adminRequest& req;
  db::Tx& tx;
  // The request's copy of the stored options; "settings" and "branding"
  // change only this copy, which becomes the stored options after the
  // commit.
  config::Config opts;

  // What a changing action hands to the commit step.
  std::string subject;
  bool closeTarget = false;            // close the target's other connections
  bool broadcastConversations = false; // "conversations_changed" to everybody
  bool serverChanged = false;          // "server_changed" to everybody
  std::optional<deletionEffects> erased; // `finishDeletion` after the commit
  // "cleanup": the files to remove after the commit; the reply counts them
  // and no other effect follows.
  std::optional<std::vector<std::string>> cleanup;

  // Set by read-only actions, and by those that commit on their own: the
  // reply as it stands; the frame's commit step does not run.
  std::optional<response> reply;
};

// An action: "" when it succeeded, else the refusal's error code.
using adminAction = std::string (Server::*)(adminContext&);

// The generic refusal of the console.
inline constexpr std::string_view kAdminFailed = "admin_operation_failed";

// A LIKE pattern that finds `text` anywhere, with "%", "_" and the escape
// character itself escaped by "\"; statements say ESCAPE '\'.
std::string likeContains(std::string_view text);

// The condition that a list filter adds ("users", "exportUsers"); nullopt
// for an unknown filter.
std::optional<std::string_view> userFilterCondition(std::string_view filter);

// The checks of new account details ("createUser", "editUser", imports):
// an address already trimmed and lower-cased, a display name already
// trimmed, a password as given.
bool validUserAddress(const std::string& normalised);
bool validUserName(const std::string& trimmed);
bool validUserPassword(std::string_view password);

}  // namespace velko::app
