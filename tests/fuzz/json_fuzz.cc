// The JSON reader and writer: what parses is written and reads back to the
// same text; the member filter agrees with the full reader on what parses.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "internal/platform/json.h"

using namespace velko;

namespace {

// Equal values; numbers with a fraction or exponent within a few units of
// their last place (Boost.JSON's reader may round the last bit either way,
// so the shortest text of a double can read back one step off).
bool same(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (!a.is_number() || !b.is_number()) return false;
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  auto wanted = json::parseWanted(text, [](std::string_view k) { return !k.empty() && k[0] < 'n'; }, 64 * size + 65536);
  if (v.ok() != wanted.ok()) std::abort();
  if (!v.ok()) return 0;
  // Invalid UTF-8 is written as U+FFFD, escaped, which reads back as the
  // character itself: from the second writing on the value stays the same.
  auto once = json::parse(json::encode(*v));
  if (!once.ok()) std::abort();
  auto again = json::parse(json::encode(*once));
  if (!again.ok() || !same(*again, *once)) std::abort();
  std::string indented = json::encodeIndentedSorted(*v);
  if (!json::parse(indented).ok()) std::abort();
  if (v->is_object()) {
    json::Fields f(v->get_object());
    std::string s;
    int64_t n = 0;
    std::vector<std::string> list;
    (void)f.get("type", s);
    (void)f.get("id", n);
    (void)f.get("attachment_ids", list);
    json::object o = v->get_object();
    json::sortKeys(o);
    (void)json::encodeLine(o);
  }
  auto kept = json::parseKeepNumbers(text);
  if (kept.ok()) (void)json::encodeKeptNumbers(*kept);
  (void)json::parseRawObject(text);
  return 0;
}
