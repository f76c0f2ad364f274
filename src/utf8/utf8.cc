// UTF-8 validation and the Unicode White_Space trim.
#include "utf8/utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace tarnvale::utf8 {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The range the second byte of a sequence must fall in depends on its lead
// byte: that is what rules out overlongs, surrogates and code points past
// U+10FFFF. Every later byte is a plain 80-BF continuation.
struct Lead {
  int len;  // 0: not a lead byte
  unsigned char lo;
  unsigned char hi;
};

Lead classify(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

std::unexpected<std::string> invalid(size_t consumed, size_t index) {
  return Err("invalid utf-8 sequence of " + std::to_string(consumed) +
             " bytes from index " + std::to_string(index));
}

// Length of the White_Space character that starts at p, 0 if none.
size_t space_at_front(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  unsigned char b = p[0];
  if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n < 3) return 0;
  if (b == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
  if (b == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
  if (b != 0xE2) return 0;
  if (p[1] == 0x80) {
    unsigned char c = p[2];
    // U+2000-200A, U+2028, U+2029, U+202F
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    return 0;
  }
  return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
}

// Length of the White_Space character that ends at p + n, 0 if none. In
// valid UTF-8 a lead byte never appears as a continuation, so matching the
// trailing bytes is enough to find the last character.
size_t space_at_back(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  unsigned char b = p[n - 1];
  if (b < 0x80) return space_at_front(p + n - 1, 1);
  if (n >= 2 && space_at_front(p + n - 2, 2) == 2) return 2;
  if (n >= 3 && space_at_front(p + n - 3, 3) == 3) return 3;
  return 0;
}

}  // namespace

Status validate(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Payloads are mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & kHighBits) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) break;

    Lead lead = classify(p[i]);
    if (lead.len == 0) return invalid(1, i);
    for (int k = 1; k < lead.len; ++k) {
      if (i + k >= n) {
        return Err("incomplete utf-8 byte sequence from index " + std::to_string(i));
      }
      unsigned char c = p[i + k];
      unsigned char lo = k == 1 ? lead.lo : 0x80;
      unsigned char hi = k == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) return invalid(static_cast<size_t>(k), i);
    }
    i += static_cast<size_t>(lead.len);
  }
  return {};
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (size_t len = space_at_front(p + begin, end - begin)) begin += len;
  while (size_t len = space_at_back(p + begin, end - begin)) end -= len;
  return text.substr(begin, end - begin);
}

}  // namespace tarnvale::utf8
