// The JSON layer every module uses, over Boost.JSON.
//
// Writing: `encode` writes objects in their insertion order, so a record
// built field by field keeps its declared order; a map is built with
// `sortKeys` (or inserted in sorted order) so that its keys come out sorted.
// "<", ">" and "&" are escaped as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and invalid UTF-8 becomes U+FFFD.
//
// Reading: `parse` accepts one JSON value (invalid UTF-8 in strings is
// tolerated and replaced when written again). `Fields` reads an object's
// keys into record fields the way every request and file of ours is read:
// keys match without regard to letter case with an exact match preferred,
// a null leaves the field as it was, and a value of the wrong JSON type is an
// error naming the key.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/result.h"

namespace velko::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Compact text of one value, without a line feed.
std::string encode(const value& v);
void encodeTo(std::string& out, const value& v);
// One value and a line feed: the form of every frame and stream line.
std::string encodeLine(const value& v);
// Indented text (two blanks per level, keys sorted at every level).
std::string encodeIndentedSorted(const value& v);

// Reorders the keys of one object (not of nested ones) by byte order.
void sortKeys(object& o);

// Writes one object member by member straight into text, for replies too
// large to build as a tree first; strings and numbers come out as `encode`
// writes them. With `Keys::Sorted` (the order `sortKeys` gives) every key
// must sort after the one before it.
class ObjectWriter {
 public:
  enum class Keys { Sorted, AsGiven };
  explicit ObjectWriter(std::string& out, Keys order = Keys::Sorted);
  ObjectWriter& string(std::string_view key, std::string_view v);
  ObjectWriter& number(std::string_view key, int64_t v);
  ObjectWriter& boolean(std::string_view key, bool v);
  ObjectWriter& value(std::string_view key, const json::value& v);
  // A member whose value is JSON text already.
  ObjectWriter& raw(std::string_view key, std::string_view json);
  // Writes the closing brace; nothing may be added afterwards.
  void close();

 private:
  void key(std::string_view k);
  std::string& out_;
  Keys order_;
  bool first_ = true;
  std::string last_;  // the key before, kept to check the order
};

Result<value> parse(std::string_view text);

// Parses one JSON document, building of its top object only the members
// whose key `want` accepts: every other byte is checked as JSON and skipped
// without a value being made, so a large text of values nobody reads costs
// no memory. The members kept may hold at most `budget` bytes while they are
// built (past that: an error). A document that is no object comes back as an
// empty value of its kind (null, false, 0, "" or []).
Result<value> parseWanted(std::string_view text, const std::function<bool(std::string_view)>& want,
                          size_t budget);

// Parses one JSON object into its members, each kept as the exact raw text
// of its value (no re-encoding), in file order.
Result<std::vector<std::pair<std::string, std::string>>> parseRawObject(std::string_view text);

// Parses keeping every number as the exact text it had ("1.50" stays
// "1.50"): numbers come back as `value` strings wrapped in a one-key object
// {"$number": text}. Used where numbers must survive untouched.
Result<value> parseKeepNumbers(std::string_view text);
// Encodes a value produced by `parseKeepNumbers`, writing the kept numbers
// back as numbers.
std::string encodeKeptNumbers(const value& v);

// The JSON type name used in error messages ("string", "number", ...).
std::string_view kindName(const value& v);

class Fields {
 public:
  explicit Fields(const object& obj) : obj_(obj) {}

  // The value of a key: an exact match if there is one, else the last key
  // that differs from it only in letter case; nullptr when absent.
  const value* find(std::string_view key) const;

  Error get(std::string_view key, std::string& out) const;
  Error get(std::string_view key, int64_t& out) const;
  Error get(std::string_view key, int& out) const;
  Error get(std::string_view key, bool& out) const;
  Error get(std::string_view key, double& out) const;
  Error get(std::string_view key, std::optional<int64_t>& out) const;
  Error get(std::string_view key, std::optional<bool>& out) const;
  Error get(std::string_view key, std::optional<std::string>& out) const;
  Error get(std::string_view key, std::vector<std::string>& out) const;
  Error get(std::string_view key, std::vector<int64_t>& out) const;
  // An object value (absent or null leaves `out` null).
  Error getObject(std::string_view key, const object*& out) const;

  // Refuses keys that match none of the known ones (letter case ignored):
  // `json: unknown field "x"`.
  Error onlyKnown(std::initializer_list<std::string_view> known) const;

  static Error typeError(std::string_view key, const value& v, std::string_view want);

 private:
  const object& obj_;
};

}  // namespace velko::json
