// The small forms that a bot's sole callback button may carry: display
// elements and input fields, their rules, and the checking of the answers
// that a press brings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/result.h"

namespace velko::app {

struct botComponent {
  std::string Type, Label, Name;
  bool Required = false;
  // Lists and the percentage count as given when present, even empty.
  std::optional<std::vector<std::string>> Options;
  std::string Text;
  std::optional<int64_t> Percent;
  std::optional<std::vector<std::vector<std::string>>> Rows;
};

// Reads a "components" list; an error names the first key of a wrong type
// or that no component has.
Result<std::vector<botComponent>> decodeComponents(const json::value& list);
// The list as stored in a keyboard layout: keys in the record's order, the
// empty ones left out.
json::array componentsJSON(const std::vector<botComponent>& components);

// Whether a form is well made: 1 to 16 components, each of a known type
// with the keys and limits of its type, input fields with distinct names.
bool validComponents(const std::vector<botComponent>& components);

// The answers of a press as stored (a JSON object, keys sorted; empty text
// for a button without a form), or nullopt when they are refused.
// `formData` is the press's "form_data", null when absent.
std::optional<std::string> formAnswers(const std::vector<botComponent>& components, const json::value& formData);

}  // namespace velko::app
