// multipart/form-data bodies: the first line is the Content-Type, the rest
// the body. The form must read the same however the body is split, and its
// temporary files must go with it.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/multipart/multipart.h"

using namespace velko;

namespace {

multipart::Reader over(std::string_view body, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [body, step, pos](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({size, step, body.size() - *pos});
    body.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

struct Seen {
  std::string field, fileName, contentType, content;
  bool file;
  bool operator==(const Seen&) const = default;
};

// A folder of its own for the forms' temporary files, gone at exit (kept in
// a plain array, which outlives the handlers run at exit).
char folder[] = "/tmp/velko-multipart-fuzz.XXXXXX";

const char* spoolFolder() {
  static const bool made = [] {
    if (!::mkdtemp(folder)) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder); });
    return true;
  }();
  (void)made;
  return folder;
}

// Whether a temporary file of a form is left behind.
bool spoolLeft() { return !std::filesystem::is_empty(spoolFolder()); }

// The parts as read, or nothing when the form is refused.
std::optional<std::vector<Seen>> read(std::string_view boundary, std::string_view body, size_t step) {
  multipart::Limits limits;
  limits.maxMemory = 256;  // small, so that files are spooled too
  limits.maxParts = 16;
  limits.maxHeaderBytes = 512;
  limits.spoolFolder = spoolFolder();
  auto form = multipart::parse(boundary, over(body, step), limits);
  if (!form.ok()) {
    if (spoolLeft()) std::abort();  // a refused form left its files behind
    return std::nullopt;
  }
  std::vector<Seen> out;
  for (const multipart::Part& p : form->parts) {
    auto content = multipart::content(p, SIZE_MAX);
    if (!content || content->size() != p.size) std::abort();
    out.push_back({p.field, p.fileName, p.contentType, *content, p.file});
  }
  *form = multipart::Form();
  if (spoolLeft()) std::abort();  // the form went, its files stayed
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto boundary = multipart::boundaryOf(text.substr(0, nl));
  if (!boundary.ok()) return 0;
  std::string_view body = text.substr(nl + 1);
  auto whole = read(*boundary, body, SIZE_MAX);
  for (size_t step : {size_t(1), size_t(5)})
    if (read(*boundary, body, step) != whole) std::abort();
  return 0;
}
