/*
 * Grants leases against named concurrency limits stored in SQLite. acquire_leases parses the
 * payload with read_acquire_request, opens an immediate transaction and hands off to decide_in_tx.
 * That function reclaims expired leases, loads each named limit with find_acquire_limit, filters
 * them in resolve_limits, tests room in check_capacity and then writes rows through grant_leases.
 * Each step yields either data for the next step or a finished JSON reply. Only a grant sets
 * should_commit, so a refusal, skip or error leaves the database as it was before the transaction
 * began.
 */
#include "concurrency_ops/acquire.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "concurrency_ops/leases.h"
#include "concurrency_ops/mod.h"
#include "uuid/uuid.h"

namespace tarnvale {

namespace {

// find_acquire_limit reads these six columns by position, so their order here fixes the indexes 0
// to 5 used there.
constexpr std::string_view kFindSql =
    "SELECT id, name, limit_slots, active_slots, slot_decay_per_second, active "
    "FROM concurrency_limits WHERE name = ?1";
constexpr std::string_view kInsertLeaseSql =
    "INSERT INTO concurrency_leases(id, limit_id, occupy, holder_type, holder_id, "
    "acquired_at, expires_at, mode) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Adds occupy with no ceiling of its own; check_capacity must already have shown that the sum fits
// under limit_slots.
constexpr std::string_view kRaiseSql =
    "UPDATE concurrency_limits SET active_slots = active_slots + ?1, updated_at = ?2 "
    "WHERE id = ?3";

// {"lease_ids":[...],"leases":[...],["name":N,]"ok":true,"status":S}
json::Value status_reply(const char* status, json::Array lease_ids, json::Array leases,
                         const std::string* name) {
  json::Object o;
  o.emplace("lease_ids", std::move(lease_ids));
  o.emplace("leases", std::move(leases));
  // name is set only for denied and would_block replies, to name the limit that stopped the
  // request; acquired and bypassed pass nullptr.
  if (name) o.emplace("name", *name);
  o.emplace("ok", true);
  o.emplace("status", status);
  return json::Value(std::move(o));
}

// {"error":{"code":C,["message":M,]"name":N},"ok":false,"status":S}
json::Value failure_reply(const char* status, const char* code, const char* message,
                          const std::string& name) {
  json::Object error;
  error.emplace("code", code);
  if (message) error.emplace("message", message);
  error.emplace("name", name);
  json::Object o;
  o.emplace("error", std::move(error));
  o.emplace("ok", false);
  o.emplace("status", status);
  return json::Value(std::move(o));
}

// The lease time in milliseconds before it is made whole, or NaN when it
// cannot be computed.
double lease_millis(const AcquireRequest& request, const ConcurrencyLimit& limit) {
  // Concurrency leases last the requested duration, truncated to whole milliseconds: 2.5 s gives
  // 2500 and 1.0004 s gives 1000.
  if (request.mode == AcquireMode::kConcurrency) {
    return std::trunc(request.lease_duration * 1000.0);
  }
  // Rate-limit leases last as long as the limit takes to decay the occupied slots: occupy 3 at 2
  // per second gives 1500 ms, and occupy 1 at 3 per second gives ceil(333.3), which is 334 ms.
  const double decay = limit.slot_decay_per_second.value_or(0.0);
  // A missing or zero decay would divide by zero, so NaN is returned and passed on unchanged to
  // lease_expiry_text.
  if (decay == 0.0) return std::numeric_limits<double>::quiet_NaN();
  return std::ceil(static_cast<double>(request.occupy) / decay * 1000.0);
}

}  // namespace

const char* acquire_mode_text(AcquireMode mode) {
  return mode == AcquireMode::kRateLimit ? "rate_limit" : "concurrency";
}

Result<AcquireRequest> read_acquire_request(const json::Value& payload) {
  AcquireRequest req;

  // occupy is optional, and only integers are checked; a value that is neither u64 nor i64 leaves
  // the default of 1.
  if (const json::Value* occupy = payload.find("occupy")) {
    if (const uint64_t* u = occupy->as_u64()) {
      // Zero is refused, and so is any count above the int64_t maximum, because occupy is stored
      // and summed as int64_t.
      if (*u == 0 || *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Err("occupy must be > 0");
      }
      req.occupy = static_cast<int64_t>(*u);
    } else if (occupy->as_i64()) {
      return Err("occupy must be > 0");  // the reader holds only negatives as i64
    }
  }

  if (const std::string* mode = string_key(payload, "mode")) {
    if (*mode == "concurrency") {
      req.mode = AcquireMode::kConcurrency;
    } else if (*mode == "rate_limit") {
      req.mode = AcquireMode::kRateLimit;
    } else {
      return Err("mode must be concurrency or rate_limit");
    }
  }

  // A bare string names one limit. An array goes through string_list and must leave at least one
  // name. Any other type, or no names key, is an error.
  const json::Value* names = payload.find("names");
  if (names && names->as_string()) {
    req.names.push_back(*names->as_string());
  } else if (names && names->as_array()) {
    req.names = string_list(*names->as_array());
    if (req.names.empty()) return Err("names must be non-empty");
  } else {
    return Err("names must be a string or array");
  }
  // Sorting and removing duplicates fixes the order in which limits are looked up, checked and
  // leased. ["b","a","b"] becomes ["a","b"], so a strict request reports the first failing name in
  // byte order.
  std::sort(req.names.begin(), req.names.end());
  req.names.erase(std::unique(req.names.begin(), req.names.end()), req.names.end());

  req.lease_duration = number_key(payload, "lease_duration").value_or(300.0);
  // Durations under one second are raised to one, so 0.2 becomes 1.0; renew_leases applies the
  // same floor.
  if (req.lease_duration < 1.0) req.lease_duration = 1.0;
  req.strict = bool_key(payload, "strict").value_or(false);
  if (const std::string* t = string_key(payload, "holder_type")) req.holder_type = *t;
  if (const std::string* h = string_key(payload, "holder_id")) req.holder_id = *h;

  auto now = parse_now(string_key(payload, "now"));
  if (!now) return Err(now.error());
  req.now = *now;
  return req;
}

Result<std::optional<ConcurrencyLimit>> find_acquire_limit(sqlite::Connection& conn,
                                                           std::string_view name) {
  auto stmt = prepare_bound(conn, kFindSql, {name});
  if (!stmt) return Err(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return Err(has_row.error());
  // A missing row is not an error: the name maps to an empty optional, which resolve_limits turns
  // into "missing" or a skip.
  if (!*has_row) return std::optional<ConcurrencyLimit>();

  ConcurrencyLimit limit;
  auto id = stmt->column_text(0);
  if (!id) return Err(id.error());
  limit.id = std::move(*id);
  auto found_name = stmt->column_text(1);
  if (!found_name) return Err(found_name.error());
  limit.name = std::move(*found_name);
  auto limit_slots = stmt->column_int(2);
  if (!limit_slots) return Err(limit_slots.error());
  limit.limit_slots = *limit_slots;
  auto active_slots = stmt->column_int(3);
  if (!active_slots) return Err(active_slots.error());
  limit.active_slots = *active_slots;
  // slot_decay_per_second may be NULL (no decay), a REAL, or an INTEGER widened to double; any
  // other storage type is reported as a column type error.
  switch (stmt->column_type(4)) {
    case SQLITE_NULL:
      break;
    case SQLITE_FLOAT: {
      auto d = stmt->column_double(4);
      if (!d) return Err(d.error());
      limit.slot_decay_per_second = *d;
      break;
    }
    case SQLITE_INTEGER: {
      auto i = stmt->column_int(4);
      if (!i) return Err(i.error());
      limit.slot_decay_per_second = static_cast<double>(*i);
      break;
    }
    default:
      return Err(stmt->column_type_error(4));
  }
  auto active = stmt->column_int(5);
  if (!active) return Err(active.error());
  limit.active = *active != 0;
  return std::optional<ConcurrencyLimit>(std::move(limit));
}

KeptOrReply resolve_limits(
    std::vector<std::pair<std::string, std::optional<ConcurrencyLimit>>> found,
    bool strict) {
  std::vector<ConcurrencyLimit> kept;
  for (auto& [name, limit] : found) {
    if (!limit) {
      // The missing reply carries the requested name, because there is no row to take one from.
      if (strict) return failure_reply("missing", "missing_limit", nullptr, name);
      continue;
    }
    if (!limit->active) {
      if (strict) return failure_reply("inactive", "inactive_limit", nullptr, limit->name);
      continue;
    }
    kept.push_back(std::move(*limit));
  }
  return kept;
}

std::optional<json::Value> check_capacity(const std::vector<ConcurrencyLimit>& kept,
                                          int64_t occupy, AcquireMode mode) {
  // Every kept limit is checked for a decay before any capacity test, so a missing decay on the
  // last limit is reported ahead of a full first limit.
  if (mode == AcquireMode::kRateLimit) {
    for (const ConcurrencyLimit& limit : kept) {
      if (!limit.slot_decay_per_second) {
        return failure_reply("decay_required", "decay_required",
                             "rate_limit requires slot_decay_per_second on all limits",
                             limit.name);
      }
    }
  }
  for (const ConcurrencyLimit& limit : kept) {
    // A limit of zero slots refuses outright as "denied", while a limit that is merely full gives
    // "would_block".
    if (limit.limit_slots == 0) return status_reply("denied", {}, {}, &limit.name);
    // A sum past the signed 64-bit range exceeds every limit.
    int64_t wanted;
    // Example: limit_slots 5, active_slots 4 and occupy 2 give 6 > 5, which is would_block; with
    // active_slots 3 the sum is 5 and the limit has room.
    if (__builtin_add_overflow(limit.active_slots, occupy, &wanted) ||
        wanted > limit.limit_slots) {
      return status_reply("would_block", {}, {}, &limit.name);
    }
  }
  return std::nullopt;
}

Result<Grant> grant_leases(sqlite::Connection& conn, const AcquireRequest& request,
                           const std::vector<ConcurrencyLimit>& kept,
                           std::string_view now_text) {
  const char* mode = acquire_mode_text(request.mode);
  Grant grant;
  for (const ConcurrencyLimit& limit : kept) {
    // Each lease gets a fresh random v4 id, and its expiry runs from the request's now, not from
    // the database clock.
    const std::string lease_id = uuid_to_string(new_uuid_v4());
    auto expires_at = lease_expiry_text(request.now, lease_millis(request, limit));
    if (!expires_at) return Err(expires_at.error());

    // The lease row and the slot raise are written per limit. If a later limit fails, the error
    // returns and acquire_leases rolls back the leases already written.
    auto inserted = run_bound(
        conn, kInsertLeaseSql,
        {std::string_view(lease_id), std::string_view(limit.id), request.occupy,
         opt_text_arg(request.holder_type), opt_text_arg(request.holder_id), now_text,
         std::string_view(*expires_at), std::string_view(mode)});
    if (!inserted) return Err(inserted.error());
    auto raised = run_bound(conn, kRaiseSql,
                            {request.occupy, now_text, std::string_view(limit.id)});
    if (!raised) return Err(raised.error());

    json::Object lease;
    lease.emplace("expires_at", std::move(*expires_at));
    lease.emplace("lease_id", lease_id);
    lease.emplace("limit_id", limit.id);
    lease.emplace("mode", mode);
    lease.emplace("name", limit.name);
    lease.emplace("occupy", request.occupy);
    // lease_ids and leases are appended in step, so index i of each describes the same lease, in
    // name order.
    grant.lease_ids.emplace_back(lease_id);
    grant.leases.emplace_back(std::move(lease));
  }
  return grant;
}

namespace {

// Steps 5 to 10 inside the open transaction. A granted result carries the
// reply with should_commit set; every other reply is rolled back.
struct Decision {
  json::Value reply;
  bool should_commit = false;
};

// Fills `out` (an out parameter: returning the decision inside a Result
// trips GCC 12's maybe-uninitialized analysis of std::variant).
Status decide_in_tx(sqlite::Connection& conn, const AcquireRequest& request,
                    std::string_view now_text, Decision& out) {
  // Expired leases are reclaimed first, so capacity is judged against live leases only.
  if (auto r = reclaim_expired_in_tx(conn, now_text); !r) return Err(r.error());

  std::vector<std::pair<std::string, std::optional<ConcurrencyLimit>>> found;
  for (const std::string& name : request.names) {
    auto limit = find_acquire_limit(conn, name);
    if (!limit) return Err(limit.error());
    found.emplace_back(name, std::move(*limit));
  }

  KeptOrReply resolved = resolve_limits(std::move(found), request.strict);
  if (auto* reply = std::get_if<json::Value>(&resolved)) {
    out.reply = std::move(*reply);
    return {};
  }
  auto& kept = std::get<std::vector<ConcurrencyLimit>>(resolved);
  // A non-strict request whose names were all missing or inactive ends here as "bypassed", with no
  // leases.
  if (kept.empty()) {
    out.reply = status_reply("bypassed", {}, {}, nullptr);
    return {};
  }

  if (auto refusal = check_capacity(kept, request.occupy, request.mode)) {
    out.reply = std::move(*refusal);
    return {};
  }

  auto grant = grant_leases(conn, request, kept, now_text);
  if (!grant) return Err(grant.error());
  out.reply = status_reply("acquired", std::move(grant->lease_ids), std::move(grant->leases),
                           nullptr);
  out.should_commit = true;
  return {};
}

}  // namespace

Result<json::Value> acquire_leases(sqlite::Connection& conn, const json::Value& payload) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  auto request = read_acquire_request(payload);
  if (!request) return Err(request.error());
  const std::string now_text = format_timestamp(request->now);

  // BEGIN IMMEDIATE takes the write lock before the limits are read, so no other connection can
  // change active_slots between the capacity check and the raise.
  if (auto st = sqlite::begin_immediate(conn); !st) return Err(st.error());
  Decision decision;
  if (auto st = decide_in_tx(conn, *request, now_text, decision); !st) {
    sqlite::rollback_if_active(conn);
    return Err(st.error());
  }
  // Only a grant is kept: every other answer undoes the reclaim as well.
  if (!decision.should_commit) {
    sqlite::rollback_if_active(conn);
    return std::move(decision.reply);
  }
  // A failed commit is rolled back too, and the caller gets the error instead of the granted
  // leases.
  if (auto st = sqlite::commit(conn); !st) {
    sqlite::rollback_if_active(conn);
    return Err(st.error());
  }
  return std::move(decision.reply);
}

}  // namespace tarnvale
