// The registry is split into shards, each with its own lock and map on its
// own cache lines. Handles are issued in sequence, so engines used by
// different threads land in different shards and their lookups never touch
// the same lock; one registry-wide lock, even a shared one, made every
// lookup move the lock's cache line between cores.
#include "ffi/registry.h"

#include <array>
#include <new>
#include <string>
#include <unordered_map>

namespace tarnvale {
namespace {

constexpr size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<GuardedEngine>> map;
};

// Made on first use and never destroyed: a scheduler thread may still look
// its engine up at process exit.
std::array<Shard, kShards>& ENGINES() {
  static auto* shards = new std::array<Shard, kShards>;
  return *shards;
}

Shard& shard_of(uint64_t handle) { return ENGINES()[handle % kShards]; }

}  // namespace

Result<std::shared_ptr<GuardedEngine>> lookup_engine(uint64_t handle) {
  if (handle == 0) return Err("invalid engine handle 0");
  Shard& shard = shard_of(handle);
  {
    std::lock_guard<std::mutex> hold(shard.lock);
    auto it = shard.map.find(handle);
    if (it != shard.map.end()) return it->second;
  }
  return Err("unknown engine handle " + std::to_string(handle));
}

void register_engine(uint64_t handle, std::shared_ptr<GuardedEngine> engine) {
  Shard& shard = shard_of(handle);
  std::lock_guard<std::mutex> hold(shard.lock);
  shard.map.emplace(handle, std::move(engine));
}

void unregister_engine(uint64_t handle) {
  Shard& shard = shard_of(handle);
  std::lock_guard<std::mutex> hold(shard.lock);
  auto it = shard.map.find(handle);
  if (it == shard.map.end()) return;
  std::shared_ptr<GuardedEngine> last = std::move(it->second);
  shard.map.erase(it);
  last.reset();
}

}  // namespace tarnvale
