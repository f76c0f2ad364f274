/*
 * Tests the tarnvale::sqlite wrapper against real database files in a temporary folder: opening
 * connections, compiling and running statements and batches, strict column readers, value round
 * trips and the transaction helpers. Most tests use the SqliteDb fixture, which opens a fresh
 * connection for each test, and SqliteTx adds a parent table, a deferred child table and a plain
 * table to it. Failures are compared as exact error strings, so the library's wording is part of
 * what is checked. A test that needs another statement or connection to act next replaces its read
 * statement with an empty Statement first.
 */
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace tarnvale::sqlite {
namespace {

using tarnvale_test::TempDir;

// Records a non-fatal failure with the open error and still returns an object (a default
// Connection on failure), so callers follow it with ASSERT_TRUE(conn) to stop the test.
Connection open_ok(const std::string& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  return conn ? std::move(*conn) : Connection();
}

// Turns a Status into comparable text, "<ok>" on success, so an unexpected success shows as a
// readable mismatch instead of reading error() from a success.
std::string error_of(const Status& st) {
  return st ? std::string("<ok>") : st.error();
}

// ---- open ----

TEST(SqliteOpen, NulBytePositionIsReportedBeforeAnything) {
  TempDir dir;
  // The NUL check comes first: the folder before it is missing, and still
  // the text is about the NUL.
  std::string path = dir.file("missing/a");
  // For a directory path of length L, "missing/a" ends at L, the NUL sits at index L and "b" makes
  // the size L+2, so size() - 2 is exactly the NUL's index.
  path += '\0';
  path += "b";
  auto conn = Connection::open(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "nul byte found in provided data at position: " +
                              std::to_string(path.size() - 2));

  // The explicit length 2 keeps the leading NUL in the string; a NUL as the first byte is reported
  // at position 0.
  auto at_start = Connection::open(std::string("\0x", 2));
  ASSERT_FALSE(at_start);
  EXPECT_EQ(at_start.error(), "nul byte found in provided data at position: 0");
}

TEST(SqliteOpen, CantOpenNamesThePathAsGiven) {
  TempDir dir;
  // The parent folder does not exist, so the file cannot be created; the message must quote the
  // path exactly as passed.
  std::string path = dir.file("no-such-folder/db.sqlite");
  auto conn = Connection::open(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "unable to open database file: " + path);
}

TEST(SqliteOpen, CreatesTheFileAndAcceptsUriNames) {
  TempDir dir;
  std::string path = dir.file("db.sqlite");
  {
    // Scoped so this writing connection is destroyed before the read-only one opens.
    Connection conn = open_ok(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn.exec("CREATE TABLE t(a)"));
  }
  // A URI name is read as one: mode=ro makes the connection read-only.
  Connection ro = open_ok("file:" + path + "?mode=ro");
  ASSERT_TRUE(ro);
  EXPECT_EQ(error_of(ro.exec("INSERT INTO t VALUES(1)")),
            "attempt to write a readonly database");
}

TEST(SqliteOpen, SingleThreadModeIsRefused) {
  // The mode can be changed only while SQLite is shut down, so this runs in
  // a child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 2 if SQLite refuses the configuration, and with 1 if open succeeds or
  // fails with other text; only the expected refusal gives 0.
  EXPECT_EXIT(
      {
        sqlite3_shutdown();
        if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) {
          std::exit(2);
        }
        auto conn = Connection::open(":memory:");
        bool refused =
            !conn && conn.error() ==
                         "SQLite was compiled or configured for "
                         "single-threaded use only";
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SqliteOpen, ForeignKeysAreEnforced) {
  TempDir dir;
  Connection conn = open_ok(dir.file("db.sqlite"));
  ASSERT_TRUE(conn.exec(
      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE c(p_id INTEGER REFERENCES p(id));"));
  // No parent row 7 exists yet, so this insert fails only if open switched foreign-key enforcement
  // on for the connection.
  EXPECT_EQ(error_of(execute(conn, "INSERT INTO c VALUES(7)")),
            "FOREIGN KEY constraint failed");
  // With the parent present, the same child insert must now pass.
  ASSERT_TRUE(execute(conn, "INSERT INTO p VALUES(7)"));
  EXPECT_TRUE(execute(conn, "INSERT INTO c VALUES(7)"));
}

// ---- statements ----

class SqliteDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp stops the test body, so no test runs on an unopened connection.
    conn_ = open_ok(dir_.file("db.sqlite"));
    ASSERT_TRUE(conn_);
  }
  // dir_ is declared before conn_, so members are destroyed in the reverse order: the connection
  // closes first and the folder is removed after.
  TempDir dir_;
  Connection conn_;
};

TEST_F(SqliteDb, CompileErrorsCarryTheStatementAndOffsetWhenKnown) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE t(a)"));
  struct Case {
    const char* sql;
    const char* error;
  };
  // The offset is the byte index of the offending token: "SELECT " is 7 bytes, so "nope" starts at
  // 7, and "CREATE TABLE " is 13, so "t" starts at 13. The " in <sql> at offset <n>" suffix
  // appears only when SQLite reports a position.
  const Case cases[] = {
      {"SELECT nope FROM t", "no such column: nope in SELECT nope FROM t at offset 7"},
      {"SELEC 1", "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
      {"CREATE TABLE t(a)", "table t already exists in CREATE TABLE t(a) at offset 13"},
      // SQLite knows no position for these: its message alone.
      {"SELECT a FROM missing", "no such table: missing"},
      {"SELECT a FROM t WHERE", "incomplete input"},
  };
  for (const Case& c : cases) {
    auto stmt = conn_.prepare(c.sql);
    ASSERT_FALSE(stmt) << c.sql;
    EXPECT_EQ(stmt.error(), c.error);
  }
}

TEST_F(SqliteDb, BatchCompileErrorQuotesTheBatchFromTheFailingStatement) {
  // The quoted text starts at the failing statement and runs to the end of the batch, and offset 7
  // counts from "SELECT b", not from the start of the batch.
  EXPECT_EQ(error_of(conn_.exec("CREATE TABLE t(a);\nSELECT b FROM t; SELECT 1")),
            "no such column: b in SELECT b FROM t; SELECT 1 at offset 7");
  // The statement before the failing one stays done.
  EXPECT_TRUE(execute(conn_, "SELECT a FROM t"));
}

TEST_F(SqliteDb, BatchRunsEveryStatementAndDropsRows) {
  ASSERT_TRUE(conn_.exec(
      "  ; PRAGMA journal_mode=WAL; CREATE TABLE t(a);\n"
      "-- a comment\n INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);\n"
      "/* trailing */ "));
  auto stmt = conn_.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(require_row(*stmt));
  // Both inserts ran, so the count is 2.
  EXPECT_EQ(stmt->column_int(0).value_or(-1), 2);
  auto mode = conn_.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(require_row(*mode));
  EXPECT_EQ(mode->column_text(0).value_or(""), "wal");
}

TEST_F(SqliteDb, StatementOfOnlyCommentsIsANoOp) {
  // Comments alone compile to no SQLite handle, yet prepare succeeds; the statement then behaves
  // as empty: run succeeds, step reports no row, there are no columns and any bind is out of
  // range.
  auto stmt = conn_.prepare("  -- nothing here\n /* nor here */ ");
  ASSERT_TRUE(stmt) << stmt.error();
  EXPECT_EQ(stmt->handle(), nullptr);
  EXPECT_TRUE(stmt->run());
  auto step = stmt->step();
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  EXPECT_EQ(stmt->column_count(), 0);
  EXPECT_EQ(error_of(stmt->bind_int(1, 1)), "column index out of range");
  // An empty batch is also a success.
  EXPECT_TRUE(conn_.exec(""));
}

TEST_F(SqliteDb, BindAndStepErrorsAreSqliteMessages) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE t(id TEXT UNIQUE)"));
  auto stmt = conn_.prepare("INSERT INTO t(id) VALUES(?1)");
  ASSERT_TRUE(stmt);
  // "?1" declares one parameter, so index 2 is past the end and index 0 is before the first; both
  // give SQLite's range message.
  EXPECT_EQ(error_of(stmt->bind_text(2, "x")), "column index out of range");
  EXPECT_EQ(error_of(stmt->bind_null(0)), "column index out of range");
  ASSERT_TRUE(stmt->bind_text(1, "x"));
  ASSERT_TRUE(stmt->run());

  // A second row with the same id binds fine and fails only at run, with SQLite's constraint text
  // naming table and column.
  auto again = conn_.prepare("INSERT INTO t(id) VALUES(?1)");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->bind_text(1, "x"));
  EXPECT_EQ(error_of(again->run()), "UNIQUE constraint failed: t.id");
}

TEST_F(SqliteDb, RequireRowReportsAMissingRow) {
  auto stmt = conn_.prepare("SELECT 1 WHERE 0");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(error_of(require_row(*stmt)), "Query returned no rows");
  // The exported constant must match the message require_row returns.
  EXPECT_EQ(kNoRowsText, "Query returned no rows");
}

// ---- column readers ----

TEST_F(SqliteDb, StrictReadersAcceptOnlyTheirStorageClass) {
  auto stmt = conn_.prepare(
      "SELECT NULL AS n, 42 AS i, 2.5 AS r, 'txt' AS t, x'00ff' AS b");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(require_row(*stmt));

  const char* names[] = {"n", "i", "r", "t", "b"};
  const char* classes[] = {"Null", "Integer", "Real", "Text", "Blob"};
  // For example, type_error(1) gives "Invalid column type Integer at index: 1, name: i": the
  // stored class, the index and the result column's alias.
  auto type_error = [&](int i) {
    return std::string("Invalid column type ") + classes[i] +
           " at index: " + std::to_string(i) + ", name: " + names[i];
  };
  // Each reader, with the one column (or two, for the optional readers)
  // it accepts; every other column must fail with the column-type text.
  using Reader = std::function<std::string(int)>;
  // Generic because each reader returns a different result type; only success or the error text is
  // compared.
  auto err_or_ok = [](const auto& r) {
    return r ? std::string("<ok>") : r.error();
  };
  struct Case {
    const char* reader;
    Reader read;
    std::vector<int> accepted;
  };
  // The optional readers also accept column 0 because they map NULL to nullopt instead of failing.
  const std::vector<Case> cases = {
      {"text", [&](int i) { return err_or_ok(stmt->column_text(i)); }, {3}},
      {"opt_text", [&](int i) { return err_or_ok(stmt->column_opt_text(i)); }, {0, 3}},
      {"int", [&](int i) { return err_or_ok(stmt->column_int(i)); }, {1}},
      {"opt_int", [&](int i) { return err_or_ok(stmt->column_opt_int(i)); }, {0, 1}},
      {"double", [&](int i) { return err_or_ok(stmt->column_double(i)); }, {2}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 5; ++i) {
      bool accepted = std::find(c.accepted.begin(), c.accepted.end(), i) !=
                      c.accepted.end();
      // Every reader is tried on all five columns, so a reader that converts silently shows up as
      // "<ok>" where a type error was expected.
      EXPECT_EQ(c.read(i), accepted ? "<ok>" : type_error(i))
          << c.reader << " on column " << i;
    }
  }
  EXPECT_EQ(stmt->column_text(3).value(), "txt");
  EXPECT_EQ(stmt->column_opt_text(0).value(), std::nullopt);
  EXPECT_EQ(stmt->column_int(1).value(), 42);
  EXPECT_EQ(stmt->column_opt_int(0).value(), std::nullopt);
  EXPECT_EQ(stmt->column_double(2).value(), 2.5);
}

TEST_F(SqliteDb, ColumnErrorNamesTheAliasAndTheStoredClass) {
  // An INTEGER column holding 2.5 keeps it as REAL: no silent conversion.
  ASSERT_TRUE(conn_.exec(
      "CREATE TABLE t(version INTEGER, name TEXT);"
      "INSERT INTO t VALUES(2.5, NULL)"));
  auto stmt = conn_.prepare("SELECT name, version AS v FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(require_row(*stmt));
  // The error names the alias v, not the table column version, and the class Real that was
  // actually stored.
  EXPECT_EQ(stmt->column_int(1).error(),
            "Invalid column type Real at index: 1, name: v");
  // A NULL is rejected by column_text; only the optional reader accepts it.
  EXPECT_EQ(stmt->column_text(0).error(),
            "Invalid column type Null at index: 0, name: name");
}

TEST_F(SqliteDb, InvalidUtf8TextIsAConversionError) {
  auto stmt = conn_.prepare(
      "SELECT 'ok' AS a, CAST(x'61ff62' AS TEXT) AS bad, "
      "CAST(x'41e282' AS TEXT) AS cut");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(require_row(*stmt));
  // The stored class is TEXT, so the failure below comes from the reader's own UTF-8 check, not
  // from the storage class.
  EXPECT_EQ(stmt->column_type(1), SQLITE_TEXT);
  EXPECT_EQ(stmt->column_text(1).error(),
            "Conversion error from type Text at index: 1, "
            "invalid utf-8 sequence of 1 bytes from index 1");
  // The optional reader applies the same check to non-NULL text.
  EXPECT_EQ(stmt->column_opt_text(1).error(),
            "Conversion error from type Text at index: 1, "
            "invalid utf-8 sequence of 1 bytes from index 1");
  // A sequence cut off by the end of the value is reported with the "incomplete" wording instead.
  EXPECT_EQ(stmt->column_text(2).error(),
            "Conversion error from type Text at index: 2, "
            "incomplete utf-8 byte sequence from index 1");
}

TEST_F(SqliteDb, EmbeddedNulSurvivesARoundTrip) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE t(s TEXT, b BLOB)"));
  const std::string text("a\0b\0", 4);
  {
    auto ins = conn_.prepare("INSERT INTO t VALUES(?1, ?2)");
    ASSERT_TRUE(ins);
    // Bound from a temporary: the value is copied at bind time.
    ASSERT_TRUE(ins->bind_text(1, std::string(text)));
    ASSERT_TRUE(ins->bind_blob(2, std::string("\0\1", 2)));
    ASSERT_TRUE(ins->run());
  }
  // length of the value cast to BLOB counts bytes, so the expected 4 shows both NULs were stored
  // and nothing was cut at the first one.
  auto sel = conn_.prepare("SELECT s, length(CAST(s AS BLOB)), typeof(b) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(require_row(*sel));
  EXPECT_EQ(sel->column_text(0).value(), text);
  EXPECT_EQ(sel->column_int(1).value(), 4);
  // bind_blob stored a BLOB, not text.
  EXPECT_EQ(sel->column_text(2).value(), "blob");
}

// A value read with column_value and bound back keeps its storage class and
// finds its own row, in a column without type affinity.
TEST_F(SqliteDb, StoredValueBindsBackUnchanged) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE v(x); INSERT INTO v VALUES "
                         "(7),(7.5),('7'),(x'0037'),('caf\xc3\xa9')"));
  auto read = conn_.prepare("SELECT x FROM v");
  ASSERT_TRUE(read);
  std::vector<StoredValue> values;
  while (read->step().value_or(false)) values.push_back(read->column_value(0).value());
  ASSERT_EQ(values.size(), 5u);
  *read = Statement();
  for (const StoredValue& value : values) {
    // x has no declared type, so no affinity converts the bound value: the text '7' matches only
    // the text row and not the integer 7, and a count of 1 for each value shows that its class
    // survived.
    auto find = conn_.prepare("SELECT count(*), typeof(?1) FROM v WHERE x = ?1");
    ASSERT_TRUE(find);
    ASSERT_TRUE(find->bind_value(1, value));
    ASSERT_TRUE(require_row(*find));
    // On a mismatch, typeof of the bound value is printed to show which class came back.
    EXPECT_EQ(find->column_int(0).value(), 1) << find->column_text(1).value();
  }
  auto types = conn_.prepare("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4)");
  ASSERT_TRUE(types);
  // The first four values go to parameters 1 to 4, and their typeof names must come back in
  // insertion order.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(types->bind_value(i + 1, values[i]));
  ASSERT_TRUE(require_row(*types));
  EXPECT_EQ(types->column_text(0).value() + types->column_text(1).value() +
                types->column_text(2).value() + types->column_text(3).value(),
            "integerrealtextblob");
}

// ---- transactions ----

TEST_F(SqliteDb, ChangesCountsRowsOfTheLastStatement) {
  ASSERT_TRUE(conn_.exec(
      "CREATE TABLE t(a); INSERT INTO t VALUES(1),(2),(3),(4)"));
  // Of the values 1 to 4, only 1, 2 and 3 satisfy a < 4, so changes() is 3.
  ASSERT_TRUE(execute(conn_, "UPDATE t SET a = a + 1 WHERE a < 4"));
  EXPECT_EQ(conn_.changes(), 3);
  ASSERT_TRUE(execute(conn_, "DELETE FROM t WHERE a > 100"));
  // A statement matching no rows sets the count to 0 instead of keeping the previous 3.
  EXPECT_EQ(conn_.changes(), 0);
}

class SqliteTx : public SqliteDb {
 protected:
  // c's key is DEFERRABLE INITIALLY DEFERRED, so a child row with no parent is accepted by its
  // INSERT and rejected only at COMMIT.
  void SetUp() override {
    SqliteDb::SetUp();
    ASSERT_TRUE(conn_.exec(
        "CREATE TABLE p(id INTEGER PRIMARY KEY);"
        "CREATE TABLE c(p_id INTEGER REFERENCES p(id) "
        "DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TABLE t(a)"));
  }
  // Returns -1 on any failure to prepare or read, which no real count can equal.
  int64_t count(const char* table) {
    auto stmt = conn_.prepare(std::string("SELECT count(*) FROM ") + table);
    if (!stmt || !require_row(*stmt)) return -1;
    return stmt->column_int(0).value_or(-1);
  }
};

TEST_F(SqliteTx, CommitsWhenTheBodySucceeds) {
  // The body's value comes back through with_transaction once the commit succeeds.
  auto r = with_transaction(conn_, [&]() -> Result<int> {
    EXPECT_TRUE(conn_.in_transaction());
    if (auto st = execute(conn_, "INSERT INTO t VALUES(1)"); !st) {
      return std::unexpected(st.error());
    }
    return 7;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SqliteTx, RollsBackWhenTheBodyFails) {
  Status st = with_transaction(conn_, [&]() -> Status {
    if (auto s = execute(conn_, "INSERT INTO t VALUES(1)"); !s) return s;
    // The body's error is returned unchanged, and the insert made before it is undone.
    return Err("body failed");
  });
  EXPECT_EQ(error_of(st), "body failed");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count("t"), 0);
}

TEST_F(SqliteTx, RollsBackAfterAFailedCommit) {
  // A deferred foreign key is checked at COMMIT, which then fails and
  // leaves the transaction open.
  Status st = with_transaction(conn_, [&]() -> Status {
    if (auto s = execute(conn_, "INSERT INTO t VALUES(1)"); !s) return s;
    return execute(conn_, "INSERT INTO c VALUES(99)");
  });
  // The COMMIT error is what the caller sees, and the rollback after it undoes both inserts.
  EXPECT_EQ(error_of(st), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(count("c"), 0);
}

// In WAL mode a transaction that reads, sees another connection commit,
// and then writes must still be able to write: the write lock is taken at
// the start, so the other writer is the one that waits.
TEST_F(SqliteTx, AWriteTransactionHoldsTheWriteLockFromItsStart) {
  // The WAL journal mode is a property of the database file, so the second connection opened below
  // uses it too.
  ASSERT_TRUE(conn_.exec("PRAGMA journal_mode=WAL; INSERT INTO t VALUES(0)"));
  auto other = Connection::open(dir_.file("db.sqlite"));
  ASSERT_TRUE(other) << other.error();
  // The short 50 ms busy timeout makes the other writer give up with "database is locked" instead
  // of waiting out conn_'s open transaction.
  sqlite3_busy_timeout(other->handle(), 50);
  Status other_write;
  Status st = with_transaction(conn_, [&]() -> Status {
    auto read = conn_.prepare("SELECT count(*) FROM t");
    if (!read) return Err(read.error());
    if (auto row = require_row(*read); !row) return row;
    *read = Statement();
    // Runs while conn_'s transaction is still open; its result is checked only after the
    // transaction ends.
    other_write = execute(*other, "INSERT INTO t VALUES(1)");
    return execute(conn_, "INSERT INTO t VALUES(2)");
  });
  EXPECT_TRUE(st) << error_of(st);
  EXPECT_EQ(error_of(other_write), "database is locked");
  // Rows 0 and 2 only: the other connection's row never landed.
  EXPECT_EQ(count("t"), 2);
}

TEST_F(SqliteTx, BeginInsideATransactionFails) {
  // Opens a transaction outside with_transaction, so the helper's own BEGIN meets an active one.
  ASSERT_TRUE(begin_immediate(conn_));
  Status st = with_transaction(conn_, [&]() -> Status { return {}; });
  EXPECT_EQ(error_of(st),
            "cannot start a transaction within a transaction");
  // The outer transaction is the caller's and stays open.
  EXPECT_TRUE(conn_.in_transaction());
  // Ends the outer transaction.
  rollback_if_active(conn_);
  EXPECT_FALSE(conn_.in_transaction());
  rollback_if_active(conn_);  // nothing open: a no-op
  EXPECT_FALSE(conn_.in_transaction());
}

}  // namespace
}  // namespace tarnvale::sqlite
