#include "internal/app/bot_forms.h"

#include <chrono>
#include <set>

#include <re2/re2.h>

#include "internal/platform/text.h"

namespace velko::app {
namespace {

bool display(const std::string& type) { return type == "card" || type == "table" || type == "progress"; }

bool knownType(const std::string& type) {
  static const std::set<std::string> types = {"text",   "date",   "time",     "select", "radio", "slider",
                                              "switch", "checkbox", "card", "table",  "progress"};
  return types.count(type) > 0;
}

// Not empty after trimming and at most `max` bytes.
bool filled(const std::string& s, size_t max) { return s.size() <= max && !trimSpace(s).empty(); }

bool fieldName(const std::string& name) {
  static const RE2 re("^[a-z][a-z0-9_]{0,31}$");
  return RE2::FullMatch(name, re);
}

bool validComponent(const botComponent& c) {
  if (!filled(c.Label, 128)) return false;
  if ((c.Rows && c.Type != "table") || (!c.Text.empty() && c.Type != "card") ||
      (c.Percent && c.Type != "progress") || (c.Options && c.Type != "select" && c.Type != "radio"))
    return false;
  if (!knownType(c.Type)) return false;
  if (display(c.Type) ? (!c.Name.empty() || c.Required) : !fieldName(c.Name)) return false;
  if (c.Type == "card") return filled(c.Text, 1024);
  if (c.Type == "table") {
    if (!c.Rows || c.Rows->empty() || c.Rows->size() > 16) return false;
    const size_t width = c.Rows->front().size();
    for (const auto& row : *c.Rows) {
      if (row.empty() || row.size() > 6 || row.size() != width) return false;
      for (const std::string& cell : row)
        if (cell.size() > 128) return false;
    }
    return true;
  }
  if (c.Type == "progress") return c.Percent && *c.Percent >= 0 && *c.Percent <= 100;
  if (c.Type == "select" || c.Type == "radio") {
    if (!c.Options || c.Options->empty() || c.Options->size() > 24) return false;
    std::set<std::string> seen;
    for (const std::string& o : *c.Options)
      if (!filled(o, 128) || !seen.insert(o).second) return false;
  }
  return true;
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "YYYY-MM-DD" naming a real day of a year other than 0.
bool calendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) ||
      !digits(s.substr(8, 2)))
    return false;
  int y = number(s.substr(0, 4));
  unsigned m = number(s.substr(5, 2)), d = number(s.substr(8, 2));
  return y != 0 && std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok();
}

// "HH:MM" on the 24-hour clock.
bool clockTime(std::string_view s) {
  return s.size() == 5 && s[2] == ':' && digits(s.substr(0, 2)) && digits(s.substr(3, 2)) &&
         number(s.substr(0, 2)) < 24 && number(s.substr(3, 2)) < 60;
}

bool acceptedAnswer(const botComponent& c, const std::string& answer) {
  if (!validUTF8(answer) || codePoints(answer) > 256) return false;
  if (c.Required && trimSpace(answer).empty()) return false;
  const std::string& t = c.Type;
  if (t == "date") return answer.empty() || calendarDate(answer);
  if (t == "time") return answer.empty() || clockTime(answer);
  if (t == "select" || t == "radio") {
    if (answer.empty()) return true;
    for (const std::string& o : *c.Options)
      if (o == answer) return true;
    return false;
  }
  if (t == "slider") return digits(answer) && (answer == "0" || answer[0] != '0') && answer.size() <= 3 &&
                            number(answer) <= 100;
  if (t == "switch" || t == "checkbox") return answer == "true" || (answer == "false" && !c.Required);
  return true;  // "text"
}

Error readRows(const json::value& v, std::vector<std::vector<std::string>>& rows) {
  if (!v.is_array()) return json::Fields::typeError("rows", v, "array");
  for (const json::value& row : v.get_array()) {
    if (!row.is_array()) return json::Fields::typeError("rows", row, "array");
    std::vector<std::string>& cells = rows.emplace_back();
    for (const json::value& cell : row.get_array()) {
      if (!cell.is_string()) return json::Fields::typeError("rows", cell, "string");
      cells.emplace_back(cell.get_string());
    }
  }
  return {};
}

}  // namespace

Result<std::vector<botComponent>> decodeComponents(const json::value& list) {
  std::vector<botComponent> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return json::Fields::typeError("components", list, "array");
  for (const json::value& v : list.get_array()) {
    botComponent& c = out.emplace_back();
    if (v.is_null()) continue;
    if (!v.is_object()) return json::Fields::typeError("components", v, "object");
    json::Fields f(v.get_object());
    if (Error err = f.onlyKnown({"type", "label", "name", "required", "options", "text", "percent", "rows"})) return err;
    for (Error err : {f.get("type", c.Type), f.get("label", c.Label), f.get("name", c.Name),
                      f.get("required", c.Required), f.get("text", c.Text), f.get("percent", c.Percent)})
      if (err) return err;
    if (const json::value* o = f.find("options"); o && !o->is_null()) {
      c.Options.emplace();
      if (Error err = f.get("options", *c.Options)) return err;
    }
    if (const json::value* r = f.find("rows"); r && !r->is_null()) {
      c.Rows.emplace();
      if (Error err = readRows(*r, *c.Rows)) return err;
    }
  }
  return out;
}

json::array componentsJSON(const std::vector<botComponent>& components) {
  json::array out;
  for (const botComponent& c : components) {
    json::object o;
    o["type"] = c.Type;
    o["label"] = c.Label;
    if (!c.Name.empty()) o["name"] = c.Name;
    if (c.Required) o["required"] = true;
    if (c.Options && !c.Options->empty()) {
      json::array options;
      for (const std::string& s : *c.Options) options.emplace_back(s);
      o["options"] = std::move(options);
    }
    if (!c.Text.empty()) o["text"] = c.Text;
    if (c.Percent) o["percent"] = *c.Percent;
    if (c.Rows && !c.Rows->empty()) {
      json::array rows;
      for (const auto& row : *c.Rows) {
        json::array cells;
        for (const std::string& s : row) cells.emplace_back(s);
        rows.emplace_back(std::move(cells));
      }
      o["rows"] = std::move(rows);
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

bool validComponents(const std::vector<botComponent>& components) {
  if (components.empty() || components.size() > 16) return false;
  std::set<std::string> names;
  for (const botComponent& c : components) {
    if (!validComponent(c)) return false;
    if (!c.Name.empty() && !names.insert(c.Name).second) return false;
  }
  return true;
}

std::optional<std::string> formAnswers(const std::vector<botComponent>& components, const json::value& formData) {
  if (components.empty()) {
    if (!formData.is_null()) return std::nullopt;
    return std::string();
  }
  if (!formData.is_object()) return std::nullopt;
  const json::object& given = formData.get_object();
  json::object answers;
  size_t fields = 0;
  for (const botComponent& c : components) {
    if (c.Name.empty()) continue;
    ++fields;
    auto it = given.find(c.Name);
    if (it == given.end() || !it->value().is_string()) return std::nullopt;
    std::string answer(it->value().get_string());
    if (!acceptedAnswer(c, answer)) return std::nullopt;
    answers[c.Name] = answer;
  }
  if (given.size() != fields) return std::nullopt;
  json::sortKeys(answers);
  return json::encode(answers);
}

}  // namespace velko::app
