// The keyboard record of bot and master bot messages: its stored form, how
// a bot's keyboard is read from a request body, and the rules it must pass
// before the server stamps the version of its callback buttons.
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

Result<Keyboard> decodeKeyboard(const json::array& rows) {
  Keyboard out;
  for (const json::value& row : rows) {
    std::vector<commandButton>& buttons = out.emplace_back();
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
        // Read now so that a component of a wrong type fails as the body
        // does; judged only by `checkKeyboard`.
        if (auto decoded = decodeComponents(*c); !decoded.ok()) return decoded.error();
        b.components = c->get_array();
        b.hasComponents = true;
      }
    }
  }
  return out;
}

std::optional<std::string> checkKeyboard(Keyboard& rows, const std::string& version) {
  const bool sole = rows.size() == 1 && rows[0].size() == 1;
  for (auto& row : rows) {
    if (row.empty() || row.size() > 4) return "";
    for (commandButton& b : row) {
      if (b.hasComponents) {
        auto components = decodeComponents(b.components);
        if (!sole || b.callback.empty() || !components.ok() || !validComponents(*components))
          return "invalid form components";
        b.components = componentsJSON(*components);
      }
      if (!b.style.empty() && b.style != "default" && b.style != "primary" && b.style != "success" &&
          b.style != "danger")
        return "";
      if (trimSpace(b.label).empty() || b.label.size() > 128) return "";
      if (!b.version.empty()) return "";
      if (b.command.empty() == b.callback.empty()) return "";
      if (!b.command.empty() && (b.command[0] != '/' || b.command.size() > 128)) return "";
      if (!b.callback.empty() && (b.callback.size() > 128 || trimSpace(b.callback).empty())) return "";
      if (!b.prompt.empty()) return "";
    }
  }
  for (auto& row : rows)
    for (commandButton& b : row)
      if (!b.callback.empty()) b.version = version;
  return std::nullopt;
}

}  // namespace velko::app
