// The keyboard record of bot and master bot messages and its stored form.
#include "internal/app/server.h"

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

}  // namespace velko::app
