// The Web Push message format against the worked examples of its RFCs, and
// the VAPID token as a push service checks it.
#include "internal/webpush/webpush.h"

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "tests/harness/push_service.h"

namespace velko::webpush {
namespace {

// Input that cannot be decoded is recorded as a failure and gives an empty text, so callers can
// use the result without a check of their own.
std::string b64(std::string_view text) {
  auto raw = decodeBase64(text);
  EXPECT_TRUE(raw.ok()) << text;
  return raw.ok() ? *raw : "";
}

TEST(Base64URL, RoundTripsAndReadsEveryCommonForm) {
  // Lengths 0 to 3 cover each possible remainder of a three-byte group. The last sample needs its
  // explicit length, since a plain C string would stop at the zero byte.
  for (std::string raw : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("\xfb\xff\xfe\x00", 4)}) {
    EXPECT_EQ(b64(base64URL(raw)), raw);
  }
  // These three bytes split into the six-bit values 62, 63, 62 and 63, the two for which the URL
  // alphabet and the standard one differ.
  EXPECT_EQ(base64URL("\xfb\xff\xbf"), "-_-_");
  // Browsers send the URL alphabet without padding; some clients pad or use
  // the standard alphabet.
  EXPECT_EQ(b64("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(b64("+/+/"), "\xfb\xff\xbf");
  EXPECT_EQ(b64("Zm8="), "fo");
  EXPECT_FALSE(decodeBase64("Zm8*").ok());
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(decodeBase64("Z").ok());
}

// The single-record example of the "aes128gcm" content coding.
TEST(Aes128gcm, SealsTheContentCodingExample) {
  // The empty third argument is the key id. The result starts with the salt, then the record size
  // 4096 and a zero id length, and the encrypted text follows.
  auto sealed = sealRecord(b64("yqdlZ-tYemfogSmv7Ws5PQ"), b64("I1BsxtFttlv3u_Oo94xnmw"), "", "I am the walrus", 4096);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(base64URL(*sealed), "I1BsxtFttlv3u_Oo94xnmwAAEAAA-NAVub2qFgBEuQKRapoZu-IxkIva3MEB1PD-ly8Thjg");
}

TEST(Aes128gcm, RefusesWhatDoesNotFitOneRecord) {
  std::string salt(16, 's');
  // Besides the text, a record holds one delimiter byte and a 16-byte tag: 4079 + 1 + 16 is
  // exactly 4096. One more byte, on the next line, no longer fits.
  EXPECT_TRUE(sealRecord("k", salt, "", std::string(4096 - 17, 'x')).ok());
  EXPECT_FALSE(sealRecord("k", salt, "", std::string(4096 - 16, 'x')).ok());
  // The salt has to be 16 bytes long; this one has five.
  EXPECT_FALSE(sealRecord("k", "short", "", "x").ok());
}

// The worked example of message encryption for Web Push: the sender's key
// and salt fixed, the body must come out byte for byte, and the browser's
// side must read it back.
struct Rfc8291 {
  std::string plaintext = "When I grow up, I want to be a watermelon";
  std::string asPrivate = b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
  std::string uaPrivate = b64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
  std::string uaPublic =
      b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  std::string salt = b64("DGv6ra1nlYgDCS1FRnbzlw");
  std::string auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
  // The header repeats the salt and carries the sender's public key as its key id, so the receiver
  // needs only its own keys and the shared secret to read the message.
  std::string body =
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
      "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";
};

TEST(WebPushEncryption, MatchesTheWorkedExample) {
  Rfc8291 ex;
  // The last two arguments fix the sender's key and the salt, which makes the output repeatable;
  // the test below leaves them out.
  auto body = encrypt(ex.plaintext, ex.uaPublic, ex.auth, ex.asPrivate, ex.salt);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(base64URL(*body), ex.body);

  testing::Browser browser{ex.uaPrivate, ex.uaPublic, ex.auth};
  // Decrypts the published body rather than the one just made, so this check does not lean on
  // encrypt().
  auto read = browser.decrypt(b64(ex.body));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, ex.plaintext);
}

TEST(WebPushEncryption, FreshKeysEachTimeAndOnlyTheSubscriberReads) {
  testing::Browser browser = testing::Browser::make();
  auto a = encrypt("hello", browser.publicKey, browser.auth);
  auto b = encrypt("hello", browser.publicKey, browser.auth);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // The record size follows the 16-byte salt, highest byte first: 0x1000 is 4096. The explicit
  // length keeps the zero bytes in the expected text.
  EXPECT_EQ(a->substr(16, 4), std::string("\0\0\x10\0", 4));  // one 4096-byte record
  auto read = browser.decrypt(*a);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "hello");

  testing::Browser other = testing::Browser::make();
  // Sharing the secret leaves the key pair as the only difference. The case after it does the
  // reverse, with the right keys and a wrong secret of valid length.
  other.auth = browser.auth;
  EXPECT_FALSE(other.decrypt(*a).ok());
  testing::Browser wrongSecret = browser;
  wrongSecret.auth = std::string(16, 'x');
  EXPECT_FALSE(wrongSecret.decrypt(*a).ok());
}

TEST(WebPushEncryption, RefusesBadSubscriptionKeys) {
  testing::Browser browser = testing::Browser::make();
  std::string offCurve = browser.publicKey;
  // Byte 40 lies in the second coordinate, which fills bytes 33 to 64. The only other valid value
  // for the same first coordinate has the opposite parity, and this change keeps the parity, so
  // the point is surely off the curve.
  offCurve[40] ^= 1;
  // The cases are no key, a key one byte short, a point off the curve, and a text with the right
  // length and first byte but no valid point.
  for (const std::string& key : {std::string(), browser.publicKey.substr(1), offCurve, std::string(65, '\x04')})
    EXPECT_FALSE(encrypt("x", key, browser.auth).ok());
  EXPECT_FALSE(encrypt("x", browser.publicKey, "").ok());
}

TEST(VAPID, AudienceAndSubject) {
  // The audience is the scheme, host and any port given; path, query and user name are dropped.
  // IPv6 brackets stay.
  struct {
    const char* endpoint;
    const char* audience;  // empty: refused
  } cases[] = {
      {"https://push.example.net/wpush/v2/abc?x=1", "https://push.example.net"},
      {"https://push.example.net:8443/p", "https://push.example.net:8443"},
      {"https://user@push.example.net/p", "https://push.example.net"},
      {"https://[::1]:9/p", "https://[::1]:9"},
      {"not a url", ""},
      {"/relative", ""},
  };
  for (const auto& c : cases) {
    auto got = audience(c.endpoint);
    if (*c.audience) {
      ASSERT_TRUE(got.ok()) << c.endpoint;
      EXPECT_EQ(*got, c.audience);
    } else {
      EXPECT_FALSE(got.ok()) << c.endpoint;
    }
  }
  EXPECT_EQ(subject("mailto:ops@example.com"), "mailto:ops@example.com");
  EXPECT_EQ(subject("https://example.com/contact"), "https://example.com/contact");
  EXPECT_EQ(subject("ops@example.com"), "mailto:ops@example.com");
  // Only mailto: and https: pass unchanged; other text gets mailto: in front, even an http
  // address.
  EXPECT_EQ(subject("http://example.com"), "mailto:http://example.com");
}

TEST(VAPID, TokenVerifiesWithThePublicKeyOnly) {
  auto keys = generateKeys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(b64(keys->privateKey).size(), 32u);
  // An uncompressed point: one marker byte and two coordinates of 32 bytes.
  EXPECT_EQ(b64(keys->publicKey).size(), 65u);
  EXPECT_EQ(keys->publicKey.find('='), std::string::npos);

  // The expiry is passed in as a plain number, so the claims can be compared as exact text below.
  auto header = authorization("https://push.example.net", "mailto:ops@example.com", 1900000000, keys->privateKey,
                              keys->publicKey);
  ASSERT_TRUE(header.ok()) << header.error().message();
  auto claims = testing::verifyVAPID(*header, keys->publicKey);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(json::encode(*claims), R"({"aud":"https://push.example.net","exp":1900000000,"sub":"mailto:ops@example.com"})");

  auto other = generateKeys();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(testing::verifyVAPID(*header, other->publicKey).ok());
  // A private key that is empty, or that is not base64 as on the next line, gives an error instead
  // of a token.
  EXPECT_FALSE(authorization("a", "s", 1, "", keys->publicKey).ok());
  EXPECT_FALSE(authorization("a", "s", 1, "!!", keys->publicKey).ok());
}

}  // namespace
}  // namespace velko::webpush
