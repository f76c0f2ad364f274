// The recogniser of the writer's form must never accept a text that a parse
// and a fresh write would change, and should accept what the writer makes.

#include "json/compact.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "json/json.h"
#include "support/json_texts.h"

namespace tarnvale::json {
namespace {

// Accepted means: it parses, and the writer gives back the same bytes.
::testing::AssertionResult accepted_only_if_unchanged(const std::string& text) {
  if (!is_written_form(text)) return ::testing::AssertionSuccess();
  auto parsed = parse(text);
  if (!parsed) {
    return ::testing::AssertionFailure() << "accepted but does not parse: " << text << " ("
                                         << parsed.error() << ")";
  }
  std::string again = write(*parsed);
  if (again != text) {
    return ::testing::AssertionFailure() << "accepted " << text << " but it writes as " << again;
  }
  return ::testing::AssertionSuccess();
}

TEST(JsonWrittenForm, TableOfEdgeTexts) {
  for (const auto& c : tarnvale_test::json_texts()) {
    EXPECT_EQ(is_written_form(c.text), c.written_form) << c.text;
    EXPECT_TRUE(accepted_only_if_unchanged(c.text));
    if (c.written_form) {
      // The table's own claim, checked against the reader and writer.
      auto parsed = parse(c.text);
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(write(*parsed), c.text);
    }
  }
}

// Random values of every kind, nested, with strings of arbitrary bytes and
// doubles of arbitrary bits.
class Maker {
 public:
  explicit Maker(uint32_t seed) : rng_(seed) {}

  Value value(int depth) {
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<uint64_t>(rng_() >> pick(64));
      case 3: return -static_cast<int64_t>(rng_() >> (pick(63) + 1)) - 1;
      case 4: return a_double();
      case 5: return text();
      case 6: {
        Array items;
        for (int n = pick(4); n > 0; --n) items.push_back(value(depth + 1));
        return items;
      }
      default: {
        Object members;
        for (int n = pick(5); n > 0; --n) members[text()] = value(depth + 1);
        return members;
      }
    }
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  // Fixed edges, short decimals (up to 17 digits, exponents across and
  // beyond the normal range) and arbitrary bit patterns.
  double a_double() {
    static const double kFixed[] = {0.0, -0.0, 1.0, 0.1, 1e15, 1e16, 1e-5, 1e-7,
                                    5e-324, 1.7976931348623157e308, 123.456, -2.5,
                                    2.2250738585072014e-308, 9007199254740993.0};
    double d;
    switch (pick(3)) {
      case 0: return kFixed[pick(std::size(kFixed))];
      case 1: {
        std::string text = pick(2) == 0 ? "-" : "";
        text += static_cast<char>('1' + pick(9));
        text += '.';
        for (int n = pick(17); n > 0; --n) text += static_cast<char>('0' + pick(10));
        text += 'e' + std::to_string(pick(640) - 320);
        d = 0;
        std::from_chars(text.data(), text.data() + text.size(), d);
        return d;
      }
    }
    do {
      d = std::bit_cast<double>(static_cast<uint64_t>(rng_()));
    } while (!std::isfinite(d));
    return d;
  }

  std::string text() {
    static const char kBytes[] = {'a', 'b', 'Z', '"', '\\', '/', '\0', '\x01', '\b',
                                  '\t', '\n', '\x0b', '\x1f', ' ', '\x7f', '\xc3', '\xa9'};
    std::string s;
    for (int n = pick(6); n > 0; --n) s += kBytes[pick(sizeof kBytes)];
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(JsonWrittenForm, WriterOutputIsAcceptedAndNearMissesAreNot) {
  static const char kNoise[] = {' ', '"', '\\', 'u', '0', '1', 'e', 'E', '.', '-', '+',
                                ',', ':', '{', '}', '[', ']', '/', 'A', 'a', '\x01', '\xc3'};
  Maker maker(20240501);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = write(maker.value(0));
    ASSERT_TRUE(is_written_form(text)) << text;
    // Each mutant reads as another value, or not at all; it may be
    // accepted only when it is itself the writer's form of its value.
    for (int m = 0; m < 12 && !text.empty(); ++m) {
      std::string mutant = text;
      size_t at = static_cast<size_t>(maker.pick(static_cast<int>(text.size())));
      char noise = kNoise[maker.pick(sizeof kNoise)];
      switch (maker.pick(3)) {
        case 0: mutant[at] = noise; break;
        case 1: mutant.insert(at, 1, noise); break;
        default: mutant.erase(at, 1);
      }
      ASSERT_TRUE(accepted_only_if_unchanged(mutant)) << "from " << text;
    }
  }
}

// Number texts built from the grammar's pieces, in the writer's layouts
// and out of them; those accepted must be exactly the writer's text.
TEST(JsonWrittenForm, NumberTokens) {
  std::mt19937_64 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto digits = [&](int n) {
    std::string out;
    for (; n > 0; --n) out += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
    return out;
  };
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = pick(3) == 0 ? "-" : "";
    if (pick(4) == 0) {
      text += '0';
    } else {
      text += static_cast<char>('1' + pick(9));
      text += digits(pick(18));
    }
    if (pick(3) != 0) {
      text += '.';
      text += digits(1 + pick(18));
    }
    if (pick(2) == 0) {
      text += pick(4) == 0 ? "E" : "e";
      if (int sign = pick(4); sign < 2) text += sign == 0 ? "-" : "+";
      text += std::to_string(pick(330));
    }
    ASSERT_TRUE(accepted_only_if_unchanged(text));
    if (is_written_form(text)) ++accepted;
  }
  // Far from all are refused: the fast road is taken.
  EXPECT_GT(accepted, 10000);
}

}  // namespace
}  // namespace tarnvale::json
