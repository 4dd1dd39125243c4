/*
 * Pins down the exact text the JSON writer produces, what the parser accepts and refuses, and that
 * any bytes or finite number written out come back unchanged. The dump tests compare whole
 * strings, so key order, spacing, escapes and number format are all part of the contract. The
 * parse tests compare values through Json equality and also check the error string. The round-trip
 * tests join both halves, over every byte value, byte pairs and seeded random data, because
 * strings here may hold raw bytes that are not valid UTF-8.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Dump(const Json& j) {
  return j.dump();
}

// For text that must be valid. An error is recorded without stopping the test, and the value is
// returned either way; tests of refused text call Json::parse directly to see the error.
Json Parse(const std::string& text) {
  std::string err;
  Json j = Json::parse(text, err);
  EXPECT_EQ(err, "") << "parsing " << text;
  return j;
}

// Doubles are written with up to 17 significant digits, hence 0.10000000000000001 for 0.1, and a
// whole double loses its decimal point, so 1.0 gives 1. JSON has no notation for NaN or infinity,
// so both become null.
TEST(JsonDump, Scalars) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json(), "null"},
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(0), "0"},
      {Json(-17), "-17"},
      {Json(std::numeric_limits<int>::max()), "2147483647"},
      {Json(std::numeric_limits<int>::min()), "-2147483648"},
      {Json(0.0), "0"},
      {Json(1.0), "1"},
      {Json(0.1), "0.10000000000000001"},
      {Json(-2.5), "-2.5"},
      {Json(1e300), "1.0000000000000001e+300"},
      {Json(1700000000.25), "1700000000.25"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(""), "\"\""},
      {Json("abc"), "\"abc\""},
      {Json(std::string("x")), "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.value), c.text);
}

TEST(JsonDump, ContainersSortKeysAndUseSpacedSeparators) {
  Json j = Json::object{
      {"msg", "hi"},
      {"ctx", Json::object{{"version", "0.1"}, {"dirty", true}, {"device", "ravo"}}},
      {"created", 1.5},
      {"levelnum", 40},
      {"list", Json::array{1, "two", Json::array{}, Json::object{}, nullptr}},
  };
  // The members were given as msg, ctx, created, levelnum, list and come out sorted, at both
  // levels. Array elements keep their order.
  EXPECT_EQ(Dump(j),
            "{\"created\": 1.5, \"ctx\": {\"device\": \"ravo\", \"dirty\": true, \"version\": \"0.1\"}, "
            "\"levelnum\": 40, \"list\": [1, \"two\", [], {}, null], \"msg\": \"hi\"}");
  EXPECT_EQ(Dump(Json::object{}), "{}");
  EXPECT_EQ(Dump(Json::array{}), "[]");
  // Keys sort byte-wise: upper case before lower case, high bytes last.
  EXPECT_EQ(Dump(Json::object{{"b", 1}, {"B", 2}, {"\xff", 3}, {"a", 4}}),
            "{\"B\": 2, \"a\": 4, \"b\": 1, \"\xff\": 3}");
}

TEST(JsonDump, ContainersOfOtherTypesConvert) {
  std::vector<int> v = {3, 1, 2};
  std::map<std::string, std::string> m = {{"k", "v"}};
  EXPECT_EQ(Dump(Json(v)), "[3, 1, 2]");
  EXPECT_EQ(Dump(Json(m)), "{\"k\": \"v\"}");
  // Has no tie to Json but its to_json() member, which is enough for the Json constructor to
  // convert it.
  struct Point {
    int x, y;
    Json to_json() const { return Json::array{x, y}; }
  };
  EXPECT_EQ(Dump(Json(Point{4, 5})), "[4, 5]");
}

// How one byte of a string is written, stated per byte range independently of the writer.
std::string ExpectedEscape(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0a:
      return "\\n";
    case 0x0c:
      return "\\f";
    case 0x0d:
      return "\\r";
  }
  if (b < 0x20) {
    const char* hex = "0123456789abcdef";
    return std::string("\\u00") + hex[b >> 4] + hex[b & 15];
  }
  // Everything else stays raw, including 0x7f and lone bytes from 0x80 up, which are not valid
  // UTF-8 by themselves.
  return std::string(1, static_cast<char>(b));
}

TEST(JsonDump, EveryByteValueIsWrittenByTheRule) {
  for (int b = 0; b < 256; b++) {
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(Dump(Json(s)), "\"" + ExpectedEscape(static_cast<unsigned char>(b)) + "\"") << "byte " << b;
  }
  EXPECT_EQ(Dump(Json("\x1f\x7f")), "\"\\u001f\x7f\"");
  // The explicit length keeps the zero byte; built from the literal alone, the string would be
  // empty.
  EXPECT_EQ(Dump(Json(std::string("\0", 1))), "\"\\u0000\"");
}

// U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. The writer may only escape the full three
// bytes: in the last case the first e2 starts no sequence and stays raw, yet the e2 right after it
// must still be recognized.
TEST(JsonDump, LineAndParagraphSeparatorsAreEscaped) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xe2\x80\xa9", "\"\\u2029\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "\"a\\u2028z\\u2029\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // a neighbour stays raw
      {"\xe2\x80", "\"\xe2\x80\""},          // truncated sequence at the end stays raw
      {"\xe2\xe2\x80\xa8", "\"\xe2\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(Json(c.in)), c.out);
}

// A surrogate pair joins into one code point: d83d and de00 give U+1F600, four bytes in UTF-8.
// When a key is repeated, the last value wins.
TEST(JsonParse, Values) {
  const struct {
    const char* text;
    Json value;
  } cases[] = {
      {"null", Json()},
      {" true ", Json(true)},
      {"false", Json(false)},
      {"0", Json(0)},
      {"-0", Json(0)},
      {"123456789", Json(123456789)},
      {"12345678901", Json(12345678901.0)},
      {"-1.25e2", Json(-125.0)},
      {"1E-2", Json(0.01)},
      {"\"a\\\"b\\\\c\\/d\"", Json("a\"b\\c/d")},
      {"\"\\b\\f\\n\\r\\t\"", Json("\b\f\n\r\t")},
      {"\"\\u0041\\u00e9\\u20ac\"", Json("A\xc3\xa9\xe2\x82\xac")},
      {"\"\\ud83d\\ude00\"", Json("\xf0\x9f\x98\x80")},
      {"[1, [2, {}], \"x\"]", Json::array{1, Json::array{2, Json::object{}}, "x"}},
      {"{\"b\":1,\"a\":{\"c\":[]}}", Json::object{{"a", Json::object{{"c", Json::array{}}}}, {"b", 1}}},
      {"{\"k\": 1, \"k\": 2}", Json::object{{"k", 2}}},
      {"\r\n\t[ ]\n", Json::array{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.value) << c.text;
}

// 4294967296 is 2^32, too large for int, yet is written without exponent or fraction. Reading it
// as int clamps to the nearest limit instead of wrapping to 0, and fractions are cut towards zero,
// so -2.9 gives -2.
TEST(JsonParse, IntegersAndDoublesKeepTheirForm) {
  EXPECT_EQ(Parse("123456789").dump(), "123456789");
  EXPECT_EQ(Parse("1.5").dump(), "1.5");
  EXPECT_EQ(Parse("4294967296").dump(), "4294967296");
  EXPECT_EQ(Parse("4294967296").int_value(), std::numeric_limits<int>::max());
  EXPECT_EQ(Parse("-1e300").int_value(), std::numeric_limits<int>::min());
  EXPECT_EQ(Parse("-2.9").int_value(), -2);
}

TEST(JsonParse, Errors) {
  const char* cases[] = {
      "",       "   ",      "nul",     "tru",   "[1,]",    "[1 2]",     "{\"a\" 1}",   "{\"a\":}",
      "{1: 2}", "{\"a\":1", "[",       "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "01",
      "-",      "1.",       "1e",      "1e+",   ".5",      "+1",        "[] x",        "\"a\nb\"",
      "\"\t\"", "// c\n1",  "1 /* */", "{,}",   "[,1]",    "NaN",       "\"\\",        "{\"a\":1,}",
  };
  for (const char* text : cases) {
    // Declared inside the loop so that a message from one case cannot satisfy the check for the
    // next.
    std::string err;
    Json j = Json::parse(text, err);
    EXPECT_NE(err, "") << "accepted: " << text;
    EXPECT_TRUE(j.is_null()) << text;
  }
}

// 100000 open brackets must end in an error, not exhaust the stack. 150 closed levels must still
// parse, so the depth limit may not drop below that.
TEST(JsonParse, NestingIsBounded) {
  std::string deep(100000, '[');
  std::string err;
  EXPECT_TRUE(Json::parse(deep, err).is_null());
  EXPECT_NE(err, "");
  std::string ok = std::string(150, '[') + std::string(150, ']');
  EXPECT_TRUE(Parse(ok).is_array());
}

TEST(JsonParse, CommentsOnlyWhenAsked) {
  std::string err;
  // The line comment ends at the newline, so the 1 after it is still the value of x.
  Json j = Json::parse("/* a */ {\"x\": // b\n 1 /* c */}", err, json::JsonParse::COMMENTS);
  EXPECT_EQ(err, "");
  EXPECT_EQ(j, Json(Json::object{{"x", 1}}));
  EXPECT_TRUE(Json::parse("/* a */ 1", err).is_null());
  EXPECT_NE(err, "");
  EXPECT_TRUE(Json::parse("1 /* open", err, json::JsonParse::COMMENTS).is_null());
  EXPECT_NE(err, "");
}

TEST(JsonParse, NullCString) {
  std::string err;
  EXPECT_TRUE(Json::parse(static_cast<const char*>(nullptr), err).is_null());
  EXPECT_NE(err, "");
  EXPECT_EQ(Json::parse("[true]", err), Json(Json::array{true}));
}

TEST(JsonAccess, AccessorsOfOtherTypesAreNeutral) {
  Json j = Json::object{{"s", "text"}, {"n", 2.75}, {"i", 7}, {"b", true}, {"a", Json::array{1, 2}}};
  EXPECT_EQ(j["s"].string_value(), "text");
  EXPECT_EQ(j["n"].number_value(), 2.75);
  EXPECT_EQ(j["n"].int_value(), 2);
  EXPECT_EQ(j["i"].int_value(), 7);
  EXPECT_EQ(j["i"].number_value(), 7.0);
  EXPECT_TRUE(j["b"].bool_value());
  EXPECT_EQ(j["a"][1].int_value(), 2);
  EXPECT_TRUE(j["a"][2].is_null());
  EXPECT_TRUE(j["missing"].is_null());
  // A missing key or index yields null, and indexing null yields null again, so lookups can be
  // chained without checks in between.
  EXPECT_TRUE(j["missing"]["deeper"][3].is_null());
  EXPECT_EQ(j["s"].int_value(), 0);
  EXPECT_EQ(j["i"].string_value(), "");
  EXPECT_FALSE(j["s"].bool_value());
  EXPECT_TRUE(j["b"].array_items().empty());
  EXPECT_TRUE(j["a"].object_items().empty());
  // Still five members after the lookups of "missing" above: reading an absent key does not insert
  // it.
  EXPECT_EQ(j.object_items().size(), 5u);
  EXPECT_TRUE(j[0].is_null());
  EXPECT_TRUE(j["a"]["s"].is_null());

  EXPECT_TRUE(j.is_object());
  EXPECT_TRUE(j["a"].is_array());
  EXPECT_TRUE(j["s"].is_string());
  EXPECT_TRUE(j["n"].is_number());
  EXPECT_TRUE(j["b"].is_bool());
  EXPECT_TRUE(j["x"].is_null());
  EXPECT_EQ(j["n"].type(), Json::NUMBER);
}

// Numbers compare by value whether held as int or double, but no other types convert: 1 differs
// from true and from "1".
TEST(JsonAccess, Equality) {
  EXPECT_EQ(Json(1), Json(1.0));
  EXPECT_NE(Json(1), Json(true));
  EXPECT_NE(Json("1"), Json(1));
  EXPECT_EQ(Json(), Json(nullptr));
  EXPECT_NE(Json(), Json(false));
  EXPECT_EQ(Json(Json::array{1, "a"}), Json(Json::array{1, "a"}));
  EXPECT_NE(Json(Json::array{1, "a"}), Json(Json::array{"a", 1}));
  EXPECT_NE(Json(Json::object{{"a", 1}}), Json(Json::object{{"a", 2}}));
  EXPECT_NE(Json(Json::object{{"a", 1}}), Json(Json::object{{"b", 1}}));
}

// Strings of raw bytes, as the recording header stores memory handles and argument values.
void ExpectRoundTrip(const std::string& bytes) {
  Json j = Json::object{{"id", bytes}, {"args", Json::array{bytes, bytes}}};
  std::string text = j.dump();
  std::string err;
  Json back = Json::parse(text, err);
  // Leaves only this helper, not the calling test, so a caller that loops has to check for the
  // failure itself.
  ASSERT_EQ(err, "") << text;
  EXPECT_EQ(back["id"].string_value(), bytes);
  EXPECT_EQ(back["args"][1].string_value(), bytes);
  EXPECT_EQ(back, j);
  EXPECT_EQ(back.dump(), text);  // writing again gives the same text
}

TEST(JsonRoundTrip, EightByteStringsOfEveryByteValue) {
  for (int b = 0; b < 256; b++) {
    SCOPED_TRACE(b);
    ExpectRoundTrip(std::string(8, static_cast<char>(b)));
    // The byte in each position of an otherwise zero handle, as little-endian pointers look.
    for (int pos = 0; pos < 8; pos++) {
      std::string s(8, '\0');
      s[pos] = static_cast<char>(b);
      ExpectRoundTrip(s);
    }
  }
}

TEST(JsonRoundTrip, EightByteStringsOfEveryBytePair) {
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      // When b is 0xa8 or 0xa9, the fourth to sixth bytes form a separator sequence, which is
      // written as an escape and must come back as the same three bytes.
      const char bytes[8] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(a), '\xe2', '\x80',
                             static_cast<char>(b), static_cast<char>(b), static_cast<char>(a)};
      std::string s(bytes, 8);
      std::string err;
      Json back = Json::parse(Json(s).dump(), err);
      ASSERT_EQ(err, "");
      ASSERT_EQ(back.string_value(), s) << a << " " << b;
    }
  }
}

// The fixed seed repeats the same strings on each run. Every seventh string of three bytes or more
// gets a separator written over its middle; at length 3 that starts at index 1, where only two
// bytes are left to replace, so the string grows to 4.
TEST(JsonRoundTrip, SeededRandomBinaryStrings) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 64);
  for (int n = 0; n < 20000; n++) {
    std::string s(len(rng), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    // Sprinkle separator sequences in.
    if (n % 7 == 0 && s.size() >= 3) s.replace(s.size() / 2, 3, n % 2 ? "\xe2\x80\xa8" : "\xe2\x80\xa9");
    ExpectRoundTrip(s);
    // Stops at the first broken string instead of reporting up to 20000 of them.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonRoundTrip, NumbersKeepEveryBit) {
  std::mt19937_64 rng(7);
  for (int n = 0; n < 10000; n++) {
    // Random bit patterns reach all magnitudes, which a uniform range of values would hardly do.
    // NaN and infinity are skipped below because they are written as null.
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) continue;
    Json back = Parse(Json(d).dump());
    EXPECT_EQ(back.number_value(), d) << Json(d).dump();
  }
  const int ints[] = {0, 1, -1, 999999999, -99999999, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  for (int i : ints) EXPECT_EQ(Parse(Json(i).dump()).int_value(), i);
}

}  // namespace
