#include "pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace tarnvale::pg {

namespace {

// ---- Connection-string secrets ------------------------------------------

struct UrlParts {
  bool is_uri = false;
  // The string with every password left out.
  std::string redacted;
  // Password spellings as written: %XX escapes in a URI, backslash
  // escapes in key/value form.
  std::vector<std::string> raw;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient: a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string backslash_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

size_t uri_prefix_length(std::string_view url) {
  if (url.starts_with("postgresql://")) return 13;
  if (url.starts_with("postgres://")) return 11;
  return 0;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// "scheme://[user[:password]@]hosts[/db][?k=v&...]". libpq ends the user
// info at the first '@' or '/'; a password holding a raw '@' is meant up to
// the last '@' of the authority, one holding a raw '/' up to the last '@'
// before the query, so every reading counts as secrets.
UrlParts parse_uri(std::string_view url, size_t start) {
  UrlParts parts;
  parts.is_uri = true;
  std::string_view rest = url.substr(start);

  std::vector<size_t> ends;  // candidate ends of the user info, in rest
  size_t narrow = rest.find_first_of("@/");
  if (narrow != std::string_view::npos && rest[narrow] == '@') {
    ends.push_back(narrow);
  }
  size_t broad = rest.substr(0, rest.find_first_of("/?")).rfind('@');
  if (broad != std::string_view::npos) ends.push_back(broad);
  size_t widest = rest.substr(0, rest.find('?')).rfind('@');
  if (widest != std::string_view::npos &&
      std::find(ends.begin(), ends.end(), widest) == ends.end()) {
    ends.push_back(widest);
  }
  // What libpq takes for the host starts with the rest of such a password.
  if (!ends.empty() && broad != std::string_view::npos && broad > ends[0]) {
    parts.raw.emplace_back(rest.substr(ends[0] + 1, broad - ends[0] - 1));
  }

  size_t userinfo_end = 0;
  for (size_t end : ends) {
    std::string_view userinfo = rest.substr(0, end);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      parts.raw.emplace_back(userinfo.substr(colon + 1));
    }
    userinfo_end = std::max(userinfo_end, end);
  }

  parts.redacted.assign(url.substr(0, start));
  size_t pos = 0;
  if (!ends.empty()) {
    std::string_view user = rest.substr(0, userinfo_end);
    user = user.substr(0, user.find(':'));
    if (!user.empty()) parts.redacted.append(user).append("@");
    pos = userinfo_end + 1;
  }
  size_t query = rest.find('?', pos);
  parts.redacted.append(rest.substr(pos, query - pos));
  if (query == std::string_view::npos) return parts;

  // Keep every parameter but the password, in order.
  std::string kept;
  size_t p = query + 1;
  while (p <= rest.size()) {
    size_t amp = std::min(rest.find('&', p), rest.size());
    std::string_view pair = rest.substr(p, amp - p);
    size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == "password" &&
        eq != std::string_view::npos) {
      parts.raw.emplace_back(pair.substr(eq + 1));
    } else if (!pair.empty()) {
      if (!kept.empty()) kept.push_back('&');
      kept.append(pair);
    }
    p = amp + 1;
  }
  if (!kept.empty()) parts.redacted.append("?").append(kept);
  return parts;
}

// "key = value key='quoted \' value' ...", as libpq reads it.
UrlParts parse_keyvalue(std::string_view s) {
  UrlParts parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    size_t entry_start = i;
    while (i < s.size() && s[i] != '=' && !is_space(s[i])) ++i;
    std::string_view key = s.substr(entry_start, i - entry_start);
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      // Malformed (libpq refuses it): keep the rest as it stands.
      if (!parts.redacted.empty()) parts.redacted.push_back(' ');
      parts.redacted.append(s.substr(entry_start));
      break;
    }
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    std::string_view value;
    if (i < s.size() && s[i] == '\'') {
      size_t value_start = ++i;
      while (i < s.size() && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        ++i;
      }
      value = s.substr(value_start, i - value_start);
      if (i < s.size()) ++i;
    } else {
      size_t value_start = i;
      while (i < s.size() && !is_space(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        ++i;
      }
      value = s.substr(value_start, i - value_start);
    }
    if (key == "password") {
      parts.raw.emplace_back(value);
    } else {
      if (!parts.redacted.empty()) parts.redacted.push_back(' ');
      parts.redacted.append(s.substr(entry_start, i - entry_start));
    }
  }
  return parts;
}

UrlParts parse_url(std::string_view url) {
  size_t prefix = uri_prefix_length(url);
  if (prefix > 0) return parse_uri(url, prefix);
  return parse_keyvalue(url);
}

// libpq reads the user info of a URI only up to the first '@', and not at
// all when a '/' comes first. When an '@' follows that end, a password with
// a raw '/', '@' or '?' may have been read in part as host, port, database
// or parameter, which connect errors quote. Answers the pieces, 3 bytes or
// longer, in both spellings, of the widest password such a URL can hold
// (from the first ':' to the last '@'); none when the URL has no such '@'.
// Shorter pieces would match inside the words of any error text.
std::vector<std::string> misread_password_pieces(std::string_view url) {
  std::vector<std::string> pieces;
  size_t prefix = uri_prefix_length(url);
  if (prefix == 0) return pieces;
  std::string_view rest = url.substr(prefix);
  size_t last = rest.rfind('@');
  size_t libpq_end = rest.find_first_of("@/");
  if (last == std::string_view::npos ||
      (libpq_end != std::string_view::npos && rest[libpq_end] == '@' &&
       libpq_end == last)) {
    return pieces;
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon > last) return pieces;
  std::string_view password = rest.substr(colon + 1, last - colon - 1);
  auto add = [&](std::string_view text) {
    size_t p = 0;
    while (p <= text.size()) {
      size_t end = std::min(text.find_first_of("/:@,?&=[]", p), text.size());
      std::string_view piece = text.substr(p, end - p);
      if (piece.size() >= 3) {
        pieces.emplace_back(piece);
        pieces.push_back(percent_decode(piece));
      }
      p = end + 1;
    }
  };
  add(password);
  add(percent_decode(password));
  return pieces;
}

// Said instead of a connect error that quotes a piece of such a password.
constexpr const char* kMisreadUrl =
    "could not connect: the connection URL is ambiguous (percent-encode any "
    "'@', '/' or '?' in its user name, password or parameters)";

std::string trim_trailing(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// Drops every notice, and records the server's word that it is closing the
// connection: a FATAL or PANIC message that answers no query.
void on_notice(void* arg, const PGresult* notice) {
  const char* severity =
      PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 ||
                              std::strcmp(severity, "PANIC") == 0)) {
    *static_cast<bool*>(arg) = true;
  }
}

// Drives the connect handshake within one deadline for the whole attempt:
// the string's "connect_timeout" when it sets a number (0 or less: none),
// else `fallback` (zero: none). An empty error text means: see PQerrorMessage.
Status poll_connect(PGconn* conn, std::chrono::milliseconds fallback) {
  std::optional<int> named;
  if (PQconninfoOption* opts = PQconninfo(conn)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) {
        std::string_view v = o->val;
        int n = 0;
        if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) {
          named = n;
        }
      }
    }
    PQconninfoFree(opts);
  }
  std::chrono::milliseconds timeout = fallback;
  if (named) {  // at least 2 s, libpq's own minimum
    timeout = std::chrono::seconds(*named <= 0 ? 0 : std::max(*named, 2));
  }
  bool bounded = timeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) return {};
    if (st == PGRES_POLLING_FAILED) return Err("");
    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Err("timeout expired");
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{};
    p.fd = PQsocket(conn);
    if (p.fd < 0) return Err("");
    p.events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("poll() failed: ") + std::strerror(errno));
    }
    if (n == 0) continue;  // the deadline check above ends it
    st = PQconnectPoll(conn);
  }
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

// ---- Secrets ----------------------------------------------------------------

std::vector<std::string> url_secrets(std::string_view url) {
  UrlParts parts = parse_url(url);
  std::vector<std::string> out;
  for (const std::string& raw : parts.raw) {
    out.push_back(raw);
    out.push_back(parts.is_uri ? percent_decode(raw) : backslash_decode(raw));
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  std::sort(out.begin(), out.end(), [](const std::string& a,
                                       const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string redact_secrets(std::string text,
                           const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return text;
}

std::string redact_url(std::string_view url) {
  return parse_url(url).redacted;
}

// ---- Rows -------------------------------------------------------------------

Result<Value> Row::opt_text(size_t index) const {
  if (index >= values_.size()) {
    return Err("column index " + std::to_string(index) + " out of range (" +
               std::to_string(values_.size()) + " columns)");
  }
  return values_[index];
}

Result<Value> Row::opt_text(std::string_view column) const {
  const std::vector<std::string>& names = *columns_;
  for (size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return values_[i];
  }
  return Err("column not found: " + std::string(column));
}

Result<std::string> Row::text(size_t index) const {
  auto v = opt_text(index);
  if (!v) return Err(v.error());
  if (!*v) {
    const std::vector<std::string>& names = *columns_;
    return Err("unexpected NULL at index: " + std::to_string(index) +
               ", name: " + (index < names.size() ? names[index] : ""));
  }
  return **v;
}

Result<std::string> Row::text(std::string_view column) const {
  const std::vector<std::string>& names = *columns_;
  for (size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return text(i);
  }
  return Err("column not found: " + std::string(column));
}

// ---- Client -----------------------------------------------------------------

namespace {

// The server's code for a prepared statement whose plan can no longer
// give the result type it was prepared with.
constexpr std::string_view kStalePlanState = "0A000";

bool plan_went_stale(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return state != nullptr && state == kStalePlanState;
}

bool find_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void Client::ResultDeleter::operator()(PGresult* r) const { PQclear(r); }

Client::Client(PGconn* conn, std::string url, std::vector<std::string> secrets)
    : conn_(conn),
      url_(std::move(url)),
      secrets_(std::move(secrets)),
      session_(std::make_unique<Session>()) {}

Client::~Client() {
  if (conn_ != nullptr) PQfinish(conn_);
}

Client::Client(Client&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      url_(std::move(other.url_)),
      secrets_(std::move(other.secrets_)),
      session_(std::move(other.session_)),
      reconnect_timeout_(other.reconnect_timeout_),
      reconnected_(other.reconnected_),
      stale_plan_(other.stale_plan_) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    url_ = std::move(other.url_);
    secrets_ = std::move(other.secrets_);
    session_ = std::move(other.session_);
    reconnect_timeout_ = other.reconnect_timeout_;
    reconnected_ = other.reconnected_;
    stale_plan_ = other.stale_plan_;
  }
  return *this;
}

Result<Client> Client::connect(std::string_view url) {
  return connect(url, std::chrono::milliseconds(0));
}

Result<Client> Client::connect(std::string_view url,
                               std::chrono::milliseconds timeout) {
  std::vector<std::string> secrets = url_secrets(url);
  if (has_nul(url)) {
    return Err("connection string contains a NUL byte");
  }
  std::string dsn(url);
  // Later entries override what the expanded dbname string sets, so the
  // string cannot turn encryption back on.
  const char* keywords[] = {"dbname", "sslmode", "gssencmode", nullptr};
  const char* values[] = {dsn.c_str(), "disable", "disable", nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, 1);
  if (conn == nullptr) return Err("out of memory");
  Client client(conn, std::move(dsn), std::move(secrets));
  PQsetNoticeReceiver(conn, on_notice, &client.session_->closing);
  auto failed = [&](std::string text) -> Result<Client> {
    for (const std::string& piece : misread_password_pieces(url)) {
      if (text.find(piece) != std::string::npos) return Err(kMisreadUrl);
    }
    text = client.redact(std::move(text));
    return Err(text.empty() ? "connection failed" : text);
  };
  if (PQstatus(conn) == CONNECTION_BAD) return failed(PQerrorMessage(conn));
  if (auto st = poll_connect(conn, timeout); !st) {
    return failed(st.error().empty() ? PQerrorMessage(conn) : st.error());
  }
  return client;
}

std::string Client::redact(std::string text) const {
  return redact_secrets(trim_trailing(std::move(text)), secrets_);
}

bool Client::in_transaction() const {
  if (conn_ == nullptr) return false;
  PGTransactionStatusType t = PQtransactionStatus(conn_);
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

bool Client::take_stale_plan() {
  bool again = stale_plan_ && conn_ != nullptr &&
               PQtransactionStatus(conn_) == PQTRANS_IDLE;
  stale_plan_ = false;
  return again;
}

bool Client::lost() {
  if (conn_ == nullptr) return false;
  if (PQstatus(conn_) == CONNECTION_BAD) return true;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // What arrived while idle is the server's reason for closing the
  // connection, or its end, which marks the connection bad; they may take
  // a read each, so a few rounds suffice.
  for (int round = 0; round < 4; ++round) {
    pollfd p{};
    p.fd = PQsocket(conn_);
    p.events = POLLIN;
    if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_)) break;
    (void)PQisBusy(conn_);  // parses the input, passing notices on
  }
  return PQstatus(conn_) == CONNECTION_BAD || session_->closing;
}

Status Client::reconnect() {
  reconnected_ = true;
  auto fresh = connect(url_, reconnect_timeout_);
  if (!fresh) return Err(fresh.error());
  // The old connection and what was prepared on it go with `fresh`.
  std::swap(conn_, fresh->conn_);
  std::swap(session_, fresh->session_);
  return {};
}

Status Client::start_operation() {
  reconnected_ = false;
  if (!lost()) return {};
  return reconnect();
}

Status Client::begin() {
  stale_plan_ = false;
  Status st = run_plain("BEGIN");
  if (!st && !reconnected_ && lost()) {
    if (auto re = reconnect(); !re) return re;
    st = run_plain("BEGIN");
  }
  return st;
}

Result<Client::ResultPtr> Client::take(ResultPtr res) const {
  if (!res) {
    std::string msg = PQerrorMessage(conn_);
    return Err(redact(msg.empty() ? std::string("out of memory") : msg));
  }
  ExecStatusType st = PQresultStatus(res.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ||
      st == PGRES_EMPTY_QUERY) {
    return res;
  }
  std::string msg = PQresultErrorMessage(res.get());
  if (msg.empty()) msg = PQerrorMessage(conn_);
  if (msg.empty()) msg = PQresStatus(st);
  return Err(redact(std::move(msg)));
}

Result<Client::ResultPtr> Client::exec(const Statement& sql,
                                       const Params& params) {
  if (conn_ == nullptr) return Err("connection is closed");
  // libpq takes C strings: a NUL inside would silently cut the text.
  if (has_nul(sql.sql())) return Err("statement contains a NUL byte");
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && has_nul(*params[i])) {
      return Err("parameter $" + std::to_string(i + 1) +
                 " contains a NUL byte");
    }
  }
  if (params.size() > 65535) return Err("too many parameters");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Value& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (sql.name() != nullptr) return exec_named(sql, values);
  std::string text(sql.sql());
  return take(ResultPtr(PQexecParams(conn_, text.c_str(),
                                     static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0)));
}

Status Client::prepare(const Statement& sql, int n_params) {
  if (session_->drop_all) {
    auto dropped = take(ResultPtr(PQexec(conn_, "DEALLOCATE ALL")));
    if (!dropped) return Err(dropped.error());
    session_->drop_all = false;
  }
  std::string text(sql.sql());
  auto made = take(ResultPtr(
      PQprepare(conn_, sql.name(), text.c_str(), n_params, nullptr)));
  if (!made) return Err(made.error());
  session_->prepared.emplace_back(sql.name());
  return {};
}

Result<Client::ResultPtr> Client::exec_named(
    const Statement& sql, const std::vector<const char*>& values) {
  int n = static_cast<int>(values.size());
  for (int attempt = 0;; ++attempt) {
    if (!find_name(session_->prepared, sql.name())) {
      if (auto st = prepare(sql, n); !st) return Err(st.error());
    }
    ResultPtr res(PQexecPrepared(conn_, sql.name(), n, values.data(),
                                 nullptr, nullptr, 0));
    if (attempt > 0 || !res || !plan_went_stale(res.get())) {
      return take(std::move(res));
    }
    session_->prepared.clear();
    session_->drop_all = true;
    // Inside a transaction the failure aborted it: nothing more may run.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      stale_plan_ = true;
      return take(std::move(res));
    }
  }
}

namespace {

Rows to_rows(const PGresult* res) {
  int ncols = PQnfields(res);
  auto columns = std::make_shared<std::vector<std::string>>();
  columns->reserve(static_cast<size_t>(ncols));
  for (int c = 0; c < ncols; ++c) columns->emplace_back(PQfname(res, c));
  int nrows = PQntuples(res);
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(nrows));
  for (int r = 0; r < nrows; ++r) {
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::in_place, PQgetvalue(res, r, c),
                            static_cast<size_t>(PQgetlength(res, r, c)));
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return Rows(std::move(columns), std::move(rows));
}

}  // namespace

Result<Rows> Client::query(const Statement& sql, const Params& params) {
  auto res = exec(sql, params);
  if (!res) return Err(res.error());
  return to_rows(res->get());
}

Result<int64_t> Client::execute(const Statement& sql, const Params& params) {
  auto res = exec(sql, params);
  if (!res) return Err(res.error());
  std::string_view count = PQcmdTuples(res->get());
  int64_t n = 0;
  if (!count.empty()) {
    std::from_chars(count.data(), count.data() + count.size(), n);
  }
  return n;
}

Result<std::optional<Row>> Client::query_opt(const Statement& sql,
                                             const Params& params) {
  auto rows = query(sql, params);
  if (!rows) return Err(rows.error());
  if (rows->size() > 1) return Err("query returned more than one row");
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(*rows).take().front());
}

Result<Row> Client::query_one(const Statement& sql, const Params& params) {
  auto row = query_opt(sql, params);
  if (!row) return Err(row.error());
  if (!*row) return Err("query returned no rows");
  return std::move(**row);
}

Status Client::run_plain(const char* sql) {
  auto res = exec(sql, {});
  if (!res) return Err(res.error());
  return {};
}

}  // namespace tarnvale::pg
