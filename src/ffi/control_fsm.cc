// The fourteen run control operations: in-memory changes, the persist
// operations and their batches, and binding an engine to a database.
#include <optional>
#include <string>

#include "engine/records.h"
#include "engine/run_engine.h"
#include "ffi/dispatchers.h"
#include "ffi/helpers.h"
#include "pg/pg.h"
#include "sqlite/sqlite.h"
#include "ui_write/ui_write.h"

namespace tarnvale {
namespace {

// dispatch_fsm_op maps each operation name to a handler working on the locked EngineContext. The
// in-memory operations only read a record or request and change ctx.run_engine. Each persist
// operation returns fallback_reply while PostgreSQL is bound, then resolves a database path. Those
// that carry a run record or a transition apply it to the engine before writing it through the
// bound SQLite connection or a connection opened at that path, so a failed write leaves the memory
// change in place. bind_db swaps the backend in the context that the persist operations and the
// deployment handlers later read.
json::Value persistence_error(const std::string& message) {
  return json::Object{
      {"error", json::Object{{"code", "persistence"}, {"message", message}}},
      {"ok", false}};
}

// The value under `key` when the payload has it, else the whole payload.
const json::Value& record_source(const json::Value& payload, std::string_view key) {
  // Example: {"run": {...}} yields the inner object, while a payload without "run" is read as the
  // record itself.
  const json::Value* v = payload.find(key);
  return v ? *v : payload;
}

// Runs a writer on the bound connection, or on a connection opened for this
// one call at the resolved path.
template <class Bound, class AtPath>
Status write_with(EngineContext& ctx, const std::string& path, Bound&& bound,
                  AtPath&& at_path) {
  // With a bound connection the resolved path goes unused, but it was still resolved, so a failure
  // to resolve it has already aborted the call.
  if (ctx.sqlite_conn) return bound(*ctx.sqlite_conn);
  return at_path(path);
}

ControlResult register_flow(EngineContext& ctx, const json::Value& payload) {
  // Only the engine changes; nothing is written to a database.
  auto run = read_flow_run(payload);
  if (!run) return Err(run.error());
  upsert_flow(ctx.run_engine, std::move(*run));
  return ok_reply();
}

ControlResult register_task(EngineContext& ctx, const json::Value& payload) {
  auto run = read_task_run(payload);
  if (!run) return Err(run.error());
  upsert_task(ctx.run_engine, std::move(*run));
  return ok_reply();
}

ControlResult set_flow_state(EngineContext& ctx, const json::Value& payload) {
  auto request = read_set_state_request(payload);
  if (!request) return Err(request.error());
  auto outcome = apply_flow_transition(ctx.run_engine, std::move(*request));
  // An engine rejection goes out through engine_error_reply. An accepted transition, including one
  // the outcome marks as duplicate, goes out through transition_reply.
  if (!outcome) return engine_error_reply(outcome.error());
  return transition_reply(*outcome);
}

ControlResult set_task_state(EngineContext& ctx, const json::Value& payload) {
  auto request = read_set_task_state_request(payload);
  if (!request) return Err(request.error());
  auto outcome = apply_task_transition(ctx.run_engine, std::move(*request));
  if (!outcome) return engine_error_reply(outcome.error());
  return transition_reply(*outcome);
}

template <class Checkpoint>
ControlResult apply_checkpoint(EngineContext& ctx, const json::Value& payload,
                               std::string_view id_key, Checkpoint&& checkpoint) {
  // The id key differs per operation (run_id or task_run_id). state and version are required, and
  // the first missing one is reported.
  auto id = require_uuid(payload, id_key);
  if (!id) return Err(id.error());
  auto state = require_run_state(payload, "state");
  if (!state) return Err(state.error());
  auto version = require_u64(payload, "version");
  if (!version) return Err(version.error());
  // Unlike set_flow_state, an engine rejection here goes out as an Err carrying only its text.
  if (auto done = checkpoint(ctx.run_engine, *id, *state, *version); !done) {
    return Err(engine_error_text(done.error()));
  }
  return ok_reply();
}

ControlResult create_flow_run_persist(EngineContext& ctx, std::string_view op,
                                      const json::Value& payload) {
  // Checked before the path is resolved, so a PostgreSQL binding never reaches the SQLite code.
  if (ctx.pg_client) return fallback_reply(op);
  auto path = resolve_db_path(ctx, payload);
  if (!path) return Err(path.error());
  auto run = read_flow_run(record_source(payload, "run"));
  if (!run) return Err(run.error());
  // Copied before the record is moved into the engine, because the writer needs it afterwards.
  FlowRun copy = *run;
  // The engine is updated before the write, so a failed write leaves the run in memory but not on
  // disk.
  upsert_flow(ctx.run_engine, std::move(*run));
  auto written = write_with(
      ctx, *path, [&](sqlite::Connection& c) { return insert_flow_run(c, copy); },
      [&](const std::string& p) { return insert_flow_run_at_path(p, copy); });
  if (!written) return Err("persist flow create failed: " + written.error());
  return ok_reply();
}

ControlResult create_task_run_persist(EngineContext& ctx, std::string_view op,
                                      const json::Value& payload) {
  if (ctx.pg_client) return fallback_reply(op);
  auto path = resolve_db_path(ctx, payload);
  if (!path) return Err(path.error());
  auto run = read_task_run(record_source(payload, "task"));
  if (!run) return Err(run.error());
  TaskRunExtras extras;
  extras.planned_node_id = optional_string(payload, "planned_node_id");
  extras.kind = optional_string(payload, "kind");
  extras.child_flow_run_id = optional_string(payload, "child_flow_run_id");
  extras.child_deployment_run_id = optional_string(payload, "child_deployment_run_id");
  extras.gate_open_at = optional_string(payload, "gate_open_at");
  const json::Value* contribute = payload.find("contribute_to_flow_state");
  const bool* flag = contribute ? contribute->as_bool() : nullptr;
  // contribute_to_flow_state is true when the key is absent or is not a bool. Every other extra
  // stays empty when absent.
  extras.contribute_to_flow_state = flag ? *flag : true;
  TaskRun copy = *run;
  upsert_task(ctx.run_engine, std::move(*run));
  auto written = write_with(
      ctx, *path, [&](sqlite::Connection& c) { return insert_task_run(c, copy, extras); },
      [&](const std::string& p) { return insert_task_run_at_path(p, copy, extras); });
  if (!written) return Err("persist task create failed: " + written.error());
  return ok_reply();
}

Result<std::string> require_string(const json::Value& payload, std::string_view key) {
  if (auto s = optional_string(payload, key)) return std::move(*s);
  return Err("missing string field " + std::string(key));
}

ControlResult save_flow_manifest_persist(EngineContext& ctx, std::string_view op,
                                         const json::Value& payload) {
  if (ctx.pg_client) return fallback_reply(op);
  auto path = resolve_db_path(ctx, payload);
  if (!path) return Err(path.error());
  FlowManifest manifest;
  auto id = require_uuid(payload, "flow_run_id");
  if (!id) return Err(id.error());
  manifest.flow_run_id = *id;
  // The three texts are read in this order, and the first missing one ends the call before
  // anything is written.
  for (auto [key, field] : {std::pair{"manifest_json", &manifest.manifest_json},
                            std::pair{"forecast_json", &manifest.forecast_json},
                            std::pair{"warnings_json", &manifest.warnings_json}}) {
    auto text = require_string(payload, key);
    if (!text) return Err(text.error());
    *field = std::move(*text);
  }
  const json::Value* fallback = payload.find("fallback_required");
  const bool* required = fallback ? fallback->as_bool() : nullptr;
  // Unlike contribute_to_flow_state, an absent or non-bool fallback_required is an error, not a
  // default.
  if (!required) return Err("missing bool field fallback_required");
  manifest.fallback_required = *required;
  auto source = require_string(payload, "source");
  if (!source) return Err(source.error());
  manifest.source = std::move(*source);
  auto written = write_with(
      ctx, *path, [&](sqlite::Connection& c) { return save_flow_manifest(c, manifest); },
      [&](const std::string& p) { return save_flow_manifest_at_path(p, manifest); });
  if (!written) return Err("persist flow manifest failed: " + written.error());
  return ok_reply();
}

ControlResult set_flow_state_persist(EngineContext& ctx, std::string_view op,
                                     const json::Value& payload) {
  if (ctx.pg_client) return fallback_reply(op);
  auto path = resolve_db_path(ctx, payload);
  if (!path) return Err(path.error());
  auto request = read_set_state_request(record_source(payload, "request"));
  if (!request) return Err(request.error());
  // Taken before the request is moved into the engine, since the writer needs the id.
  Uuid run_id = request->run_id;
  auto outcome = apply_flow_transition(ctx.run_engine, std::move(*request));
  if (!outcome) return engine_error_reply(outcome.error());
  // The writer gets the engine itself and the run id, so it reads the state as it stands after
  // this transition.
  const RunEngine& engine = ctx.run_engine;
  bool duplicate = outcome->duplicate;
  auto written = write_with(
      ctx, *path,
      [&](sqlite::Connection& c) { return persist_flow_transition(c, engine, run_id, duplicate); },
      [&](const std::string& p) {
        return persist_flow_transition_at_path(p, engine, run_id, duplicate);
      });
  // The transition stays applied in memory. The reply is ok:false with code persistence, not an
  // Err.
  if (!written) return persistence_error(written.error());
  return transition_reply(*outcome);
}

ControlResult set_task_state_persist(EngineContext& ctx, std::string_view op,
                                     const json::Value& payload) {
  if (ctx.pg_client) return fallback_reply(op);
  auto path = resolve_db_path(ctx, payload);
  if (!path) return Err(path.error());
  // event_type is required and checked before the request is read. data may be null when absent.
  auto event_type = require_string(payload, "event_type");
  if (!event_type) return Err(event_type.error());
  const json::Value* data = payload.find("data");
  auto request = read_set_task_state_request(record_source(payload, "request"));
  if (!request) return Err(request.error());
  Uuid task_run_id = request->task_run_id;
  auto outcome = apply_task_transition(ctx.run_engine, std::move(*request));
  if (!outcome) return engine_error_reply(outcome.error());
  const RunEngine& engine = ctx.run_engine;
  bool duplicate = outcome->duplicate;
  auto written = write_with(
      ctx, *path,
      [&](sqlite::Connection& c) {
        return persist_task_transition(c, engine, task_run_id, *event_type, data, duplicate);
      },
      [&](const std::string& p) {
        return persist_task_transition_at_path(p, engine, task_run_id, *event_type, data,
                                               duplicate);
      });
  if (!written) return persistence_error(written.error());
  return transition_reply(*outcome);
}

// Puts the failing item's position beside its error, so the caller knows which item stopped the
// batch.
json::Value indexed_failure(json::Value error, size_t index) {
  return json::Object{{"error", std::move(error)},
                      {"index", static_cast<uint64_t>(index)},
                      {"ok", false}};
}

// Applies and writes every item inside one transaction. Memory is not
// transactional: items applied before a failure stay applied.
ControlResult persist_batch(EngineContext& ctx, std::string_view op,
                            const json::Value& payload, bool tasks) {
  if (ctx.pg_client) return fallback_reply(op);
  auto path = resolve_db_path(ctx, payload);
  if (!path) return Err(path.error());
  // items must be an array. A missing key or any other type is rejected before a connection is
  // opened.
  const json::Value* items_value = payload.find("items");
  const json::Array* items = items_value ? items_value->as_array() : nullptr;
  if (!items) return Err("missing array field items");

  // Outlives the loop, so fail and commit can still use the connection it holds.
  std::optional<sqlite::Connection> one_call;
  sqlite::Connection* conn = nullptr;
  if (ctx.sqlite_conn) {
    conn = &*ctx.sqlite_conn;
  } else {
    auto opened = sqlite::Connection::open(*path);
    if (!opened) return Err(opened.error());
    one_call.emplace(std::move(*opened));
    conn = &*one_call;
  }
  // An immediate transaction takes the write lock before the first item, so a lock conflict fails
  // here rather than midway.
  if (auto st = sqlite::begin_immediate(*conn); !st) return Err(st.error());

  json::Array results;
  results.reserve(items->size());
  // Rolls back every write made so far in this call, then passes the result through.
  auto fail = [&](ControlResult result) {
    sqlite::rollback_if_active(*conn);
    return result;
  };
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value& item = (*items)[i];
    std::optional<std::string> event_type;
    const json::Value* data = nullptr;
    if (tasks) {
      event_type = optional_string(item, "event_type");
      // For task batches each item needs its own event_type, and the error names the index, for
      // example "missing event_type at index 2".
      if (!event_type) return fail(Err("missing event_type at index " + std::to_string(i)));
      data = item.find("data");
    }
    const json::Value* request_value = item.find("request");
    if (!request_value) return fail(Err("missing request at index " + std::to_string(i)));

    std::expected<TransitionOutcome, EngineError> outcome;
    Status written;
    if (tasks) {
      auto request = read_set_task_state_request(*request_value);
      if (!request) {
        return fail(Err("invalid request at index " + std::to_string(i) + ": " + request.error()));
      }
      Uuid id = request->task_run_id;
      outcome = apply_task_transition(ctx.run_engine, std::move(*request));
      // An engine rejection ends the batch, and the reply names the failing index.
      if (!outcome) return fail(indexed_failure(engine_error_json(outcome.error()), i));
      // Writes through the same connection inside the open transaction, so nothing is committed
      // until every item has passed.
      written = persist_task_transition(*conn, ctx.run_engine, id, *event_type, data,
                                        outcome->duplicate);
    } else {
      auto request = read_set_state_request(*request_value);
      if (!request) {
        return fail(Err("invalid request at index " + std::to_string(i) + ": " + request.error()));
      }
      Uuid id = request->run_id;
      outcome = apply_flow_transition(ctx.run_engine, std::move(*request));
      if (!outcome) return fail(indexed_failure(engine_error_json(outcome.error()), i));
      written = persist_flow_transition(*conn, ctx.run_engine, id, outcome->duplicate);
    }
    if (!written) {
      return fail(indexed_failure(
          json::Object{{"code", "persistence"}, {"message", written.error()}}, i));
    }
    // One transition reply per item, in item order.
    results.push_back(transition_reply(*outcome));
  }
  // A failed commit is also rolled back and reported as an Err.
  if (auto st = sqlite::commit(*conn); !st) return fail(Err(st.error()));
  return json::Object{{"ok", true}, {"results", std::move(results)}};
}

ControlResult bind_postgres(EngineContext& ctx, const std::string& url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return Err("database_url must be a postgres:// or postgresql:// DSN");
  }
  // Connects before touching the context, so a failed connection leaves the previous binding as it
  // was.
  auto client = pg::Client::connect(url);
  if (!client) return Err(client.error());
  // The password never goes into the engine's state.
  ctx.db_location = pg::redact_url(url);
  // The SQLite connection is dropped, so handlers that test sqlite_conn no longer see it.
  ctx.sqlite_conn.reset();
  ctx.pg_client = std::make_unique<pg::Client>(std::move(*client));
  return json::Object{{"backend", "postgres"}, {"ok", true}};
}

ControlResult bind_sqlite(EngineContext& ctx, const std::string& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return Err(conn.error());
  if (int rc = sqlite3_busy_timeout(conn->handle(), 5000); rc != SQLITE_OK) {
    return Err(conn->errmsg());
  }
  if (auto st = conn->exec("PRAGMA journal_mode=WAL;"); !st) return Err(st.error());
  ctx.db_location = path;
  // The new connection replaces any earlier one, and the PostgreSQL client is released, so SQLite
  // becomes the only backend.
  ctx.sqlite_conn = std::move(*conn);
  ctx.pg_client.reset();
  return json::Object{{"backend", "sqlite"}, {"ok", true}};
}

ControlResult bind_db(EngineContext& ctx, const json::Value& payload) {
  // database_url wins when both keys are given.
  if (auto url = optional_string(payload, "database_url")) return bind_postgres(ctx, *url);
  if (auto path = optional_string(payload, "db_path")) return bind_sqlite(ctx, *path);
  return Err("missing string field db_path or database_url");
}

}  // namespace

ControlResult dispatch_fsm_op(EngineContext& ctx, std::string_view op,
                              const json::Value& payload) {
  if (op == "set_flow_state") return set_flow_state(ctx, payload);
  if (op == "set_task_state") return set_task_state(ctx, payload);
  if (op == "register_flow") return register_flow(ctx, payload);
  if (op == "register_task") return register_task(ctx, payload);
  // The checkpoint operations share one handler and differ only in the id key and the engine
  // function passed in.
  if (op == "apply_flow_checkpoint") {
    return apply_checkpoint(ctx, payload, "run_id", checkpoint_flow);
  }
  if (op == "apply_task_checkpoint") {
    return apply_checkpoint(ctx, payload, "task_run_id", checkpoint_task);
  }
  if (op == "set_task_state_persist") return set_task_state_persist(ctx, op, payload);
  if (op == "set_flow_state_persist") return set_flow_state_persist(ctx, op, payload);
  if (op == "create_flow_run_persist") return create_flow_run_persist(ctx, op, payload);
  if (op == "create_task_run_persist") return create_task_run_persist(ctx, op, payload);
  if (op == "save_flow_manifest_persist") {
    return save_flow_manifest_persist(ctx, op, payload);
  }
  if (op == "set_flow_states_persist_batch") return persist_batch(ctx, op, payload, false);
  if (op == "set_task_states_persist_batch") return persist_batch(ctx, op, payload, true);
  if (op == "bind_db") return bind_db(ctx, payload);
  // Unknown names are rejected without changing the context.
  return Err(unknown_op_text(op));
}

}  // namespace tarnvale
