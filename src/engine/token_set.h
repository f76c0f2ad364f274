// The set of applied transition tokens. It only grows and is probed on every
// transition, almost always for a token it does not hold. So beside the
// 16-byte slots it keeps one control byte per slot, a 7-bit tag of the
// token's hash or "empty", and probes eight control bytes at a time: a fresh
// token is usually found absent from the control bytes alone, which are a
// sixteenth of the table and stay in cache when the slots no longer do.
#ifndef TARNVALE_ENGINE_TOKEN_SET_H_
#define TARNVALE_ENGINE_TOKEN_SET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "uuid/uuid.h"

namespace tarnvale {

class TokenSet {
 public:
  TokenSet() = default;
  // A moved-from set is empty and usable.
  TokenSet(TokenSet&& other) noexcept { *this = std::move(other); }
  TokenSet& operator=(TokenSet&& other) noexcept {
    control_ = std::move(other.control_);
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  bool contains(const Uuid& token) const;
  // True when the token was not there before.
  bool insert(const Uuid& token);
  // Makes room for one more token, so that the next insert cannot fail.
  void reserve_one();
  size_t size() const { return size_; }
  // Starts loading what the token's lookup and insertion touch first.
  void prefetch(const Uuid& token) const;

 private:
  struct Release {
    void operator()(void* p) const;
  };

  // The slot holding the token, or the first empty slot of its probe
  // sequence (whose control byte then is not the token's tag).
  size_t probe(const Uuid& token, uint64_t hash) const;
  void grow();

  std::unique_ptr<uint8_t[], Release> control_;
  std::unique_ptr<Uuid[], Release> slots_;
  size_t capacity_ = 0;  // 0 or a power of two, at least one group
  size_t size_ = 0;
};

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_TOKEN_SET_H_
