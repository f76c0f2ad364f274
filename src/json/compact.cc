// A recogniser for the writer's own output. It accepts a strict subset of
// JSON: everything it accepts reads back, through the reader, as a value
// that the writer writes byte for byte the same. Whatever it is unsure of
// (a form the writer never produces, a number it cannot prove) it refuses,
// and the caller takes the slow road.
#include "json/compact.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "json/json.h"

namespace tarnvale::json {
namespace {

// The reader's nesting limit: one level more fails to parse.
constexpr int kMaxDepth = 127;

// True when any of the 8 bytes of `w` is a quote, a backslash or below
// 0x20. It may also flag a harmless byte next to one of those; the byte
// loop then decides.
inline bool has_string_special(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t b = w ^ (kOnes * '\\');
  uint64_t quote = (q - kOnes) & ~q;
  uint64_t backslash = (b - kOnes) & ~b;
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((quote | backslash | control) & kHigh) != 0;
}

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
  if (!a_escaped && !b_escaped) return a.compare(b);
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
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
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
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (has_string_special(w)) break;
        p_ += 8;
      }
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (p_ == end_) return false;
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

  // A number token is taken whole (every byte that may belong to one) and
  // then proven: a plain integer must read back as the same integer, any
  // other number as a double that the writer writes as the same text.
  bool number() {
    const char* start = p_;
    while (p_ != end_) {
      char c = *p_;
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
            c == 'E')) {
        break;
      }
      ++p_;
    }
    std::string_view tok(start, static_cast<size_t>(p_ - start));
    if (tok.empty()) return false;
    if (tok.find_first_of(".eE") == std::string_view::npos) return integer(tok);
    double d = 0;
    auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (ec != std::errc() || ptr != tok.data() + tok.size()) return false;
    return format_double(d) == tok;
  }

  // Without sign, an integer that fits 64 bits unsigned; with one, a
  // negative that fits 64 bits signed ("-0" reads as a double).
  static bool integer(std::string_view tok) {
    bool negative = tok.front() == '-';
    std::string_view digits = negative ? tok.substr(1) : tok;
    if (digits.empty()) return false;
    if (digits.front() == '0') return digits.size() == 1 && !negative;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    return !negative || v <= uint64_t{1} << 63;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool is_written_form(std::string_view text) { return Checker(text).whole(); }

}  // namespace tarnvale::json
