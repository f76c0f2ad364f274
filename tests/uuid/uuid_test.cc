/*
 * Exercises the UUID helpers: parse_uuid over its accepted spellings and every error text,
 * uuid_to_string and append_uuid output, UuidHash spread, and new_uuid_v4 bits and uniqueness. The
 * error table shows the check order. A character scan over the whole text runs first. Bare text
 * without hyphens then gets the 32-character length check. Braced, prefixed or hyphenated text is
 * split into groups and checked for a count of 5 and lengths 8-4-4-4-12. The generator tests cover
 * one thread, several threads and a forked child.
 */
#include "uuid/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

// Every accepted form in the parse test must print back as exactly this lower-case hyphenated
// text.
constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(ParseUuid, AcceptedFormsAllGiveTheSameUuid) {
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10b1-426F-9247-Bb680E5fE0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  // Bytes follow the hex pairs in text order, so "67e55044" becomes the first four bytes 0x67 0xe5
  // 0x50 0x44.
  const Uuid expected = {{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                          0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
  for (const char* form : forms) {
    auto u = parse_uuid(form);
    ASSERT_TRUE(u.has_value()) << form << ": " << u.error();
    EXPECT_EQ(*u, expected) << form;
    EXPECT_EQ(uuid_to_string(*u), kCanonical) << form;
  }
}

TEST(ParseUuid, ErrorTexts) {
  const std::string bad_char =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found ";
  struct Case {
    std::string input;
    std::string error;
  };
  // Reported positions are 1-based: in "xyz" the `x` is at 1, and after 32 hex digits the first
  // `z` is at 33. Splitting on hyphens yields empty groups, so "-" counts 2 groups and "----"
  // fails on group 0 with length 0.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"xyz", bad_char + "`x` at 1"},
      // The character check runs before any length check.
      {"67e5504410b1426f9247bb680e5fe0c8zz", bad_char + "`z` at 33"},
      {"67e55044-10b1-426f-9247-bb680e5fe0g8", bad_char + "`g` at 35"},
      {"67e55044 10b1-426f-9247-bb680e5fe0c8", bad_char + "` ` at 9"},
      // Positions count in the whole text, prefix and brace included.
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cX", bad_char + "`X` at 45"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c_}", bad_char + "`_` at 37"},
      // The prefix is case-sensitive and cannot be combined with braces.
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`U` at 1"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", bad_char + "`{` at 10"},
      // An unmatched brace is not stripped and so is itself the bad character.
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", bad_char + "`}` at 37"},
      {"{", bad_char + "`{` at 1"},
      {"}{", bad_char + "`}` at 1"},
      // A non-ASCII character is shown whole, at the position of its first byte.
      {"67e5\u00e95044", bad_char + "`\u00e9` at 5"},
      {"ab\u4e2d", bad_char + "`\u4e2d` at 3"},
      // Bytes that are no whole UTF-8 character are shown as U+FFFD.
      {"a\xff", bad_char + "`\uFFFD` at 2"},
      {"a\xe4\xb8", bad_char + "`\uFFFD` at 2"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
      // Braces or the prefix around the simple form: one group.
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"-", "invalid group count: expected 5, found 2"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426-f9247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 3"},
      {"67e55044-10b1-426f-92470-bb680e5fe0c8", "invalid group length in group 3: expected 4, found 5"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c80}", "invalid group length in group 4: expected 12, found 13"},
      {"----", "invalid group length in group 0: expected 8, found 0"},
  };
  // The assertion stops before error() is read from a result that unexpectedly holds a value.
  for (const Case& c : cases) {
    auto u = parse_uuid(c.input);
    ASSERT_FALSE(u.has_value()) << c.input;
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
}

TEST(UuidToString, LowerCaseHyphenated) {
  Uuid ones;
  // All 0xFF bytes check that hex letters come out lower case.
  ones.bytes.fill(0xFF);
  EXPECT_EQ(uuid_to_string(ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(uuid_to_string(Uuid{}), "00000000-0000-0000-0000-000000000000");

  std::string out = "id=";
  // Dereferencing without a check relies on kCanonical being valid. append_uuid must keep the
  // existing "id=" text and add after it.
  append_uuid(out, *parse_uuid(kCanonical));
  EXPECT_EQ(out, "id=" + std::string(kCanonical));
}

TEST(UuidHash, EqualUuidsHashEqualAndSingleByteChangesSpread) {
  UuidHash hash;
  EXPECT_EQ(hash(*parse_uuid(kCanonical)), hash(*parse_uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}")));
  // UUIDs differing in one byte, in either half, must not collide.
  std::set<size_t> seen;
  // Expected count: 4 positions times 255 non-zero values, plus the all-zero UUID counted once at
  // position 0, gives 1021. Any collision makes the set smaller. The count assumes a
  // default-constructed Uuid starts all zero.
  for (size_t pos : {0u, 7u, 8u, 15u}) {
    for (int v = 0; v < 256; ++v) {
      Uuid u;
      u.bytes[pos] = static_cast<uint8_t>(v);
      if (v != 0 || pos == 0) seen.insert(hash(u));
    }
  }
  EXPECT_EQ(seen.size(), 4u * 255u + 1u);
}

bool is_v4(const Uuid& u) {
  // Version 4 sits in the high nibble of byte 6. The variant bits 10 sit in the top two bits of
  // byte 8.
  return (u.bytes[6] & 0xF0) == 0x40 && (u.bytes[8] & 0xC0) == 0x80;
}

TEST(NewUuidV4, VersionAndVariantBitsAndDistinct) {
  // Enough draws to refill the per-thread pool several times.
  std::unordered_set<Uuid, UuidHash> seen;
  for (int i = 0; i < 5000; ++i) {
    Uuid u = new_uuid_v4();
    ASSERT_TRUE(is_v4(u)) << uuid_to_string(u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 5000u);
  std::string text = uuid_to_string(new_uuid_v4());
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version
  // nibble.
  EXPECT_EQ(text[14], '4');
  // Index 19 starts the fourth group (14 + 4 + 1). Variant bits 10xx allow only 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
}

TEST(NewUuidV4, ThreadsDrawDistinctValues) {
  constexpr int kThreads = 4, kEach = 1000;
  // The outer vector is sized before any thread starts and each thread appends only to drawn[t],
  // so no lock is needed.
  std::vector<std::vector<Uuid>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread keeps its own index after the loop moves on.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(new_uuid_v4());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<Uuid, UuidHash> all;
  for (const auto& v : drawn) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// A forked child inherits the parent's buffered random bytes; it must not
// hand out the UUIDs the parent is about to.
TEST(NewUuidV4, ForkedChildDoesNotRepeatTheParent) {
  new_uuid_v4();  // make sure this thread's pool holds unread bytes
  int fds[2];
  // The pipe carries the child's 16 raw bytes back to the parent.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Uuid u = new_uuid_v4();
    ssize_t w = write(fds[1], u.bytes.data(), u.bytes.size());
    // _exit skips the inherited atexit handlers and test teardown. A short write gives exit code
    // 1.
    _exit(w == 16 ? 0 : 1);
  }
  // Closing the parent's write end lets read return 0 if the child dies instead of blocking
  // forever.
  close(fds[1]);
  Uuid parent = new_uuid_v4();
  Uuid child;
  ssize_t r = read(fds[0], child.bytes.data(), child.bytes.size());
  close(fds[0]);
  int status = 0;
  // The child is reaped before any assertion can return early.
  waitpid(pid, &status, 0);
  ASSERT_EQ(r, 16);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(is_v4(child));
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace tarnvale
