/*
 * Ends, extends and reclaims leases and returns their slots to concurrency_limits. Release by id,
 * release by holder and expiry reclaim all read the lease rows first, then delete them and lower
 * the owning limit's active_slots through one decrement clamped at zero. The two releases and the
 * own-transaction reclaims run inside with_transaction. reclaim_expired_in_tx works inside a
 * transaction its caller already holds, the way acquire_leases uses it. Renewal only moves
 * expires_at and leaves slot counts untouched.
 */
#include "concurrency_ops/leases.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "concurrency_ops/mod.h"
#include "utf8/utf8.h"

namespace tarnvale {

namespace {

// The UPDATE has no time condition, so a lease that is past expires_at but not yet reclaimed gets
// the new expiry.
constexpr std::string_view kRenewSql =
    "UPDATE concurrency_leases SET expires_at = ?1 WHERE id = ?2";
constexpr std::string_view kLeaseByIdSql =
    "SELECT limit_id, occupy FROM concurrency_leases WHERE id = ?1";
constexpr std::string_view kLeasesByHolderSql =
    "SELECT id, limit_id, occupy FROM concurrency_leases WHERE holder_id = ?1";
constexpr std::string_view kExpiredLeasesSql =
    "SELECT id, limit_id, occupy FROM concurrency_leases WHERE expires_at <= ?1";
constexpr std::string_view kDeleteLeaseSql = "DELETE FROM concurrency_leases WHERE id = ?1";
// Subtracts the released slots but floors the result at zero: active 5 minus 2 gives 3, and active
// 3 minus 5 gives 0 rather than -2.
constexpr std::string_view kDecrementSql =
    "UPDATE concurrency_limits SET active_slots = CASE WHEN active_slots > ?1 "
    "THEN active_slots - ?1 ELSE 0 END, updated_at = ?2 WHERE id = ?3";

// A single string becomes a one-item list, and an array goes through string_list; an empty array
// is accepted and does nothing.
Result<std::vector<std::string>> read_lease_ids(const json::Value& payload) {
  const json::Value* ids = payload.find("lease_ids");
  if (ids && ids->as_string()) return std::vector<std::string>{*ids->as_string()};
  if (ids && ids->as_array()) return string_list(*ids->as_array());
  return Err("lease_ids must be a string or array");
}

Result<std::vector<std::string>> read_holder_ids(const json::Value& payload) {
  const json::Value* ids = payload.find("holder_ids");
  if (ids && ids->as_string()) {
    // A single holder is trimmed of Unicode whitespace, and one that is blank after trimming gives
    // an empty list rather than an error.
    std::string_view holder = utf8::trim_unicode_whitespace(*ids->as_string());
    if (holder.empty()) return std::vector<std::string>();
    return std::vector<std::string>{std::string(holder)};
  }
  if (ids && ids->as_array()) return non_empty_string_list(*ids->as_array());
  return Err("holder_ids must be a string or array");
}

// Reads every row of (id, limit_id, occupy) before anything is deleted.
Result<std::vector<LeaseRow>> select_lease_rows(sqlite::Connection& conn,
                                                std::string_view sql,
                                                std::string_view arg) {
  // The statement is local, so it is finalized when this function returns, before the caller
  // deletes any of the rows it read.
  auto stmt = prepare_bound(conn, sql, {arg});
  if (!stmt) return Err(stmt.error());
  std::vector<LeaseRow> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return Err(has_row.error());
    if (!*has_row) break;
    LeaseRow row;
    auto id = stmt->column_text(0);
    if (!id) return Err(id.error());
    row.id = std::move(*id);
    auto limit_id = stmt->column_text(1);
    if (!limit_id) return Err(limit_id.error());
    row.limit_id = std::move(*limit_id);
    auto occupy = stmt->column_int(2);
    if (!occupy) return Err(occupy.error());
    row.occupy = *occupy;
    rows.push_back(std::move(row));
  }
  return rows;
}

Status give_back(sqlite::Connection& conn, std::string_view limit_id, int64_t slots,
                 std::string_view now_text) {
  auto r = run_bound(conn, kDecrementSql, {slots, now_text, limit_id});
  if (!r) return Err(r.error());
  return {};
}

// Deletes one lease and gives its slots back.
Status end_lease(sqlite::Connection& conn, const LeaseRow& row, std::string_view now_text) {
  // Both writes use the occupy read before the delete, and they run in the caller's transaction.
  if (auto r = run_bound(conn, kDeleteLeaseSql, {std::string_view(row.id)}); !r) {
    return Err(r.error());
  }
  return give_back(conn, row.limit_id, row.occupy, now_text);
}

json::Value released_reply(uint64_t released) {
  json::Object o;
  o.emplace("ok", true);
  o.emplace("released", released);
  return json::Value(std::move(o));
}

Result<uint64_t> reclaim_in_own_tx(sqlite::Connection& conn, UtcTime now) {
  const std::string now_text = format_timestamp(now);
  return sqlite::with_transaction(conn,
                                  [&] { return reclaim_expired_in_tx(conn, now_text); });
}

}  // namespace

Result<json::Value> renew_leases(sqlite::Connection& conn, const json::Value& payload) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  auto ids = read_lease_ids(payload);
  if (!ids) return Err(ids.error());
  // Every renewed id gets the same expiry from one duration floored at one second, so 0.5 s
  // becomes 1000 ms.
  double duration = number_key(payload, "lease_duration").value_or(300.0);
  if (duration < 1.0) duration = 1.0;
  auto now = parse_now(string_key(payload, "now"));
  if (!now) return Err(now.error());

  auto expires_at = lease_expiry_text(*now, std::trunc(duration * 1000.0));
  if (!expires_at) return Err(expires_at.error());

  uint64_t renewed = 0;
  // No transaction or reclaim runs here. Each id is updated on its own, and the count sums the
  // rows changed, so an unknown id adds 0 and a repeated id counts each time.
  for (const std::string& id : *ids) {
    auto changed = run_bound(conn, kRenewSql,
                             {std::string_view(*expires_at), std::string_view(id)});
    if (!changed) return Err(changed.error());
    renewed += static_cast<uint64_t>(*changed);
  }

  json::Object o;
  o.emplace("expires_at", std::move(*expires_at));
  o.emplace("ok", true);
  o.emplace("renewed", renewed);
  return json::Value(std::move(o));
}

Result<json::Value> release_leases(sqlite::Connection& conn, const json::Value& payload) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  auto ids = read_lease_ids(payload);
  if (!ids) return Err(ids.error());
  auto now = parse_now(string_key(payload, "now"));
  if (!now) return Err(now.error());
  const std::string now_text = format_timestamp(*now);

  auto released = sqlite::with_transaction(conn, [&]() -> Result<uint64_t> {
    uint64_t count = 0;
    for (const std::string& id : *ids) {
      auto stmt = prepare_bound(conn, kLeaseByIdSql, {std::string_view(id)});
      if (!stmt) return Err(stmt.error());
      auto has_row = stmt->step();
      if (!has_row) return Err(has_row.error());
      // An id with no lease, or one already removed earlier in this list, is skipped and not
      // counted, so a repeated id is released once.
      if (!*has_row) continue;
      LeaseRow row;
      row.id = id;
      auto limit_id = stmt->column_text(0);
      if (!limit_id) return Err(limit_id.error());
      row.limit_id = std::move(*limit_id);
      auto occupy = stmt->column_int(1);
      if (!occupy) return Err(occupy.error());
      row.occupy = *occupy;
      *stmt = sqlite::Statement();  // finalized before the writes
      if (auto st = end_lease(conn, row, now_text); !st) return Err(st.error());
      ++count;
    }
    return count;
  });
  if (!released) return Err(released.error());
  return released_reply(*released);
}

Result<json::Value> release_leases_by_holders(sqlite::Connection& conn,
                                              const json::Value& payload) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  auto holders = read_holder_ids(payload);
  if (!holders) return Err(holders.error());
  // An empty holder list answers 0 before now is parsed, so a bad now goes unreported in that
  // case.
  if (holders->empty()) return released_reply(0);
  auto now = parse_now(string_key(payload, "now"));
  if (!now) return Err(now.error());
  const std::string now_text = format_timestamp(*now);

  auto released = sqlite::with_transaction(conn, [&]() -> Result<uint64_t> {
    uint64_t count = 0;
    for (const std::string& holder : *holders) {
      auto rows = select_lease_rows(conn, kLeasesByHolderSql, holder);
      if (!rows) return Err(rows.error());
      // A holder's leases are given back one at a time, unlike reclaim, which totals them per
      // limit first.
      for (const LeaseRow& row : *rows) {
        if (auto st = end_lease(conn, row, now_text); !st) return Err(st.error());
        ++count;
      }
    }
    return count;
  });
  if (!released) return Err(released.error());
  return released_reply(*released);
}

Result<uint64_t> reclaim_expired_in_tx(sqlite::Connection& conn, std::string_view now_text) {
  // A lease counts as expired when expires_at is at or before now, compared as stored text against
  // the formatted now.
  auto rows = select_lease_rows(conn, kExpiredLeasesSql, now_text);
  if (!rows) return Err(rows.error());

  // Per-limit totals saturate: a total past the 64-bit range exceeds any
  // active_slots, so the decrement brings that limit to 0 either way.
  std::map<std::string, int64_t> totals;
  for (const LeaseRow& row : *rows) {
    if (auto r = run_bound(conn, kDeleteLeaseSql, {std::string_view(row.id)}); !r) {
      return Err(r.error());
    }
    // Slots are summed per limit so that each limit gets one decrement: leases of 2 and 3 on one
    // limit make a single give-back of 5, applied in ascending limit id order by the map.
    int64_t& total = totals[row.limit_id];
    if (__builtin_add_overflow(total, row.occupy, &total)) {
      total = row.occupy > 0 ? std::numeric_limits<int64_t>::max()
                             : std::numeric_limits<int64_t>::min();
    }
  }
  for (const auto& [limit_id, total] : totals) {
    if (auto st = give_back(conn, limit_id, total, now_text); !st) return Err(st.error());
  }
  // The count is of leases deleted, not of limits touched.
  return static_cast<uint64_t>(rows->size());
}

Result<uint64_t> reclaim_expired_for_request(sqlite::Connection& conn,
                                             const std::string* now_text) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  // now_text may be null; parse_now settles the time, and a parse error ends the call before any
  // transaction starts.
  auto now = parse_now(now_text);
  if (!now) return Err(now.error());
  return reclaim_in_own_tx(conn, *now);
}

Result<uint64_t> reclaim_expired_leases(sqlite::Connection& conn, UtcTime now) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  return reclaim_in_own_tx(conn, now);
}

}  // namespace tarnvale
