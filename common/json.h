#pragma once

// A JSON value: null, number, bool, string, array or object, immutable once built and
// cheap to copy (copies share the representation).
//
// Text conventions, byte for byte (the log record and the recording-file header depend on
// them):
// - objects are written with their members sorted by key (byte-wise), "{" "k": v ", " ... "}";
//   arrays "[" v ", " ... "]"; empty ones "{}" and "[]";
// - numbers built from an int are written in decimal, from a double with "%.17g";
//   a non-finite double is written as null;
// - strings hold raw bytes: '"' and '\' take a backslash; 0x08, 0x09, 0x0a, 0x0c, 0x0d are
//   written \b \t \n \f \r; every other byte below 0x20 as \u00xx (lower-case hex); the
//   sequences E2 80 A8 and E2 80 A9 as \u2028 and \u2029; every other byte, 0x80 and above
//   included, unchanged. The text is therefore not necessarily UTF-8.
//
// `parse` reads that text back: every string comes back with exactly the bytes it was
// built from (a \u escape below 0x80 yields that single byte; other \u escapes yield
// UTF-8; raw bytes are kept as they are).

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

enum class JsonParse { STANDARD, COMMENTS };

class JsonValue;

class Json final {
 public:
  enum Type { NUL, NUMBER, BOOL, STRING, ARRAY, OBJECT };

  typedef std::vector<Json> array;
  typedef std::map<std::string, Json> object;

  Json() noexcept;
  Json(std::nullptr_t) noexcept;
  Json(double value);
  Json(int value);
  Json(bool value);
  Json(const std::string& value);
  Json(std::string&& value);
  Json(const char* value);
  Json(const array& values);
  Json(array&& values);
  Json(const object& values);
  Json(object&& values);

  // Anything with a to_json() member.
  template <class T, class = decltype(&T::to_json)>
  Json(const T& t) : Json(t.to_json()) {}

  // Map-like containers with string keys and values convertible to Json.
  template <class M, typename std::enable_if<
                         std::is_constructible<std::string, decltype(std::declval<M>().begin()->first)>::value &&
                             std::is_constructible<Json, decltype(std::declval<M>().begin()->second)>::value,
                         int>::type = 0>
  Json(const M& m) : Json(object(m.begin(), m.end())) {}

  // Vector-like containers of values convertible to Json.
  template <class V, typename std::enable_if<std::is_constructible<Json, decltype(*std::declval<V>().begin())>::value,
                                             int>::type = 0>
  Json(const V& v) : Json(array(v.begin(), v.end())) {}

  // A pointer must not silently become a bool.
  Json(void*) = delete;

  Type type() const;
  bool is_null() const { return type() == NUL; }
  bool is_number() const { return type() == NUMBER; }
  bool is_bool() const { return type() == BOOL; }
  bool is_string() const { return type() == STRING; }
  bool is_array() const { return type() == ARRAY; }
  bool is_object() const { return type() == OBJECT; }

  // Accessors give the value's own content, or a neutral value (0, false, "", empty
  // container) for a value of another type.
  double number_value() const;
  // A number as int: a double is truncated toward zero and saturates at the int range
  // (NaN gives 0).
  int int_value() const;
  bool bool_value() const;
  const std::string& string_value() const;
  const array& array_items() const;
  const object& object_items() const;

  // Element i of an array, or the member `key` of an object; a null value otherwise.
  const Json& operator[](size_t i) const;
  const Json& operator[](const std::string& key) const;

  void dump(std::string& out) const;
  std::string dump() const {
    std::string out;
    dump(out);
    return out;
  }

  // Parses one JSON text (surrounding whitespace allowed). On failure returns null and sets
  // `err` to what was wrong and where; on success `err` is left empty.
  static Json parse(const std::string& in, std::string& err, JsonParse strategy = JsonParse::STANDARD);
  static Json parse(const char* in, std::string& err, JsonParse strategy = JsonParse::STANDARD) {
    if (!in) {
      err = "null input";
      return nullptr;
    }
    return parse(std::string(in), err, strategy);
  }

  // Equal type and content; numbers compare by value whether built from int or double.
  bool operator==(const Json& rhs) const;
  bool operator!=(const Json& rhs) const { return !(*this == rhs); }

 private:
  std::shared_ptr<const JsonValue> m_ptr;
};

}  // namespace json

using json::Json;
