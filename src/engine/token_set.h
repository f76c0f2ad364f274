// The set of applied transition tokens. It only grows and is probed on every
// transition, so it is a flat open-addressing table of 16-byte entries: one
// cache miss per lookup instead of a bucket and a node. Random UUIDs spread
// well under linear probing; the all-zero UUID, which marks an empty slot, is
// kept in a flag of its own.
#ifndef TARNVALE_ENGINE_TOKEN_SET_H_
#define TARNVALE_ENGINE_TOKEN_SET_H_

#include <cstddef>
#include <memory>

#include "uuid/uuid.h"

namespace tarnvale {

class TokenSet {
 public:
  bool contains(const Uuid& token) const;
  // True when the token was not there before.
  bool insert(const Uuid& token);
  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  // Starts loading the token's slot, so that a lookup after other work
  // finds it in cache: in a large set the slot is a miss to memory.
  void prefetch(const Uuid& token) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[UuidHash{}(token) & (capacity_ - 1)]);
  }

 private:
  struct Release {
    void operator()(Uuid* slots) const;
  };

  size_t slot_of(const Uuid& token) const;
  void grow();

  std::unique_ptr<Uuid[], Release> slots_;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t size_ = 0;      // non-zero tokens stored
  bool has_zero_ = false;
};

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_TOKEN_SET_H_
