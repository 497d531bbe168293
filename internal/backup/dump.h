// The dump of an archive ("talvoro-v1.jsonl") read back as a stream of JSON
// values, one at a time, numbers kept as their text. Only one value is held
// in memory, and none may be larger than a bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/result.h"

namespace velko::backup {

struct DumpValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;              // a number's text or a string's content
  std::vector<DumpValue> items;  // an array's elements (objects keep none)
};

class DumpReader {
 public:
  // Fills the buffer with up to n bytes; 0 at the end of the input.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  static constexpr size_t kMaxValueBytes = 64 << 20;
  static constexpr int kMaxDepth = 32;

  explicit DumpReader(Source source, size_t maxValueBytes = kMaxValueBytes)
      : source_(std::move(source)), maxValue_(maxValueBytes) {}

  // The next value; an error for bad JSON, a value past the bounds, a
  // failing source, or when the input ends first.
  Result<DumpValue> next();
  // Skips white space; true when nothing but white space is left.
  Result<bool> atEnd();

 private:
  Result<int> peek();  // the next byte, -1 at the end
  Result<int> take();
  Error skipSpace();
  Error value(DumpValue& out, int depth);
  Error string(std::string& out);
  Error number(std::string& out);
  Error literal(std::string_view word);
  Error fail(std::string_view what) const;

  Source source_;
  size_t maxValue_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  uint64_t offset_ = 0;  // bytes taken so far
  size_t valueBytes_ = 0;
};

// A number's text as a 64-bit integer: only whole decimal integers.
Result<int64_t> dumpInteger(const std::string& text);

}  // namespace velko::backup
