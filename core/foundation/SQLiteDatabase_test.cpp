#include "core/foundation/SQLiteDatabase.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>

#include "core/foundation/testing/Umask.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep simultaneous runs apart. Just the name is made here:
    // the directory does not exist yet, which the first test needs in order to see missing parents
    // created.
    dir_ = fs::temp_directory_path() / ("tw-sqlite-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
  }
  // The databases are locals of the test body, so they are destroyed before their files are
  // removed here.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Reads a setting back as text; SQLRow::string renders integers in decimal, so a numeric setting
// compares with a string such as "5000". "?" stands for a value that cannot be read as text, and
// it matches none of the expected settings.
std::string pragmaText(SQLiteDatabase& db, const std::string& name) {
  const auto row = db.query("PRAGMA " + name).at(0);
  // busy_timeout names its column "timeout"; the others are named after the pragma.
  return row.string(name == "busy_timeout" ? "timeout" : name).value_or("?");
}

TEST_F(SQLiteDatabaseTest, OpeningCreatesMissingDirectoriesAndSetsPragmas) {
  const auto path = dir_ / "a" / "b" / "index.sqlite";
  SQLiteDatabase db(path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(db.url(), path);
  EXPECT_EQ(pragmaText(db, "journal_mode"), "wal");
  EXPECT_EQ(pragmaText(db, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragmaText(db, "foreign_keys"), "1");
  // In milliseconds: a connection that meets a lock keeps trying for up to five seconds before it
  // reports busy. BusyConnectionOfAnotherProcessIsWaitedFor depends on this.
  EXPECT_EQ(pragmaText(db, "busy_timeout"), "5000");
}

TEST_F(SQLiteDatabaseTest, NewDatabaseFilesArePrivateWhateverTheUmask) {
  // A plain create with mode 0666 would give 0644 under 022 and 0666 under 0; finding 0600 in all
  // three rounds shows that the mode does not come from the umask.
  for (const mode_t umask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << umask);
    // A fresh directory for each round, so that nothing made under an earlier umask is looked at.
    // The number is decimal: 022 gives "db-18".
    const auto path = dir_ / ("db-" + std::to_string(umask)) / "index.sqlite";
    // Declared before the database and so destroyed after it: whatever the connection creates up
    // to its end is created under this umask.
    const testing_support::ScopedUmask mask(umask);
    SQLiteDatabase db(path);
    // SQLite makes the -wal and -shm files when the log is first used and removes them when the
    // last connection closes, so the modes are checked after a write and while `db` is still open.
    db.execute("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = path.string() + suffix;
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(testing_support::modeOf(file), 0600u) << file;
    }
    EXPECT_EQ(testing_support::modeOf(path.parent_path()), 0700u);
  }
}

TEST_F(SQLiteDatabaseTest, AnExistingDatabaseKeepsItsMode) {
  const auto path = dir_ / "shared.sqlite";
  { SQLiteDatabase db(path); }
  // Widened between two opens: the second open finds the file already there and must leave 0640
  // alone, even after a write.
  fs::permissions(path, static_cast<fs::perms>(0640));
  SQLiteDatabase db(path);
  db.execute("CREATE TABLE t(x)");
  EXPECT_EQ(testing_support::modeOf(path), 0640u);
}

TEST_F(SQLiteDatabaseTest, ReadOnlyConnectionRunsNoPragmas) {
  const auto path = dir_ / "ro.sqlite";
  {
    SQLiteDatabase db(path);
    db.execute("PRAGMA journal_mode=DELETE; CREATE TABLE t(x)");
  }
  SQLiteDatabase ro(path, /*readOnly=*/true);
  EXPECT_EQ(pragmaText(ro, "journal_mode"), "delete");
  EXPECT_EQ(pragmaText(ro, "synchronous"), "2");  // the default, FULL
  EXPECT_EQ(pragmaText(ro, "foreign_keys"), "0");
  // Of the four settings, this is the one a read-only connection shares with a writable one: it
  // too can meet a lock.
  EXPECT_EQ(pragmaText(ro, "busy_timeout"), "5000");
  try {
    ro.run("INSERT INTO t VALUES (1)");
    FAIL() << "a read-only connection wrote";
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 8);  // SQLITE_READONLY
  }
}

TEST_F(SQLiteDatabaseTest, OpeningFailuresCarrySQLiteCodeAndMessage) {
  // A read-only open of a missing file cannot create it.
  try {
    SQLiteDatabase db(dir_ / "missing.sqlite", /*readOnly=*/true);
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 14);  // SQLITE_CANTOPEN
    EXPECT_EQ(e.message(), "unable to open database file");
  }
  // A file that is not a database fails at the first pragma.
  fs::create_directories(dir_);
  {
    std::FILE* f = std::fopen((dir_ / "junk.sqlite").c_str(), "wb");
    std::fputs("this is certainly not an SQLite database file, it is plain text......", f);
    std::fclose(f);
  }
  try {
    SQLiteDatabase db(dir_ / "junk.sqlite");
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 26);  // SQLITE_NOTADB
  }
}

TEST_F(SQLiteDatabaseTest, ValuesRoundTripByStorageClass) {
  SQLiteDatabase db(dir_ / "v.sqlite");
  // `v` has no declared type, so SQLite converts nothing and keeps each value in the storage class
  // it was bound with.
  db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  // The explicit length keeps the bytes after the NUL; built from the literal alone the string
  // would be just "a".
  const std::string withNul("a\0b", 3);
  // Pairs of the value bound and the value expected back. The position in the list becomes the row
  // id, so the two checks after the loop depend on this order.
  const std::vector<std::pair<SQLValue, SQLValue>> cases = {
      {SQLValue::integer(-5), SQLValue::integer(-5)},
      {SQLValue::integer(std::numeric_limits<std::int64_t>::min()),
       SQLValue::integer(std::numeric_limits<std::int64_t>::min())},
      {SQLValue::real(1.25), SQLValue::real(1.25)},
      {SQLValue::text("héllo"), SQLValue::text("héllo")},
      {SQLValue::text(withNul), SQLValue::text(withNul)},  // stored whole, not cut at the NUL
      {SQLValue::blob({1, 0, 2}), SQLValue::blob({1, 0, 2})},
      {SQLValue::blob({}), SQLValue::blob({})},  // a zero-length blob, not NULL
      {SQLValue::null(), SQLValue::null()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    db.run("INSERT INTO t(id, v) VALUES (?, ?)", static_cast<std::int64_t>(i), cases[i].first);
    const auto rows = db.query("SELECT v, typeof(v) AS type FROM t WHERE id = ?", i);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["v"], cases[i].second) << "case " << i;
  }
  // Row 6 is the empty blob. Asking SQLite itself for the type shows that it was stored as a blob,
  // not turned into one on reading.
  EXPECT_EQ(db.query("SELECT typeof(v) AS type FROM t WHERE id = 6").at(0).string("type"), "blob");
  // Row 4 is the text with the NUL. SQL's length() counts the characters before the first NUL and
  // so gives 1, although the loop got all three bytes back.
  EXPECT_EQ(db.query("SELECT length(v) AS n FROM t WHERE id = 4").at(0).integer("n"), 1);
}

TEST_F(SQLiteDatabaseTest, BindableTypesMapToTheirValues) {
  SQLiteDatabase db(dir_ / "b.sqlite");
  const std::optional<std::string> absent;
  const std::optional<std::int64_t> present = 7;
  // The arguments fill the placeholders from left to right. Booleans become the integers 1 and 0,
  // a Date becomes its seconds as a real, an empty optional becomes NULL and a filled one becomes
  // its content.
  const auto row = db.query("SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e, ? AS f, ? AS g, ? AS h",
                            true, false, 3, 2.5, std::string("x"), Date{1.5}, absent, present)
                       .at(0);
  EXPECT_EQ(row["a"], SQLValue::integer(1));
  EXPECT_EQ(row["b"], SQLValue::integer(0));
  EXPECT_EQ(row["c"], SQLValue::integer(3));
  EXPECT_EQ(row["d"], SQLValue::real(2.5));
  EXPECT_EQ(row["e"], SQLValue::text("x"));
  EXPECT_EQ(row["f"], SQLValue::real(1.5));
  EXPECT_EQ(row["g"], SQLValue::null());
  EXPECT_EQ(row["h"], SQLValue::integer(7));
  EXPECT_TRUE(row.boolean("a"));
  EXPECT_FALSE(row.boolean("b"));
}

TEST_F(SQLiteDatabaseTest, DatesKeepTheirFraction) {
  SQLiteDatabase db(dir_ / "d.sqlite");
  db.execute("CREATE TABLE t(d REAL)");
  // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so microseconds survive. The
  // comparison below is exact: SQLite stores a REAL as the same eight-byte double.
  const Date date{1700000000.123456};
  db.run("INSERT INTO t VALUES (?)", date);
  EXPECT_EQ(db.query("SELECT d FROM t").at(0).date("d"), date);
}

TEST_F(SQLiteDatabaseTest, EmptyResultsAndDuplicateColumnNames) {
  SQLiteDatabase db(dir_ / "e.sqlite");
  db.execute("CREATE TABLE t(x)");
  EXPECT_TRUE(db.query("SELECT x FROM t").empty());
  // A row holds one value per name and the later column wins: two columns named "x" leave a size
  // of 1 and the value 2.
  const auto row = db.query("SELECT 1 AS x, 2 AS x").at(0);
  EXPECT_EQ(row.size(), 1u);
  EXPECT_EQ(row.integer("x"), 2);
  // An unknown name reads as NULL, so a misspelt column cannot be told from an empty one by its
  // value.
  EXPECT_EQ(row["missing"], SQLValue::null());
}

TEST_F(SQLiteDatabaseTest, OnlyTheFirstStatementRunsAndEmptyTextFails) {
  SQLiteDatabase db(dir_ / "f.sqlite");
  db.execute("CREATE TABLE t(x)");
  // Unlike execute, which works through a whole script, run stops after the first statement and
  // reports no error for the rest; the count of 1 shows that the second INSERT was dropped.
  db.run("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM t").at(0).integer("n"), 1);
  try {
    db.query("   ");
    FAIL();
  } catch (const SQLiteError& e) {
    // Compiling blank text succeeds in SQLite but yields no statement, so the exception carries
    // code 0 although it reports a failure.
    EXPECT_EQ(e.code(), 0);
  }
}

TEST_F(SQLiteDatabaseTest, RowsStreamAndReusedStatementsStayCorrect) {
  SQLiteDatabase db(dir_ / "s.sqlite");
  db.execute("CREATE TABLE t(x)");
  for (int i = 1; i <= 3; ++i) db.run("INSERT INTO t VALUES (?)", i);
  static constexpr std::string_view kAll = "SELECT * FROM t ORDER BY x";

  // The same statement run again while its rows are being read.
  std::vector<std::int64_t> seen;
  std::size_t innerRows = 0;
  db.forEachRow(kAll, [&](const SQLRow& row) {
    seen.push_back(row.integer("x").value_or(-1));
    // The inner query must not disturb the position of the outer one. Each of the three outer rows
    // triggers a full read of three rows, hence 9 in all.
    innerRows += db.query(kAll).size();
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(innerRows, 9u);

  // A reader that stops with an exception leaves nothing open: a write follows and the
  // statement reads everything again.
  EXPECT_THROW(db.forEachRow(kAll, [](const SQLRow&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  db.transaction([&] { db.run("INSERT INTO t VALUES (4)"); });
  EXPECT_EQ(db.query(kAll).size(), 4u);

  // A schema change shows in the columns of a statement compiled before it.
  db.execute("ALTER TABLE t ADD COLUMN y DEFAULT 'new'");
  // The column list of "SELECT *" is settled when the statement is compiled, so names remembered
  // from the earlier runs would lack "y". Rows that existed before the change show its default.
  EXPECT_EQ(db.query(kAll).at(0).string("y"), "new");

  // Far more distinct statements than are kept, then the first again.
  for (int i = 0; i < 200; ++i) {
    // The number is part of the text, which makes 200 different statements: for i = 5 the text is
    // "SELECT ? + 5 AS v", and with 1 bound it gives 6.
    EXPECT_EQ(db.query("SELECT ? + " + std::to_string(i) + " AS v", 1).at(0).integer("v"), i + 1);
  }
  EXPECT_EQ(db.query(kAll).size(), 4u);
}

TEST_F(SQLiteDatabaseTest, ArgumentCountRules) {
  SQLiteDatabase db(dir_ / "g.sqlite");
  db.execute("CREATE TABLE t(a, b)");
  try {
    // Three values for two placeholders is an error, and no row is inserted.
    db.run("INSERT INTO t VALUES (?, ?)", 1, 2, 3);
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 25);  // SQLITE_RANGE
  }
  // Too few values is allowed: the placeholder left over is NULL. Had the failed call above
  // inserted its row, the first row would have 2 in `b`.
  db.run("INSERT INTO t VALUES (?, ?)", 1);
  const auto row = db.query("SELECT a, b FROM t").at(0);
  EXPECT_EQ(row["a"], SQLValue::integer(1));
  EXPECT_EQ(row["b"], SQLValue::null());
}

TEST_F(SQLiteDatabaseTest, ReadTransactionsSeeOneSnapshot) {
  const auto path = dir_ / "r.sqlite";
  SQLiteDatabase reader(path);
  SQLiteDatabase writer(path);
  reader.execute("CREATE TABLE t(x)");
  const auto count = [&] { return reader.query("SELECT count(*) AS n FROM t").at(0).integer("n"); };
  reader.readTransaction([&] {
    // SQLite fixes a transaction's snapshot at its first read, not at BEGIN, so this count has to
    // come before the insert. The writer can still commit, since in WAL mode readers do not block
    // it.
    EXPECT_EQ(count(), 0);
    writer.run("INSERT INTO t VALUES (1)");
    EXPECT_EQ(count(), 0);
  });
  EXPECT_EQ(count(), 1);

  // Inside an open transaction the body runs there; a throwing body rolls back.
  reader.transaction([&] {
    // Starting a second transaction here would fail, as TransactionsCommitRollBackAndDoNotNest
    // shows, so the body joins the one already open. With the writer's row that makes 2.
    reader.readTransaction([&] { reader.run("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(count(), 2);
  });
  // A read transaction does not forbid writing; the inserted 3 disappears because the exception
  // rolls the transaction back.
  EXPECT_THROW(reader.readTransaction([&] {
    reader.run("INSERT INTO t VALUES (3)");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 2);
}

TEST_F(SQLiteDatabaseTest, RunReturnsChangeCountAndErrorsDescribeThemselves) {
  SQLiteDatabase db(dir_ / "h.sqlite");
  db.execute("CREATE TABLE t(x UNIQUE)");
  EXPECT_EQ(db.run("INSERT INTO t VALUES (1), (2), (3)"), 3);
  // Changes 2 and 3 into 12 and 13, hence the result 2. The 1 stays, so that the insert below
  // collides with it.
  EXPECT_EQ(db.run("UPDATE t SET x = x + 10 WHERE x > ?", 1), 2);
  try {
    db.run("INSERT INTO t VALUES (1)");
    FAIL();
  } catch (const SQLiteError& e) {
    // SQLITE_CONSTRAINT, the primary code; the extended code for a unique constraint would be
    // 2067.
    EXPECT_EQ(e.code(), 19);
    EXPECT_EQ(std::string(e.what()), "SQLite error 19: " + e.message());
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.x");
  }
  try {
    db.execute("NOT SQL");
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.message(), "near \"NOT\": syntax error");
  }
}

TEST_F(SQLiteDatabaseTest, TransactionsCommitRollBackAndDoNotNest) {
  SQLiteDatabase db(dir_ / "i.sqlite");
  db.execute("CREATE TABLE t(x)");
  const auto count = [&] { return db.query("SELECT count(*) AS n FROM t").at(0).integer("n"); };

  // transaction hands on what its body returns, here the change count of the insert.
  EXPECT_EQ(db.transaction([&] { return db.run("INSERT INTO t VALUES (1)"); }), 1);
  EXPECT_EQ(count(), 1);

  // Not derived from std::exception, so the rollback is shown not to depend on that type, and the
  // exception must reach the caller unchanged.
  struct BodyFailed {};
  EXPECT_THROW(db.transaction([&] {
    db.run("INSERT INTO t VALUES (2)");
    throw BodyFailed{};
  }),
               BodyFailed);
  EXPECT_EQ(count(), 1);

  try {
    // The inner BEGIN fails, and its error leaves through the outer body, which ends the outer
    // transaction as well.
    db.transaction([&] { db.transaction([] {}); });
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.message(), "cannot start a transaction within a transaction");
  }
  // The outer transaction was rolled back; a new one starts.
  db.transaction([&] { db.run("INSERT INTO t VALUES (3)"); });
  EXPECT_EQ(count(), 2);
}

TEST_F(SQLiteDatabaseTest, FailedCommitRollsBackAndThrows) {
  SQLiteDatabase db(dir_ / "j.sqlite");
  db.execute(
      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  try {
    db.transaction([&] { db.run("INSERT INTO c VALUES (42)"); });
    FAIL();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 19);
  }
  // SQLite leaves a transaction open when COMMIT fails on a deferred key, so an explicit rollback
  // is needed to get to 0 rows. Without it the transaction below could not begin.
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM c").at(0).integer("n"), 0);
  db.transaction([&] { db.run("INSERT INTO p VALUES (1)"); });
}

TEST_F(SQLiteDatabaseTest, UserVersion) {
  SQLiteDatabase db(dir_ / "k.sqlite");
  // The version is kept in the database file, and a new file starts at 0.
  EXPECT_EQ(db.userVersion(), 0);
  db.setUserVersion(2);
  EXPECT_EQ(db.userVersion(), 2);
}

TEST_F(SQLiteDatabaseTest, BusyConnectionOfAnotherProcessIsWaitedFor) {
  const auto path = dir_ / "busy.sqlite";
  {
    // Closed again before the fork, because an SQLite connection must not be carried into a child
    // process; parent and child each open their own.
    SQLiteDatabase db(path);
    db.execute("CREATE TABLE t(x)");
  }
  // Lets the child tell the parent that it holds the write lock, so the order of the two writes
  // does not depend on timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays 1 if anything throws, so the parent learns of a failure from the exit status. The
    // child leaves through _exit so that it does not run the rest of the test program.
    int status = 1;
    try {
      SQLiteDatabase db(path);
      db.transaction([&] {
        // The insert takes the write lock before the byte is sent; the other way round the parent
        // could write first.
        db.run("INSERT INTO t VALUES ('child')");
        (void)::write(ready[1], "x", 1);
        ::usleep(400 * 1000);  // hold the write lock while the parent tries to write
      });
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte;
  // Waits for the child's insert. The parent's own write end is already closed, so if the child
  // dies early read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  SQLiteDatabase db(path);
  // Has to wait for what is left of the child's 0.4 seconds, well inside the five-second busy
  // timeout.
  db.transaction([&] { db.run("INSERT INTO t VALUES ('parent')"); });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Row ids follow the order of insertion, so "child" first shows that the parent's write waited
  // for the child's commit.
  EXPECT_EQ(db.query("SELECT group_concat(x) AS xs FROM (SELECT x FROM t ORDER BY rowid)")
                .at(0)
                .string("xs"),
            "child,parent");
}

TEST(SQLRowTest, TypedReaders) {
  const SQLRow row({
      {"i", SQLValue::integer(42)},
      {"r", SQLValue::real(-2.75)},
      {"t", SQLValue::text("hi")},
      {"b", SQLValue::blob({1, 2})},
      {"n", SQLValue::null()},
      {"zero", SQLValue::text("0")},
      {"huge", SQLValue::real(1e300)},
  });
  EXPECT_EQ(row.string("i"), "42");
  EXPECT_EQ(row.string("r"), std::nullopt);
  EXPECT_EQ(row.string("t"), "hi");
  EXPECT_EQ(row.string("b"), std::nullopt);
  // Reals are cut towards zero, so -2.75 gives -2, not -3.
  EXPECT_EQ(row.integer("r"), -2);
  // 1e300 lies far outside the 64-bit range, where a plain C++ conversion would be undefined.
  EXPECT_EQ(row.integer("huge"), std::nullopt);
  EXPECT_EQ(row.integer("b"), std::nullopt);
  EXPECT_EQ(row.real("i"), 42.0);
  // Text is parsed for integer and boolean but not for real or date.
  EXPECT_EQ(row.real("t"), std::nullopt);
  EXPECT_EQ(row.date("i"), Date{42});
  EXPECT_EQ(row.date("t"), std::nullopt);
  EXPECT_EQ(row.data("t"), bytesOf("hi"));
  EXPECT_EQ(row.data("b"), (Bytes{1, 2}));
  EXPECT_EQ(row.data("i"), std::nullopt);
  // A missing column, NULL and the text "0" all count as false, so boolean has no separate answer
  // for "no value".
  for (const char* name : {"missing", "n", "zero"}) EXPECT_FALSE(row.boolean(name)) << name;
  EXPECT_TRUE(row.boolean("i"));
}

TEST(SQLRowTest, IntegerParsingOfText) {
  // The entire text must be decimal digits with at most one sign; blanks, fractions and trailing
  // characters give nullopt. The largest 64-bit value ends in 807 and is accepted, while 808 is
  // refused rather than clamped.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"4x", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(SQLRow({{"v", SQLValue::text(text)}}).integer("v"), expected) << '"' << text << '"';
  }
}

TEST(SQLValueTest, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(SQLValue::integer(1), SQLValue::integer(1));
  // Stricter than SQL, where 1 = 1.0 is true: values of different storage classes differ here.
  EXPECT_NE(SQLValue::integer(1), SQLValue::real(1));
  EXPECT_NE(SQLValue::text("1"), SQLValue::integer(1));
  // Reals compare as IEEE doubles, so a NaN is unequal even to another NaN.
  EXPECT_NE(SQLValue::real(std::nan("")), SQLValue::real(std::nan("")));
  EXPECT_EQ(SQLValue::null(), SQLValue());
  EXPECT_NE(SQLValue::blob({}), SQLValue::null());
}

}  // namespace
}  // namespace tw
