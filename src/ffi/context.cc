#include "ffi/context.h"

#include "pg/pg.h"

namespace tarnvale {

EngineContext::EngineContext() = default;
// Fields go in declaration order: memory, location, SQLite, PostgreSQL.
EngineContext::~EngineContext() {
  run_engine = RunEngine{};
  db_location.reset();
  sqlite_conn.reset();
  pg_client.reset();
}

}  // namespace tarnvale
