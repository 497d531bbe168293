/*
 * Pins the JSON code to exact text in both directions. On the writing side, a value tree passed to
 * encode and an ObjectWriter filled member by member must give the same bytes. On the reading
 * side, Fields looks up members of a parsed object, while the raw and kept-number parsers preserve
 * the source spelling of values.
 */
#include <gtest/gtest.h>

#include "internal/platform/json.h"

namespace velko::json {
namespace {

TEST(JsonWriter, EscapesAndOrders) {
  object rec;
  rec["type"] = "x";
  rec["body"] = "<a href=\"q\">&amp;</a>\n\t\x01";
  rec["alpha"] = 1;
  EXPECT_EQ(encodeLine(rec),
            "{\"type\":\"x\",\"body\":\"\\u003ca href=\\\"q\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\\n\\t\\u0001\","
            "\"alpha\":1}\n");
  // Until this call members come out in the order they were added; afterwards "alpha" leads, ahead
  // of "body" and "type".
  sortKeys(rec);
  EXPECT_EQ(encode(rec).substr(0, 10), "{\"alpha\":1");
}

TEST(JsonWriter, NumbersAndText) {
  struct Case { value v; std::string want; };
  Case cases[] = {
      {value(1.5), "1.5"},          {value(100.0), "100"},
      {value(1e21), "1e+21"},       {value(1e-7), "1e-7"},
      {value(int64_t(-42)), "-42"}, {value(uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {value("\xe2\x80\xa8"), "\"\\u2028\""}, {value("a\xff" "b"), "\"a\\ufffdb\""},
      {value("привет"), "\"привет\""},
      // Long runs, with the special bytes at every place of an eight-byte word.
      {value("abcdefghijk<lmnopqrs\"tuvwxyz0&123456>7\\89ABCDEFGH\x7f\x1fIJ"),
       "\"abcdefghijk\\u003clmnopqrs\\\"tuvwxyz0\\u0026123456\\u003e7\\\\89ABCDEFGH\x7f\\u001fIJ\""},
      {value("0123456789\n0123456789\x02" "abcdefghij"), "\"0123456789\\n0123456789\\u0002abcdefghij\""},
      {value("1234567\xd0\xbf" "1234567\xe2\x80\xa8" "123456\xf0\x9f\x98\x80" "12345678\xc0"),
       "\"1234567\xd0\xbf" "1234567\\u2028" "123456\xf0\x9f\x98\x80" "12345678\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.v), c.want);
}

// Text written member by member reads exactly as the same record built as a
// tree and encoded.
TEST(JsonWriter, ObjectWriterMatchesEncode) {
  std::string body = std::string(13, 'a') + "<\"\\&>" + std::string(9, 'b') + "\xd0\xbf\xd1\x80\xe2\x80\xa9\xff\x1f" +
                     std::string(17, 'c');
  object tree;
  tree["type"] = "x";
  tree["count"] = int64_t(-7);
  tree["ok"] = false;
  tree["body"] = body;
  tree["nested"] = parse(R"({"b":[1,2.5,"<"],"a":null})").value();
  tree["raw"] = array{1, "two"};
  std::string text;
  ObjectWriter w(text, ObjectWriter::Keys::AsGiven);
  w.string("type", "x").number("count", -7).boolean("ok", false).string("body", body);
  w.value("nested", tree["nested"]).raw("raw", R"([1,"two"])");
  w.close();
  EXPECT_EQ(text, encode(tree));

  sortKeys(tree);
  std::string sorted;
  ObjectWriter s(sorted);
  // Members are given in sorted order here, and nested is taken from the tree after sortKeys, so
  // both sides write the same form of it.
  s.string("body", body).number("count", -7).value("nested", tree["nested"]).boolean("ok", false);
  s.raw("raw", R"([1,"two"])").string("type", "x");
  s.close();
  EXPECT_EQ(sorted, encode(tree));
}

TEST(JsonReader, CaseInsensitiveExactPreferred) {
  auto v = parse(R"({"TYPE":"a","type":"b","Body":"c","n":1.5})");
  ASSERT_TRUE(v.ok());
  Fields f(v->get_object());
  std::string type, body;
  // get returns an error that tests false on success. The exact "type" wins although "TYPE" comes
  // first in the text.
  EXPECT_FALSE(f.get("type", type));
  EXPECT_EQ(type, "b");
  EXPECT_FALSE(f.get("body", body));
  EXPECT_EQ(body, "c");
  int64_t n = 0;
  Error err = f.get("n", n);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("\"n\""), std::string::npos);
  // True means a member is missing from the list, here "n"; listing "N" covers it because case is
  // ignored.
  EXPECT_TRUE(f.onlyKnown({"type", "body"}));
  EXPECT_FALSE(f.onlyKnown({"type", "body", "N"}));
}

TEST(JsonReader, RawObjectAndKeptNumbers) {
  // The brace inside the string must not end the nested object, and spaces within a value are kept
  // while those around it are dropped.
  auto raw = parseRawObject("{ \"a\" : {\"x\": [1, \"}\"]} ,\n \"b\":2.50 }");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[0].second, "{\"x\": [1, \"}\"]}");
  EXPECT_EQ((*raw)[1].second, "2.50");
  // The 23-digit number fits no 64-bit integer and 1.50 would lose its zero as a double, so both
  // survive only as text. The string "1.5" must still come back quoted.
  auto kept = parseKeepNumbers(R"({"big":12345678901234567890123,"f":1.50,"s":"1.5"})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(encodeKeptNumbers(*kept), R"({"big":12345678901234567890123,"f":1.50,"s":"1.5"})");
}

}  // namespace
}  // namespace velko::json
