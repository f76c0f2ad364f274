#include "ui_read_pool/ui_read_pool.h"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnvale {
namespace {

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using Pool = std::unordered_map<std::string, sqlite::Connection, PathHash,
                                std::equal_to<>>;

enum class PoolState : unsigned char { kUnborn, kLive, kGone };

// Both are trivially destructible, so they stay readable for the whole life
// of the thread, even from other thread-local destructors that run after
// the pool was torn down or during process exit.
constinit thread_local PoolState t_state = PoolState::kUnborn;
constinit thread_local Pool* t_pool = nullptr;

// Its destructor, registered at the thread's first query, closes the
// thread's connections and marks the pool gone for any later caller.
struct PoolOwner {
  void arm() {}
  ~PoolOwner() {
    t_state = PoolState::kGone;
    Pool* pool = std::exchange(t_pool, nullptr);
    delete pool;
  }
};
thread_local PoolOwner t_owner;

Result<sqlite::Connection> open_read_connection(std::string_view db_path) {
  auto conn = sqlite::Connection::open(db_path);
  if (!conn) return Err(std::move(conn.error()));
  // The open set this already; kept so that a pooled connection never
  // depends on how the open was configured.
  if (sqlite3_busy_timeout(conn->handle(), 5000) != SQLITE_OK) {
    return Err(conn->errmsg());
  }
  return conn;
}

Pool* thread_pool() {
  switch (t_state) {
    case PoolState::kLive:
      return t_pool;
    case PoolState::kGone:
      return nullptr;
    case PoolState::kUnborn:
      break;
  }
  t_owner.arm();
  t_pool = new Pool();
  t_state = PoolState::kLive;
  return t_pool;
}

}  // namespace

Result<ReadConnection> read_connection(std::string_view db_path) {
  Pool* pool = thread_pool();
  if (pool == nullptr) {
    auto conn = open_read_connection(db_path);
    if (!conn) return Err(std::move(conn.error()));
    return ReadConnection(std::move(*conn));
  }
  if (auto it = pool->find(db_path); it != pool->end()) {
    return ReadConnection(&it->second);
  }
  auto conn = open_read_connection(db_path);
  if (!conn) return Err(std::move(conn.error()));
  pool->emplace(std::string(db_path), std::move(*conn));
  auto it = pool->find(db_path);
  if (it == pool->end()) return Err("read connection pool missing entry");
  return ReadConnection(&it->second);
}

}  // namespace tarnvale
