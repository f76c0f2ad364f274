#include "engine/token_set.h"

namespace tarnvale {
namespace {

const Uuid kEmpty{};

}  // namespace

size_t TokenSet::slot_of(const Uuid& token) const {
  size_t mask = slots_.size() - 1;
  size_t i = UuidHash{}(token) & mask;
  while (!(slots_[i] == kEmpty) && !(slots_[i] == token)) i = (i + 1) & mask;
  return i;
}

bool TokenSet::contains(const Uuid& token) const {
  if (token == kEmpty) return has_zero_;
  if (slots_.empty()) return false;
  return slots_[slot_of(token)] == token;
}

bool TokenSet::insert(const Uuid& token) {
  if (token == kEmpty) {
    bool fresh = !has_zero_;
    has_zero_ = true;
    return fresh;
  }
  // Keep the load at most 1/2 so probe runs stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  size_t i = slot_of(token);
  if (slots_[i] == token) return false;
  slots_[i] = token;
  ++size_;
  return true;
}

void TokenSet::grow() {
  std::vector<Uuid> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
  for (const Uuid& u : old) {
    if (!(u == kEmpty)) slots_[slot_of(u)] = u;
  }
}

}  // namespace tarnvale
