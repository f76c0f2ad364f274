// UUID text forms, formatting, hashing and version-4 generation.
#include "uuid/uuid.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstring>

#include "utf8/utf8.h"

namespace tarnvale {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr size_t kGroupLen[5] = {8, 4, 4, 4, 12};
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that starts at text[pos], whole, for the error text. A byte
// that does not begin a well-formed UTF-8 character is shown as U+FFFD so
// the error text itself stays valid UTF-8.
std::string char_at(std::string_view text, size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  std::string_view ch = text.substr(pos, len);
  if (ch.size() != len || !utf8::validate(ch)) return "\xEF\xBF\xBD";
  return std::string(ch);
}

std::unexpected<std::string> invalid_char(std::string_view text, size_t pos) {
  return Err("invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" + char_at(text, pos) + "` at " + std::to_string(pos + 1));
}

// Builds the UUID from exactly 32 hex digits, hyphens skipped.
Uuid from_digits(std::string_view body) {
  Uuid u;
  size_t nibble = 0;
  for (char ch : body) {
    if (ch == '-') continue;
    auto v = static_cast<uint8_t>(hex_value(static_cast<unsigned char>(ch)));
    uint8_t& byte = u.bytes[nibble / 2];
    byte = static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return u;
}

// getrandom(2) draws from the kernel's CSPRNG. Without GRND_NONBLOCK it only
// blocks before the pool is seeded at boot; it may still be interrupted or
// return short, so loop until the buffer is full. There is no weaker source
// to fall back on, so on any other error pause briefly and try again.
void fill_random(uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = getrandom(buf + got, len - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
}

// A fork copies every thread's pool into the child; without this the child
// and the parent would hand out the same UUIDs.
std::atomic<uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  uint8_t bytes[4096];
  size_t avail;  // unread bytes at the end of bytes[]
  uint64_t generation;
};

thread_local RandomPool pool;  // zero-initialised: empty

void take_random(uint8_t* out, size_t len) {
  static const bool atfork_registered = [] {
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    return true;
  }();
  (void)atfork_registered;
  uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != gen) {
    pool.avail = 0;
    pool.generation = gen;
  }
  if (pool.avail < len) {
    fill_random(pool.bytes, sizeof pool.bytes);
    pool.avail = sizeof pool.bytes;
  }
  std::memcpy(out, pool.bytes + (sizeof pool.bytes - pool.avail), len);
  pool.avail -= len;
}

// The splitmix64 finaliser: every input bit affects every output bit.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

size_t UuidHash::operator()(const Uuid& u) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Not every UUID is random (parsed ones may be sequential), so scramble
  // one half before folding in the other, then scramble the result.
  return static_cast<size_t>(mix64(a ^ mix64(b)));
}

// The hyphenated form is what every id on the control path looks like: read
// it with a table in one pass, and leave everything else to the full reader.
static constexpr auto kHexTable = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

static bool parse_hyphenated_fast(std::string_view text, Uuid& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  constexpr uint8_t kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  int bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    int hi = kHexTable[static_cast<unsigned char>(text[kPos[i]])];
    int lo = kHexTable[static_cast<unsigned char>(text[kPos[i] + 1])];
    bad |= hi | lo;
    out.bytes[i] = static_cast<uint8_t>(((hi & 15) << 4) | (lo & 15));
  }
  return bad >= 0;
}

Result<Uuid> parse_uuid(std::string_view text) {
  if (Uuid fast; parse_hyphenated_fast(text, fast)) return fast;
  // An unmatched brace is not stripped; it then shows up as an invalid
  // character at its own position.
  size_t offset = 0;
  std::string_view body = text;
  bool decorated = false;
  if (text.starts_with(kUrnPrefix)) {
    offset = kUrnPrefix.size();
    body = text.substr(offset);
    decorated = true;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    offset = 1;
    body = text.substr(1, text.size() - 2);
    decorated = true;
  }

  size_t hyphens = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '-') {
      ++hyphens;
    } else if (hex_value(c) < 0) {
      return invalid_char(text, offset + i);
    }
  }

  if (!decorated && hyphens == 0) {
    if (body.size() != 32) {
      return Err("invalid length: expected length 32 for simple format, found " +
                 std::to_string(text.size()));
    }
    return from_digits(body);
  }

  if (hyphens != 4) {
    return Err("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  }
  size_t start = 0;
  for (size_t g = 0; g < 5; ++g) {
    size_t end = g < 4 ? body.find('-', start) : body.size();
    size_t len = end - start;
    if (len != kGroupLen[g]) {
      return Err("invalid group length in group " + std::to_string(g) + ": expected " +
                 std::to_string(kGroupLen[g]) + ", found " + std::to_string(len));
    }
    start = end + 1;
  }
  return from_digits(body);
}

void append_uuid(std::string& out, const Uuid& u) {
  char buf[36];
  size_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
    buf[n++] = kHexDigits[u.bytes[i] >> 4];
    buf[n++] = kHexDigits[u.bytes[i] & 0x0F];
  }
  out.append(buf, sizeof buf);
}

std::string uuid_to_string(const Uuid& u) {
  std::string s;
  s.reserve(36);
  append_uuid(s, u);
  return s;
}

Uuid new_uuid_v4() {
  Uuid u;
  take_random(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace tarnvale
