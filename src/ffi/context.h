// The record behind one engine handle, and what every control handler
// returns. Handlers get the locked context and never see the registries.
#ifndef TARNVALE_FFI_CONTEXT_H_
#define TARNVALE_FFI_CONTEXT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/run_engine.h"
#include "json/json.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

namespace pg { class Client; }

struct EngineContext {
  EngineContext();
  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  RunEngine run_engine;
  // The last db_path or database_url that "bind_db" accepted (a URL is kept
  // without its password).
  std::optional<std::string> db_location;
  std::optional<sqlite::Connection> sqlite_conn;
  std::unique_ptr<pg::Client> pg_client;
};

// A JSON value that becomes the reply unchanged, or an error text that goes
// out in the "dispatch" envelope.
using ControlResult = Result<json::Value>;

// Every dispatcher has this shape.
using Dispatcher = ControlResult (*)(EngineContext& ctx, std::string_view op,
                                     const json::Value& payload);

}  // namespace tarnvale

#endif  // TARNVALE_FFI_CONTEXT_H_
