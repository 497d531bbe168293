// The dump of a backup archive, read back at restore one value at a time:
// what it reads must not depend on how the input is split, and a number it
// keeps as text must be a JSON number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/backup/dump.h"

using namespace velko;

namespace {

bool same(const backup::DumpValue& a, const backup::DumpValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.items.size() != b.items.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  return true;
}

void checkNumbers(const backup::DumpValue& v) {
  if (v.kind == backup::DumpValue::Kind::Number) {
    static const RE2 grammar(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    if (!RE2::FullMatch(v.text, grammar)) std::abort();
    (void)backup::dumpInteger(v.text);
  }
  for (const auto& item : v.items) checkNumbers(item);
}

// The values up to the end or the first error, and whether it ended cleanly.
std::pair<std::vector<backup::DumpValue>, bool> readAll(std::string_view text, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  backup::DumpReader in(
      [text, step, pos](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, step, text.size() - *pos});
        text.copy(buf, k, *pos);
        *pos += k;
        return k;
      },
      4096);
  std::vector<backup::DumpValue> out;
  for (;;) {
    auto end = in.atEnd();
    if (!end.ok()) return {out, false};
    if (*end) return {out, true};
    auto v = in.next();
    if (!v.ok()) return {out, false};
    out.push_back(std::move(*v));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [whole, clean] = readAll(text, SIZE_MAX);
  for (const auto& v : whole) checkNumbers(v);
  auto [split, splitClean] = readAll(text, 3);
  if (clean != splitClean || whole.size() != split.size()) std::abort();
  for (size_t i = 0; i < whole.size(); ++i)
    if (!same(whole[i], split[i])) std::abort();
  return 0;
}
