// Stored JSON texts at the edge of the writer's form: the ones the writer
// itself produces, and near misses that read as the same value but are
// written differently, or do not read at all. Shared by the recogniser's
// tests and the events query's tests, which must answer each of them as a
// parse and a fresh write would.
#ifndef TARNVALE_TESTS_SUPPORT_JSON_TEXTS_H_
#define TARNVALE_TESTS_SUPPORT_JSON_TEXTS_H_

#include <string>
#include <vector>

namespace tarnvale_test {

struct JsonText {
  std::string text;
  bool written_form;  // exactly what the writer writes for its value
};

inline std::vector<JsonText> json_texts() {
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  return {
      // Compact, sorted, as the writer writes.
      {"{}", true},
      {"[]", true},
      {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"x\"}}", true},
      {"[[],{},[{}],{\"a\":[]}]", true},
      {"null", true},
      {"true", true},
      {"\"plain text\"", true},
      {"\"\"", true},
      {deep_ok, true},
      {too_deep, false},
      // Key order and repeated keys.
      {"{\"b\":1,\"a\":2}", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"x\":{\"k\":1,\"k\":2}}", false},
      {"{\"a\":1,\"ab\":2}", true},
      {"{\"ab\":1,\"a\":2}", false},
      {"{\"Z\":1,\"a\":2,\"z\":3,\"\xC3\xA9\":4}", true},
      {"{\"\xC3\xA9\":4,\"z\":3}", false},
      // Keys ordered by the bytes they stand for, not by their escapes:
      // '"' (0x22) sorts before '#', a NUL after the end of a shorter key.
      {"{\"\\\"\":1,\"#\":2}", true},
      {"{\"#\":2,\"\\\"\":1}", false},
      {"{\"a\":1,\"a\\u0000\":2}", true},
      {"{\"a\\u0000\":2,\"a\":1}", false},
      {"{\"\\n\":1,\"\\u000b\":2}", true},
      {"{\"\\u000b\":2,\"\\n\":1}", false},
      // White space anywhere.
      {"{ \"a\":1}", false},
      {"{\"a\" :1}", false},
      {"{\"a\": 1}", false},
      {"[1, 2]", false},
      {" {}", false},
      {"{}\n", false},
      {"\t\"x\"\r", false},
      // String escapes.
      {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", true},
      {"\"\\u0000\\u0001\\u001f\\u000b\"", true},
      {"\"\\u001F\"", false},
      {"\"\\u0008\"", false},
      {"\"\\u000a\"", false},
      {"\"\\u00e9\"", false},
      {"\"\\u00E9\"", false},
      {"\"\xC3\xA9\"", true},
      {"\"\\/\"", false},
      {"\"/\"", true},
      {"\"\\u0041\"", false},
      {"\"\\ud83d\\ude00\"", false},
      {"\"\xF0\x9F\x98\x80\"", true},
      {"\"\x7F\"", true},
      {"\"\\ud83d\"", false},
      {"\"\\x\"", false},
      {"\"a\tb\"", false},
      {"\"open", false},
      {"\"tail\\", false},
      {"\"\\u00", false},
      // Numbers.
      {"0", true},
      {"-0", false},
      {"-0.0", true},
      {"0.0", true},
      {"1.0", true},
      {"1", true},
      {"1.00", false},
      {"01", false},
      {"-01", false},
      {"1e5", false},
      {"1E5", false},
      {"100000.0", true},
      {"0.1", true},
      {"0.00", false},
      {"0e1", false},
      {"0.000001", false},
      {"1e-6", true},
      {"10000000000000000.0", false},
      {"0.30000000000000004", true},
      {"123456789012345.67", true},
      {"123456789012345.670", false},
      {".1", false},
      {"1.", false},
      {"0.00001", true},
      {"1e-5", false},
      {"1e-7", true},
      {"1E-7", false},
      {"1e-07", false},
      {"1e16", true},
      {"1e+16", false},
      {"1000000000000000.0", true},
      {"1e15", false},
      {"1.5e300", true},
      {"5e-324", true},
      {"1.7976931348623157e308", true},
      {"1e400", false},
      {"-1e400", false},
      {"1e-400", false},
      {"0e99999999999", false},
      {"2.50", false},
      {"-7", true},
      {"+7", false},
      {"--7", false},
      {"-", false},
      {"1-2", false},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"-9223372036854775808", true},
      {"-9223372036854775809", false},
      {"123456789012345678901234567890", false},
      {"[1,-2,3.5,-4.25e-9,{\"n\":0}]", true},
      // Not JSON at all.
      {"", false},
      {"{oops", false},
      {"abc", false},
      {"nul", false},
      {"nulls", false},
      {"truE", false},
      {"{}x", false},
      {"{}{}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{1:2}", false},
      {"[1", false},
      {"{\"a\":1", false},
      {"]", false},
      {std::string("\"a\0b\"", 5), false},
      {std::string("{}\0", 3), false},
  };
}

}  // namespace tarnvale_test

#endif  // TARNVALE_TESTS_SUPPORT_JSON_TEXTS_H_
