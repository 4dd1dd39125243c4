/*
 * Holds JSON values as shared read-only nodes, writes them as text and reads text back with a
 * recursive-descent parser. A value points to a node that is filled before it is stored and not
 * changed afterwards, which is what lets copies share it; a null value is an empty pointer.
 * Writing walks the tree by mutual calls between dump_value and Json::dump, appending to one
 * string. Reading goes from Json::parse into a Parser whose methods share a cursor, a failure flag
 * and the caller's error string. After a failure, the methods test the flag and unwind.
 */
#include "common/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace json {

// The shared representation of one value.
class JsonValue {
 public:
  // Each node carries the fields for all types; this one tells which of them counts.
  Json::Type type = Json::NUL;
  bool is_int = false;  // a number built from (or parsed as) an int: written in decimal
  int int_v = 0;
  // Filled for ints too, so number_value and comparison can read this field without looking at
  // is_int.
  double double_v = 0.0;
  bool bool_v = false;
  std::string string_v;
  Json::array array_v;
  Json::object object_v;
};

namespace {

// The object is deliberately not deleted, so references to its empty string, array and object stay
// valid even while other statics are destroyed at exit. The accessors return them for a value of
// another type.
const JsonValue& null_value() {
  static const JsonValue* v = new JsonValue();
  return *v;
}
// operator[] returns a reference, so a failed lookup needs an object that outlives the call. This
// also makes chains work: in v["a"]["b"] with "a" missing, the second lookup is made on this null
// and yields it again.
const Json& null_json() {
  static const Json* j = new Json();
  return *j;
}

// The pointer is to a non-const node so that a constructor can fill it in before storing it as
// pointer to const.
std::shared_ptr<JsonValue> make(Json::Type type) {
  auto v = std::make_shared<JsonValue>();
  v->type = type;
  return v;
}

void dump_string(const std::string& value, std::string& out) {
  out += '"';
  const size_t n = value.size();
  for (size_t i = 0; i < n; i++) {
    // Unsigned matters: where char is signed, a byte such as 0xE2 would be negative and pass the
    // control character test below.
    const unsigned char ch = static_cast<unsigned char>(value[i]);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch <= 0x1f) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", ch);
          out += buf;
        } else if (ch == 0xe2 && i + 2 < n && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(value[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
          // Line and paragraph separators end a line in some readers.
          out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // Skips two bytes of the three-byte sequence; the loop's own increment skips the third.
          i += 2;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

void dump_value(const JsonValue& v, std::string& out) {
  switch (v.type) {
    case Json::NUL:
      out += "null";
      break;
    case Json::BOOL:
      out += v.bool_v ? "true" : "false";
      break;
    case Json::NUMBER: {
      // Large enough for the longest %.17g output, such as -1.7976931348623157e+308 with its 24
      // characters.
      char buf[32];
      if (v.is_int) {
        snprintf(buf, sizeof(buf), "%d", v.int_v);
        out += buf;
      } else if (std::isfinite(v.double_v)) {
        // Seventeen significant digits are enough to read back the same double: 0.1 is written as
        // 0.10000000000000001. A double of 1.0 is written as 1 and so reads back as an int, which
        // still compares equal.
        snprintf(buf, sizeof(buf), "%.17g", v.double_v);
        out += buf;
      } else {
        out += "null";
      }
      break;
    }
    case Json::STRING:
      dump_string(v.string_v, out);
      break;
    case Json::ARRAY: {
      out += '[';
      bool first = true;
      for (const Json& e : v.array_v) {
        if (!first) out += ", ";
        e.dump(out);
        first = false;
      }
      out += ']';
      break;
    }
    case Json::OBJECT: {
      out += '{';
      bool first = true;
      // The map iterates in key order, which is what gives the sorted members.
      for (const auto& kv : v.object_v) {
        if (!first) out += ", ";
        dump_string(kv.first, out);
        out += ": ";
        kv.second.dump(out);
        first = false;
      }
      out += '}';
      break;
    }
  }
}

// Appends the UTF-8 form of a code point.
void encode_utf8(long pt, std::string& out) {
  // Lets parse_string pass its "nothing pending" value of -1 without a test.
  if (pt < 0) return;
  if (pt < 0x80) {
    out += static_cast<char>(pt);
  } else if (pt < 0x800) {
    out += static_cast<char>((pt >> 6) | 0xC0);
    out += static_cast<char>((pt & 0x3F) | 0x80);
  } else if (pt < 0x10000) {
    // For example, 0x20AC gives E2 82 AC: the top 4 bits, the middle 6 and the low 6, each with
    // its marker bits.
    out += static_cast<char>((pt >> 12) | 0xE0);
    out += static_cast<char>(((pt >> 6) & 0x3F) | 0x80);
    out += static_cast<char>((pt & 0x3F) | 0x80);
  } else {
    out += static_cast<char>((pt >> 18) | 0xF0);
    out += static_cast<char>(((pt >> 12) & 0x3F) | 0x80);
    out += static_cast<char>(((pt >> 6) & 0x3F) | 0x80);
    out += static_cast<char>((pt & 0x3F) | 0x80);
  }
}

// Recursive-descent reader over one text. `i` is the cursor; every failure records the first
// error and makes the result null.
class Parser {
 public:
  Parser(const std::string& str, std::string& err, JsonParse strategy) : str_(str), err_(err), strategy_(strategy) {}

  Json parse_top() {
    Json result = parse_json(0);
    if (failed_) return Json();
    consume_garbage();
    if (failed_) return Json();
    // The text must hold one value: "1 2" fails with "unexpected trailing '2' (50) at offset 2".
    if (i_ != str_.size()) return fail("unexpected trailing " + describe(str_[i_]));
    return result;
  }

 private:
  // Bounds the recursion, and with it the stack that hostile or broken input can use. The
  // outermost value has depth 0, so 200 nested arrays may still hold a number, and 201 may not.
  static constexpr int MAX_DEPTH = 200;

  // Returning '\0' at the end lets callers compare without a bounds check. A real NUL byte looks
  // the same, so code that must tell them apart uses at_end.
  char peek() const { return i_ < str_.size() ? str_[i_] : '\0'; }
  bool at_end() const { return i_ >= str_.size(); }

  static std::string describe(char c) {
    char buf[16];
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7e) {
      snprintf(buf, sizeof(buf), "'%c' (%d)", c, u);
    } else {
      snprintf(buf, sizeof(buf), "(%d)", u);
    }
    return buf;
  }

  // Only the first failure sets the message; later calls while unwinding leave it alone. The null
  // result allows callers to write `return fail(...)`.
  Json fail(const std::string& msg) {
    if (!failed_) err_ = msg + " at offset " + std::to_string(i_);
    failed_ = true;
    return Json();
  }

  void consume_whitespace() {
    while (!at_end() && (str_[i_] == ' ' || str_[i_] == '\r' || str_[i_] == '\n' || str_[i_] == '\t')) i_++;
  }

  // A comment, in COMMENTS mode: true when one was skipped.
  bool consume_comment() {
    if (peek() != '/') return false;
    if (i_ + 1 >= str_.size()) {
      fail("unexpected end of input after start of comment");
      return false;
    }
    if (str_[i_ + 1] == '/') {
      // The line break itself is left for the consume_whitespace call that follows a skipped
      // comment.
      i_ += 2;
      while (!at_end() && str_[i_] != '\n') i_++;
      return true;
    }
    if (str_[i_ + 1] == '*') {
      size_t end = str_.find("*/", i_ + 2);
      if (end == std::string::npos) {
        fail("unexpected end of input inside multi-line comment");
        return false;
      }
      i_ = end + 2;
      return true;
    }
    fail("malformed comment");
    return false;
  }

  void consume_garbage() {
    consume_whitespace();
    // In STANDARD mode a '/' stays where it is, and the caller rejects it as an unexpected
    // character.
    if (strategy_ == JsonParse::COMMENTS) {
      while (!failed_ && consume_comment()) consume_whitespace();
    }
  }

  // The next significant character, consumed; '\0' at the end.
  char next_token() {
    consume_garbage();
    // The '\0' matches none of the characters callers look for, so they end in their own fail
    // call, which keeps the message already set.
    if (failed_) return '\0';
    if (at_end()) {
      fail("unexpected end of input");
      return '\0';
    }
    return str_[i_++];
  }

  bool expect(const char* literal) {
    size_t len = strlen(literal);
    // The first character has already been consumed.
    i_--;
    // compare stops at the end of the text, so a cut-off "tru" is unequal and nothing past the end
    // is read. After a mismatch the cursor is at the literal's first character, which is the
    // offset reported.
    if (str_.compare(i_, len, literal) == 0) {
      i_ += len;
      return true;
    }
    fail(std::string("expected \"") + literal + "\"");
    return false;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string parse_string() {
    std::string out;
    long last_escaped = -1;  // a pending high surrogate, or -1
    while (true) {
      if (at_end()) {
        fail("unexpected end of input in string");
        return out;
      }
      char ch = str_[i_++];
      if (ch == '"') {
        encode_utf8(last_escaped, out);
        return out;
      }
      if (static_cast<unsigned char>(ch) < 0x20) {
        fail("unescaped control character " + describe(ch) + " in string");
        return out;
      }
      if (ch != '\\') {
        encode_utf8(last_escaped, out);
        last_escaped = -1;
        out += ch;
        continue;
      }
      if (at_end()) {
        fail("unexpected end of input in string");
        return out;
      }
      ch = str_[i_++];
      if (ch == 'u') {
        // Makes sure four characters are left before they are indexed.
        if (i_ + 4 > str_.size()) {
          fail("bad \\u escape");
          return out;
        }
        long pt = 0;
        for (int k = 0; k < 4; k++) {
          int d = hex_digit(str_[i_ + k]);
          if (d < 0) {
            fail("bad \\u escape: " + str_.substr(i_, 4));
            return out;
          }
          pt = pt * 16 + d;
        }
        i_ += 4;
        if (last_escaped >= 0xD800 && last_escaped <= 0xDBFF && pt >= 0xDC00 && pt <= 0xDFFF) {
          // A surrogate pair: one code point.
          encode_utf8((((last_escaped - 0xD800) << 10) | (pt - 0xDC00)) + 0x10000, out);
          last_escaped = -1;
        } else {
          // Not a pair: the earlier escape is written and the new one waits in its place. A
          // surrogate without its partner is written as an ordinary three-byte sequence.
          encode_utf8(last_escaped, out);
          last_escaped = pt;
        }
        continue;
      }
      encode_utf8(last_escaped, out);
      last_escaped = -1;
      switch (ch) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
        case '\\':
        case '/':
          out += ch;
          break;
        default:
          fail("invalid escape character " + describe(ch));
          return out;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Json parse_number() {
    // The caller has stepped back, so the cursor is on the sign or the first digit.
    const size_t start = i_;
    if (peek() == '-') i_++;
    if (peek() == '0') {
      i_++;
      if (is_digit(peek())) return fail("leading 0s not permitted in numbers");
    } else if (peek() >= '1' && peek() <= '9') {
      i_++;
      while (is_digit(peek())) i_++;
    } else {
      return fail("invalid " + describe(peek()) + " in number");
    }

    // The length includes the sign: "-12345678" has nine characters and becomes an int, while
    // "1234567890" has ten and becomes a double although it would fit an int.
    if (peek() != '.' && peek() != 'e' && peek() != 'E' &&
        (i_ - start) <= static_cast<size_t>(std::numeric_limits<int>::digits10)) {
      // Short integers stay ints (at most 9 characters: always within range).
      return Json(atoi(str_.c_str() + start));
    }
    if (peek() == '.') {
      i_++;
      if (!is_digit(peek())) return fail("at least one digit required in fractional part");
      while (is_digit(peek())) i_++;
    }
    if (peek() == 'e' || peek() == 'E') {
      i_++;
      if (peek() == '+' || peek() == '-') i_++;
      if (!is_digit(peek())) return fail("at least one digit required in exponent");
      while (is_digit(peek())) i_++;
    }
    // strtod gets a copy of just the characters accepted above, so it cannot read on into the text
    // that follows.
    return Json(strtod(str_.substr(start, i_ - start).c_str(), nullptr));
  }

  Json parse_json(int depth) {
    if (depth > MAX_DEPTH) return fail("exceeded maximum nesting depth");
    char ch = next_token();
    if (failed_) return Json();

    if (ch == '-' || is_digit(ch)) {
      i_--;
      return parse_number();
    }
    if (ch == 't') return expect("true") ? Json(true) : Json();
    if (ch == 'f') return expect("false") ? Json(false) : Json();
    // Both outcomes are null; a caller tells a misspelt literal from a real null by failed_.
    if (ch == 'n') return expect("null") ? Json() : Json();
    if (ch == '"') {
      std::string s = parse_string();
      return failed_ ? Json() : Json(std::move(s));
    }

    if (ch == '{') {
      Json::object data;
      ch = next_token();
      if (ch == '}') return Json(std::move(data));
      while (true) {
        // Catches a failed next_token both before the first key and after a comma.
        if (failed_) return Json();
        if (ch != '"') return fail("expected '\"' in object, got " + describe(ch));
        std::string key = parse_string();
        if (failed_) return Json();
        ch = next_token();
        if (ch != ':') return fail("expected ':' in object, got " + describe(ch));
        Json value = parse_json(depth + 1);
        if (failed_) return Json();
        // A repeated key keeps its last value.
        data[std::move(key)] = std::move(value);
        ch = next_token();
        if (ch == '}') break;
        if (ch != ',') return fail("expected ',' in object, got " + describe(ch));
        // A comma must be followed by another key, so {"a":1,} fails on the '}'.
        ch = next_token();
      }
      return Json(std::move(data));
    }

    if (ch == '[') {
      Json::array data;
      // Peeks instead of taking a token, because the first character of an element must be left
      // for parse_json. The empty array is accepted only here, so [1,] fails with "expected
      // value".
      consume_garbage();
      if (peek() == ']') {
        i_++;
        return Json(std::move(data));
      }
      while (true) {
        Json value = parse_json(depth + 1);
        if (failed_) return Json();
        data.push_back(std::move(value));
        ch = next_token();
        if (ch == ']') break;
        if (ch != ',') return fail("expected ',' in list, got " + describe(ch));
      }
      return Json(std::move(data));
    }

    if (failed_) return Json();
    return fail("expected value, got " + describe(ch));
  }

  const std::string& str_;
  std::string& err_;
  const JsonParse strategy_;
  size_t i_ = 0;
  bool failed_ = false;
};

}  // namespace

Json::Json() noexcept {}
Json::Json(std::nullptr_t) noexcept {}

Json::Json(double value) {
  auto v = make(NUMBER);
  v->double_v = value;
  m_ptr = std::move(v);
}

Json::Json(int value) {
  auto v = make(NUMBER);
  v->is_int = true;
  v->int_v = value;
  v->double_v = value;
  m_ptr = std::move(v);
}

Json::Json(bool value) {
  auto v = make(BOOL);
  v->bool_v = value;
  m_ptr = std::move(v);
}

// The copying constructors make a temporary and delegate to the moving ones, so a node is filled
// in one place per type.
Json::Json(const std::string& value) : Json(std::string(value)) {}

Json::Json(std::string&& value) {
  auto v = make(STRING);
  v->string_v = std::move(value);
  m_ptr = std::move(v);
}

// `value` must not be null, since a std::string is built from it.
Json::Json(const char* value) : Json(std::string(value)) {}

Json::Json(const array& values) : Json(array(values)) {}

Json::Json(array&& values) {
  auto v = make(ARRAY);
  v->array_v = std::move(values);
  m_ptr = std::move(v);
}

Json::Json(const object& values) : Json(object(values)) {}

Json::Json(object&& values) {
  auto v = make(OBJECT);
  v->object_v = std::move(values);
  m_ptr = std::move(v);
}

Json::Type Json::type() const {
  // An empty pointer reads as null; this also covers a value that has been moved from.
  return m_ptr ? m_ptr->type : NUL;
}

double Json::number_value() const {
  return is_number() ? m_ptr->double_v : 0.0;
}

int Json::int_value() const {
  if (!is_number()) return 0;
  if (m_ptr->is_int) return m_ptr->int_v;
  double d = m_ptr->double_v;
  if (std::isnan(d)) return 0;
  // The limits are tested before the cast, because converting an out-of-range double to int is
  // undefined. 3e9 gives 2147483647, and -2.7 gives -2.
  if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

bool Json::bool_value() const {
  return is_bool() && m_ptr->bool_v;
}

const std::string& Json::string_value() const {
  return is_string() ? m_ptr->string_v : null_value().string_v;
}

const Json::array& Json::array_items() const {
  return is_array() ? m_ptr->array_v : null_value().array_v;
}

const Json::object& Json::object_items() const {
  return is_object() ? m_ptr->object_v : null_value().object_v;
}

const Json& Json::operator[](size_t i) const {
  // The type test must come first, as a null value has no node to look into.
  if (!is_array() || i >= m_ptr->array_v.size()) return null_json();
  return m_ptr->array_v[i];
}

const Json& Json::operator[](const std::string& key) const {
  if (!is_object()) return null_json();
  auto it = m_ptr->object_v.find(key);
  return it == m_ptr->object_v.end() ? null_json() : it->second;
}

void Json::dump(std::string& out) const {
  dump_value(m_ptr ? *m_ptr : null_value(), out);
}

Json Json::parse(const std::string& in, std::string& err, JsonParse strategy) {
  // Cleared here because the parser writes to `err` only on failure.
  err.clear();
  Parser parser(in, err, strategy);
  return parser.parse_top();
}

bool Json::operator==(const Json& rhs) const {
  // Covers copies that share a node, and two nulls. It also means that a NaN equals its own
  // copies, though not a NaN built separately.
  if (m_ptr == rhs.m_ptr) return true;
  if (type() != rhs.type()) return false;
  switch (type()) {
    case NUL:
      return true;
    case NUMBER:
      return number_value() == rhs.number_value();
    case BOOL:
      return bool_value() == rhs.bool_value();
    case STRING:
      return string_value() == rhs.string_value();
    case ARRAY:
      // Comparing containers comes back to this operator for each element, so the recursion is as
      // deep as the nesting.
      return array_items() == rhs.array_items();
    case OBJECT:
      return object_items() == rhs.object_items();
  }
  return false;
}

}  // namespace json
