#include "utf8/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnvale::utf8 {
namespace {

// "" as the expected text means the input is valid.
struct ValidateCase {
  std::string input;
  std::string error;
};

std::string escaped(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(Validate, Table) {
  const std::string ascii17(17, 'a');
  const ValidateCase cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {std::string("nul\0inside", 10), ""},
      {"h\u00e9llo \u20ac \U00010348", ""},
      {"\xED\x9F\xBF", ""},           // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", ""},           // U+E000, first after them
      {"\xF4\x8F\xBF\xBF", ""},       // U+10FFFF
      {"\xC2\x80\xDF\xBF", ""},       // smallest and largest two-byte forms
      // Bytes that can never start a character.
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xBF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      // n counts the bytes that were still valid before the bad one.
      {"\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"abc\xF0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 3"},
      {"\xC3\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Overlongs, surrogates and code points past U+10FFFF fail on byte two.
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Input ending inside a sequence that was valid so far.
      {"\xC2", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
      {"\u00e9\xF4\x8F\xBF", "incomplete utf-8 byte sequence from index 2"},
      // Indexes stay right across the eight-byte ASCII fast path.
      {ascii17 + "\x80", "invalid utf-8 sequence of 1 bytes from index 17"},
      {"12345678\u00e912345678\xFF", "invalid utf-8 sequence of 1 bytes from index 18"},
      {"1234567\xE2\x82\xAC" "12345678\xE2\x82", "incomplete utf-8 byte sequence from index 18"},
      {std::string(64, 'x') + "\u3000" + std::string(9, 'y'), ""},
  };
  for (const ValidateCase& c : cases) {
    Status s = validate(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << escaped(c.input) << ": " << s.error();
    } else {
      ASSERT_FALSE(s.has_value()) << escaped(c.input);
      EXPECT_EQ(s.error(), c.error) << escaped(c.input);
    }
  }
}

TEST(TrimUnicodeWhitespace, Table) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {"  {} \t\r\n", "{}"},
      {"\u00a0{}\u00a0", "{}"},                 // no-break space
      {"\u3000x\u3000", "x"},                   // ideographic space
      {"\vx\f", "x"},                           // vertical tab, form feed
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f x", "x"},
      {"x \u2028\u205f\u202f\u200a\u1680\u0085", "x"},
      {" \t\n\v\f\r\u00a0\u3000\u2029", ""},    // only white space
      {"a \u00a0 b", "a \u00a0 b"},             // inner white space stays
      // Look-alikes without the White_Space property stay.
      {"\u200bx\u200b", "\u200bx\u200b"},       // zero width space
      {"\u180ex\ufeff", "\u180ex\ufeff"},       // Mongolian vowel separator, BOM
      {"\u00a1x\u00a1", "\u00a1x\u00a1"},       // shares the lead byte of NBSP
      {"\u200bx\u2030", "\u200bx\u2030"},       // shares E2 80 with U+2000-202F
      {" \u2000\u00e9\u00a0", "\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.trimmed) << escaped(c.input);
  }
}

TEST(TrimUnicodeWhitespace, ReturnsAViewIntoTheInput) {
  std::string text = "\u3000 body \u00a0";
  std::string_view view = trim_unicode_whitespace(text);
  EXPECT_EQ(view, "body");
  EXPECT_EQ(view.data(), text.data() + 4);
}

}  // namespace
}  // namespace tarnvale::utf8
