// A thin blocking PostgreSQL client over libpq: one connection without TLS,
// made again with the same string when it is lost, statements with "$n"
// parameters sent as text (named ones prepared once per connection), rows
// read as optional text by position or by column name, and error texts
// that never carry the connection string's password.
#ifndef TARNVALE_PG_PG_H_
#define TARNVALE_PG_PG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace tarnvale::pg {

// A statement parameter or a column value; std::nullopt is SQL NULL.
using Value = std::optional<std::string>;
using Params = std::vector<Value>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns,
      std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }

  // By 0-based position or by exact column name (the first of equal names).
  // Errors: "column index <i> out of range (<n> columns)",
  // "column not found: <name>".
  Result<Value> opt_text(size_t index) const;
  Result<Value> opt_text(std::string_view column) const;
  // As opt_text, and a NULL fails with "unexpected NULL at index: <i>, name: <c>".
  Result<std::string> text(size_t index) const;
  Result<std::string> text(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

class Rows {
 public:
  Rows() : columns_(std::make_shared<std::vector<std::string>>()) {}
  Rows(std::shared_ptr<const std::vector<std::string>> columns,
       std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  // Moves the rows out, e.g. to keep one row beyond the set's life.
  std::vector<Row> take() && { return std::move(rows_); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

// A statement to run: its text and, for one that a connection prepares
// once, the name it goes by. Holds views: the texts must outlive the call.
class Statement {
 public:
  // Unnamed: parsed and planned anew at every call.
  constexpr Statement(const char* sql) : sql_(sql) {}
  constexpr Statement(std::string_view sql) : sql_(sql) {}
  Statement(const std::string& sql) : sql_(sql) {}
  // Named: prepared on its first use on a connection, then run by name.
  // One name, one text.
  constexpr Statement(const char* name, std::string_view sql)
      : sql_(sql), name_(name) {}

  std::string_view sql() const { return sql_; }
  // Null for an unnamed statement.
  const char* name() const { return name_; }

 private:
  std::string_view sql_;
  const char* name_ = nullptr;
};

class Client {
 public:
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects on the calling thread. `url` is a libpq connection string
  // ("postgres://user:password@host:port/db?..." or "key=value ...");
  // TLS and GSS encryption are always off, whatever the string asks for.
  // Without a user, libpq takes the operating-system account name. Server
  // notices are dropped, during the connect and afterwards. The error is
  // libpq's message without its trailing newlines, with every occurrence of
  // the password (as written and decoded) replaced by "***".
  static Result<Client> connect(std::string_view url);

  // Runs one statement with its parameters bound as text ($1..$n). Errors
  // are the server's message (trimmed, password replaced by "***"), the
  // same whether the statement is named or not. When the server finds the
  // plan of a named statement stale (its result type changed, e.g. the
  // host altered a table), statements are prepared again: outside a
  // transaction that one then runs once more; inside one the error stands,
  // as the transaction is aborted, and with_transaction runs it again.
  Result<Rows> query(const Statement& sql, const Params& params = {});
  // Rows affected (0 for statements that report no count).
  Result<int64_t> execute(const Statement& sql, const Params& params = {});
  // None or one row; more fails with "query returned more than one row".
  Result<std::optional<Row>> query_opt(const Statement& sql,
                                       const Params& params = {});
  // Exactly one row; none fails with "query returned no rows", more with
  // "query returned more than one row".
  Result<Row> query_one(const Statement& sql, const Params& params = {});

  // Starts one operation. When the connection is lost (the server closed
  // it while idle, or an earlier operation was cut off), connects again
  // with the same string before anything is sent; a failure answers the
  // connect's error. One reconnect at most until the next call, so a
  // server that stays down answers at once.
  Status start_operation();

  // How long a connect made again after a loss may take when the
  // connection string sets no connect_timeout: the host asked for no
  // connect then, and an endpoint that never answers (a frozen server, a
  // proxy before a dead one) must not hold the engine's lock for ever.
  // "bind_db"'s own connect keeps the string's setting alone.
  static constexpr std::chrono::milliseconds kReconnectTimeout{10000};
  void set_reconnect_timeout(std::chrono::milliseconds timeout) {
    reconnect_timeout_ = timeout;
  }

  // A BEGIN that meets a lost connection changed nothing on the server: it
  // goes once more on a new connection if this operation has not
  // reconnected yet. Nothing else is sent twice; a COMMIT cut off has an
  // unknown outcome and only answers its error.
  Status begin();
  Status commit() { return run_plain("COMMIT"); }
  Status rollback() { return run_plain("ROLLBACK"); }
  // True inside an explicit transaction, a failed one included.
  bool in_transaction() const;
  // True once after a transaction failed only because the plan of a named
  // statement went stale and was rolled back: it may run again from BEGIN.
  bool take_stale_plan();

  PGconn* handle() const { return conn_; }

 private:
  struct ResultDeleter {
    void operator()(PGresult* r) const;
  };
  using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;
  // What belongs to one connection and ends with it.
  struct Session {
    // Set by the notice receiver when the server says it closes the
    // connection. On the heap, where the receiver finds it after a move.
    bool closing = false;
    // Names prepared on this connection.
    std::vector<std::string> prepared;
    // Set when a plan went stale: what altered one table may have changed
    // the results of other statements too, so all are dropped before the
    // next prepare and each is prepared again on its next use.
    bool drop_all = false;
  };

  Client(PGconn* conn, std::string url, std::vector<std::string> secrets);
  // As the public connect, within `timeout` when the string sets no
  // connect_timeout (zero: no limit).
  static Result<Client> connect(std::string_view url,
                                std::chrono::milliseconds timeout);
  Result<ResultPtr> exec(const Statement& sql, const Params& params);
  Result<ResultPtr> exec_named(const Statement& sql,
                               const std::vector<const char*>& values);
  Status prepare(const Statement& sql, int n_params);
  Result<ResultPtr> take(ResultPtr res) const;
  Status run_plain(const char* sql);
  std::string redact(std::string text) const;
  // True when the connection is known to be gone; an idle one is probed
  // for what the server sent, e.g. the notice that it is shutting down.
  bool lost();
  Status reconnect();

  PGconn* conn_ = nullptr;
  // The connection string, password included, for reconnecting. Never
  // shown anywhere.
  std::string url_;
  // Password spellings to strip from every error text.
  std::vector<std::string> secrets_;
  std::unique_ptr<Session> session_;
  std::chrono::milliseconds reconnect_timeout_ = kReconnectTimeout;
  // Whether the current operation has used its reconnect.
  bool reconnected_ = false;
  // Whether a stale plan aborted the current transaction.
  bool stale_plan_ = false;
};

namespace detail {

template <class F>
auto transaction_once(Client& client, F& body) -> decltype(body()) {
  if (auto st = client.begin(); !st) return std::unexpected(st.error());
  auto result = body();
  if (!result) {
    if (client.in_transaction()) (void)client.rollback();
    return result;
  }
  if (auto st = client.commit(); !st) {
    if (client.in_transaction()) (void)client.rollback();
    return std::unexpected(st.error());
  }
  return result;
}

}  // namespace detail

// BEGIN, body, COMMIT. After any failure the transaction is rolled back
// when still open (a failed COMMIT included) and the first error returned.
// A transaction that failed only on a stale plan runs once more, so the
// body may run twice; the first run left nothing behind.
template <class F>
auto with_transaction(Client& client, F&& body) -> decltype(body()) {
  auto result = detail::transaction_once(client, body);
  if (!result && client.take_stale_plan()) {
    result = detail::transaction_once(client, body);
  }
  return result;
}

// The connection string without its password (user info and any
// "password" parameter), e.g. "postgres://user@host:5432/db".
std::string redact_url(std::string_view url);

// Every spelling of the password in a connection string: as written and
// decoded, longest first. Empty when it has none.
std::vector<std::string> url_secrets(std::string_view url);

// Replaces each occurrence of each secret in `text` by "***".
std::string redact_secrets(std::string text,
                           const std::vector<std::string>& secrets);

}  // namespace tarnvale::pg

#endif  // TARNVALE_PG_PG_H_
