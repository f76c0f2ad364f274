#include "engine/token_set.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tarnvale {
namespace {

static_assert(std::endian::native == std::endian::little,
              "control bytes are read as little-endian words");

constexpr size_t kGroup = 8;        // control bytes read as one word
constexpr uint8_t kEmpty = 0x80;    // a tag is below 0x80
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// A table this large is probed at random far beyond the cache; in huge
// pages its probes stop missing the TLB as well, and it is faulted in a few
// pages at a time instead of thousands.
constexpr size_t kHugePage = size_t{2} << 20;

void* allocate(size_t bytes) {
  void* p = nullptr;
  if (bytes >= kHugePage) {
    p = std::aligned_alloc(kHugePage, bytes);  // bytes is a power of two
    if (p) madvise(p, bytes, MADV_HUGEPAGE);   // only advice: failure is harmless
  } else {
    p = std::malloc(bytes);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

uint8_t tag_of(uint64_t hash) { return static_cast<uint8_t>(hash & 0x7F); }

// A high bit per byte of the group that may hold the tag. Empty bytes never
// match; a full byte may match falsely, which the slot comparison settles.
uint64_t tag_matches(uint64_t group, uint8_t tag) {
  uint64_t x = group ^ (kOnes * tag);
  return (x - kOnes) & ~x & kHigh;
}

}  // namespace

void TokenSet::Release::operator()(void* p) const { std::free(p); }

size_t TokenSet::probe(const Uuid& token, uint64_t hash) const {
  const size_t group_mask = capacity_ / kGroup - 1;
  const uint8_t tag = tag_of(hash);
  for (size_t g = (hash >> 7) & group_mask;; g = (g + 1) & group_mask) {
    const size_t base = g * kGroup;
    uint64_t group;
    std::memcpy(&group, &control_[base], sizeof group);
    for (uint64_t m = tag_matches(group, tag); m != 0; m &= m - 1) {
      size_t i = base + static_cast<size_t>(std::countr_zero(m)) / 8;
      if (slots_[i] == token) return i;
    }
    // Nothing is ever removed, so the first group with an empty byte ends
    // the search: the token would have been placed there.
    if (uint64_t empty = group & kHigh; empty != 0) {
      return base + static_cast<size_t>(std::countr_zero(empty)) / 8;
    }
  }
}

bool TokenSet::contains(const Uuid& token) const {
  if (capacity_ == 0) return false;
  return control_[probe(token, UuidHash{}(token))] != kEmpty;
}

void TokenSet::reserve_one() {
  // Keep the load at most 7/8 so probe runs stay short.
  if ((size_ + 1) * 8 > capacity_ * 7) grow();
}

bool TokenSet::insert(const Uuid& token) {
  reserve_one();
  uint64_t hash = UuidHash{}(token);
  size_t i = probe(token, hash);
  if (control_[i] != kEmpty) return false;
  control_[i] = tag_of(hash);
  slots_[i] = token;
  ++size_;
  return true;
}

void TokenSet::prefetch(const Uuid& token) const {
  if (capacity_ == 0) return;
  uint64_t hash = UuidHash{}(token);
  size_t base = ((hash >> 7) & (capacity_ / kGroup - 1)) * kGroup;
  __builtin_prefetch(&control_[base]);
  // A fresh token is mostly stored in its first group: load those slots for
  // the write, whose miss would otherwise stall the engine's unlock.
  __builtin_prefetch(&slots_[base], 1);
  __builtin_prefetch(&slots_[base + kGroup / 2], 1);
}

void TokenSet::grow() {
  // Both tables are allocated before anything changes, so a failed
  // allocation leaves the set as it was.
  const size_t new_capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  std::unique_ptr<uint8_t[], Release> control(static_cast<uint8_t*>(allocate(new_capacity)));
  // Slots are only read where the control byte is full, so they need no
  // clearing, and untouched pages are never faulted in.
  std::unique_ptr<Uuid[], Release> slots(
      static_cast<Uuid*>(allocate(new_capacity * sizeof(Uuid))));
  std::memset(control.get(), kEmpty, new_capacity);
  const size_t old_capacity = std::exchange(capacity_, new_capacity);
  control_.swap(control);
  slots_.swap(slots);
  for (size_t i = 0; i < old_capacity; ++i) {
    if (control[i] == kEmpty) continue;
    uint64_t hash = UuidHash{}(slots[i]);
    size_t j = probe(slots[i], hash);
    control_[j] = tag_of(hash);
    slots_[j] = slots[i];
  }
}

}  // namespace tarnvale
