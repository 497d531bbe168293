// A bot's keyboard, form components and a press's answers, from the JSON a
// bot or a client sends: {"keyboard": [[...]], "components": [...],
// "form_data": {...}}. A form or keyboard that passes its rules must read
// back the same from the layout it is stored as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/app/bot_forms.h"
#include "internal/app/server.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok() || !v->is_object()) return 0;
  const json::object& o = v->get_object();
  static const json::value null;
  if (const json::value* k = o.if_contains("keyboard"); k && k->is_array()) {
    auto rows = app::decodeKeyboard(k->get_array());
    if (rows.ok() && !app::checkKeyboard(*rows, "1")) {
      json::array stored = app::keyboardJSON(*rows);
      auto again = app::decodeKeyboard(stored);
      if (!again.ok() || app::keyboardJSON(*again) != stored) std::abort();
    }
  }
  const json::value* list = o.if_contains("components");
  const json::value* given = o.if_contains("form_data");
  auto components = app::decodeComponents(list ? *list : null);
  if (!components.ok() || !app::validComponents(*components)) return 0;
  json::array stored = app::componentsJSON(*components);
  auto again = app::decodeComponents(stored);
  if (!again.ok() || !app::validComponents(*again) || app::componentsJSON(*again) != stored) std::abort();
  if (auto answers = app::formAnswers(*components, given ? *given : null)) {
    auto parsed = json::parse(*answers);
    if (!parsed.ok() || !parsed->is_object()) std::abort();
  }
  return 0;
}
