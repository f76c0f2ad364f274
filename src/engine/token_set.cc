#include "engine/token_set.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnvale {
namespace {

const Uuid kEmpty{};

// A table this large is probed at random far beyond the cache; in huge
// pages its probes stop missing the TLB as well, and it is faulted in a few
// pages at a time instead of thousands.
constexpr size_t kHugePage = size_t{2} << 20;

Uuid* allocate_slots(size_t count) {
  size_t bytes = count * sizeof(Uuid);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    p = std::aligned_alloc(kHugePage, bytes);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);  // only advice: failure is harmless
  } else {
    p = std::malloc(bytes);
  }
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, bytes);  // the all-zero UUID marks an empty slot
  return static_cast<Uuid*>(p);
}

}  // namespace

void TokenSet::Release::operator()(Uuid* slots) const { std::free(slots); }

size_t TokenSet::slot_of(const Uuid& token) const {
  size_t mask = capacity_ - 1;
  size_t i = UuidHash{}(token) & mask;
  while (!(slots_[i] == kEmpty) && !(slots_[i] == token)) i = (i + 1) & mask;
  return i;
}

bool TokenSet::contains(const Uuid& token) const {
  if (token == kEmpty) return has_zero_;
  if (capacity_ == 0) return false;
  return slots_[slot_of(token)] == token;
}

bool TokenSet::insert(const Uuid& token) {
  if (token == kEmpty) {
    bool fresh = !has_zero_;
    has_zero_ = true;
    return fresh;
  }
  // Keep the load at most 1/2 so probe runs stay short.
  if ((size_ + 1) * 2 > capacity_) grow();
  size_t i = slot_of(token);
  if (slots_[i] == token) return false;
  slots_[i] = token;
  ++size_;
  return true;
}

void TokenSet::grow() {
  size_t old_capacity = capacity_;
  std::unique_ptr<Uuid[], Release> old = std::move(slots_);
  capacity_ = old_capacity == 0 ? 64 : old_capacity * 2;
  slots_.reset(allocate_slots(capacity_));
  for (size_t i = 0; i < old_capacity; ++i) {
    if (!(old[i] == kEmpty)) slots_[slot_of(old[i])] = old[i];
  }
}

}  // namespace tarnvale
