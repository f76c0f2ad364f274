// A recogniser for the writer's own output. It accepts a strict subset of
// JSON: everything it accepts reads back, through the reader, as a value
// that the writer writes byte for byte the same. Whatever it is unsure of
// (a form the writer never produces, a number it cannot prove) it refuses,
// and the caller takes the slow road.
#include "json/compact.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "json/json.h"

namespace tarnvale::json {
namespace {

// The reader's nesting limit: one level more fails to parse.
constexpr int kMaxDepth = 127;

inline bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

inline int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte that the escape or plain byte at `p` of a string body in the
// writer's form stands for; moves `p` past it.
inline unsigned char next_decoded(const char*& p) {
  if (*p != '\\') return static_cast<unsigned char>(*p++);
  char e = p[1];
  p += 2;
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      // Only "\u00" and two lower-case hex digits pass the checker.
      int v = lower_hex(p[2]) * 16 + lower_hex(p[3]);
      p += 4;
      return static_cast<unsigned char>(v);
    }
    default: return static_cast<unsigned char>(e);  // '"' or '\\'
  }
}

// Compares two string bodies in the writer's form by the bytes they stand
// for, which is the order of object keys. The escapes do not keep that
// order (a quote is written as backslash and quote), so a body that holds
// one is decoded on the way.
int compare_keys(std::string_view a, bool a_escaped, std::string_view b, bool b_escaped) {
  if (!a_escaped && !b_escaped) {
    // Keys are short and mostly differ early: no call into memcmp.
    size_t m = std::min(a.size(), b.size());
    for (size_t i = 0; i < m; ++i) {
      auto x = static_cast<unsigned char>(a[i]);
      auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  const char* p = a.data();
  const char* pe = p + a.size();
  const char* q = b.data();
  const char* qe = q + b.size();
  while (p != pe && q != qe) {
    unsigned char x = next_decoded(p);
    unsigned char y = next_decoded(q);
    if (x != y) return x < y ? -1 : 1;
  }
  if (p == pe) return q == qe ? 0 : -1;
  return 1;
}

class Checker {
 public:
  explicit Checker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole() { return value(0) && p_ == end_; }

 private:
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        ++p_;
        bool escaped;
        return string(escaped);
      }
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size()) return false;
    for (char c : w) {
      if (*p_++ != c) return false;
    }
    return true;
  }

  bool array(int depth) {
    if (depth == kMaxDepth) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(int depth) {
    if (depth == kMaxDepth) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view prev;
    bool prev_escaped = false;
    bool first = true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* start = ++p_;
      bool escaped;
      if (!string(escaped)) return false;
      std::string_view key(start, static_cast<size_t>(p_ - 1 - start));
      // Strictly ascending: a key out of order or repeated is written
      // differently after a parse.
      if (!first && compare_keys(prev, prev_escaped, key, escaped) >= 0) return false;
      first = false;
      prev = key;
      prev_escaped = escaped;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth + 1)) return false;
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // The cursor is just past the opening quote; on success it ends just
  // past the closing one.
  bool string(bool& escaped) {
    escaped = false;
    for (;;) {
      for (;;) {
        if (end_ - p_ >= 8) {
          uint64_t w;
          std::memcpy(&w, p_, 8);
          if (uint64_t stops = string_stops(w)) {
            p_ += std::countr_zero(stops) / 8;
            break;
          }
          p_ += 8;
        } else {
          while (p_ != end_ && !is_string_stop(static_cast<unsigned char>(*p_))) ++p_;
          if (p_ == end_) return false;
          break;
        }
      }
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (!escape()) return false;
      escaped = true;
    }
  }

  // The cursor is just past a backslash. The writer escapes a quote, a
  // backslash and the bytes below 0x20, the usual five by letter and the
  // rest as "\u00" with lower-case hex; "\/", other "\u" forms and
  // surrogate pairs are never its output.
  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
        int hi = lower_hex(p_[2]);
        int lo = lower_hex(p_[3]);
        if (hi < 0 || hi > 1 || lo < 0) return false;
        int v = hi * 16 + lo;
        if (v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
        p_ += 4;
        return true;
      }
      default:
        return false;
    }
  }

  // A number must read back as the same integer, or as a double that the
  // writer writes as the same text.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    // Integer part: "0", or digits without a leading zero.
    if (p_ == end_ || !is_digit(*p_)) return false;
    const char* int_begin = p_;
    if (*p_++ != '0') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    const char* frac_begin = p_;
    const char* frac_end = p_;
    if (p_ != end_ && *p_ == '.') {
      frac_begin = ++p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      frac_end = p_;
      if (frac_begin == frac_end) return false;
    }
    bool has_exponent = false;
    int exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      has_exponent = true;
      ++p_;
      bool exponent_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      const char* first = p_;
      while (p_ != end_ && is_digit(*p_)) {
        // The writer's exponents have at most three digits.
        if (p_ - first == 4) return false;
        exponent = exponent * 10 + (*p_++ - '0');
      }
      if (p_ == first) return false;
      if (exponent_negative) exponent = -exponent;
    }
    std::string_view token(start, static_cast<size_t>(p_ - start));
    if (frac_begin == frac_end && !has_exponent) {
      return integer(negative, std::string_view(int_begin, int_end - int_begin));
    }
    return floating(token, negative, int_begin, int_end, frac_begin, frac_end, exponent);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Without sign, an integer that fits 64 bits unsigned; with one, a
  // negative that fits 64 bits signed ("-0" reads as a double).
  static bool integer(bool negative, std::string_view digits) {
    if (digits == "0") return !negative;
    // Up to 18 digits always fit, either way.
    if (digits.size() <= 18) return true;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    return !negative || v <= uint64_t{1} << 63;
  }

  // A number with a fraction or an exponent reads as a double. The writer
  // writes the shortest digits that read back as the same double. A
  // decimal of at most 15 significant digits in the normal range is that
  // shortest form itself (no two such decimals share a double), so then
  // the token only has to be laid out as the writer lays out its digits.
  // Other tokens are read and written to be sure.
  static bool floating(std::string_view token, bool negative, const char* int_begin,
                       const char* int_end, const char* frac_begin, const char* frac_end,
                       int exponent) {
    char digits[16];
    int n = 0;
    int point = 0;  // value = 0.digits * 10^(point + exponent)
    bool seen = false;
    bool long_form = false;
    for (const char* q = int_begin; q != int_end; ++q) {
      if (seen || *q != '0') {
        seen = true;
        if (n == 15) long_form = true; else digits[n++] = *q;
        ++point;
      }
    }
    for (const char* q = frac_begin; q != frac_end; ++q) {
      if (!seen && *q == '0') {
        --point;
        continue;
      }
      seen = true;
      if (n == 15) {
        if (*q != '0') long_form = true;
      } else {
        digits[n++] = *q;
      }
    }
    while (n > 0 && digits[n - 1] == '0') --n;
    if (n == 0) return token == "0.0" || token == "-0.0";
    const int kk = point + exponent;
    if (long_form || kk < -300 || kk > 300) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      return ec == std::errc() && ptr == token.data() + token.size() &&
             format_double(d) == token;
    }
    char buf[48];
    size_t len = lay_out(buf, negative, digits, n, kk);
    return token == std::string_view(buf, len);
  }

  // The writer's layout of 0.d1..dn * 10^kk: plain up to 16 integer digits
  // (with ".0" when integral), "0.000ddd" down to four zeros, else the
  // exponent form "d.ddde<x>".
  static size_t lay_out(char* out, bool negative, const char* digits, int n, int kk) {
    char* o = out;
    if (negative) *o++ = '-';
    const int k = kk - n;
    if (k >= 0 && kk <= 16) {
      o = std::copy(digits, digits + n, o);
      o = std::fill_n(o, k, '0');
      *o++ = '.';
      *o++ = '0';
    } else if (kk > 0 && kk <= 16) {
      o = std::copy(digits, digits + kk, o);
      *o++ = '.';
      o = std::copy(digits + kk, digits + n, o);
    } else if (kk > -5 && kk <= 0) {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -kk, '0');
      o = std::copy(digits, digits + n, o);
    } else {
      *o++ = digits[0];
      if (n > 1) {
        *o++ = '.';
        o = std::copy(digits + 1, digits + n, o);
      }
      *o++ = 'e';
      o = std::to_chars(o, out + 48, kk - 1).ptr;
    }
    return static_cast<size_t>(o - out);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool is_written_form(std::string_view text) { return Checker(text).whole(); }

}  // namespace tarnvale::json
