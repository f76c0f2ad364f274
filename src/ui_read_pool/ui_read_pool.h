// The per-thread pool of read connections of the UI queries: one open
// SQLite connection per database path text and thread, kept until the
// thread ends. A query never shares a connection with another thread.
#ifndef TARNVALE_UI_READ_POOL_UI_READ_POOL_H_
#define TARNVALE_UI_READ_POOL_UI_READ_POOL_H_

#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

// The connection one query runs on: borrowed from the calling thread's
// pool, or, when that pool is already gone (a call made while the thread
// ends), opened for this query alone and closed with this object.
class ReadConnection {
 public:
  ReadConnection(ReadConnection&& other) noexcept = default;
  ReadConnection& operator=(ReadConnection&& other) noexcept = default;

  sqlite::Connection& get() { return pooled_ != nullptr ? *pooled_ : owned_; }
  // False for a one-call connection.
  bool pooled() const { return pooled_ != nullptr; }

 private:
  friend Result<ReadConnection> read_connection(std::string_view db_path);
  explicit ReadConnection(sqlite::Connection* pooled) : pooled_(pooled) {}
  explicit ReadConnection(sqlite::Connection owned) : owned_(std::move(owned)) {}

  sqlite::Connection* pooled_ = nullptr;
  sqlite::Connection owned_;
};

// The calling thread's connection for db_path (the path text as given,
// compared byte for byte), opened on first use. A failed open caches
// nothing, so the next call tries again.
Result<ReadConnection> read_connection(std::string_view db_path);

}  // namespace tarnvale

#endif  // TARNVALE_UI_READ_POOL_UI_READ_POOL_H_
