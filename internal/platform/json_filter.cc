// Reading an object while building only the members a caller wants: the rest
// of the text is checked as JSON and skipped without a value being made, and
// what is built is held to a byte budget.
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace velko::json {
namespace {

using boost::system::error_code;

// Plain new/delete that refuses to hold more than `limit->budget` bytes at
// once. The limit lives apart from the resource: the values made keep the
// resource alive after the parse, when the limit is lifted.
struct Limit {
  size_t budget;
  size_t held = 0;
  bool exceeded = false;
};

class Budget final : public boost::json::memory_resource {
 public:
  explicit Budget(std::shared_ptr<Limit> limit) : limit_(std::move(limit)) {}

 private:
  void* do_allocate(size_t n, size_t align) override {
    Limit& l = *limit_;
    if (n > l.budget - std::min(l.budget, l.held)) {
      l.exceeded = true;
      throw std::bad_alloc();
    }
    l.held += n;
    // Boost.JSON asks for no more than the alignment new gives.
    return ::operator new(n);
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    limit_->held -= std::min(limit_->held, n);
    ::operator delete(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<Limit> limit_;
};

// Keys longer than this match no wanted key, so their bytes are not kept.
constexpr size_t kLongestWantedKey = 256;

struct Filter {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  Filter(const std::function<bool(std::string_view)>& want, boost::json::storage_ptr sp)
      : want(want), stack(sp) {
    stack.reset(std::move(sp));
  }

  enum class Top { Unknown, Object, Null, Bool, Number, String, Array };

  const std::function<bool(std::string_view)>& want;
  boost::json::value_stack stack;
  Top top = Top::Unknown;
  int depth = 0;            // containers open
  bool keepMember = false;  // the top-level member being read is kept
  size_t kept = 0;          // members kept in the top object
  std::string key;          // the top-level key being read
  bool keyTooLong = false;

  // Whether the value being read goes into the result: it is (inside) a kept
  // member of the top object.
  bool keeps() const { return top == Top::Object && depth >= 1 && keepMember; }
  void first(Top t) {
    if (top == Top::Unknown) top = t;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) {
    // A document that is no object comes back as an empty value of its kind.
    switch (top) {
      case Top::Null: stack.push_null(); break;
      case Top::Bool: stack.push_bool(false); break;
      case Top::Number: stack.push_int64(0); break;
      case Top::String: stack.push_string(""); break;
      case Top::Array: stack.push_array(0); break;
      case Top::Object:
      case Top::Unknown: break;
    }
    return true;
  }
  bool on_object_begin(error_code&) {
    first(Top::Object);
    ++depth;
    return true;
  }
  bool on_object_end(size_t n, error_code&) {
    if (top == Top::Object && depth == 1) stack.push_object(kept);
    else if (keeps()) stack.push_object(n);
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    first(Top::Array);
    ++depth;
    return true;
  }
  bool on_array_end(size_t n, error_code&) {
    if (keeps()) stack.push_array(n);
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, size_t, error_code&) {
    if (depth == 1) topKeyPart(s);
    else if (keeps()) stack.push_chars(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, error_code&) {
    if (depth != 1) {
      if (keeps()) stack.push_key(s);
      return true;
    }
    topKeyPart(s);
    keepMember = !keyTooLong && want(key);
    if (keepMember) {
      stack.push_key(key);
      ++kept;
    }
    key.clear();
    keyTooLong = false;
    return true;
  }
  void topKeyPart(std::string_view s) {
    if (keyTooLong || key.size() + s.size() > kLongestWantedKey) keyTooLong = true;
    else key.append(s);
  }
  bool on_string_part(std::string_view s, size_t, error_code&) {
    first(Top::String);
    if (keeps()) stack.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, error_code&) {
    first(Top::String);
    if (keeps()) stack.push_string(s);
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, error_code&) {
    first(Top::Number);
    if (keeps()) stack.push_int64(v);
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, error_code&) {
    first(Top::Number);
    if (keeps()) stack.push_uint64(v);
    return true;
  }
  bool on_double(double v, std::string_view, error_code&) {
    first(Top::Number);
    if (keeps()) stack.push_double(v);
    return true;
  }
  bool on_bool(bool v, error_code&) {
    first(Top::Bool);
    if (keeps()) stack.push_bool(v);
    return true;
  }
  bool on_null(error_code&) {
    first(Top::Null);
    if (keeps()) stack.push_null();
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

}  // namespace

Result<value> parseWanted(std::string_view text, const std::function<bool(std::string_view)>& want,
                          size_t budget) {
  auto limit = std::make_shared<Limit>(Limit{budget});
  auto sp = boost::json::make_shared_resource<Budget>(limit);
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::json::basic_parser<Filter> p(opt, want, sp);
  error_code ec;
  try {
    size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  } catch (const std::bad_alloc&) {
    if (!limit->exceeded) throw;
    return Error("json: the values kept pass the memory bound");
  }
  if (ec) return Error(cat("json: ", ec.message()));
  value v = p.handler().stack.release();
  // Later code may add to the values: from here on they are unbounded.
  limit->budget = SIZE_MAX;
  return v;
}

}  // namespace velko::json
