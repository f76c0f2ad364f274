#include "pg/pg.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/tcp_forwarder.h"

namespace {

using tarnvale::pg::Client;
using tarnvale::pg::Params;
using tarnvale::pg::Row;

std::string os_account() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The password of a test URL "postgres://user:password@host...".
std::string password_of(const std::string& url) {
  size_t colon = url.find(':', url.find("://") + 3);
  size_t at = url.find('@');
  return url.substr(colon + 1, at - colon - 1);
}

std::string with_password(const std::string& url, const std::string& pw) {
  size_t colon = url.find(':', url.find("://") + 3);
  size_t at = url.find('@');
  return url.substr(0, colon + 1) + pw + url.substr(at);
}

void expect_trimmed(const std::string& text) {
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n') << text;
}

// ---- Connection strings, no server needed ---------------------------------

TEST(RedactUrl, DropsThePasswordAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* redacted;
  };
  const Case cases[] = {
      {"postgres://user:secret@host:5432/db", "postgres://user@host:5432/db"},
      {"postgresql://:secret@host/db", "postgresql://host/db"},
      {"postgres://host/db", "postgres://host/db"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://u:p%40ss@h/db?password=x&sslmode=disable",
       "postgres://u@h/db?sslmode=disable"},
      {"postgres://u@h/db?sslmode=disable&password=x&application_name=a",
       "postgres://u@h/db?sslmode=disable&application_name=a"},
      {"postgres://u@h/db?pass%77ord=x", "postgres://u@h/db"},
      {"postgres://u@h/db?a=1&password=x&password=y", "postgres://u@h/db?a=1"},
      {"postgres://u:pw@h1:5432,h2:5433?connect_timeout=5",
       "postgres://u@h1:5432,h2:5433?connect_timeout=5"},
      {"postgres://u:p@ss@h/db", "postgres://u@h/db"},
      {"postgres://u:p?x@h/db", "postgres://u@h/db"},
      {"postgres://u:s3cr/etpw@h/db", "postgres://u@h/db"},
      {"postgres://u:a@b/c@h:5432/db?x=1", "postgres://u@h:5432/db?x=1"},
      {"host=h password='a b\\' c' user=u", "host=h user=u"},
      {"host=h password = bare", "host=h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnvale::pg::redact_url(c.url), c.redacted) << c.url;
  }
}

TEST(RedactUrl, SecretsCoverEverySpellingOfThePassword) {
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  auto s = tarnvale::pg::url_secrets("postgres://u:p%40ss@h/db?password=q%2Fr");
  EXPECT_TRUE(has(s, "p%40ss"));
  EXPECT_TRUE(has(s, "p@ss"));
  EXPECT_TRUE(has(s, "q%2Fr"));
  EXPECT_TRUE(has(s, "q/r"));

  // A raw '@' ends libpq's user info early; the rest ends up in the host.
  s = tarnvale::pg::url_secrets("postgres://u:pa@ss-word@h/db");
  EXPECT_TRUE(has(s, "pa@ss-word"));
  EXPECT_TRUE(has(s, "pa"));
  EXPECT_TRUE(has(s, "ss-word"));

  EXPECT_TRUE(tarnvale::pg::url_secrets("postgres://u@h/db").empty());

  // Longest first, so a longer spelling is never left half replaced.
  EXPECT_EQ(tarnvale::pg::redact_secrets(
                "x p%40ss y p@ss z",
                tarnvale::pg::url_secrets("postgres://u:p%40ss@h/")),
            "x *** y *** z");
}

TEST(Connect, BadConnectionStringDoesNotEchoThePassword) {
  // libpq quotes the undecodable token, which here is the password.
  auto c = Client::connect("postgres://u:bad%zzsecret@127.0.0.1:1/db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().find("bad%zzsecret"), std::string::npos) << c.error();
  EXPECT_EQ(c.error().find("zzsecret"), std::string::npos) << c.error();
  EXPECT_NE(c.error().find("***"), std::string::npos) << c.error();
  expect_trimmed(c.error());
}

TEST(Connect, UnreachablePortFailsWithText) {
  auto c = Client::connect("postgres://u:topsecret@127.0.0.1:1/db");
  ASSERT_FALSE(c);
  expect_trimmed(c.error());
  EXPECT_NE(c.error().find("127.0.0.1"), std::string::npos) << c.error();
  EXPECT_EQ(c.error().find("topsecret"), std::string::npos) << c.error();
}

TEST(Rows, ReadByPositionAndByName) {
  auto columns = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"id", "note", "id"});
  Row row(columns, {"1", std::nullopt, "3"});
  EXPECT_EQ(row.text(0).value(), "1");
  EXPECT_EQ(row.text("id").value(), "1");  // first of equal names
  EXPECT_EQ(row.opt_text("note").value(), std::nullopt);
  EXPECT_EQ(row.opt_text(2).value(), "3");
  EXPECT_EQ(row.text("note").error(), "unexpected NULL at index: 1, name: note");
  EXPECT_EQ(row.text(3).error(), "column index 3 out of range (3 columns)");
  EXPECT_EQ(row.opt_text("ID").error(), "column not found: ID");
}

// ---- Against the test server ----------------------------------------------

class PgServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarnvale_test::require_pg("scram")) return;
    url_ = tarnvale_test::pg_test_url("scram");
    auto c = Client::connect(url_);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    ASSERT_TRUE(client_->execute("CREATE TEMP TABLE t (k text, v text)"));
  }

  Client& db() { return *client_; }
  std::vector<std::string> keys() {
    auto rows = db().query("SELECT k FROM t ORDER BY k");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    if (rows) {
      for (const Row& r : *rows) out.push_back(r.text(0).value_or("?"));
    }
    return out;
  }

  std::string url_;
  std::optional<Client> client_;
};

TEST(PgAuth, ConnectsWithEachMethod) {
  struct Case {
    const char* role;
    std::string user;
  };
  const Case cases[] = {{"scram", "tv_scram"},
                        {"md5", "tv_md5"},
                        {"password", "tv_password"},
                        {"osuser", os_account()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    if (!tarnvale_test::require_pg(c.role)) return;
    auto client = Client::connect(tarnvale_test::pg_test_url(c.role));
    ASSERT_TRUE(client) << client.error();
    auto row = client->query_one("SELECT current_user AS u");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->text("u").value(), c.user);
  }
}

TEST(PgAuth, WrongPasswordIsRefusedWithoutEchoingIt) {
  // A password with a percent-escape: neither spelling may leak.
  for (const char* role : {"scram", "md5", "password"}) {
    SCOPED_TRACE(role);
    if (!tarnvale_test::require_pg(role)) return;
    std::string url = with_password(tarnvale_test::pg_test_url(role),
                                    "wr%40ng-pass");
    auto c = Client::connect(url);
    ASSERT_FALSE(c);
    expect_trimmed(c.error());
    EXPECT_NE(c.error().find("password authentication failed"),
              std::string::npos)
        << c.error();
    EXPECT_EQ(c.error().find("wr%40ng-pass"), std::string::npos) << c.error();
    EXPECT_EQ(c.error().find("wr@ng-pass"), std::string::npos) << c.error();
  }
}

TEST_F(PgServer, TlsStaysOffWhateverTheUrlAsks) {
  // The server has no TLS: a URL demanding it still connects, in clear.
  std::string sep = url_.find('?') == std::string::npos ? "?" : "&";
  auto c = Client::connect(url_ + sep + "sslmode=require");
  ASSERT_TRUE(c) << c.error();
  auto row = c->query_one("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->text(0).value(), "false");
}

TEST_F(PgServer, ParametersTravelAsTextAndNull) {
  const std::string hostile = "x'); DROP TABLE t; --";
  auto n = db().execute("INSERT INTO t (k, v) VALUES ($1, $2), ($3, $4)",
                        {"a", std::nullopt, "b", hostile});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);

  auto rows = db().query("SELECT k, v FROM t WHERE k = $1 OR v = $2 ORDER BY k",
                         {"a", hostile});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ((*rows)[0].text("k").value(), "a");
  EXPECT_EQ((*rows)[0].opt_text("v").value(), std::nullopt);
  EXPECT_EQ((*rows)[1].text(0).value(), "b");
  EXPECT_EQ((*rows)[1].text(1).value(), hostile);

  // Multi-byte text round-trips unchanged.
  auto row = db().query_one("SELECT $1::text AS s, $2::text IS NULL AS n",
                            {"\xc3\xa9\xe2\x82\xac", std::nullopt});
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->text("s").value(), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(row->text("n").value(), "t");

  // A NUL would cut the text short inside libpq: refused instead.
  auto bad = db().execute("INSERT INTO t (k) VALUES ($1)",
                          {std::string("a\0b", 3)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "parameter $1 contains a NUL byte");
}

TEST_F(PgServer, RowsAffected) {
  ASSERT_EQ(db().execute("INSERT INTO t (k) VALUES ('a'), ('b'), ('c')").value(), 3);
  EXPECT_EQ(db().execute("UPDATE t SET v = $1 WHERE k <> $2", {"x", "a"}).value(), 2);
  EXPECT_EQ(db().execute("DELETE FROM t WHERE k = 'zz'").value(), 0);
  EXPECT_EQ(db().execute("CREATE TEMP TABLE u (x int)").value(), 0);
}

TEST_F(PgServer, ZeroOneOrExactlyOneRow) {
  ASSERT_TRUE(db().execute("INSERT INTO t (k) VALUES ('a'), ('b')"));

  auto none = db().query_opt("SELECT k FROM t WHERE k = $1", {"zz"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  auto one = db().query_opt("SELECT k FROM t WHERE k = $1", {"b"});
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->text("k").value(), "b");

  EXPECT_EQ(db().query_one("SELECT k FROM t WHERE k = 'zz'").error(),
            "query returned no rows");
  EXPECT_EQ(db().query_one("SELECT k FROM t").error(),
            "query returned more than one row");
  EXPECT_EQ(db().query_opt("SELECT k FROM t").error(),
            "query returned more than one row");
}

TEST_F(PgServer, Transactions) {
  ASSERT_TRUE(db().begin());
  EXPECT_TRUE(db().in_transaction());
  ASSERT_TRUE(db().execute("INSERT INTO t (k) VALUES ('rolled')"));
  ASSERT_TRUE(db().rollback());
  EXPECT_FALSE(db().in_transaction());

  ASSERT_TRUE(db().begin());
  ASSERT_TRUE(db().execute("INSERT INTO t (k) VALUES ('kept')"));
  ASSERT_TRUE(db().commit());
  EXPECT_EQ(keys(), std::vector<std::string>{"kept"});

  // A failed statement leaves the transaction aborted until rolled back.
  ASSERT_TRUE(db().begin());
  ASSERT_TRUE(db().execute("INSERT INTO t (k) VALUES ('lost')"));
  EXPECT_FALSE(db().execute("SELECT 1/0"));
  EXPECT_TRUE(db().in_transaction());
  auto after = db().execute("INSERT INTO t (k) VALUES ('also lost')");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().find("current transaction is aborted"), std::string::npos)
      << after.error();
  ASSERT_TRUE(db().rollback());
  EXPECT_EQ(keys(), std::vector<std::string>{"kept"});
}

TEST_F(PgServer, WithTransactionCommitsOrRollsBack) {
  auto failed = tarnvale::pg::with_transaction(db(), [&]() -> tarnvale::Status {
    if (auto n = db().execute("INSERT INTO t (k) VALUES ('x')"); !n) {
      return tarnvale::Err(n.error());
    }
    return tarnvale::Err("body failed");
  });
  EXPECT_EQ(failed.error(), "body failed");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_TRUE(keys().empty());

  // A failing COMMIT (deferred constraint) is reported and rolled back.
  ASSERT_TRUE(db().execute(
      "CREATE TEMP TABLE d (x int UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  auto commit_failed = tarnvale::pg::with_transaction(db(), [&]() {
    return db().execute("INSERT INTO d VALUES (1), (1)");
  });
  ASSERT_FALSE(commit_failed);
  EXPECT_NE(commit_failed.error().find("duplicate key"), std::string::npos)
      << commit_failed.error();
  EXPECT_FALSE(db().in_transaction());

  auto ok = tarnvale::pg::with_transaction(db(), [&]() {
    return db().execute("INSERT INTO t (k) VALUES ('y')");
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 1);
  EXPECT_EQ(keys(), std::vector<std::string>{"y"});
}

TEST_F(PgServer, ServerErrorsAreTrimmedAndRedacted) {
  auto missing = db().query("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  expect_trimmed(missing.error());
  EXPECT_NE(missing.error().find("no_such_table"), std::string::npos)
      << missing.error();

  // The server quotes a bad input value; here that value is the password.
  const std::string pw = password_of(url_);
  ASSERT_FALSE(pw.empty());
  auto echoed = db().query("SELECT $1::int", {pw});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().find(pw), std::string::npos) << echoed.error();
  EXPECT_NE(echoed.error().find("***"), std::string::npos) << echoed.error();
}

TEST_F(PgServer, NoticesAreDropped) {
  ::testing::internal::CaptureStderr();
  auto c = Client::connect(url_);
  bool ran = c && c->execute("DO $$ BEGIN RAISE NOTICE 'hello'; "
                             "RAISE WARNING 'careful'; END $$")
                      .has_value();
  // Outside a transaction the server warns about COMMIT.
  bool committed = c && c->commit().has_value();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(committed);
  EXPECT_EQ(err, "");
}

// ---- Named statements ------------------------------------------------------

using tarnvale::pg::Statement;

// The prepared statements of the client's connection, "name:runs" each.
std::vector<std::string> prepared(Client& c) {
  std::vector<std::string> out;
  auto rows = c.query(
      "SELECT name || ':' || (generic_plans + custom_plans) FROM "
      "pg_prepared_statements ORDER BY name");
  EXPECT_TRUE(rows) << rows.error();
  if (rows) {
    for (const Row& r : *rows) out.push_back(r.text(0).value_or("?"));
  }
  return out;
}

TEST_F(PgServer, NamedStatementIsPreparedOnFirstUseAndRunByName) {
  constexpr Statement insert("t_insert", "INSERT INTO t (k, v) VALUES ($1, $2)");
  constexpr Statement count("t_count", "SELECT count(*) FROM t WHERE k = $1");
  EXPECT_TRUE(prepared(db()).empty());
  ASSERT_EQ(db().execute(insert, {"a", std::nullopt}).value(), 1);
  ASSERT_EQ(db().execute(insert, {"a", "x"}).value(), 1);
  // Preparing outlives the transaction it happened in.
  ASSERT_TRUE(db().begin());
  EXPECT_EQ(db().query_one(count, {"a"})->text(0).value(), "2");
  ASSERT_TRUE(db().rollback());
  EXPECT_EQ(db().query_one(count, {"b"})->text(0).value(), "0");
  EXPECT_EQ(prepared(db()), (std::vector<std::string>{"t_count:2", "t_insert:2"}));
}

// Named or not, a statement fails with the same text.
TEST_F(PgServer, NamedStatementErrorsAreThoseOfUnnamedOnes) {
  struct Case {
    const char* sql;
    tarnvale::pg::Params params;
  };
  const Case cases[] = {
      {"SELECT * FROM no_such_table WHERE k = $1", {"a"}},  // at parse, with position
      {"SELECT 1/0 WHERE $1::text IS NOT NULL", {"a"}},     // at execution
      {"SELECT $1::int", {"not a number"}},                  // a bad parameter
      {"INSERT INTO t (k) VALUES ($1); SELECT 1", {"a"}},    // two commands
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto unnamed = db().query(c.sql, c.params);
    std::string name = "t_fail" + std::to_string(n++);
    auto named = db().query(Statement(name.c_str(), c.sql), c.params);
    ASSERT_FALSE(unnamed);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), unnamed.error());
  }
}

// A host that changes a column's type changes the result type of a
// statement prepared before: the statement is prepared again and runs.
TEST_F(PgServer, StalePlanIsPreparedAgain) {
  constexpr Statement read("t_read", "SELECT k, v FROM t ORDER BY k");
  constexpr Statement add("t_add", "INSERT INTO t (k, v) VALUES ($1, $1)");
  ASSERT_TRUE(db().execute(add, {"a"}));
  ASSERT_TRUE(db().query(read));

  // Outside a transaction the statement itself runs once more.
  ASSERT_TRUE(db().execute("ALTER TABLE t ALTER COLUMN v TYPE varchar(10)"));
  auto rows = db().query(read);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 1u);

  // Inside one the failure aborts it: the whole transaction runs again,
  // and what its first run wrote is gone with the rollback.
  ASSERT_TRUE(db().execute("ALTER TABLE t ALTER COLUMN k TYPE varchar(10)"));
  int runs = 0;
  auto done = tarnvale::pg::with_transaction(db(), [&]() -> tarnvale::Result<size_t> {
    ++runs;
    if (auto n = db().execute(add, {"b"}); !n) return tarnvale::Err(n.error());
    auto r = db().query(read);
    if (!r) return tarnvale::Err(r.error());
    return r->size();
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));

  // The transaction runs again once; the error of that run stands.
  ASSERT_TRUE(db().execute("ALTER TABLE t ALTER COLUMN v TYPE text"));
  runs = 0;
  auto failed = tarnvale::pg::with_transaction(db(), [&]() -> tarnvale::Status {
    if (++runs == 1) {
      auto r = db().query(read);
      return r ? tarnvale::Status{} : tarnvale::Err(r.error());
    }
    return tarnvale::Err("second run");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "second run");
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(db().in_transaction());
}

// ---- Lost connections ------------------------------------------------------

class PgLost : public PgServer {
 protected:
  void SetUp() override {
    PgServer::SetUp();
    if (!client_) return;
    auto killer = Client::connect(url_);
    ASSERT_TRUE(killer) << killer.error();
    killer_.emplace(std::move(*killer));
  }

  std::string backend() {
    auto row = db().query_one("SELECT pg_backend_pid()::text");
    return row ? row->text(0).value() : "error: " + row.error();
  }

  // Ends the client's backend and waits until the server has let it go.
  void terminate(const std::string& pid) {
    auto done = killer_->query_one("SELECT pg_terminate_backend($1::int)::text", {pid});
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->text(0).value(), "true");
    for (int i = 0; i < 500; ++i) {
      auto left = killer_->query_one(
          "SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1::int", {pid});
      ASSERT_TRUE(left) << left.error();
      if (left->text(0).value() == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "backend " << pid << " lingers";
  }

  std::optional<Client> killer_;
};

TEST_F(PgLost, StartOperationConnectsAgainBeforeSendingAnything) {
  constexpr Statement one("t_one", "SELECT 1");
  ASSERT_TRUE(db().query(one));
  std::string first = backend();
  terminate(first);
  ASSERT_TRUE(db().start_operation());
  std::string second = backend();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.find("error"), std::string::npos) << second;
  // The new connection starts with no statement prepared.
  EXPECT_TRUE(prepared(db()).empty());
  ASSERT_TRUE(db().query(one));
  EXPECT_EQ(prepared(db()), std::vector<std::string>{"t_one:1"});
  // A connection in use is left alone.
  ASSERT_TRUE(db().start_operation());
  EXPECT_EQ(backend(), second);
}

// The loss found only by the statements, as when the server goes away
// after start_operation looked.
TEST_F(PgLost, OnlyABeginIsSentAgainAndOnlyOncePerOperation) {
  ASSERT_TRUE(db().start_operation());
  terminate(backend());
  ASSERT_TRUE(db().begin());
  EXPECT_TRUE(db().in_transaction());
  ASSERT_TRUE(db().rollback());
  // This operation has used its reconnect.
  terminate(backend());
  auto again = db().begin();
  ASSERT_FALSE(again);
  expect_trimmed(again.error());
  EXPECT_FALSE(db().in_transaction());

  // Any other statement may have reached the server: it answers its error,
  // and the next operation connects again.
  ASSERT_TRUE(db().start_operation());
  terminate(backend());
  auto select = db().query("SELECT 1");
  ASSERT_FALSE(select);
  expect_trimmed(select.error());
  ASSERT_TRUE(db().start_operation());
  EXPECT_EQ(backend().find("error"), std::string::npos);
}

// An endpoint that takes the connection and never answers (a frozen server,
// a proxy in front of a dead one): the connect made again after a loss gives
// up at its deadline instead of waiting for ever, the URL's own
// connect_timeout before the client's, and the next operation connects again
// once the server answers.
TEST(PgFrozen, ReconnectGivesUpAtItsDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  TARNVALE_REQUIRE_PG("scram");
  const std::string url = tarnvale_test::pg_test_url("scram");
  struct Case {
    const char* param;
    milliseconds client_timeout;
    milliseconds at_least, below;
  };
  const Case cases[] = {
      {"", milliseconds(1000), milliseconds(900), seconds(8)},
      {"connect_timeout=2", seconds(60), milliseconds(1900), seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    tarnvale_test::TcpForwarder fwd(tarnvale_test::url_port(url));
    ASSERT_TRUE(fwd.ok());
    std::string through = tarnvale_test::url_through(url, fwd.port());
    if (*c.param != '\0') {
      through += (through.find('?') == std::string::npos ? "?" : "&");
      through += c.param;
    }
    auto client = Client::connect(through);
    ASSERT_TRUE(client) << client.error();
    client->set_reconnect_timeout(c.client_timeout);
    ASSERT_TRUE(client->query("SELECT 1"));

    fwd.freeze();
    EXPECT_FALSE(client->query("SELECT 1"));  // finds the connection gone
    auto started = std::chrono::steady_clock::now();
    auto op = std::async(std::launch::async,
                         [&] { return client->start_operation(); });
    if (op.wait_for(seconds(30)) != std::future_status::ready) {
      fwd.close_listener();  // resets the waiting connect
      op.wait();
      FAIL() << "the reconnect still waits after 30 s";
    }
    auto took = std::chrono::steady_clock::now() - started;
    auto st = op.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "timeout expired");
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);

    fwd.thaw();
    ASSERT_TRUE(client->start_operation());
    auto row = client->query_one("SELECT 1 AS one");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->text("one").value(), "1");
  }
}

TEST_F(PgServer, MovedFromClientIsClosed) {
  Client moved = std::move(db());
  auto r = db().query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connection is closed");
  auto row = moved.query_one("SELECT 1 AS one");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->text("one").value(), "1");
}

}  // namespace
