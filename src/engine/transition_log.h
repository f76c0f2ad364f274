// The append-only log of applied transitions, kept in fixed blocks that
// never move. A vector doubling at a million events copied every event and
// faulted in a new buffer twice the size; here an append touches only the
// tail of the last block.
#ifndef TARNVALE_ENGINE_TRANSITION_LOG_H_
#define TARNVALE_ENGINE_TRANSITION_LOG_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace tarnvale {

template <class Event>
class BlockLog {
 public:
  // Events per block: a few pages, so a block is one allocation of its own
  // and the block index stays small.
  static constexpr size_t kBlock = 512;

  void push_back(Event event) {
    if (size_ % kBlock == 0) {
      // Reserved before it joins the log: a failed allocation leaves no
      // empty block behind to shift every later index.
      std::vector<Event> block;
      block.reserve(kBlock);
      blocks_.push_back(std::move(block));
    }
    blocks_.back().push_back(std::move(event));
    ++size_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Event& back() const { return blocks_.back().back(); }
  const Event& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

 private:
  // Each block is reserved to kBlock and never grows past it, so its
  // events stay where they were written.
  std::vector<std::vector<Event>> blocks_;
  size_t size_ = 0;
};

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_TRANSITION_LOG_H_
