// Profiles over the real protocol: "profile" and "update_profile" with
// every rule and code, avatars from uploads and their announcement, and a
// password change that ends the account's other sessions. Also the one
// test of the master bot's reserved address that sign-up, profiles and the
// first administrator share.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/app/server.h"
#include "tests/harness/messaging.h"

namespace velko {
namespace {

using namespace velko::testing;

// Checks the reserved address by direct function calls, then drives everything else through a
// running server. The parameterized tests each start an instance, sign clients in, send requests
// over their connections and compare the replies with rows counted straight from the database, so
// a refusal that still wrote something is noticed. Most of them are one sequence, where later
// expectations rest on what earlier steps stored: an upload becomes an avatar, which a second
// upload then replaces. Reordering steps inside a test therefore changes what its counts should
// be.
TEST(ReservedSystemAddress, TrimsOneAtSignAndFoldsCase) {
  struct Case {
    std::string address;
    bool reserved;
  } cases[] = {
      {"botmaster", true},
      {"@botmaster", true},
      {"  @BOTMASTER \t", true},
      {"BotMaster", true},
      {"botmaſter", true},        // long s folds to s
      {"@BOTMAſTER", true},
      {"\u3000botmaster\u00A0", true},  // Unicode blanks are trimmed too
      {"@@botmaster", false},     // only one "@" is dropped
      {"bot master", false},
      {"botmaster@example.com", false},
      {"botmasters", false},
      {"ｂｏｔｍａｓｔｅｒ", false},  // full-width letters are other letters
      {"", false},
      {"@", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::reservedSystemAddress(c.address), c.reserved) << c.address;
}


// Adds one shorthand to the messaging fixture, so that a test names only the fields it is about
// and the required ones are filled in.
class Profile : public MessagingTest {
 protected:
  json::object update(Client& c, json::object fields) {
    if (!fields.contains("name")) fields["name"] = c.email.substr(0, c.email.find('@'));
    if (!fields.contains("email")) fields["email"] = c.email;
    return c.call("update_profile", std::move(fields));
  }
};

TEST_P(Profile, ProfileCarriesElevenKeys) {
  Instance& in = start();
  auto a = in.user("a@example.com", "Anna");
  ASSERT_TRUE(a);
  json::object reply = a->call("profile");
  ASSERT_EQ(str(reply, "type"), "profile") << json::encode(reply);
  json::object data = obj(reply, "data");
  EXPECT_EQ(keys(data), (Texts{"about", "age", "avatar_key", "avatar_url", "email", "emoji_set", "name", "preview",
                               "registration_enabled", "role", "social_network"}));
  // A fresh account that has never saved these two fields still gets both keys, as an empty text
  // and false.
  EXPECT_EQ(str(data, "about"), "");
  EXPECT_FALSE(flag(data, "preview"));
  EXPECT_EQ(str(data, "email"), "a@example.com");
  EXPECT_EQ(str(data, "name"), "Anna");
  EXPECT_EQ(num(data, "age"), 0);
  EXPECT_EQ(str(data, "avatar_url"), "");
  EXPECT_EQ(str(data, "role"), "user");
  EXPECT_TRUE(flag(data, "registration_enabled"));
  EXPECT_TRUE(flag(data, "social_network"));  // the option was never stored
  EXPECT_TRUE(data.at("emoji_set").is_string());

  // The helper also sends the name "a" here, so this update replaces "Anna" as well. "about" and
  // "preview" go together because either one alone is not stored.
  ASSERT_EQ(errorCode(update(*a, {{"about", "  Привет  "}, {"preview", true}})), "");
  data = obj(a->call("profile"), "data");
  EXPECT_EQ(str(data, "about"), "Привет");
  EXPECT_TRUE(flag(data, "preview"));
}

TEST_P(Profile, UpdateRulesAndCodesInOrder) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  // Both uploads are valid in themselves. One is the asker's own but no image, the other is an
  // image but belongs to b, so each fails as an avatar for a single reason.
  std::string pdf = str(uploaded(*a, "%PDF-1.4 body", {{"X-File-Name", "r.pdf"}}), "id");
  std::string othersImage = str(uploaded(*b, kPNG, {{"X-File-Name", "b.png"}}), "id");
  // Repeats a whole string, since std::string's fill constructor takes one char and "я" is two
  // bytes in UTF-8. That difference shows the "about" limit counts characters: 500 of them are
  // 1000 bytes and still pass.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each row breaks one rule, or two where the order of the checks matters; the code of the
  // earlier check must win. The address row adds the 12 bytes of "@example.com" to 243 letters to
  // reach 255. The last row differs from b's address only in case, so it is refused only if
  // addresses are compared after folding, and its new name must not be saved either.
  struct Case {
    std::string what;
    json::object fields;
    std::string code;
  } cases[] = {
      // The "about" limit comes before everything else, even a bad name.
      {"about of 501 characters", {{"about", repeat("я", 501)}, {"name", " "}}, "profile_unavailable"},
      {"blank name", {{"name", " \t "}}, "valid_name_required"},
      {"name of 101 bytes", {{"name", repeat("n", 101)}}, "valid_name_required"},
      {"name checked before address", {{"name", ""}, {"email", "nope"}}, "valid_name_required"},
      {"address without at sign", {{"email", "a.example.com"}}, "valid_email_required"},
      {"address of 255 bytes", {{"email", repeat("a", 243) + "@example.com"}}, "valid_email_required"},
      {"master bot's address", {{"email", " @BotMaster "}}, "reserved_system_address"},
      {"master bot's address folded", {{"email", "@botmaſter"}}, "reserved_system_address"},
      {"leading at sign", {{"email", "@a@example.com"}}, "reserved_system_address"},
      {"another user's upload", {{"avatar_id", othersImage}}, "uploaded_avatar_unavailable"},
      {"no such upload", {{"avatar_id", "missing"}}, "uploaded_avatar_unavailable"},
      {"upload of a PDF", {{"avatar_id", pdf}}, "uploaded_avatar_unavailable"},
      {"password of 7 bytes", {{"new_password", "1234567"}}, "password_must_be_at_least_8_characters"},
      {"password of 73 bytes", {{"new_password", repeat("p", 73)}}, "password_must_be_at_least_8_characters"},
      {"address of another user", {{"email", "B@example.com"}, {"name", "Changed"}},
       "profile_update_failed_email_may_already_be_in_use"},
  };
  // All rows run against the same account, one after another, so the counts below cover the whole
  // series at once.
  for (const Case& c : cases) EXPECT_EQ(errorCode(update(*a, c.fields)), c.code) << c.what;
  // Nothing of the refused updates stayed.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM users WHERE id = ? AND email = 'a@example.com' AND display_name = 'a'",
                     {a->uid}),
            1);
  // The PDF and b's image are both still waiting: a refused avatar does not use up the upload.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads"), 2);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM member_profiles"), 0);
  // The old password still signs in, so neither refused password replaced it.
  EXPECT_TRUE(Client::login(in.port, "a@example.com", "password1"));

  // Unchanged name and address: stored as they were, no event.
  json::object same = update(*a, {});
  ASSERT_EQ(str(same, "type"), "profile_updated") << json::encode(same);
  EXPECT_EQ(keys(obj(same, "data")), (Texts{"avatar_url", "email", "name", "user_id"}));
  EXPECT_EQ(num(obj(same, "data"), "user_id"), a->uid);
  // b would be told of a new avatar, so its silence shows that an update without one announces
  // nothing.
  EXPECT_TRUE(ofType(b->drain(), "avatar_changed").empty());

  // The limits themselves are accepted; the address is trimmed and
  // lower-cased, the name trimmed.
  std::string longName = repeat("n", 100);
  // The name is 102 bytes as sent and 100 once trimmed, so the limit applies to the trimmed value.
  json::object changed = update(*a, {{"name", " " + longName + " "}, {"email", " New@Example.COM "},
                                     {"about", repeat("я", 500)}, {"preview", false}});
  EXPECT_EQ(str(obj(changed, "data"), "name"), longName) << json::encode(changed);
  EXPECT_EQ(str(obj(changed, "data"), "email"), "new@example.com");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM users WHERE id = ? AND email = 'new@example.com' AND display_name = ?",
                     {a->uid, longName}),
            1);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM member_profiles WHERE user_id = ? AND about = ?",
                     {a->uid, repeat("я", 500)}),
            1);
  // Without this the next two updates would send the old address by default and move the account
  // back to it.
  a->email = "new@example.com";
  // "about" or "preview" alone leaves the member profile as it was.
  ASSERT_EQ(errorCode(update(*a, {{"about", "other"}})), "");
  ASSERT_EQ(errorCode(update(*a, {{"preview", true}})), "");
  // The stored preview is still the false saved with the long "about", although true was sent
  // last.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM member_profiles WHERE user_id = ? AND about = ? AND preview = ?",
                     {a->uid, repeat("я", 500), false}),
            1);
}

TEST_P(Profile, AddressesStayWhileRegistrationIsOff) {
  Instance& in = start({{"registration_enabled", false}});
  auto admin = Client::login(in.port, "admin@example.com", "admin-password");
  ASSERT_TRUE(admin) << in.server->log();
  EXPECT_FALSE(flag(obj(admin->call("profile"), "data"), "registration_enabled"));
  // The refusal depends on the address differing from the stored one. Sending the same address, as
  // the next call does, still lets the name change.
  EXPECT_EQ(errorCode(admin->call("update_profile", {{"name", "Boss"}, {"email", "other@example.com"}})),
            "email_changes_are_disabled_by_the_server");
  EXPECT_EQ(errorCode(admin->call("update_profile", {{"name", "Boss"}, {"email", "admin@example.com"}})), "");
  EXPECT_EQ(str(obj(admin->call("profile"), "data"), "name"), "Boss");
}

TEST_P(Profile, AvatarsComeFromUploadsAndAreAnnounced) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  auto b = in.user("b@example.com");
  ASSERT_TRUE(a && b);
  auto a2 = a->second(in.port);
  ASSERT_TRUE(a2);
  // The text after the PNG bytes tells this image from the next one when the bodies are compared,
  // while the content is still recognised as PNG.
  std::string first = str(uploaded(*a, kPNG + "one", {{"X-File-Name", "me.png"}, {"Content-Type", "image/png"}}, "?purpose=avatar"), "id");
  json::object reply = update(*a, {{"avatar_id", first}});
  ASSERT_EQ(str(reply, "type"), "profile_updated") << json::encode(reply);
  // The upload's id serves as the version, so for user 7 and upload "abc" the address is
  // /media/avatar/7?v=abc and changes with every new avatar.
  std::string url = "/media/avatar/" + std::to_string(a->uid) + "?v=" + first;
  EXPECT_EQ(str(obj(reply, "data"), "avatar_url"), url);
  // Accepting the avatar moves it from the uploads to the attachments under the same id, with
  // "avatar:" and the user's id standing where a message id would be.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM media_uploads"), 0);
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM attachments WHERE id = ? AND message_id = ? AND storage_key = ?",
                     {first, "avatar:" + std::to_string(a->uid), first + ".png"}),
            1);
  EXPECT_EQ(str(obj(a->call("profile"), "data"), "avatar_key"), first);
  // Every signed-in connection hears of it, the changer's own included.
  for (Client* c : {b.get(), a2.get(), a.get()}) {
    auto events = ofType(c->drain(), "avatar_changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(obj(events[0], "data"), obj(reply, "data"));
  }

  // Any signed-in user fetches it by the user's id, never by the
  // attachment's id.
  HttpResult got = get(*b, url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPNG + "one");
  EXPECT_EQ(got.header("Content-Type"), "image/png");
  EXPECT_EQ(got.header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  // HEAD must report the length of the full image, the PNG plus the three bytes of "one", while
  // sending no body.
  HttpResult head = get(*b, url, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kPNG.size() + 3));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get(*b, "/media/" + first).status, 404);
  EXPECT_EQ(httpRequest(in.port, "GET", url).status, 401);
  // A user without an avatar, an id that is no number and an empty id all look alike to the
  // caller.
  for (std::string bad : {"/media/avatar/" + std::to_string(b->uid), std::string("/media/avatar/x"),
                          std::string("/media/avatar/")})
    EXPECT_EQ(get(*a, bad).status, 404) << bad;

  // A new avatar replaces the old one: its row and file go.
  std::string second = str(uploaded(*a, kPNG + "two", {{"X-File-Name", "me2.png"}}), "id");
  ASSERT_EQ(errorCode(update(*a, {{"avatar_id", second}})), "");
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_FALSE(std::filesystem::exists(in.mediaFile(first + ".png")));
  // The address works without a version too and gives the current image.
  EXPECT_EQ(get(*b, "/media/avatar/" + std::to_string(a->uid)).body, kPNG + "two");
  // An upload already made an avatar is gone as an upload.
  EXPECT_EQ(errorCode(update(*a, {{"avatar_id", second}})), "uploaded_avatar_unavailable");
}

TEST_P(Profile, ANewPasswordEndsEveryOtherSession) {
  Instance& in = start();
  auto a = in.user("a@example.com");
  ASSERT_TRUE(a);
  auto same = a->second(in.port);  // another connection of the asking session
  // Signing in again creates a separate session, unlike the second connection above, which shares
  // the asker's.
  auto stolen = Client::login(in.port, "a@example.com", "password1");
  ASSERT_TRUE(same && stolen);
  // 404 means the token was accepted and only the file is absent. It is the baseline for the 401
  // expected from the same request after the change.
  ASSERT_EQ(get(*stolen, "/media/nothing").status, 404);

  ASSERT_EQ(errorCode(update(*a, {{"new_password", "new-password"}})), "");
  EXPECT_TRUE(stolen->ws.expectClosed());
  // Sharing the asking session does not spare a connection; only the one that sent the request
  // stays open.
  EXPECT_TRUE(same->ws.expectClosed());
  EXPECT_EQ(get(*stolen, "/media/nothing").status, 401);
  // A new socket shows that the token itself is dead, not merely the connection that used it.
  WsClient again;
  ASSERT_TRUE(again.connect(in.port));
  ASSERT_TRUE(again.sendJSON({{"type", "authenticate"}, {"id", "x"}, {"token", stolen->token}}));
  EXPECT_EQ(str(again.receive(), "error_code"), "invalid_or_expired_session");

  // The asking connection and its session go on.
  EXPECT_EQ(str(a->call("profile"), "type"), "profile");
  EXPECT_TRUE(a->second(in.port));
  // Must be counted before the sign-in below, which adds a session of its own.
  EXPECT_EQ(in.count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {a->uid}), 1);
  EXPECT_TRUE(Client::login(in.port, "a@example.com", "new-password"));
}

// TEST_P bodies are only patterns until their suite is instantiated, so the tests of this fixture
// depend on this line.
VELKO_ON_BOTH_DRIVERS(Profile);

}  // namespace
}  // namespace velko
