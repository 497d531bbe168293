/*
 * Compares encoded JSON text with exact literals and checks what the parsers build from small
 * inputs. The writer tests encode trees of values, then hold ObjectWriter's output to the same
 * text. The reader tests go from text to values, and several encode the result again to compare
 * it, so a change in the encoder can fail them too. The tests share no state and may run in any
 * order.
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
  // Members come out in insertion order, and encodeLine ends the text with a newline.
  EXPECT_EQ(encodeLine(rec),
            "{\"type\":\"x\",\"body\":\"\\u003ca href=\\\"q\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\\n\\t\\u0001\","
            "\"alpha\":1}\n");
  // Sorting works on rec in place: "alpha" was inserted last and now leads.
  sortKeys(rec);
  EXPECT_EQ(encode(rec).substr(0, 10), "{\"alpha\":1");
}

TEST(JsonWriter, NumbersAndText) {
  struct Case { value v; std::string want; };
  // Some literals are split because a hex escape takes every hex digit after it: "\xffb" would be
  // one oversized escape, while "\xff" "b" is two bytes.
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
  // The lengths place special bytes across eight-byte boundaries, counted from the start of body:
  // the run beginning with < covers bytes 13 to 17, and the three bytes of U+2029 cover 31 to 33.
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
  // With AsGiven the calls below must follow the order in which tree was filled, or the texts
  // differ.
  ObjectWriter w(text, ObjectWriter::Keys::AsGiven);
  w.string("type", "x").number("count", -7).boolean("ok", false).string("body", body);
  // The raw text must already be spelled as encode would spell it, without spaces.
  w.value("nested", tree["nested"]).raw("raw", R"([1,"two"])");
  w.close();
  EXPECT_EQ(text, encode(tree));

  sortKeys(tree);
  std::string sorted;
  ObjectWriter s(sorted);
  // These calls follow sorted key order: body, count, nested, ok, raw, type. The nested value is
  // read from tree after sorting, so both sides use the same one.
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
  // A false result means success, since get returns an Error that is true when set.
  EXPECT_FALSE(f.get("type", type));
  EXPECT_EQ(type, "b");
  EXPECT_FALSE(f.get("body", body));
  EXPECT_EQ(body, "c");
  int64_t n = 0;
  // 1.5 does not fit an integer, and the message must name the member in quotes.
  Error err = f.get("n", n);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("\"n\""), std::string::npos);
  // A true result here means an unlisted member was found, namely "n". Listing "N" covers it, so
  // names match without regard to case.
  EXPECT_TRUE(f.onlyKnown({"type", "body"}));
  EXPECT_FALSE(f.onlyKnown({"type", "body", "N"}));
}

TEST(JsonReader, RawObjectAndKeptNumbers) {
  // The brace inside the string must not end the first value, whose inner spacing is kept as
  // written.
  auto raw = parseRawObject("{ \"a\" : {\"x\": [1, \"}\"]} ,\n \"b\":2.50 }");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[0].second, "{\"x\": [1, \"}\"]}");
  EXPECT_EQ((*raw)[1].second, "2.50");
  auto kept = parseKeepNumbers(R"({"big":12345678901234567890123,"f":1.50,"s":"1.5"})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(encodeKeptNumbers(*kept), R"({"big":12345678901234567890123,"f":1.50,"s":"1.5"})");
}

// Only the wanted members of the top object are built; everything else is
// checked as JSON and dropped, and what is built stays within its budget.
TEST(JsonReader, ParseWantedBuildsOnlyWantedMembers) {
  auto want = [](std::string_view k) { return k == "a" || k == "B" || k == "keep"; };
  struct Case {
    std::string text;
    std::string want;  // the result as text, or "error"
  };
  // This key alone is far longer than the 1024 budget passed below, so skipped keys must not be
  // charged.
  std::string long_key = "\"" + std::string(100000, 'k') + "\":1";
  // A top value that is no object yields the empty value of its own kind, such as 0 for 12.5. For
  // a repeated wanted key the last value wins.
  const Case cases[] = {
      {R"({"a":1,"x":{"y":[1,2,{"z":"q"}]},"B":[true,null,"s\u00e9"],"keep":{"k":{"d":[]}}})",
       R"({"a":1,"B":[true,null,"sé"],"keep":{"k":{"d":[]}}})"},
      {R"({"x":[{"a":1}],"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"{" + long_key + ",\"a\":3}", R"({"a":3})"},
      {R"({})", R"({})"},
      {"null", "null"},
      {R"([{"a":1}])", "[]"},
      {R"("text")", R"("")"},
      {"12.5", "0"},
      {"true", "false"},
      // Skipped parts are still checked.
      {R"({"x":[1,2,}, "a":1})", "error"},
      {R"({"x":"\ud800"x})", "error"},
      {R"({"a":1} {})", "error"},
      {R"({"a":1)", "error"},
      {"", "error"},
  };
  for (const Case& c : cases) {
    auto got = parseWanted(c.text, want, 1024);
    EXPECT_EQ(got.ok() ? encode(*got) : "error", c.want) << c.text.substr(0, 80);
  }
  // Tiny values under a skipped key cost nothing; under a kept one they
  // pass the budget.
  std::string many = "[0";
  for (int i = 0; i < 100000; ++i) many += ",0";
  many += "]";
  auto skipped = parseWanted("{\"x\":" + many + ",\"a\":1}", want, 1024);
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(encode(*skipped), R"({"a":1})");
  EXPECT_FALSE(parseWanted("{\"keep\":" + many + "}", want, many.size()).ok());
  EXPECT_TRUE(parseWanted("{\"keep\":" + many + "}", want, 64 * many.size()).ok());
  // Kept values may grow once parsed.
  auto grown = parseWanted(R"({"keep":{}})", want, 1024);
  ASSERT_TRUE(grown.ok());
  for (int i = 0; i < 1000; ++i) grown->as_object()["keep"].as_object()[std::to_string(i)] = "value";
  EXPECT_EQ(grown->as_object()["keep"].as_object().size(), 1000u);
}

}  // namespace
}  // namespace velko::json
