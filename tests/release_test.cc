// The release identity built into the program.
#include "internal/release/release.h"

#include <gtest/gtest.h>

namespace velko::release {
namespace {

TEST(Release, BuiltInIdentityAndLabel) {
  ASSERT_FALSE(Load());
  EXPECT_EQ(Current().Server, "1.0.5");
  EXPECT_EQ(Current().Protocol, 1);
  EXPECT_EQ(Current().PublicKey.size(), 44u);  // 32 bytes in padded Base64
  EXPECT_EQ(Label(), "1.0.5-p1");              // the middle of every archive name
}

TEST(Release, RefusesDocumentsWithoutIdentity) {
  const char* refused[] = {
      "",
      "[]",
      "null",
      R"({"protocol":1})",
      R"({"server":"","protocol":1})",
      R"({"server":"1.0.5"})",
      R"({"server":"1.0.5","protocol":0})",
      R"({"server":"1.0.5","protocol":-1})",
      R"({"server":"1.0.5","protocol":1.5})",
      R"({"server":"1.0.5","protocol":"1"})",
  };
  for (const char* doc : refused) {
    auto info = Decode(doc);
    ASSERT_FALSE(info.ok()) << doc;
    EXPECT_EQ(info.error().message(), "invalid release.json") << doc;
  }
  // The key is not checked here; a bad one fails package verification later.
  auto info = Decode(R"({"server":"2.0.0","protocol":3,"publicKey":"x","extra":true})");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Protocol, 3);
  EXPECT_EQ(info->PublicKey, "x");
}

}  // namespace
}  // namespace velko::release
