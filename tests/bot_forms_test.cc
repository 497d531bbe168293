// The keyboards and forms of bot buttons: which keyboards and forms are well
// made, and which answers a press may bring.
#include <string>

#include <gtest/gtest.h>

#include "internal/app/bot_forms.h"
#include "internal/app/server.h"

namespace velko::app {
namespace {

std::vector<botComponent> form(const char* text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto decoded = decodeComponents(*parsed);
  EXPECT_TRUE(decoded.ok()) << text << ": " << (decoded.ok() ? "" : decoded.error().message());
  return decoded.ok() ? *decoded : std::vector<botComponent>{};
}

TEST(BotForms, WellMadeForms) {
  struct Case {
    const char* components;
    bool valid;
  } cases[] = {
      {R"([{"type":"text","label":"Name","name":"who","required":true}])", true},
      {R"([{"type":"card","label":"Note","text":"Hello"},{"type":"progress","label":"Done","percent":100},
           {"type":"table","label":"T","rows":[["a","b"],["",""]]},{"type":"select","label":"S","name":"s","options":["a","b"]}])",
       true},
      {R"([])", false},
      {R"([{"type":"card","label":"Note","text":"Hello","name":"n"}])", false},       // display with a name
      {R"([{"type":"progress","label":"P","percent":50,"required":true}])", false},   // display required
      {R"([{"type":"table","label":"T","rows":[["a","b"],["c"]]}])", false},         // ragged table
      {R"([{"type":"table","label":"T","rows":[]}])", false},
      {R"([{"type":"progress","label":"P","percent":101}])", false},
      {R"([{"type":"progress","label":"P"}])", false},
      {R"([{"type":"select","label":"S","name":"s","options":["a","a"]}])", false},
      {R"([{"type":"select","label":"S","name":"s","options":[]}])", false},          // present but empty
      {R"([{"type":"radio","label":"R","name":"r","options":[" "]}])", false},
      {R"([{"type":"text","label":"T","name":"t","options":["a"]}])", false},        // options on a text field
      {R"([{"type":"text","label":"T","name":"t","rows":[]}])", false},               // rows on a text field
      {R"([{"type":"text","label":"T","name":"t","text":"x"}])", false},
      {R"([{"type":"text","label":" ","name":"t"}])", false},
      {R"([{"type":"text","label":"T","name":"Bad"}])", false},
      {R"([{"type":"text","label":"T"}])", false},                                      // an input needs a name
      {R"([{"type":"text","label":"A","name":"x"},{"type":"date","label":"B","name":"x"}])", false},
      {R"([{"type":"colour","label":"C","name":"c"}])", false},
      {R"([{"type":"card","label":"C","text":"   "}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validComponents(form(c.components)), c.valid) << c.components;
  std::string many = "[";
  for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + R"({"type":"switch","label":"S","name":"s)" + std::to_string(i) + "\"}";
  EXPECT_FALSE(validComponents(form((many + "]").c_str())));
  // Unknown keys and wrong types are refused when the list is read.
  for (const char* bad : {R"([{"type":"text","label":"T","name":"t","colour":"red"}])", R"([{"type":1}])", R"({})"})
    EXPECT_FALSE(decodeComponents(json::parse(bad).value()).ok()) << bad;
}

TEST(BotForms, Answers) {
  auto fields = form(R"([{"type":"card","label":"Hi","text":"Fill in"},
      {"type":"date","label":"D","name":"day"},{"type":"time","label":"T","name":"at"},
      {"type":"slider","label":"S","name":"level"},{"type":"switch","label":"W","name":"agree","required":true},
      {"type":"checkbox","label":"C","name":"news"},{"type":"radio","label":"R","name":"pick","options":["a","b"]},
      {"type":"text","label":"X","name":"note","required":true}])");
  ASSERT_TRUE(validComponents(fields));
  const std::string good = R"({"day":"2024-02-29","at":"09:05","level":"100","agree":"true","news":"false","pick":"b","note":"ok"})";
  EXPECT_EQ(formAnswers(fields, json::parse(good).value()),
            R"({"agree":"true","at":"09:05","day":"2024-02-29","level":"100","news":"false","note":"ok","pick":"b"})");
  struct Case {
    const char* key;
    const char* answer;
    bool accepted;
  } cases[] = {
      {"day", "", true},          {"day", "2023-02-29", false}, {"day", "2026-02-30", false}, {"day", "0000-01-01", false},
      {"day", "2026-1-01", false}, {"at", "9:05", false},        {"at", "24:00", false},      {"at", "", true},
      {"level", "0", true},       {"level", "07", false},       {"level", "", false},        {"level", "101", false},
      {"level", "+5", false},     {"agree", "false", false},    {"agree", "yes", false},     {"news", "true", true},
      {"pick", "", true},         {"pick", "c", false},         {"note", "  ", false},
  };
  for (const Case& c : cases) {
    json::object answers = json::parse(good).value().as_object();
    answers[c.key] = c.answer;
    EXPECT_EQ(formAnswers(fields, answers).has_value(), c.accepted) << c.key << "=" << c.answer;
  }
  json::object longer = json::parse(good).value().as_object();
  std::string letters;
  for (int i = 0; i < 257; ++i) letters += "ж";
  longer["note"] = letters;
  EXPECT_FALSE(formAnswers(fields, longer));
  json::object extra = json::parse(good).value().as_object();
  extra["unknown"] = "x";
  EXPECT_FALSE(formAnswers(fields, extra));
  json::object missing = json::parse(good).value().as_object();
  missing.erase("news");
  EXPECT_FALSE(formAnswers(fields, missing));
  EXPECT_FALSE(formAnswers(fields, nullptr));  // a form button needs answers

  // A plain button takes no answers at all, not even an empty object.
  EXPECT_EQ(formAnswers({}, nullptr), "");
  EXPECT_FALSE(formAnswers({}, json::object()));
}

// The keyboard rules as a table: the 400 description for each bad keyboard
// ("" is the default one), nullopt for a good one.
TEST(BotKeyboards, Rules) {
  const std::string version(32, 'a');
  const std::string form = R"("components":[{"type":"text","label":"Name","name":"who"}])";
  const std::string l129(129, 'x'), l128(128, 'x');
  struct Case {
    std::string keyboard;
    std::optional<std::string> refusal;
  } cases[] = {
      {R"([[{"label":"Go","command":"/go"},{"label":"Press","callback":"p","style":"danger"}]])", std::nullopt},
      {"[]", std::nullopt},
      {"[[]]", ""},
      {R"([[{"label":"1","command":"/a"},{"label":"2","command":"/a"},{"label":"3","command":"/a"},
           {"label":"4","command":"/a"},{"label":"5","command":"/a"}]])", ""},
      {R"([[{"label":"Both","command":"/a","callback":"b"}]])", ""},
      {R"([[{"label":"Neither"}]])", ""},
      {R"([[{"label":"V","callback":"b","version":"x"}]])", ""},
      {R"([[{"label":"P","command":"/a","prompt":"?"}]])", ""},
      {R"([[{"label":"S","command":"/a","style":"loud"}]])", ""},
      {R"([[{"label":"  ","command":"/a"}]])", ""},
      {R"([[{"label":")" + l129 + R"(","command":"/a"}]])", ""},
      {R"([[{"label":")" + l128 + R"(","command":"/a"}]])", std::nullopt},
      {R"([[{"label":"C","command":"a"}]])", ""},
      {R"([[{"label":"C","command":"/)" + l128 + R"("}]])", ""},
      {R"([[{"label":"C","callback":" "}]])", ""},
      {R"([[{"label":"C","callback":")" + l129 + R"("}]])", ""},
      {R"([[{"label":"Form","callback":"f",)" + form + "}]]", std::nullopt},
      {R"([[{"label":"Form","callback":"f","components":[]}]])", "invalid form components"},
      {R"([[{"label":"Form","command":"/f",)" + form + "}]]", "invalid form components"},
      {R"([[{"label":"Form","callback":"f",)" + form + R"(},{"label":"B","callback":"b"}]])", "invalid form components"},
      {R"([[{"label":"Form","callback":"f",)" + form + R"(}],[{"label":"B","callback":"b"}]])", "invalid form components"},
      {R"([[{"label":"Form","callback":"f","components":[{"type":"card","label":"C","text":"t","name":"n"}]}]])",
       "invalid form components"},
      // An empty list given where the type takes none still counts.
      {R"([[{"label":"Form","callback":"f","components":[{"type":"text","label":"T","name":"t","options":[]}]}]])",
       "invalid form components"},
  };
  for (Case& c : cases) {
    auto keyboard = decodeKeyboard(json::parse(c.keyboard).value().as_array());
    ASSERT_TRUE(keyboard.ok()) << c.keyboard;
    EXPECT_EQ(checkKeyboard(*keyboard, version), c.refusal) << c.keyboard;
  }
  // Unknown keys and wrong types fail as the body does, before any rule.
  for (const char* bad : {R"([[{"label":"A","command":"/a","colour":"red"}]])", R"([{"label":"A"}])", R"([7])",
                          R"([[{"label":1}]])", R"([[{"label":"F","callback":"f","components":[{"type":2}]}]])"})
    EXPECT_FALSE(decodeKeyboard(json::parse(bad).value().as_array()).ok()) << bad;
}

TEST(BotKeyboards, VersionsAndStoredForm) {
  auto keyboard = decodeKeyboard(json::parse(R"([[{"label":"Go","command":"/go"},{"label":"A","callback":"a"}],
      [{"label":"B","callback":"b","style":"primary"}]])").value().as_array());
  ASSERT_TRUE(keyboard.ok());
  const std::string version = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(checkKeyboard(*keyboard, version), std::nullopt);
  EXPECT_EQ(json::encode(keyboardJSON(*keyboard)),
            R"([[{"label":"Go","command":"/go"},{"callback":"a","version":")" + version +
                R"(","label":"A","command":""}],[{"callback":"b","version":")" + version +
                R"(","style":"primary","label":"B","command":""}]])");
  // A form is stored in its own key order, whatever order the bot wrote.
  auto withForm = decodeKeyboard(json::parse(
      R"([[{"label":"F","callback":"f","components":[{"name":"who","required":true,"label":"Name","type":"text"}]}]])").value().as_array());
  ASSERT_TRUE(withForm.ok());
  ASSERT_EQ(checkKeyboard(*withForm, version), std::nullopt);
  EXPECT_EQ(json::encode(keyboardJSON(*withForm)),
            R"([[{"components":[{"type":"text","label":"Name","name":"who","required":true}],"callback":"f","version":")" +
                version + R"(","label":"F","command":""}]])");
}

}  // namespace
}  // namespace velko::app
