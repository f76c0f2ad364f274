// UUIDs: the four accepted text forms, lower-case hyphenated output, and
// random version-4 generation from the operating system's random source.
#ifndef TARNVALE_UUID_UUID_H_
#define TARNVALE_UUID_UUID_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnvale {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // Two word compares; the defaulted form calls memcmp, which shows up on
  // the token-set lookups of every transition.
  friend bool operator==(const Uuid& a, const Uuid& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes.data(), 8);
    std::memcpy(&a1, a.bytes.data() + 8, 8);
    std::memcpy(&b0, b.bytes.data(), 8);
    std::memcpy(&b1, b.bytes.data() + 8, 8);
    return a0 == b0 && a1 == b1;
  }
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  size_t operator()(const Uuid& u) const noexcept;
};

// Accepts 32 hex digits, 8-4-4-4-12, {8-4-4-4-12} and urn:uuid:8-4-4-4-12,
// digits of either case. Errors are the facility's four texts.
Result<Uuid> parse_uuid(std::string_view text);

// 36 characters, lower-case, hyphenated.
std::string uuid_to_string(const Uuid& u);
void append_uuid(std::string& out, const Uuid& u);

// A new random version-4 UUID (getrandom).
Uuid new_uuid_v4();

}  // namespace tarnvale

#endif  // TARNVALE_UUID_UUID_H_
