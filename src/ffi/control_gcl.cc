// The "gcl_" control operations: routing checks, then the bodies of
// concurrency_ops on the engine's SQLite connection.
#include <optional>
#include <string>

#include "concurrency_ops/acquire.h"
#include "concurrency_ops/leases.h"
#include "concurrency_ops/limits.h"
#include "concurrency_ops/mod.h"
#include "ffi/dispatchers.h"

namespace tarnvale {

namespace {

// Each value matches one name in match_gcl_op and one case in run_gcl_op.
enum class GclOp {
  kUpsert, kGet, kList, kDelete, kAcquire, kRenew, kRelease, kReleaseByHolders,
  kReclaimExpired,
};

// Exact match only. Any other name beginning "gcl_" yields none, and dispatch_gcl_op then answers
// with the unknown-op text.
std::optional<GclOp> match_gcl_op(std::string_view op) {
  if (op == "gcl_upsert") return GclOp::kUpsert;
  if (op == "gcl_get") return GclOp::kGet;
  if (op == "gcl_list") return GclOp::kList;
  if (op == "gcl_delete") return GclOp::kDelete;
  if (op == "gcl_acquire") return GclOp::kAcquire;
  if (op == "gcl_renew") return GclOp::kRenew;
  if (op == "gcl_release") return GclOp::kRelease;
  if (op == "gcl_release_by_holders") return GclOp::kReleaseByHolders;
  if (op == "gcl_reclaim_expired") return GclOp::kReclaimExpired;
  return std::nullopt;
}

ControlResult run_gcl_op(GclOp op, sqlite::Connection& conn, const json::Value& payload) {
  switch (op) {
    case GclOp::kUpsert: {
      auto limit = upsert_limit(conn, payload);
      if (!limit) return Err(limit.error());
      json::Object o;
      // Upsert wraps the stored limit under "limit" next to "ok". Most other cases return their
      // callee's result unchanged.
      o.emplace("limit", std::move(*limit));
      o.emplace("ok", true);
      return json::Value(std::move(o));
    }
    case GclOp::kGet:
      // dispatch_gcl_op has already checked that "name" is present for get and delete, and this
      // dereference relies on that check coming first.
      return get_limit(conn, *string_key(payload, "name"));
    case GclOp::kList:
      return list_limits(conn);
    case GclOp::kDelete:
      return delete_limit(conn, *string_key(payload, "name"));
    case GclOp::kAcquire:
      return acquire_leases(conn, payload);
    case GclOp::kRenew:
      return renew_leases(conn, payload);
    case GclOp::kRelease:
      return release_leases(conn, payload);
    case GclOp::kReleaseByHolders:
      return release_leases_by_holders(conn, payload);
    case GclOp::kReclaimExpired: {
      // The optional "now" is handed on as it is, so what an absent key means is up to
      // reclaim_expired_for_request.
      auto count = reclaim_expired_for_request(conn, string_key(payload, "now"));
      if (!count) return Err(count.error());
      json::Object o;
      o.emplace("ok", true);
      o.emplace("reclaimed", *count);
      return json::Value(std::move(o));
    }
  }
  // The switch covers every enumerator, so this is reached only for a value outside them.
  return Err(std::string("unreachable gcl op"));
}

}  // namespace

ControlResult dispatch_gcl_op(EngineContext& ctx, std::string_view op,
                              const json::Value& payload) {
  // The name is matched before the database check, so an unknown name reports itself even when no
  // database is bound.
  std::optional<GclOp> matched = match_gcl_op(op);
  if (!matched) return Err(unknown_op_text(op));
  if (!ctx.sqlite_conn) return Err(std::string(op) + " requires bind_db");
  if ((*matched == GclOp::kGet || *matched == GclOp::kDelete) &&
      !string_key(payload, "name")) {
    return Err("missing name");
  }
  return run_gcl_op(*matched, *ctx.sqlite_conn, payload);
}

}  // namespace tarnvale
