/*
 * Keeps named limits in the concurrency_limits table. upsert_limit reads and checks a payload into
 * a LimitDefinition, inserts or updates by name, then reads the row back through
 * find_limit_by_name so the caller sees what the table holds. get_limit, list_limits and
 * delete_limit each create the schema first. Every read of a row goes through limit_row_to_json,
 * which fixes the column order the SELECTs must keep. Deleting removes the limit's leases and then
 * the limit inside one transaction; the other writes run as single statements.
 */
#include "concurrency_ops/limits.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "concurrency_ops/mod.h"
#include "utf8/utf8.h"
#include "uuid/uuid.h"

namespace tarnvale {

namespace {

constexpr std::string_view kFindByNameSql =
    "SELECT id, name, limit_slots, active_slots, slot_decay_per_second, active, "
    "created_at, updated_at FROM concurrency_limits WHERE name = ?1";
constexpr std::string_view kListSql =
    "SELECT id, name, limit_slots, active_slots, slot_decay_per_second, active, "
    "created_at, updated_at FROM concurrency_limits ORDER BY name ASC";
// A new limit starts with active_slots 0, and ?6 fills both created_at and updated_at, so the two
// match on insert.
constexpr std::string_view kInsertSql =
    "INSERT INTO concurrency_limits(id, name, limit_slots, active_slots, "
    "slot_decay_per_second, active, created_at, updated_at) "
    "VALUES(?1, ?2, ?3, 0, ?4, ?5, ?6, ?6)";
// Leaves name, active_slots and created_at untouched, so replacing a definition keeps the slots
// its live leases hold.
constexpr std::string_view kUpdateSql =
    "UPDATE concurrency_limits SET limit_slots = ?1, slot_decay_per_second = ?2, "
    "active = ?3, updated_at = ?4 WHERE id = ?5";
constexpr std::string_view kDeleteLeasesSql =
    "DELETE FROM concurrency_leases WHERE limit_id = ?1";
constexpr std::string_view kDeleteLimitSql =
    "DELETE FROM concurrency_limits WHERE id = ?1";

struct LimitDefinition {
  std::string name;  // trimmed
  int64_t limit_slots = 0;
  std::optional<double> slot_decay_per_second;
  bool active = true;
  UtcTime now;
};

// Checks run in the order name, limit, decay, now, and the first failure is returned. A limit that
// reads as neither an unsigned nor a signed integer is reported as missing.
Result<LimitDefinition> read_definition(const json::Value& payload) {
  LimitDefinition def;
  const std::string* name = string_key(payload, "name");
  if (!name) return Err("missing name");
  def.name = std::string(utf8::trim_unicode_whitespace(*name));
  if (def.name.empty()) return Err("name must be non-empty");

  const json::Value* limit = payload.find("limit");
  // An unsigned reading above INT64_MAX, such as 2^63, is refused because limit_slots is stored as
  // a signed 64-bit integer.
  if (limit && limit->as_u64()) {
    if (*limit->as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err("limit must be >= 0");
    }
    def.limit_slots = static_cast<int64_t>(*limit->as_u64());
  } else if (limit && limit->as_i64()) {
    if (*limit->as_i64() < 0) return Err("limit must be >= 0");
    def.limit_slots = *limit->as_i64();
  } else {
    return Err("missing limit");
  }

  // Written as !(x > 0) so NaN is refused along with zero and negatives; an absent or non-number
  // decay stays empty and is bound as NULL.
  def.slot_decay_per_second = number_key(payload, "slot_decay_per_second");
  if (def.slot_decay_per_second && !(*def.slot_decay_per_second > 0.0)) {
    return Err("slot_decay_per_second must be > 0");
  }
  // A missing or non-boolean active counts as true.
  def.active = bool_key(payload, "active").value_or(true);

  auto now = parse_now(string_key(payload, "now"));
  if (!now) return Err(now.error());
  def.now = *now;
  return def;
}

// Takes the id back out of a limit object built by limit_row_to_json; an id that is not a string
// is reported as a corrupt row.
Result<std::string> limit_id_of(const json::Value& limit) {
  const json::Value* id = limit.find("id");
  if (!id || !id->as_string()) return Err("corrupt limit row");
  return *id->as_string();
}

SqlArg decay_arg(const std::optional<double>& decay) {
  if (!decay) return std::monostate{};
  return *decay;
}

}  // namespace

Result<json::Value> limit_row_to_json(const sqlite::Statement& row) {
  auto id = row.column_text(0);
  if (!id) return Err(id.error());
  auto name = row.column_text(1);
  if (!name) return Err(name.error());
  auto limit_slots = row.column_int(2);
  if (!limit_slots) return Err(limit_slots.error());
  auto active_slots = row.column_int(3);
  if (!active_slots) return Err(active_slots.error());

  json::Value decay;  // null unless a finite number is stored
  // Any storage class other than NULL, REAL or INTEGER fails the whole row. An integer decay such
  // as 2 becomes 2.0, and a stored infinity or NaN shows as null.
  switch (row.column_type(4)) {
    case SQLITE_NULL:
      break;
    case SQLITE_FLOAT: {
      auto d = row.column_double(4);
      if (!d) return Err(d.error());
      if (std::isfinite(*d)) decay = *d;
      break;
    }
    case SQLITE_INTEGER: {
      auto i = row.column_int(4);
      if (!i) return Err(i.error());
      decay = static_cast<double>(*i);
      break;
    }
    default:
      return Err(row.column_type_error(4));
  }

  auto active = row.column_int(5);
  if (!active) return Err(active.error());
  auto created_at = row.column_text(6);
  if (!created_at) return Err(created_at.error());
  auto updated_at = row.column_text(7);
  if (!updated_at) return Err(updated_at.error());

  json::Object o;
  // active is reported true for any non-zero stored value.
  o.emplace("active", *active != 0);
  o.emplace("active_slots", *active_slots);
  o.emplace("created_at", std::move(*created_at));
  o.emplace("id", std::move(*id));
  o.emplace("limit", *limit_slots);
  o.emplace("name", std::move(*name));
  o.emplace("slot_decay_per_second", std::move(decay));
  o.emplace("updated_at", std::move(*updated_at));
  return json::Value(std::move(o));
}

Result<json::Value> find_limit_by_name(sqlite::Connection& conn, std::string_view name) {
  auto stmt = prepare_bound(conn, kFindByNameSql, {name});
  if (!stmt) return Err(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return Err(has_row.error());
  // No matching row is not an error: it yields a JSON null, which callers test with is_null.
  if (!*has_row) return json::Value();
  return limit_row_to_json(*stmt);
}

Result<json::Value> upsert_limit(sqlite::Connection& conn, const json::Value& payload) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  auto def = read_definition(payload);
  if (!def) return Err(def.error());
  const std::string now_text = format_timestamp(def->now);
  const int64_t active = def->active ? 1 : 0;

  // The lookup uses the trimmed name, so " q " and "q" update the same row; get_limit and
  // delete_limit match the name exactly as given.
  auto existing = find_limit_by_name(conn, def->name);
  if (!existing) return Err(existing.error());

  // Set by whichever branch ran, so a row that is gone at read-back names the write it followed.
  const char* missing_text;
  if (existing->is_null()) {
    const std::string id = uuid_to_string(new_uuid_v4());
    auto done = run_bound(conn, kInsertSql,
                          {std::string_view(id), std::string_view(def->name),
                           def->limit_slots, decay_arg(def->slot_decay_per_second),
                           active, std::string_view(now_text)});
    if (!done) return Err(done.error());
    missing_text = "limit missing after insert";
  } else {
    auto id = limit_id_of(*existing);
    if (!id) return Err(id.error());
    auto done = run_bound(conn, kUpdateSql,
                          {def->limit_slots, decay_arg(def->slot_decay_per_second),
                           active, std::string_view(now_text), std::string_view(*id)});
    if (!done) return Err(done.error());
    missing_text = "limit missing after update";
  }

  // Read back rather than built from the payload, so the reply carries the stored id, timestamps
  // and active_slots.
  auto stored = find_limit_by_name(conn, def->name);
  if (!stored) return Err(stored.error());
  if (stored->is_null()) return Err(missing_text);
  return stored;
}

Result<json::Value> get_limit(sqlite::Connection& conn, std::string_view name) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  auto limit = find_limit_by_name(conn, name);
  if (!limit) return Err(limit.error());
  // A missing limit still answers ok, with "limit": null.
  json::Object o;
  o.emplace("limit", std::move(*limit));
  o.emplace("ok", true);
  return json::Value(std::move(o));
}

Result<json::Value> list_limits(sqlite::Connection& conn) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  // Rows come out by name ascending; the first row that fails to map aborts the whole list.
  auto stmt = conn.prepare(kListSql);
  if (!stmt) return Err(stmt.error());
  json::Array limits;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return Err(has_row.error());
    if (!*has_row) break;
    auto limit = limit_row_to_json(*stmt);
    if (!limit) return Err(limit.error());
    limits.push_back(std::move(*limit));
  }
  json::Object o;
  o.emplace("limits", std::move(limits));
  o.emplace("ok", true);
  return json::Value(std::move(o));
}

Result<json::Value> delete_limit(sqlite::Connection& conn, std::string_view name) {
  if (auto st = ensure_concurrency_schema(conn); !st) return Err(st.error());
  // Both deletes share one transaction: a failure of the second must not
  // leave a limit whose active_slots no remaining lease makes up.
  auto deleted = sqlite::with_transaction(conn, [&]() -> Result<bool> {
    auto limit = find_limit_by_name(conn, name);
    if (!limit) return Err(limit.error());
    // An unknown name commits nothing and answers deleted: false rather than failing.
    if (limit->is_null()) return false;
    auto id = limit_id_of(*limit);
    if (!id) return Err(id.error());
    if (auto r = run_bound(conn, kDeleteLeasesSql, {std::string_view(*id)}); !r) {
      return Err(r.error());
    }
    if (auto r = run_bound(conn, kDeleteLimitSql, {std::string_view(*id)}); !r) {
      return Err(r.error());
    }
    return true;
  });
  if (!deleted) return Err(deleted.error());
  json::Object o;
  o.emplace("deleted", *deleted);
  o.emplace("ok", true);
  return json::Value(std::move(o));
}

}  // namespace tarnvale
