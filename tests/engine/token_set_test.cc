/*
 * Checks TokenSet, a set of Uuid tokens whose insert answers whether the token was new, against
 * std::unordered_set as a reference model. The tests cover growth with mixed token shapes, an
 * empty set, a moved-from set and a table of 70000 tokens, comparing insert results, size and
 * contains.
 */
#include "engine/token_set.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace tarnvale {
namespace {

TEST(TokenSet, AgreesWithAHashSetAcrossGrowth) {
  TokenSet set;
  std::unordered_set<Uuid, UuidHash> reference;
  // Random tokens, sequential ones (which share all but one byte) and zero.
  for (int i = 0; i < 20000; ++i) {
    // Three shapes by i % 3: 0 gives a random token, 1 a zero token with i in the last two bytes
    // (i = 256 sets bytes[14] to 1, bytes[15] to 0), 2 the zero token itself. Since i stays below
    // 65536 and i % 3 == 1 excludes 0, every sequential token is distinct and nonzero.
    Uuid u = (i % 3 == 0) ? new_uuid_v4() : Uuid{};
    if (i % 3 == 1) u.bytes[15] = static_cast<uint8_t>(i), u.bytes[14] = static_cast<uint8_t>(i >> 8);
    EXPECT_EQ(set.insert(u), reference.insert(u).second);
  }
  // The reference holds 6667 random, 6667 sequential and 1 zero token, so 13335 if no random
  // tokens collide.
  EXPECT_EQ(set.size(), reference.size());
  for (const Uuid& u : reference) EXPECT_TRUE(set.contains(u));
  EXPECT_FALSE(set.contains(new_uuid_v4()));
  EXPECT_TRUE(set.contains(Uuid{}));
}

TEST(TokenSet, EmptySetHoldsNothing) {
  TokenSet set;
  EXPECT_FALSE(set.contains(Uuid{}));
  EXPECT_FALSE(set.contains(new_uuid_v4()));
  EXPECT_EQ(set.size(), 0u);
}

TEST(TokenSet, MovedFromSetIsEmptyAndUsable) {
  TokenSet set;
  Uuid u = new_uuid_v4();
  set.insert(u);
  TokenSet moved = std::move(set);
  EXPECT_TRUE(moved.contains(u));
  EXPECT_EQ(set.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(set.contains(u));
  EXPECT_TRUE(set.insert(u));
}

// Past 65536 tokens the table is allocated in huge pages.
TEST(TokenSet, LargeTableKeepsEveryToken) {
  TokenSet set;
  std::vector<Uuid> tokens(70000);
  for (Uuid& u : tokens) {
    u = new_uuid_v4();
    EXPECT_TRUE(set.insert(u));
  }
  EXPECT_EQ(set.size(), tokens.size());
  for (const Uuid& u : tokens) {
    EXPECT_TRUE(set.contains(u));
    EXPECT_FALSE(set.insert(u));
  }
  EXPECT_FALSE(set.contains(new_uuid_v4()));
}

}  // namespace
}  // namespace tarnvale
