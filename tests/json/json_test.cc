/*
 * Tests the JSON reader and writer together with its helpers: exact parse error texts with line
 * and column, the value kind and canonical text that each input yields, the number model, strings
 * that keep NUL bytes, the nesting limit, member lookup, writing of built values, message
 * escaping, double formatting and the wording of describe_found. Most tests run a table of cases
 * in a loop and stop at the first input that misbehaves.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnvale::json {
namespace {

using namespace std::string_literals;

struct ErrorCase {
  std::string input;
  std::string error;
};

TEST(JsonParse, ErrorTextsAndPositions) {
  const ErrorCase cases[] = {
      // Empty input and white space only: the position is the last byte.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      // Lists.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1:2]", "expected `,` or `]` at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n ]", "trailing comma at line 3 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      // Objects.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\n\"a\"}", "expected `:` at line 2 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      // Literals.
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3"},
      {"tRue", "expected ident at line 1 column 2"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"falsy", "expected ident at line 1 column 5"},
      {"nan", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\xC2\xA0{}", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\v1", "expected value at line 1 column 1"},
      // Strings.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing "
                    "a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing "
                   "a string at line 2 column 0"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u12x", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\uD800\\u", "EOF while parsing a string at line 1 column 9"},
      {"[\"ok\", \"a\\q\"]", "invalid escape at line 1 column 11"},
      // Numbers.
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"-.5", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1E-]", "invalid number at line 1 column 4"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1.8e308", "number out of range at line 1 column 8"},
      {"[1e2147483647]", "number out of range at line 1 column 13"},
      {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
      // The exponent stops being read at the digit that overflows 32 bits.
      {"1e999999999999999", "number out of range at line 1 column 12"},
      {"0.5e+999999999999999", "number out of range at line 1 column 15"},
      // After the value.
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"null,", "trailing characters at line 1 column 5"},
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"\"a\"\n\n  }", "trailing characters at line 3 column 3"},
      {"[]\0"s, "trailing characters at line 1 column 3"},
  };
  for (const ErrorCase& c : cases) {
    Result<Value> r = parse(c.input);
    ASSERT_FALSE(r.has_value()) << "input: " << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
  }
}

struct RoundTrip {
  std::string input;
  std::string written;
  Value::Kind kind;
};

// A non-negative integer that fits 64 bits is read as kU64 and a negative one that fits is read as
// kI64; anything else becomes kDouble, including "-0", which no integer can hold. Written doubles
// keep a ".0" when integral, lose trailing zeros and use the shortest text that reads back the
// same value, so "0.30000000000000001" becomes "0.3".
TEST(JsonParse, ReadsAndWritesBack) {
  using K = Value::Kind;
  const RoundTrip cases[] = {
      {"null", "null", K::kNull},
      {" \t\r\ntrue\n", "true", K::kBool},
      {"false", "false", K::kBool},
      // Integers: unsigned without sign, signed when negative, else double.
      {"0", "0", K::kU64},
      {"42", "42", K::kU64},
      {"18446744073709551615", "18446744073709551615", K::kU64},
      {"18446744073709551616", "1.8446744073709552e19", K::kDouble},
      {"-1", "-1", K::kI64},
      {"-9223372036854775808", "-9223372036854775808", K::kI64},
      {"-9223372036854775809", "-9.223372036854776e18", K::kDouble},
      {"-0", "-0.0", K::kDouble},
      {"100000000000000000000000", "1e23", K::kDouble},
      // Doubles.
      {"1.0", "1.0", K::kDouble},
      {"-0.0", "-0.0", K::kDouble},
      {"0.1", "0.1", K::kDouble},
      {"1e17", "1e17", K::kDouble},
      {"1E2", "100.0", K::kDouble},
      {"1.5e-7", "1.5e-7", K::kDouble},
      {"12.340", "12.34", K::kDouble},
      {"0.001234", "0.001234", K::kDouble},
      {"1.234e+33", "1.234e33", K::kDouble},
      {"1.7976931348623157e308", "1.7976931348623157e308", K::kDouble},
      {"5e-324", "5e-324", K::kDouble},
      {"2.2250738585072011e-308", "2.225073858507201e-308", K::kDouble},
      {"9007199254740993.0", "9007199254740992.0", K::kDouble},
      {"0.30000000000000001", "0.3", K::kDouble},
      // Too small to hold: zero, sign kept.
      {"1e-400", "0.0", K::kDouble},
      {"-1e-400", "-0.0", K::kDouble},
      {"1e-999999999999999", "0.0", K::kDouble},
      {"0e999999999999999", "0.0", K::kDouble},
      {"-0.0e99999", "-0.0", K::kDouble},
      // Strings and escapes.
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")", K::kString},
      {R"("\u0001\u001F\u007f\u00e9")", "\"\\u0001\\u001f\x7f\xC3\xA9\"",
       K::kString},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", K::kString},
      {R"("\uFFFF")", "\"\xEF\xBF\xBF\"", K::kString},
      {"\"\xE2\x82\xAC \x7F\"", "\"\xE2\x82\xAC \x7F\"", K::kString},
      {R"("a\u0000b")", R"("a\u0000b")", K::kString},
      // Containers: compact, keys in byte order, last repeated key wins.
      {" [ 1 , { } , [ ] , \"x\" , null ] ", R"([1,{},[],"x",null])",
       K::kArray},
      {R"({"b":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"b":1})",
       K::kObject},
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}", K::kObject},
      {R"({"a":1,"a":2})", R"({"a":2})", K::kObject},
      {R"({"a":[1],"b":0,"a":{"c":null}})", R"({"a":{"c":null},"b":0})",
       K::kObject},
      {R"({"k\n":"v\u0000"})", R"({"k\n":"v\u0000"})", K::kObject},
  };
  for (const RoundTrip& c : cases) {
    Result<Value> r = parse(c.input);
    ASSERT_TRUE(r.has_value()) << "input: " << c.input << ": " << r.error();
    EXPECT_EQ(r->kind(), c.kind) << "input: " << c.input;
    EXPECT_EQ(write(*r), c.written) << "input: " << c.input;
  }
}

// The integer extremes survive exactly, "-0" keeps its sign, and the long decimal text must parse
// to the same double as the compiler's literal.
TEST(JsonParse, NumberModel) {
  Result<Value> r = parse("[18446744073709551615,-9223372036854775808,1.0,-0]");
  ASSERT_TRUE(r.has_value());
  const Array& a = *r->as_array();
  EXPECT_EQ(*a[0].as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*a[1].as_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*a[2].as_double(), 1.0);
  EXPECT_TRUE(std::signbit(*a[3].as_double()));
  EXPECT_EQ(*parse("0.1")->as_double(), 0.1);
  EXPECT_EQ(*parse("123456789.123456789e-5")->as_double(),
            123456789.123456789e-5);
}

// The expected strings are built with explicit lengths, so the comparisons count the NUL bytes.
TEST(JsonParse, StringsKeepNulBytes) {
  Result<Value> r = parse(R"(["\u0000", "a\u0000"])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*(*r->as_array())[0].as_string(), std::string(1, '\0'));
  EXPECT_EQ(*(*r->as_array())[1].as_string(), std::string("a\0", 2));
}

TEST(JsonParse, LongStringsCrossingWordBoundaries) {
  // The string scan looks at eight bytes at a time; a stop byte must be
  // found in every lane.
  for (size_t prefix = 0; prefix < 20; ++prefix) {
    std::string body(prefix, 'x');
    for (std::string stop : {"\\n", "\\\"", "\\\\"}) {
      Result<Value> r = parse("\"" + body + stop + body + "\"");
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(write(*r), "\"" + body + stop + body + "\"");
    }
    Result<Value> bad = parse("\"" + body + "\x1f" + body + "\"");
    ASSERT_FALSE(bad.has_value());
    // The opening quote is column 1 and the body takes prefix columns, so the bad byte sits at
    // prefix + 2; for example, prefix 0 gives column 2.
    EXPECT_EQ(bad.error(),
              "control character (\\u0000-\\u001F) found while parsing a "
              "string at line 1 column " + std::to_string(prefix + 2));
  }
}

// 127 levels parse and the 128th '[' fails at column 128. Each "{\"k\":[" is 6 bytes and two
// levels, so 64 copies reach level 128 at column 64 × 6 = 384, while 63 copies plus "{}" make
// exactly 127 levels.
TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')).has_value());
  Result<Value> deep = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");

  // Objects count as levels too.
  std::string objects;
  for (int i = 0; i < 64; ++i) objects += "{\"k\":[";
  EXPECT_EQ(parse(objects).error(),
            "recursion limit exceeded at line 1 column 384");
  std::string ok;
  for (int i = 0; i < 63; ++i) ok += "{\"k\":[";
  ok += "{}";
  for (int i = 0; i < 63; ++i) ok += "]}";
  EXPECT_TRUE(parse(ok).has_value());

  // Closing a level gives it back: siblings may each go 127 deep.
  std::string branch = std::string(126, '[') + std::string(126, ']');
  EXPECT_TRUE(parse("[" + branch + "," + branch + "]").has_value());
  EXPECT_EQ(parse("[" + branch + ",[" + branch + "]]").error(),
            "recursion limit exceeded at line 1 column 381");
}

// find works only on objects: it gives null for a missing key, for a number, and for an array even
// when the key looks like an index.
TEST(JsonFind, LooksUpMembers) {
  Result<Value> r = parse(R"({"a":1,"b":{"c":"d"}})");
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->find("a"), nullptr);
  EXPECT_EQ(*r->find("a")->as_u64(), 1u);
  EXPECT_EQ(*r->find("b")->find("c")->as_string(), "d");
  EXPECT_EQ(r->find("c"), nullptr);
  EXPECT_EQ(r->find("a")->find("a"), nullptr);
  EXPECT_EQ(Value(Array{Value(1)}).find("0"), nullptr);
}

// NaN and both infinities are written as null. write_to appends to the string it is given and does
// not clear it.
TEST(JsonWrite, BuiltValues) {
  Object o;
  o["z"] = Value(int64_t{-5});
  o["a"] = Value(Array{Value(), Value(true), Value(7u), Value(2.5),
                       Value(std::numeric_limits<double>::quiet_NaN()),
                       Value(-std::numeric_limits<double>::infinity())});
  o["q\"\\"] = Value("\x01\x7f");
  EXPECT_EQ(write(Value(o)),
            R"({"a":[null,true,7,2.5,null,null],"q\"\\":"\u0001)"
            "\x7f"
            R"(","z":-5})");
  // A non-negative signed number is held as unsigned.
  EXPECT_TRUE(Value(int64_t{3}).is_u64());
  std::string out = "x";
  write_to(out, Value("y"));
  EXPECT_EQ(out, "x\"y\"");
}

// Escapes as in a string body but adds no quotes; "/", 0x7f and UTF-8 pass through unchanged.
// Backslashes are always doubled, so text that already holds escapes gets its backslashes doubled
// again.
TEST(JsonWrite, EscapeJsonMessage) {
  EXPECT_EQ(escape_json_message("plain"), "plain");
  EXPECT_EQ(escape_json_message(""), "");
  EXPECT_EQ(escape_json_message("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"s +
                                '\0'),
            "a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\\u0000");
  EXPECT_EQ(escape_json_message(
                "control character (\\u0000-\\u001F) found while parsing"),
            "control character (\\\\u0000-\\\\u001F) found while parsing");
}

// Finite values use plain decimals for magnitudes from 1e-5 up to below 1e16 (1e-5 gives
// "0.00001", 1e-6 gives "1e-6", 1e16 gives "1e16"); zero stays plain, and integral plain values
// keep ".0". NaN and infinities give "null".
TEST(JsonWrite, FormatDouble) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.23e16, "1.23e16"},
      {1e17, "1e17"},
      {1.234e33, "1.234e33"},
      {-1.5e300, "-1.5e300"},
      {12.34, "12.34"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
  }
}

TEST(JsonDescribe, FoundValues) {
  Object map;
  map["a"] = Value(1);
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5), "integer `5`"},
      {Value(std::numeric_limits<uint64_t>::max()),
       "integer `18446744073709551615`"},
      {Value(-1), "integer `-1`"},
      {Value(1.0), "floating point `1.0`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(1e17), "floating point `1e17`"},
      {Value(1.5e-7), "floating point `1.5e-7`"},
      {Value(""), "string \"\""},
      {Value("x"), "string \"x\""},
      {Value("a\"b\\c\n\r\t"s + '\0' + "\x01\x1b\x7f"),
       "string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1b}\\u{7f}\""},
      {Value("\xC2\x85\xC2\x9F\xC2\xA0\xC3\xA9'"),
       "string \"\\u{85}\\u{9f}\xC2\xA0\xC3\xA9'\""},
      {Value(Array{}), "sequence"},
      {Value(map), "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_found(c.value), c.text);
  }
}

}  // namespace
}  // namespace tarnvale::json
