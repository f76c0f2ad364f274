/*
 * Answers the host's read-only UI queries as JSON text. run_ui_query obtains a connection from
 * read_connection and dispatches on the query kind. Each handler reads its JSON parameters through
 * Params, picks one of the fixed SQL texts, binds values by position with prepare_bound, and
 * passes the statement to page, array or first_row. Those step the statement and call a row writer
 * for each row. Row writers read columns through Row, which fails on a wrong storage class or
 * invalid UTF-8, and append objects with their keys in sorted order straight into the output
 * string. Paged kinds answer {"items":[...],"next_cursor":...} with the highest seq first.
 */
#include "ui_read/ui_read.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "json/compact.h"
#include "json/json.h"
#include "ui_read_pool/ui_read_pool.h"
#include "utf8/utf8.h"

namespace tarnvale {
namespace {

using namespace std::string_view_literals;

// ---- statements ----
//
// The texts are exact: a compile error quotes the whole statement.

constexpr std::string_view kLogsSql =
    "SELECT seq,id,flow_run_id,task_run_id,level,message,timestamp FROM logs"
    " WHERE flow_run_id = ?1"
    " AND (?2 IS NULL OR task_run_id = ?2)"
    " AND (?3 IS NULL OR level = ?3)"
    " ORDER BY seq DESC LIMIT ?5";
// Both logs texts are bound with the same five values. The plain text has no ?4, but SQLite counts
// parameters up to the largest index, so ?4 still exists and takes the unused cursor. Keeping
// LIMIT at ?5 in both texts is what lets one binding list serve either.
constexpr std::string_view kLogsCursorSql =
    "SELECT seq,id,flow_run_id,task_run_id,level,message,timestamp FROM logs"
    " WHERE flow_run_id = ?1"
    " AND (?2 IS NULL OR task_run_id = ?2)"
    " AND (?3 IS NULL OR level = ?3)"
    " AND seq < ?4"
    " ORDER BY seq DESC LIMIT ?5";

#define TV_EVENTS_BASE                                                       \
  "SELECT seq,event_id,run_id,task_run_id,from_state,to_state,event_type,kind," \
  "data,timestamp FROM events WHERE run_id = ?1"
// Same scheme as the logs: ?2 is bound for both texts, and only the cursor text reads it.
constexpr std::string_view kEventsSql = TV_EVENTS_BASE " ORDER BY seq DESC LIMIT ?3";
constexpr std::string_view kEventsCursorSql =
    TV_EVENTS_BASE " AND seq < ?2 ORDER BY seq DESC LIMIT ?3";
#undef TV_EVENTS_BASE

#define TV_FLOW_RUNS_BASE                                                     \
  "SELECT seq,id,name,state,version,created_at,updated_at,parent_flow_run_id," \
  "parent_task_run_id,root_flow_run_id,execution_mode,depth FROM flow_runs"
// All four flow-run texts take state at ?1, cursor at ?2 and limit at ?3. A text lacking ?1 or ?2
// ignores whatever is bound there, NULL included.
constexpr std::string_view kFlowRunsSql = TV_FLOW_RUNS_BASE " ORDER BY seq DESC LIMIT ?3";
constexpr std::string_view kFlowRunsCursorSql =
    TV_FLOW_RUNS_BASE " WHERE seq < ?2 ORDER BY seq DESC LIMIT ?3";
constexpr std::string_view kFlowRunsStateSql =
    TV_FLOW_RUNS_BASE " WHERE state = ?1 ORDER BY seq DESC LIMIT ?3";
constexpr std::string_view kFlowRunsStateCursorSql =
    TV_FLOW_RUNS_BASE " WHERE state = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3";
#undef TV_FLOW_RUNS_BASE

#define TV_TASK_RUNS_BASE                                                      \
  "SELECT seq,id,flow_run_id,task_name,planned_node_id,state,version,created_at," \
  "updated_at,kind,child_flow_run_id,child_deployment_run_id FROM task_runs "   \
  "WHERE flow_run_id = ?1"
constexpr std::string_view kTaskRunsSql = TV_TASK_RUNS_BASE " ORDER BY seq DESC LIMIT ?3";
constexpr std::string_view kTaskRunsCursorSql =
    TV_TASK_RUNS_BASE " AND seq < ?2 ORDER BY seq DESC LIMIT ?3";
#undef TV_TASK_RUNS_BASE

// There is no seq column here, so write_flow_run reads the same eleven columns from position 0
// instead of 1.
constexpr std::string_view kFlowRunDetailSql =
    "SELECT id,name,state,version,created_at,updated_at,parent_flow_run_id,"
    "parent_task_run_id,root_flow_run_id,execution_mode,depth FROM flow_runs "
    "WHERE id = ?1 LIMIT 1";

constexpr std::string_view kFlowsSql =
    "SELECT name,MAX(updated_at) AS updated_at,COUNT(*) AS run_count FROM flow_runs "
    "GROUP BY name ORDER BY updated_at DESC LIMIT ?1";

// A NULL ?1 lifts the filter, giving task names across all flows.
constexpr std::string_view kTasksSql =
    "SELECT tr.task_name,COUNT(*) AS run_count,MAX(tr.updated_at) AS updated_at\n"
    "               FROM task_runs tr\n"
    "               JOIN flow_runs fr ON fr.id = tr.flow_run_id\n"
    "               WHERE (?1 IS NULL OR fr.name = ?1)\n"
    "               GROUP BY tr.task_name\n"
    "               ORDER BY updated_at DESC\n"
    "               LIMIT ?2";
// Pins the length of the text, newlines and indentation included, because a compile error quotes
// it exactly. Any edit to the whitespace breaks the build until this number is updated.
static_assert(kTasksSql.size() == 317);

constexpr std::string_view kArtifactSql =
    "SELECT id,flow_run_id,task_run_id,artifact_type,key,summary,created_at FROM "
    "artifacts WHERE id = ?1 LIMIT 1";
#define TV_ARTIFACTS_BASE                                                    \
  "SELECT id,flow_run_id,task_run_id,artifact_type,key,summary,created_at FROM " \
  "artifacts WHERE "
// Artifacts are ordered by created_at rather than seq and come back as an unpaged array.
constexpr std::string_view kArtifactsByFlowSql =
    TV_ARTIFACTS_BASE "flow_run_id = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kArtifactsByTaskSql =
    TV_ARTIFACTS_BASE "task_run_id = ?1 ORDER BY created_at DESC LIMIT ?2";
#undef TV_ARTIFACTS_BASE

// ---- parameters ----

// The parameter text, parsed once. Text that is not JSON, and JSON that is
// not an object, hold no parameters.
class Params {
 public:
  explicit Params(std::string_view text) {
    auto parsed = json::parse(text);
    if (parsed && parsed->is_object()) value_ = std::move(*parsed);
  }

  // A JSON string of at least one character, unchanged; else absent.
  const std::string* str(std::string_view key) const {
    const json::Value* v = value_.find(key);
    if (v == nullptr) return nullptr;
    const std::string* s = v->as_string();
    // An empty string counts as absent, so {"flow_run_id":""} fails with "flow_run_id required",
    // exactly like a missing key.
    return s != nullptr && !s->empty() ? s : nullptr;
  }

  // A JSON integer from 1 to the largest signed 64-bit value; else `dflt`.
  int64_t limit(int64_t dflt) const {
    const json::Value* v = value_.find("limit");
    if (v == nullptr) return dflt;
    const uint64_t* n = v->as_u64();
    // Zero and values above the int64 maximum fall back to the default, so a limit is always at
    // least 1 afterwards. For example, limit 0 with default 500 gives 500.
    if (n == nullptr || *n == 0 ||
        *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return dflt;
    }
    return static_cast<int64_t>(*n);
  }

  // "cursor" as a signed 64-bit decimal text: an optional sign, then
  // digits only. Anything else means no cursor.
  std::optional<int64_t> cursor() const {
    const std::string* s = str("cursor");
    if (s == nullptr) return std::nullopt;
    std::string_view text = *s;
    // front() is safe because str() never returns an empty string. from_chars accepts a leading
    // '-' but not '+', so '+' is stripped here by hand. "+-5" is refused rather than read as -5,
    // and "+" alone leaves nothing and is refused as well.
    if (text.front() == '+') {
      text.remove_prefix(1);
      if (text.empty() || text.front() == '-') return std::nullopt;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Overflow, leading spaces or trailing bytes all mean no cursor: for "12x", from_chars stops
    // at 'x', short of the text's end. A JSON number is not a cursor either, since str() only
    // answers strings.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }

 private:
  json::Value value_;
};

// ---- running a statement ----

using Bound = std::variant<std::monostate, int64_t, std::string_view>;

// The absent case of each value becomes monostate, which is bound as SQL NULL. The texts either
// test it with ?N IS NULL or never read it.
Bound opt(const std::string* text) {
  if (text == nullptr) return std::monostate{};
  return std::string_view(*text);
}
Bound opt(std::optional<int64_t> n) {
  if (!n) return std::monostate{};
  return *n;
}

// Binds the values in list order to ?1, ?2 and so on, so the list needs one entry for each index
// up to the text's largest. bind_text copies the text, so the views only need to live through this
// call. The first bind failure ends the call with that error.
Result<sqlite::Statement> prepare_bound(sqlite::Connection& conn, std::string_view sql,
                                        std::initializer_list<Bound> values) {
  auto st = conn.prepare(sql);
  if (!st) return st;
  int index = 1;
  for (const Bound& v : values) {
    Status bound;
    if (const int64_t* n = std::get_if<int64_t>(&v)) {
      bound = st->bind_int(index, *n);
    } else if (const std::string_view* s = std::get_if<std::string_view>(&v)) {
      bound = st->bind_text(index, *s);
    } else {
      bound = st->bind_null(index);
    }
    if (!bound) return Err(std::move(bound.error()));
    ++index;
  }
  return st;
}

// ORs every byte together. The result stays below 0x80 only when no byte has its top bit set,
// which lets plain ASCII skip full UTF-8 validation.
bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Strict column reading in the order the caller asks. Texts are views into
// SQLite's own buffers, valid until the next step; errors come from the
// sqlite module's readers so that they read the same everywhere.
class Row {
 public:
  // Holds a reference to the statement and its raw handle, so a Row must not outlive the
  // statement. It always reads whichever row is current, which lets one Row serve every step.
  explicit Row(sqlite::Statement& st) : st_(st), h_(st.handle()) {}

  Result<std::string_view> text(int i) const {
    // The storage class is checked before any read, so SQLite never converts the value. A NULL or
    // an integer here fails instead of being turned into text.
    if (sqlite3_column_type(h_, i) != SQLITE_TEXT) return Err(st_.column_type_error(i));
    return checked_text(i);
  }

  Result<std::optional<std::string_view>> opt_text(int i) const {
    int type = sqlite3_column_type(h_, i);
    // NULL is the one class accepted besides TEXT; it becomes an empty optional.
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT) return Err(st_.column_type_error(i));
    auto t = checked_text(i);
    if (!t) return Err(std::move(t.error()));
    return *t;
  }

  Result<int64_t> integer(int i) const {
    if (sqlite3_column_type(h_, i) != SQLITE_INTEGER) return Err(st_.column_type_error(i));
    return static_cast<int64_t>(sqlite3_column_int64(h_, i));
  }

 private:
  Result<std::string_view> checked_text(int i) const {
    // sqlite3_column_text is called before sqlite3_column_bytes, the order SQLite asks for so that
    // the byte count describes the buffer just returned.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h_, i));
    std::string_view v(p != nullptr ? p : "",
                       static_cast<size_t>(sqlite3_column_bytes(h_, i)));
    // For a null pointer, or bytes that are not valid UTF-8, the column is read again through
    // Statement::column_text, and that reader's failure text is returned unchanged.
    if (p == nullptr || (!is_ascii(v) && !utf8::validate(v))) {
      // The sqlite module's reader owns the texts of these failures.
      auto owned = st_.column_text(i);
      if (!owned) return Err(std::move(owned.error()));
    }
    return v;
  }

  sqlite::Statement& st_;
  sqlite3_stmt* h_;
};

// Expands to plain declarations in the enclosing scope, not a do-while block, because var must
// stay visible afterwards. Each name can therefore be used only once per scope.
#define TV_TRY(var, expr)                          \
  auto var##_r = (expr);                           \
  if (!var##_r) return Err(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// Steps through every row, handing each to `fn` (Status(Row&)).
template <class Fn>
Status for_each_row(sqlite::Statement& st, Fn&& fn) {
  // Views a callback takes from the row go stale at the next step, so fn must finish writing them
  // into the output before it returns.
  Row row(st);
  for (;;) {
    auto more = st.step();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return {};
    // The first failing row stops the walk and its error is returned, and the caller abandons
    // whatever output was already written.
    if (auto s = fn(row); !s) return s;
  }
}

// ---- writing ----

// Most texts hold nothing to escape; they are copied in one piece.
// Written without an early exit so that the compiler vectorizes it.
bool needs_escape(std::string_view s) {
  unsigned char any = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Control bytes below 0x20, the quote and the backslash need escaping. Bytes from 0x80 up are
    // copied raw, since Row has already checked that they are valid UTF-8.
    any |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
  }
  return any != 0;
}

// Wraps the text in quotes and escapes it only when needs_escape finds something; otherwise the
// body is appended in one piece.
void put_str(std::string& out, std::string_view s) {
  out += '"';
  if (needs_escape(s)) {
    json::escape_string_body(out, s);
  } else {
    out.append(s);
  }
  out += '"';
}

void put_opt(std::string& out, const std::optional<std::string_view>& s) {
  if (s) {
    put_str(out, *s);
  } else {
    out += "null"sv;
  }
}

// 24 bytes hold the longest int64, "-9223372036854775808" at 20 characters, so to_chars has room
// for any value.
void put_int(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The paged reply around rows written by `write_row` (Result<int64_t>(Row&,
// std::string&), answering the row's seq): highest seq first, and a cursor
// of the last seq when the page is full.
template <class WriteRow>
Result<std::string> page(sqlite::Statement& st, int64_t limit, WriteRow&& write_row) {
  std::string out = "{\"items\":[";
  int64_t count = 0;
  int64_t last_seq = 0;
  // A comma goes in before every row after the first, so the separator is already in out when
  // write_row runs.
  auto done = for_each_row(st, [&](Row& row) -> Status {
    if (count > 0) out += ',';
    size_t before = out.size();
    auto seq = write_row(row, out);
    if (!seq) return Err(std::move(seq.error()));
    last_seq = *seq;
    if (++count == 1) {
      // Size the buffer for the whole page from the first row.
      size_t rows = static_cast<size_t>(std::min<int64_t>(limit, 512));
      out.reserve(out.size() + (out.size() - before + 1) * rows + 32);
    }
    return {};
  });
  if (!done) return Err(std::move(done.error()));
  out += "],\"next_cursor\":"sv;
  // Params keeps the limit at 1 or more, so a full page signals that more rows may follow. With
  // limit 2 and seqs 9 and 7, the cursor is "7", and the next request reads seq < 7. When exactly
  // limit rows remain, the next page comes back empty with a null cursor. The cursor is written as
  // a string, the only form Params::cursor accepts.
  if (limit != 0 && count == limit) {
    out += '"';
    put_int(out, last_seq);
    out += '"';
  } else {
    out += "null"sv;
  }
  out += '}';
  return out;
}

// A bare array of rows written by `write_row` (Status(Row&, std::string&)).
template <class WriteRow>
Result<std::string> array(sqlite::Statement& st, WriteRow&& write_row) {
  std::string out = "[";
  bool first = true;
  // No cursor and no count check: the statement's LIMIT alone bounds the array.
  auto done = for_each_row(st, [&](Row& row) -> Status {
    if (!first) out += ',';
    first = false;
    return write_row(row, out);
  });
  if (!done) return Err(std::move(done.error()));
  out += ']';
  return out;
}

// The object of the first row, or the text null when there is none.
template <class WriteRow>
Result<std::string> first_row(sqlite::Statement& st, WriteRow&& write_row) {
  auto more = st.step();
  if (!more) return Err(std::move(more.error()));
  // No row gives the JSON text null rather than an error.
  if (!*more) return std::string("null");
  std::string out;
  Row row(st);
  if (auto s = write_row(row, out); !s) return Err(std::move(s.error()));
  return out;
}

// ---- row readers ----

Result<int64_t> write_log_row(const Row& row, std::string& out) {
  // Every column is read before anything is written. When several are bad, the first one read
  // decides the error, in this reading order rather than column order, since seq is read last.
  TV_TRY(id, row.text(1));
  TV_TRY(flow_run_id, row.text(2));
  TV_TRY(task_run_id, row.opt_text(3));
  TV_TRY(level, row.text(4));
  TV_TRY(message, row.text(5));
  TV_TRY(timestamp, row.text(6));
  TV_TRY(seq, row.integer(0));
  out += "{\"flow_run_id\":"sv;
  put_str(out, flow_run_id);
  out += ",\"id\":"sv;
  put_str(out, id);
  out += ",\"level\":"sv;
  put_str(out, level);
  out += ",\"message\":"sv;
  put_str(out, message);
  out += ",\"task_run_id\":"sv;
  put_opt(out, task_run_id);
  out += ",\"timestamp\":"sv;
  put_str(out, timestamp);
  out += '}';
  return seq;
}

// events.data: NULL counts as "{}", and text the JSON reader refuses as {}.
// What the library stores is already in the writer's form and is copied;
// anything else is parsed and written anew.
void put_event_data(std::string& out, const std::optional<std::string_view>& text) {
  if (!text) {
    out += "{}"sv;
  } else if (json::is_written_form(*text)) {
    out += *text;
  } else if (auto parsed = json::parse(*text)) {
    json::write_to(out, *parsed);
  } else {
    out += "{}"sv;
  }
}

Result<int64_t> write_event_row(const Row& row, std::string& out) {
  // data is read first, so a bad data column is reported before any of the others.
  TV_TRY(data_text, row.opt_text(8));
  TV_TRY(event_id, row.text(1));
  TV_TRY(run_id, row.text(2));
  TV_TRY(task_run_id, row.opt_text(3));
  TV_TRY(from_state, row.opt_text(4));
  TV_TRY(to_state, row.opt_text(5));
  TV_TRY(event_type, row.opt_text(6));
  TV_TRY(kind, row.opt_text(7));
  TV_TRY(timestamp, row.text(9));
  TV_TRY(seq, row.integer(0));
  out += "{\"data\":"sv;
  put_event_data(out, data_text);
  out += ",\"event_id\":"sv;
  put_str(out, event_id);
  out += ",\"event_type\":"sv;
  put_opt(out, event_type);
  out += ",\"from_state\":"sv;
  put_opt(out, from_state);
  out += ",\"kind\":"sv;
  put_opt(out, kind);
  out += ",\"run_id\":"sv;
  put_str(out, run_id);
  out += ",\"task_run_id\":"sv;
  put_opt(out, task_run_id);
  out += ",\"timestamp\":"sv;
  put_str(out, timestamp);
  out += ",\"to_state\":"sv;
  put_opt(out, to_state);
  out += '}';
  return seq;
}

// The eleven flow-run columns from position `at` (id) onwards.
Status write_flow_run(const Row& row, int at, std::string& out) {
  // Shared by the paged list, where at is 1 because seq comes first, and by the detail lookup,
  // where at is 0.
  TV_TRY(id, row.text(at));
  TV_TRY(name, row.text(at + 1));
  TV_TRY(state, row.text(at + 2));
  TV_TRY(version, row.integer(at + 3));
  TV_TRY(created_at, row.text(at + 4));
  TV_TRY(updated_at, row.text(at + 5));
  TV_TRY(parent_flow_run_id, row.opt_text(at + 6));
  TV_TRY(parent_task_run_id, row.opt_text(at + 7));
  TV_TRY(root_flow_run_id, row.opt_text(at + 8));
  TV_TRY(execution_mode, row.opt_text(at + 9));
  TV_TRY(depth, row.integer(at + 10));
  out += "{\"created_at\":"sv;
  put_str(out, created_at);
  out += ",\"depth\":"sv;
  put_int(out, depth);
  out += ",\"execution_mode\":"sv;
  put_opt(out, execution_mode);
  out += ",\"id\":"sv;
  put_str(out, id);
  out += ",\"name\":"sv;
  put_str(out, name);
  out += ",\"parent_flow_run_id\":"sv;
  put_opt(out, parent_flow_run_id);
  out += ",\"parent_task_run_id\":"sv;
  put_opt(out, parent_task_run_id);
  out += ",\"root_flow_run_id\":"sv;
  put_opt(out, root_flow_run_id);
  out += ",\"state\":"sv;
  put_str(out, state);
  out += ",\"updated_at\":"sv;
  put_str(out, updated_at);
  out += ",\"version\":"sv;
  put_int(out, version);
  out += '}';
  return {};
}

Result<int64_t> write_flow_run_row(const Row& row, std::string& out) {
  // seq is read only after the object has been appended. A failure there still discards the whole
  // reply, because page returns the error.
  if (auto s = write_flow_run(row, 1, out); !s) return Err(std::move(s.error()));
  return row.integer(0);
}

Result<int64_t> write_task_run_row(const Row& row, std::string& out) {
  TV_TRY(id, row.text(1));
  TV_TRY(flow_run_id, row.text(2));
  TV_TRY(task_name, row.text(3));
  TV_TRY(planned_node_id, row.opt_text(4));
  TV_TRY(state, row.text(5));
  TV_TRY(version, row.integer(6));
  TV_TRY(created_at, row.text(7));
  TV_TRY(updated_at, row.text(8));
  TV_TRY(kind, row.opt_text(9));
  TV_TRY(child_flow_run_id, row.opt_text(10));
  TV_TRY(child_deployment_run_id, row.opt_text(11));
  TV_TRY(seq, row.integer(0));
  out += "{\"child_deployment_run_id\":"sv;
  put_opt(out, child_deployment_run_id);
  out += ",\"child_flow_run_id\":"sv;
  put_opt(out, child_flow_run_id);
  out += ",\"created_at\":"sv;
  put_str(out, created_at);
  out += ",\"flow_run_id\":"sv;
  put_str(out, flow_run_id);
  out += ",\"id\":"sv;
  put_str(out, id);
  out += ",\"kind\":"sv;
  // A NULL kind is written as "task", so this key is never null in the reply.
  put_str(out, kind.value_or("task"));
  out += ",\"planned_node_id\":"sv;
  put_opt(out, planned_node_id);
  out += ",\"state\":"sv;
  put_str(out, state);
  out += ",\"task_name\":"sv;
  put_str(out, task_name);
  out += ",\"updated_at\":"sv;
  put_str(out, updated_at);
  out += ",\"version\":"sv;
  put_int(out, version);
  out += '}';
  return seq;
}

Status write_flow_summary_row(const Row& row, std::string& out) {
  TV_TRY(name, row.text(0));
  TV_TRY(updated_at, row.text(1));
  TV_TRY(run_count, row.integer(2));
  out += "{\"name\":"sv;
  put_str(out, name);
  out += ",\"run_count\":"sv;
  put_int(out, run_count);
  out += ",\"updated_at\":"sv;
  put_str(out, updated_at);
  out += '}';
  return {};
}

Status write_task_summary_row(const Row& row, std::string& out) {
  TV_TRY(task_name, row.text(0));
  TV_TRY(run_count, row.integer(1));
  TV_TRY(updated_at, row.text(2));
  out += "{\"run_count\":"sv;
  put_int(out, run_count);
  out += ",\"task_name\":"sv;
  put_str(out, task_name);
  out += ",\"updated_at\":"sv;
  put_str(out, updated_at);
  out += '}';
  return {};
}

Status write_artifact_row(const Row& row, std::string& out) {
  TV_TRY(id, row.text(0));
  TV_TRY(flow_run_id, row.text(1));
  TV_TRY(task_run_id, row.opt_text(2));
  TV_TRY(artifact_type, row.text(3));
  TV_TRY(key, row.text(4));
  TV_TRY(summary, row.opt_text(5));
  TV_TRY(created_at, row.text(6));
  out += "{\"artifact_type\":"sv;
  put_str(out, artifact_type);
  out += ",\"created_at\":"sv;
  put_str(out, created_at);
  out += ",\"flow_run_id\":"sv;
  put_str(out, flow_run_id);
  out += ",\"id\":"sv;
  put_str(out, id);
  out += ",\"key\":"sv;
  put_str(out, key);
  out += ",\"summary\":"sv;
  put_opt(out, summary);
  out += ",\"task_run_id\":"sv;
  put_opt(out, task_run_id);
  out += '}';
  return {};
}

// The message is the key name followed by " required", for example "artifact_id required".
Result<std::string> required_missing(std::string_view key) {
  return Err(std::string(key) + " required");
}

}  // namespace

// ---- handlers ----

Result<std::string> query_logs(sqlite::Connection& conn, std::string_view params_json) {
  // The pointers str() returns point into p, which lives until the handler returns and so outlasts
  // the binding below.
  Params p(params_json);
  const std::string* flow_run_id = p.str("flow_run_id");
  if (flow_run_id == nullptr) return required_missing("flow_run_id");
  const std::string* task_run_id = p.str("task_run_id");
  const std::string* level = p.str("level");
  std::optional<int64_t> cursor = p.cursor();
  // Default page size is 500. The five values line up with ?1 to ?5 of whichever logs text the
  // cursor picks.
  int64_t limit = p.limit(500);
  TV_TRY(st, prepare_bound(conn, cursor ? kLogsCursorSql : kLogsSql,
                           {std::string_view(*flow_run_id), opt(task_run_id), opt(level),
                            opt(cursor), limit}));
  return page(st, limit, write_log_row);
}

Result<std::string> query_events(sqlite::Connection& conn, std::string_view params_json) {
  Params p(params_json);
  // The events table is matched on run_id, using the flow_run_id parameter.
  const std::string* flow_run_id = p.str("flow_run_id");
  if (flow_run_id == nullptr) return required_missing("flow_run_id");
  std::optional<int64_t> cursor = p.cursor();
  int64_t limit = p.limit(500);
  TV_TRY(st, prepare_bound(conn, cursor ? kEventsCursorSql : kEventsSql,
                           {std::string_view(*flow_run_id), opt(cursor), limit}));
  return page(st, limit, write_event_row);
}

Result<std::string> query_flow_runs(sqlite::Connection& conn, std::string_view params_json) {
  Params p(params_json);
  const std::string* state = p.str("state");
  std::optional<int64_t> cursor = p.cursor();
  int64_t limit = p.limit(50);
  // State and cursor each pick one of the four texts, while the binding list stays the same for
  // all of them.
  std::string_view sql = state != nullptr ? (cursor ? kFlowRunsStateCursorSql : kFlowRunsStateSql)
                                          : (cursor ? kFlowRunsCursorSql : kFlowRunsSql);
  TV_TRY(st, prepare_bound(conn, sql, {opt(state), opt(cursor), limit}));
  return page(st, limit, write_flow_run_row);
}

Result<std::string> query_task_runs(sqlite::Connection& conn, std::string_view params_json) {
  Params p(params_json);
  const std::string* flow_run_id = p.str("flow_run_id");
  if (flow_run_id == nullptr) return required_missing("flow_run_id");
  std::optional<int64_t> cursor = p.cursor();
  // Default page size is 200, and the three values fill ?1 to ?3 of either text.
  int64_t limit = p.limit(200);
  TV_TRY(st, prepare_bound(conn, cursor ? kTaskRunsCursorSql : kTaskRunsSql,
                           {std::string_view(*flow_run_id), opt(cursor), limit}));
  return page(st, limit, write_task_run_row);
}

Result<std::string> query_flow_run_detail(sqlite::Connection& conn,
                                          std::string_view params_json) {
  Params p(params_json);
  const std::string* flow_run_id = p.str("flow_run_id");
  if (flow_run_id == nullptr) return required_missing("flow_run_id");
  TV_TRY(st, prepare_bound(conn, kFlowRunDetailSql, {std::string_view(*flow_run_id)}));
  // Answers one flow-run object or the text null; with no seq column, reading starts at position
  // 0.
  return first_row(st, [](const Row& row, std::string& out) {
    return write_flow_run(row, 0, out);
  });
}

Result<std::string> query_flows(sqlite::Connection& conn, std::string_view params_json) {
  Params p(params_json);
  int64_t limit = p.limit(200);
  TV_TRY(st, prepare_bound(conn, kFlowsSql, {limit}));
  TV_TRY(items, array(st, write_flow_summary_row));
  // The flows array is wrapped like a page, but next_cursor is always null, even when the array is
  // full.
  return "{\"items\":" + items + ",\"next_cursor\":null}";
}

Result<std::string> query_tasks(sqlite::Connection& conn, std::string_view params_json) {
  Params p(params_json);
  const std::string* flow_name = p.str("flow_name");
  int64_t limit = p.limit(200);
  TV_TRY(st, prepare_bound(conn, kTasksSql, {opt(flow_name), limit}));
  // A bare array with no items wrapper, unlike query_flows.
  return array(st, write_task_summary_row);
}

Result<std::string> query_artifact(sqlite::Connection& conn, std::string_view params_json) {
  Params p(params_json);
  const std::string* artifact_id = p.str("artifact_id");
  if (artifact_id == nullptr) return required_missing("artifact_id");
  TV_TRY(st, prepare_bound(conn, kArtifactSql, {std::string_view(*artifact_id)}));
  return first_row(st, write_artifact_row);
}

Result<std::string> query_artifacts(sqlite::Connection& conn, std::string_view params_json,
                                    std::string_view key_column) {
  Params p(params_json);
  // key_column names both the required parameter and, through the comparison below, the statement.
  // Any value other than "task_run_id" reads by flow.
  const std::string* key = p.str(key_column);
  if (key == nullptr) return required_missing(key_column);
  int64_t limit = p.limit(200);
  std::string_view sql = key_column == "task_run_id" ? kArtifactsByTaskSql : kArtifactsByFlowSql;
  TV_TRY(st, prepare_bound(conn, sql, {std::string_view(*key), limit}));
  return array(st, write_artifact_row);
}

// ---- dispatch ----

Result<std::string> run_ui_query(std::string_view db_path, std::string_view kind,
                                 std::string_view params_json) {
  // The connection comes first: an unknown kind still opens the file.
  TV_TRY(lease, read_connection(db_path));
  // The reference is valid only while lease lives, which covers every handler call below; handlers
  // return owned strings, so nothing they answer points into the connection.
  sqlite::Connection& conn = lease.get();
  if (kind == "logs") return query_logs(conn, params_json);
  if (kind == "events") return query_events(conn, params_json);
  if (kind == "flow_runs") return query_flow_runs(conn, params_json);
  if (kind == "task_runs") return query_task_runs(conn, params_json);
  if (kind == "flow_run_detail") return query_flow_run_detail(conn, params_json);
  if (kind == "flows") return query_flows(conn, params_json);
  if (kind == "tasks") return query_tasks(conn, params_json);
  if (kind == "artifact") return query_artifact(conn, params_json);
  if (kind == "artifacts_flow") return query_artifacts(conn, params_json, "flow_run_id");
  if (kind == "artifacts_task") return query_artifacts(conn, params_json, "task_run_id");
  // The kind is quoted as given, for example "unknown query kind: foo".
  return Err("unknown query kind: " + std::string(kind));
}

}  // namespace tarnvale
