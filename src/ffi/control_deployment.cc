// The sixteen deployment control operations: backend choice, key reading
// with its defaults and clamps, and the mapping of body errors to replies.
#include <cstdint>
#include <optional>
#include <string>

#include "concurrency_ops/mod.h"
#include "deployment_ops/claim.h"
#include "deployment_ops/deployments.h"
#include "deployment_ops/maintenance.h"
#include "deployment_ops/runs.h"
#include "deployment_ops/tick.h"
#include "deployment_ops_pg/deployment_ops_pg.h"
#include "ffi/dispatchers.h"
#include "ffi/helpers.h"
#include "gate_ops/gate_ops.h"
#include "pg/pg.h"
#include "time/time.h"

namespace tarnvale {
namespace {

// dispatch_deployment_op routes each operation name to a handler that reads its keys from the
// request and calls one storage body. claim_next, attach, mark_started and mark_finished use the
// PostgreSQL client when one is bound and the shared SQLite connection otherwise; claim_next
// serves both claim names. Every other name goes through sqlite_only, which answers with
// fallback_reply while PostgreSQL is bound. A missing required key always becomes an Err, which
// goes out in the dispatch envelope. Some body failures also become an Err, while others become an
// ok:false reply built by error_value.
Result<std::string> required_text(const json::Value& request, std::string_view key) {
  if (auto s = optional_string(request, key)) return std::move(*s);
  return Err("missing string field " + std::string(key));
}

// An integer that fits 64 signed bits, else the default; then at least 1.
int64_t seconds_key(const json::Value& request, std::string_view key, int64_t fallback) {
  // Stays the fallback when the key is absent, holds neither integer form, or holds an unsigned
  // value above INT64_MAX, which would otherwise wrap negative.
  int64_t value = fallback;
  if (const json::Value* v = request.find(key)) {
    // The unsigned form is tried first, so only values it does not match reach the signed branch.
    if (const uint64_t* u = v->as_u64()) {
      if (*u <= static_cast<uint64_t>(INT64_MAX)) value = static_cast<int64_t>(*u);
    } else if (const int64_t* i = v->as_i64()) {
      value = *i;
    }
  }
  // Example: an absent lease_seconds gives 30, 0 or -5 gives 1, and 45 stays 45.
  return value < 1 ? 1 : value;
}

// Returned as a successful ControlResult, so this object becomes the reply unchanged with ok
// false, instead of going out in the dispatch envelope the way an Err does.
json::Value error_value(std::string_view code, std::string message) {
  return json::Object{{"error", json::Object{{"code", std::string(code)},
                                             {"message", std::move(message)}}},
                      {"ok", false}};
}

json::Value ok_with(std::string_view key, json::Value value) {
  return json::Object{{std::string(key), std::move(value)}, {"ok", true}};
}

// Only the exact name deployment_claim_next gets the longer text; deployment_claim_next_wait gets
// the generic one.
std::string bind_db_text(std::string_view op) {
  if (op == "deployment_claim_next") {
    return "deployment_claim_next requires bind_db (shared SQLite connection)";
  }
  return std::string(op) + " requires bind_db";
}

// A claim that finds no run still succeeds, replying with "run": null.
json::Value run_or_null(std::optional<json::Value> run) {
  return ok_with("run", run ? std::move(*run) : json::Value());
}

// ---- the five operations with a PostgreSQL body ----

ControlResult claim_next(EngineContext& ctx, std::string_view op, const json::Value& request) {
  // worker_name is required, lease_seconds defaults to 30 and is at least 1, and work_pool_id is
  // passed through as an empty optional when absent.
  auto worker = required_text(request, "worker_name");
  if (!worker) return Err(worker.error());
  int64_t lease_seconds = seconds_key(request, "lease_seconds", 30);
  auto pool = optional_string(request, "work_pool_id");
  Result<std::optional<json::Value>> run;
  // PostgreSQL is checked first. bind_postgres and bind_sqlite each reset the other backend, so
  // normally only one of the two is set.
  if (ctx.pg_client) {
    run = claim_next_run_pg(*ctx.pg_client, *worker, lease_seconds, pool);
  } else if (ctx.sqlite_conn) {
    run = claim_next_run(*ctx.sqlite_conn, *worker, lease_seconds, pool);
  } else {
    return Err(bind_db_text(op));
  }
  // A failed claim becomes an ok:false reply with code "deployment", while a missing worker_name
  // is an Err.
  if (!run) return error_value("deployment", run.error());
  return run_or_null(std::move(*run));
}

ControlResult attach(EngineContext& ctx, std::string_view op, const json::Value& request) {
  auto run_id = required_text(request, "deployment_run_id");
  if (!run_id) return Err(run_id.error());
  auto flow_run_id = required_text(request, "flow_run_id");
  if (!flow_run_id) return Err(flow_run_id.error());
  // Unlike claim_next, a storage failure here goes out as an Err, not as a coded reply.
  Status done;
  if (ctx.pg_client) {
    done = attach_flow_run_pg(*ctx.pg_client, *run_id, *flow_run_id);
  } else if (ctx.sqlite_conn) {
    done = attach_flow_run(*ctx.sqlite_conn, *run_id, *flow_run_id);
  } else {
    return Err(bind_db_text(op));
  }
  if (!done) return Err(done.error());
  return ok_reply();
}

ControlResult mark_started(EngineContext& ctx, std::string_view op, const json::Value& request) {
  auto run_id = required_text(request, "deployment_run_id");
  if (!run_id) return Err(run_id.error());
  Status done;
  if (ctx.pg_client) {
    done = mark_run_started_pg(*ctx.pg_client, *run_id);
  } else if (ctx.sqlite_conn) {
    done = mark_run_started(*ctx.sqlite_conn, *run_id);
  } else {
    return Err(bind_db_text(op));
  }
  if (!done) return Err(done.error());
  return ok_reply();
}

ControlResult mark_finished(EngineContext& ctx, std::string_view op, const json::Value& request) {
  auto run_id = required_text(request, "deployment_run_id");
  if (!run_id) return Err(run_id.error());
  auto status = required_text(request, "status");
  if (!status) return Err(status.error());
  // flow_run_id and error are optional. The status text is not checked here and reaches the body
  // as given.
  auto flow_run_id = optional_string(request, "flow_run_id");
  auto error = optional_string(request, "error");
  Status done;
  if (ctx.pg_client) {
    done = mark_run_finished_pg(*ctx.pg_client, *run_id, *status, flow_run_id, error);
  } else if (ctx.sqlite_conn) {
    done = mark_run_finished(*ctx.sqlite_conn, *run_id, *status, flow_run_id, error);
  } else {
    return Err(bind_db_text(op));
  }
  if (!done) return Err(done.error());
  return ok_reply();
}

// ---- the eleven SQLite-only operations (connection already checked) ----

ControlResult create(sqlite::Connection& conn, const json::Value& request) {
  // The whole request goes to the body, which reads its own keys.
  auto deployment = create_deployment(conn, request);
  if (!deployment) return error_value("deployment", deployment.error());
  return ok_with("deployment", std::move(*deployment));
}

ControlResult update(sqlite::Connection& conn, const json::Value& request) {
  auto deployment = update_deployment(conn, request);
  if (!deployment) {
    // not_found is recognised only by this exact error text; any other wording falls back to the
    // "deployment" code.
    bool not_found = deployment.error() == "deployment not found";
    return error_value(not_found ? "not_found" : "deployment", deployment.error());
  }
  return ok_with("deployment", std::move(*deployment));
}

ControlResult get_run(sqlite::Connection& conn, const json::Value& request) {
  auto run_id = required_text(request, "deployment_run_id");
  if (!run_id) return Err(run_id.error());
  auto run = get_deployment_run(conn, *run_id);
  if (!run) return error_value("deployment", run.error());
  return ok_with("run", std::move(*run));
}

ControlResult trigger(sqlite::Connection& conn, const json::Value& request) {
  auto deployment_id = required_text(request, "deployment_id");
  if (!deployment_id) return Err(deployment_id.error());
  // Null when the request has no parameters key.
  const json::Value* parameters = request.find("parameters");
  auto idempotency_key = optional_string(request, "idempotency_key");
  ParentLinks links{optional_string(request, "parent_flow_run_id"),
                    optional_string(request, "parent_task_run_id"),
                    optional_string(request, "parent_deployment_run_id")};
  std::optional<ParentLinks> parents;
  // The body gets ParentLinks only when at least one parent id is present, otherwise an empty
  // optional rather than three empty fields.
  if (links.parent_flow_run_id || links.parent_task_run_id || links.parent_deployment_run_id) {
    parents = std::move(links);
  }
  auto run = trigger_deployment_run(conn, *deployment_id, parameters, idempotency_key, parents);
  if (!run) {
    const std::string& text = run.error();
    // Exact texts choose the code: "deployment not found" gives not_found, "deployment is paused"
    // gives paused, and anything else gives deployment.
    std::string_view code = text == "deployment not found"   ? "not_found"
                            : text == "deployment is paused" ? "paused"
                                                             : "deployment";
    return error_value(code, text);
  }
  return ok_with("run", std::move(*run));
}

ControlResult cancel_by_parent(sqlite::Connection& conn, const json::Value& request) {
  auto parent = required_text(request, "parent_flow_run_id");
  if (!parent) return Err(parent.error());
  auto cancelled = cancel_runs_by_parent_flow(conn, *parent);
  if (!cancelled) return error_value("deployment", cancelled.error());
  return ok_with("cancelled", std::move(*cancelled));
}

ControlResult heartbeat(sqlite::Connection& conn, const json::Value& request) {
  auto worker = required_text(request, "worker_name");
  if (!worker) return Err(worker.error());
  // work_pool_id is optional. A failure is an Err and success is a bare ok_reply.
  auto done = worker_heartbeat(conn, *worker, optional_string(request, "work_pool_id"));
  if (!done) return Err(done.error());
  return ok_reply();
}

template <class F>
ControlResult count_reply(std::string_view key, F&& body) {
  // Runs the body lambda and puts its count under the given key; a failure is an Err.
  Result<uint64_t> n = body();
  if (!n) return Err(n.error());
  return ok_with(key, *n);
}

ControlResult maintenance(EngineContext& ctx, const json::Value& request) {
  // Dereferenced without a check, because sqlite_only has already returned when there is no
  // connection.
  sqlite::Connection& conn = *ctx.sqlite_conn;
  // The three steps run in this order with no transaction opened here. The first failure returns
  // an Err and skips the later steps, but the earlier ones are not undone.
  auto summary = run_deployment_maintenance(conn, seconds_key(request, "stale_after_seconds", 120));
  if (!summary) return Err(summary.error());
  auto gates = tick_gate_tasks(conn, ctx.run_engine);
  if (!gates) return Err(gates.error());
  // Leases are judged expired against the current UTC time.
  auto leases = reclaim_expired_leases(conn, utc_now());
  if (!leases) return Err(leases.error());
  json::Object* s = summary->as_object();
  // The two counts are merged into the maintenance summary object and replace any keys of the same
  // name.
  s->insert_or_assign("gates_promoted", *gates);
  s->insert_or_assign("gcl_reclaimed", *leases);
  return ok_with("summary", std::move(*summary));
}

ControlResult sqlite_only(EngineContext& ctx, std::string_view op, const json::Value& request) {
  // Checked before the SQLite connection, so a bound PostgreSQL client always yields
  // fallback_reply for these operations.
  if (ctx.pg_client) return fallback_reply(op);
  if (!ctx.sqlite_conn) return Err(bind_db_text(op));
  sqlite::Connection& conn = *ctx.sqlite_conn;
  if (op == "deployment_create") return create(conn, request);
  if (op == "deployment_update") return update(conn, request);
  if (op == "deployment_get_run") return get_run(conn, request);
  if (op == "deployment_trigger_run") return trigger(conn, request);
  if (op == "deployment_cancel_by_parent_flow") return cancel_by_parent(conn, request);
  if (op == "deployment_worker_heartbeat") return heartbeat(conn, request);
  if (op == "deployment_reap_stale_workers") {
    // Workers count as stale after 120 seconds unless the request says otherwise, and the
    // threshold is at least 1.
    int64_t stale = seconds_key(request, "stale_after_seconds", 120);
    return count_reply("reaped", [&] { return reap_stale_workers(conn, stale); });
  }
  if (op == "deployment_reclaim_expired") {
    return count_reply("reclaimed", [&] { return reclaim_expired_claims(conn); });
  }
  if (op == "deployment_tick_schedules") {
    return count_reply("triggered", [&] { return tick_deployment_schedules(conn); });
  }
  // Takes the context rather than the connection because gate ticking also needs the run engine.
  if (op == "deployment_maintenance") return maintenance(ctx, request);
  // "task_tick_gate_tasks"
  return count_reply("promoted", [&] { return tick_gate_tasks(conn, ctx.run_engine); });
}

}  // namespace

ControlResult dispatch_deployment_op(EngineContext& ctx, std::string_view op,
                                     const json::Value& request) {
  if (op == "deployment_claim_next" || op == "deployment_claim_next_wait") {
    return claim_next(ctx, op, request);
  }
  if (op == "deployment_attach_flow_run") return attach(ctx, op, request);
  if (op == "deployment_mark_run_started") return mark_started(ctx, op, request);
  if (op == "deployment_mark_run_finished") return mark_finished(ctx, op, request);
  // This list must match the names tested in sqlite_only. A name listed here but not tested there
  // falls through to the gate tick at its end.
  if (op == "deployment_create" || op == "deployment_update" || op == "deployment_get_run" ||
      op == "deployment_trigger_run" || op == "deployment_cancel_by_parent_flow" ||
      op == "deployment_worker_heartbeat" || op == "deployment_reap_stale_workers" ||
      op == "deployment_reclaim_expired" || op == "deployment_tick_schedules" ||
      op == "deployment_maintenance" || op == "task_tick_gate_tasks") {
    return sqlite_only(ctx, op, request);
  }
  // Any name not listed above is rejected as unknown without touching the context.
  return Err(unknown_op_text(op));
}

}  // namespace tarnvale
