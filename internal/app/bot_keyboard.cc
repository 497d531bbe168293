// The keyboard record of bot and master bot messages and its stored form.
#include "internal/app/bot_forms.h"
#include "internal/app/server.h"
#include "internal/platform/text.h"

namespace velko::app {

// The layout is compared byte for byte when a press is recorded, so it is
// always written by this one function.
json::array keyboardJSON(const Keyboard& rows) {
  json::array out;
  for (const auto& row : rows) {
    json::array buttons;
    for (const commandButton& b : row) {
      json::object o;
      if (!b.components.empty()) o["components"] = b.components;
      if (!b.callback.empty()) o["callback"] = b.callback;
      if (!b.version.empty()) o["version"] = b.version;
      if (!b.style.empty()) o["style"] = b.style;
      o["label"] = b.label;
      o["command"] = b.command;
      if (!b.prompt.empty()) o["prompt"] = b.prompt;
      buttons.push_back(std::move(o));
    }
    out.push_back(std::move(buttons));
  }
  return out;
}

namespace {

constexpr size_t kMaxButtonsPerRow = 4;
constexpr size_t kMaxButtonText = 128;

bool knownStyle(const std::string& s) {
  return s.empty() || s == "default" || s == "primary" || s == "success" || s == "danger";
}

}  // namespace

Result<Keyboard> decodeKeyboard(const json::array& rows) {
  Keyboard out;
  for (const json::value& row : rows) {
    auto& buttons = out.emplace_back();
    if (row.is_null()) continue;
    if (!row.is_array()) return json::Fields::typeError("keyboard", row, "array");
    for (const json::value& v : row.get_array()) {
      commandButton& b = buttons.emplace_back();
      if (v.is_null()) continue;
      if (!v.is_object()) return json::Fields::typeError("keyboard", v, "object");
      json::Fields f(v.get_object());
      if (Error err = f.onlyKnown({"components", "callback", "version", "style", "label", "command", "prompt"}))
        return err;
      for (Error err : {f.get("callback", b.callback), f.get("version", b.version), f.get("style", b.style),
                        f.get("label", b.label), f.get("command", b.command), f.get("prompt", b.prompt)})
        if (err) return err;
      if (const json::value* c = f.find("components"); c && !c->is_null()) {
        auto components = decodeComponents(*c);
        if (!components.ok()) return components.error();
        b.hasComponents = true;
        b.components = componentsJSON(*components);
      }
    }
  }
  return out;
}

std::optional<std::string> checkKeyboard(Keyboard& rows, const std::string& version) {
  const std::optional<std::string> refused = std::string();
  const bool sole = rows.size() == 1 && rows[0].size() == 1;
  for (auto& row : rows) {
    if (row.empty() || row.size() > kMaxButtonsPerRow) return refused;
    for (commandButton& b : row) {
      if (b.hasComponents) {
        auto components = decodeComponents(json::value(b.components));
        if (!sole || b.callback.empty() || !components.ok() || !validComponents(*components))
          return "invalid form components";
      }
      if (!knownStyle(b.style)) return refused;
      if (trimSpace(b.label).empty() || b.label.size() > kMaxButtonText) return refused;
      if (!b.version.empty() || !b.prompt.empty()) return refused;
      if (b.command.empty() == b.callback.empty()) return refused;
      if (!b.command.empty() && (!b.command.starts_with('/') || b.command.size() > kMaxButtonText)) return refused;
      if (!b.callback.empty() && (b.callback.size() > kMaxButtonText || trimSpace(b.callback).empty())) return refused;
    }
  }
  for (auto& row : rows)
    for (commandButton& b : row)
      if (!b.callback.empty()) b.version = version;
  return std::nullopt;
}

}  // namespace velko::app
