// The JSON reader and writer.
//
// The reader is a recursive descent over the bytes, one pass, no copy of
// the input. Line and column are only worked out when a read fails: the
// reader records how many bytes it had consumed, the offending byte
// included, and the position is counted from that.
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace tarnvale::json {

// Looks the key up in this value's own map and answers a pointer into it. The pointer stays valid
// only while that object is unchanged. Because Object uses std::less<>, the string_view key is
// compared directly, with no std::string built for the lookup.
const Value* Value::find(std::string_view key) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

namespace {

// ---------------------------------------------------------------- reader

enum class Fault {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

// Gives the fixed text that message() puts before the position for each Fault. These texts reach
// callers in error replies, so changing one changes what they see.
const char* fault_text(Fault fault) {
  switch (fault) {
    case Fault::kEofWhileParsingList: return "EOF while parsing a list";
    case Fault::kEofWhileParsingObject: return "EOF while parsing an object";
    case Fault::kEofWhileParsingString: return "EOF while parsing a string";
    case Fault::kEofWhileParsingValue: return "EOF while parsing a value";
    case Fault::kExpectedColon: return "expected `:`";
    case Fault::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Fault::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Fault::kExpectedIdent: return "expected ident";
    case Fault::kExpectedValue: return "expected value";
    case Fault::kInvalidEscape: return "invalid escape";
    case Fault::kInvalidNumber: return "invalid number";
    case Fault::kNumberOutOfRange: return "number out of range";
    case Fault::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kKeyMustBeAString: return "key must be a string";
    case Fault::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Fault::kTrailingComma: return "trailing comma";
    case Fault::kTrailingCharacters: return "trailing characters";
    case Fault::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Fault::kRecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

// Arrays and objects may nest this deep; one more level fails.
constexpr int kMaxDepth = 127;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Answers 0 to 15 for a hex digit in either case and -1 for any other byte; parse_hex4 reports a
// negative answer as an invalid escape.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one document from bytes it only borrows, so the text must outlive the Reader. The cursor,
// depth and fault are one-shot state: each parse() builds a fresh Reader.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : s_(text.data()), n_(text.size()) {}

  Result<Value> read() {
    Value value;
    skip_ws();
    if (parse_value(value)) {
      skip_ws();
      if (pos_ == n_) return value;
      fail_peek(Fault::kTrailingCharacters);
    }
    return Err(message());
  }

 private:
  // Only these four bytes count as JSON white space. A form feed or vertical tab is not skipped,
  // so it fails as an expected value or as trailing characters.
  void skip_ws() {
    while (pos_ < n_) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // Failure after the offending byte was consumed (or at end of input).
  bool fail(Fault fault) {
    fault_ = fault;
    consumed_ = pos_;
    return false;
  }
  // Failure on the byte under the cursor, which was only looked at.
  bool fail_peek(Fault fault) {
    fault_ = fault;
    consumed_ = pos_ < n_ ? pos_ + 1 : n_;
    return false;
  }

  std::string message() const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::string text = fault_text(fault_);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(consumed_ - line_start);
    return text;
  }

  // The cursor is on a byte that is not white space, or at the end.
  bool parse_value(Value& out) {
    if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);
    // A value is chosen by its first byte alone. Numbers must start with '-' or a digit, so "+1"
    // and ".5" fail here as "expected value".
    switch (s_[pos_]) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '"': {
        ++pos_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(out);
      default:
        return fail_peek(Fault::kExpectedValue);
    }
  }

  // Each byte is consumed before it is compared, so a mismatch is reported at the column of the
  // wrong byte. Input that ends early, such as "nul", reports EOF while parsing a value. Letters
  // after a full literal, as in "nullx", are left for the caller to reject.
  bool parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);
      if (s_[pos_++] != *rest) return fail(Fault::kExpectedIdent);
    }
    return true;
  }

  bool enter() {
    // The check runs on the opening bracket before it is consumed. So 127 nested levels pass, and
    // the 128th opener is the byte reported. depth_ is decremented only on success, since read()
    // gives up after any failure.
    if (depth_ == kMaxDepth) return fail_peek(Fault::kRecursionLimitExceeded);
    ++depth_;
    ++pos_;
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter()) return false;
    // The array is built in place: each element is default-made and then parsed straight into
    // items.back(). `items` refers into `out`, whose vector object does not move when it grows.
    out = Array();
    Array& items = *out.as_array();
    skip_ws();
    if (pos_ == n_) return fail(Fault::kEofWhileParsingList);
    if (s_[pos_] != ']') {
      for (;;) {
        items.emplace_back();
        if (!parse_value(items.back())) return false;
        skip_ws();
        if (pos_ == n_) return fail(Fault::kEofWhileParsingList);
        char c = s_[pos_];
        if (c == ']') break;
        if (c != ',') return fail_peek(Fault::kExpectedListCommaOrEnd);
        ++pos_;
        skip_ws();
        // After a comma, the end of input means a value is missing, while a ']' is named as a
        // trailing comma.
        if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);
        if (s_[pos_] == ']') return fail_peek(Fault::kTrailingComma);
      }
    }
    ++pos_;
    --depth_;
    return true;
  }

  bool parse_object(Value& out) {
    if (!enter()) return false;
    out = Object();
    Object& members = *out.as_object();
    skip_ws();
    if (pos_ == n_) return fail(Fault::kEofWhileParsingObject);
    if (s_[pos_] != '}') {
      // Both ways into the loop have checked for an opening quote, so the ++pos_ at the loop top
      // skips exactly that quote.
      if (s_[pos_] != '"') return fail_peek(Fault::kKeyMustBeAString);
      for (;;) {
        ++pos_;
        // key_ is one buffer reused for every key, so its capacity carries over from member to
        // member.
        key_.clear();
        if (!parse_string(key_)) return false;
        skip_ws();
        if (pos_ == n_) return fail(Fault::kEofWhileParsingObject);
        if (s_[pos_] != ':') return fail_peek(Fault::kExpectedColon);
        ++pos_;
        skip_ws();
        // A repeated key keeps its last value.
        auto it = members.lower_bound(key_);
        // A single lower_bound finds either the existing entry or the place where the key belongs.
        // emplace_hint then uses that place, so a new key needs no second search.
        if (it != members.end() && it->first == key_) {
          it->second = Value();
        } else {
          it = members.emplace_hint(it, key_, Value());
        }
        // The member value is parsed directly into its map slot. On failure the partial object is
        // simply dropped along with the Reader's result.
        if (!parse_value(it->second)) return false;
        skip_ws();
        if (pos_ == n_) return fail(Fault::kEofWhileParsingObject);
        char c = s_[pos_];
        if (c == '}') break;
        if (c != ',') return fail_peek(Fault::kExpectedObjectCommaOrEnd);
        ++pos_;
        skip_ws();
        if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);
        if (s_[pos_] == '}') return fail_peek(Fault::kTrailingComma);
        if (s_[pos_] != '"') return fail_peek(Fault::kKeyMustBeAString);
      }
    }
    ++pos_;
    --depth_;
    return true;
  }

  // The cursor is just past the opening quote; appends the decoded text.
  bool parse_string(std::string& out) {
    for (;;) {
      size_t start = pos_;
      // Whole 8-byte words are scanned while at least 8 bytes remain. memcpy allows an unaligned
      // read. The scan stops at the first word holding a quote, a backslash or a byte below 0x20,
      // and the byte loop below then finds that exact byte.
      while (n_ - pos_ >= 8) {
        uint64_t w;
        std::memcpy(&w, s_ + pos_, 8);
        if (has_string_special(w)) break;
        pos_ += 8;
      }
      while (pos_ < n_) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        // Bytes of 0x80 and above pass through as they are; they are copied without checking the
        // UTF-8 sequence.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      // The whole run of plain bytes is appended at once, before the stop byte is handled.
      out.append(s_ + start, pos_ - start);
      if (pos_ == n_) return fail(Fault::kEofWhileParsingString);
      char c = s_[pos_++];
      if (c == '"') return true;
      // Any stop byte that is neither quote nor backslash is below 0x20 and has already been
      // consumed, hence fail rather than fail_peek.
      if (c != '\\') return fail(Fault::kControlCharacter);
      if (!parse_escape(out)) return false;
    }
  }

  // The cursor is just past a backslash.
  bool parse_escape(std::string& out) {
    if (pos_ == n_) return fail(Fault::kEofWhileParsingString);
    switch (s_[pos_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(Fault::kInvalidEscape);
    }
  }

  bool parse_hex4(uint32_t& value) {
    if (n_ - pos_ < 4) {
      pos_ = n_;
      return fail(Fault::kEofWhileParsingString);
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(s_[pos_++]);
      if (digit < 0) return fail(Fault::kInvalidEscape);
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // The cursor is just past "\u". Characters beyond the basic plane come
  // as a UTF-16 surrogate pair of two escapes; halves alone are refused.
  bool parse_unicode_escape(std::string& out) {
    uint32_t cp;
    if (!parse_hex4(cp)) return false;
    // A trailing half that comes first is refused with kLoneLeadingSurrogate. The same fault is
    // given when a leading half is not followed by a trailing one.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail(Fault::kLoneLeadingSurrogate);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ == n_) return fail(Fault::kEofWhileParsingString);
      if (s_[pos_++] != '\\') return fail(Fault::kUnexpectedEndOfHexEscape);
      if (pos_ == n_) return fail(Fault::kEofWhileParsingString);
      if (s_[pos_++] != 'u') return fail(Fault::kUnexpectedEndOfHexEscape);
      uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail(Fault::kLoneLeadingSurrogate);
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // A plain integer is kept exact when it fits: u64 without sign, i64
  // with one. Everything else becomes the correctly rounded double.
  bool parse_number(Value& out) {
    // The grammar is checked by hand while the integer digits are gathered into mantissa.
    // Meanwhile lead_exponent tracks where the first significant digit stands. The full span from
    // `start` is then either stored as an integer or handed to from_chars.
    const size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);

    uint64_t mantissa = 0;
    bool fits = true;          // integer digits fit in `mantissa`
    bool nonzero = false;      // some mantissa digit is not 0
    int64_t lead_exponent;     // decimal exponent of the first non-0 digit
    char c = s_[pos_++];
    if (c == '0') {
      // A leading zero followed by another digit, as in "01", fails at the second digit.
      if (pos_ < n_ && is_digit(s_[pos_])) {
        return fail_peek(Fault::kInvalidNumber);
      }
      lead_exponent = 0;
    } else if (is_digit(c)) {
      nonzero = true;
      mantissa = static_cast<uint64_t>(c - '0');
      const size_t first = pos_ - 1;
      while (pos_ < n_ && is_digit(s_[pos_])) {
        uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
        // mantissa*10+digit would exceed the u64 maximum exactly when mantissa > (max-digit)/10.
        // For "18446744073709551616" the last step has mantissa 1844674407370955161 and bound
        // 1844674407370955160, so fits is cleared. Digits after that are still consumed but not
        // added.
        if (fits && mantissa > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
          fits = false;
        }
        if (fits) mantissa = mantissa * 10 + digit;
        ++pos_;
      }
      // This is the number of integer digits minus one: "123" gives 2, the power of ten of its
      // leading 1.
      lead_exponent = static_cast<int64_t>(pos_ - first) - 1;
    } else {
      return fail(Fault::kInvalidNumber);
    }

    bool is_float = false;
    if (pos_ < n_ && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      const size_t first = pos_;
      while (pos_ < n_ && is_digit(s_[pos_])) {
        if (!nonzero && s_[pos_] != '0') {
          nonzero = true;
          // For "0.005" the 5 is two places past the point, so lead_exponent becomes -2-1 = -3,
          // matching 5e-3.
          lead_exponent = -static_cast<int64_t>(pos_ - first) - 1;
        }
        ++pos_;
      }
      // A point with no digits after it fails: as EOF for "1." at the end, or as an invalid number
      // at the next byte, as in "1.x".
      if (pos_ == first) {
        if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);
        return fail_peek(Fault::kInvalidNumber);
      }
    }

    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exponent_negative = false;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) {
        exponent_negative = s_[pos_] == '-';
        ++pos_;
      }
      if (pos_ == n_) return fail(Fault::kEofWhileParsingValue);
      // The exponent needs at least one digit. Its first byte is consumed before the test, hence
      // fail rather than fail_peek.
      if (!is_digit(s_[pos_++])) return fail(Fault::kInvalidNumber);
      int32_t exponent = s_[pos_ - 1] - '0';
      while (pos_ < n_ && is_digit(s_[pos_])) {
        int32_t digit = s_[pos_++] - '0';
        if (exponent > (std::numeric_limits<int32_t>::max() - digit) / 10) {
          // An exponent beyond 32 bits: infinite unless the value is 0
          // or the exponent negative, in which case it is 0.
          if (nonzero && !exponent_negative) {
            return fail(Fault::kNumberOutOfRange);
          }
          while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
          // The remaining exponent digits have been consumed so they do not count as trailing
          // characters, and the sign is kept: "-1e-99999999999" gives -0.0.
          out = negative ? -0.0 : 0.0;
          return true;
        }
        exponent = exponent * 10 + digit;
      }
      // lead_exponent becomes the decimal exponent of the first significant digit. For example,
      // "12.5e3" gives 1 + 3 = 4, that is 1.25e4.
      lead_exponent += exponent_negative ? -int64_t{exponent} : int64_t{exponent};
    }

    if (!is_float && fits) {
      if (!negative) {
        out = mantissa;
        return true;
      }
      // -0 is no integer of its own: it reads as the double -0.0.
      if (mantissa != 0 && mantissa <= uint64_t{1} << 63) {
        // mantissa may be as large as 2^63. The unsigned 0 - mantissa then wraps to 2^63, which
        // converts to the least int64_t, so "-9223372036854775808" stays an integer.
        out = static_cast<int64_t>(0 - mantissa);
        return true;
      }
    }

    // Out of range is either past the largest double or below the
    // smallest; the position of the first significant digit tells which.
    double d = 0;
    std::errc ec = std::from_chars(s_ + start, s_ + pos_, d).ec;
    if (ec == std::errc::result_out_of_range) {
      // A first significant digit at 10^0 or above means the magnitude is at least 1, so the range
      // error must be overflow: "1e400" fails. Otherwise it is underflow: "1e-400" becomes a zero
      // carrying the number's sign.
      if (nonzero && lead_exponent >= 0) return fail(Fault::kNumberOutOfRange);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
      return fail(Fault::kInvalidNumber);
    }
    out = d;
    return true;
  }

  // The text is borrowed, not copied; only its pointer and length are kept.
  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string key_;
  Fault fault_ = Fault::kEofWhileParsingValue;
  // Bytes consumed up to and including the offending byte; message() derives line and column from
  // it.
  size_t consumed_ = 0;
};

// ---------------------------------------------------------------- writer

void append_double(std::string& out, double d) {
  // JSON has no infinities or NaN, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come as "d.ddde±xx".
  char buf[40];
  // Scientific form without a precision yields the shortest digits that read back to the same
  // double, such as "1.2345e+03". That is at most 17 digits, which fit in `digits`.
  const char* end =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
          .ptr;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool exponent_negative = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (exponent_negative) e = -e;

  // value = 0.d1..dn * 10^kk, and the last digit stands at 10^k.
  const int kk = e + 1;
  const int k = kk - n;
  // For example, 1234.5 gives digits 12345, n=5, e=3, kk=4 and k=-1, so the second branch writes
  // "1234.5". 100 gives kk=3 and k=2, writing "100.0". 0.001 gives kk=-2, writing "0.001". 1e-6
  // gives kk=-5, writing "1e-6". 1e16 gives kk=17, writing "1e16". 0.0 is "0e+00", giving kk=1 and
  // k=0, which writes "0.0".
  if (k >= 0 && kk <= 16) {
    out.append(digits, n);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class Int>
void append_integer(std::string& out, Int n) {
  // 24 bytes hold the 20 digits of the largest u64, or a sign and 19 digits for i64.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

const char kHex[] = "0123456789abcdef";

}  // namespace

Result<Value> parse(std::string_view text) { return Reader(text).read(); }

void escape_string_body(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Answers only the escaped body, without the surrounding quotes.
std::string escape_json_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_string_body(out, text);
  return out;
}

// Object keys come out in the map's byte order. A double always carries a point or an exponent, so
// 1.0 reads back as a double, not as the integer 1.
void write_to(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += *value.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kU64:
      append_integer(out, *value.as_u64());
      return;
    case Value::Kind::kI64:
      append_integer(out, *value.as_i64());
      return;
    case Value::Kind::kDouble:
      append_double(out, *value.as_double());
      return;
    case Value::Kind::kString:
      out += '"';
      escape_string_body(out, *value.as_string());
      out += '"';
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_to(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        escape_string_body(out, key);
        out += "\":";
        write_to(out, member);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

// Each kind gets the fixed phrase used in record-reading errors. Numbers are written as the writer
// writes them, so 5 shows as "integer `5`" and 5.0 as "floating point `5.0`".
std::string describe_found(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kU64:
    case Value::Kind::kI64: {
      std::string out = "integer `";
      write_to(out, value);
      out += '`';
      return out;
    }
    case Value::Kind::kDouble: {
      std::string out = "floating point `";
      append_double(out, *value.as_double());
      out += '`';
      return out;
    }
    case Value::Kind::kString: {
      // Quoted with control characters (C0, DEL and C1) shown as escapes.
      const std::string& s = *value.as_string();
      std::string out = "string \"";
      for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t control;
        if (c == 0xC2 && i + 1 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          control = static_cast<unsigned char>(s[++i]);
        } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
          control = c;
        } else {
          out += static_cast<char>(c);
          continue;
        }
        switch (control) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\0': out += "\\0"; break;
          default:
            out += "\\u{";
            if (control >= 0x10) out += kHex[control >> 4];
            out += kHex[control & 0xF];
            out += '}';
        }
      }
      out += '"';
      return out;
    }
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "";
}

}  // namespace tarnvale::json
