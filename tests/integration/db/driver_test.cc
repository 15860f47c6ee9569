// The Connector/C driver, the pool and the statement layer against the real
// MariaDB: values in both directions, kept statements, transactions, the
// pool's limits, broken connections, deadlines and TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/db/mysql_driver.h"
#include "src/db/null_time.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

using namespace std::chrono_literals;

class DriverTest : public MariaDBTest {
 protected:
  DriverTest() { initOnSetUp_ = false; }

  MySQLOptions Options(PoolLimits* limits = nullptr) const {
    (void)limits;
    MySQLOptions o;
    o.host = peer_->host;
    o.port = static_cast<unsigned>(std::stoul(peer_->port));
    o.user = peer_->user;
    o.password = peer_->password;
    o.database = database_;
    return o;
  }
  std::shared_ptr<Pool> NewPool(PoolLimits limits, MySQLOptions o) {
    return Pool::Create(NewMySQLConnector(std::move(o)), limits);
  }
  std::shared_ptr<Pool> NewPool(PoolLimits limits = {}) { return NewPool(limits, Options()); }
};

TEST_F(DriverTest, ValuesRoundTrip) {
  Exec(
      "CREATE TABLE v (i BIGINT, u BIGINT UNSIGNED, t TINYINT UNSIGNED, d DOUBLE, s VARCHAR(600), "
      "b VARBINARY(300), blobcol LONGBLOB, ts DATETIME(6), dt DATETIME, n INT)");
  DB db(NewPool());
  std::string longText(600, 'x');
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i % 256);  // holds NUL bytes
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  TimePoint when = *ParseDBTime("2024-03-01 10:00:00.123456");
  auto r = db.Exec(
      "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      MakeArgs(std::int64_t{-5}, std::numeric_limits<std::uint64_t>::max(), std::uint8_t{200}, 2.5,
               longText, Bytes{binary}, Bytes{big}, when, kZeroTime, nullptr));
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->rowsAffected, 1);

  // Twice: the second row makes the cursor reuse its grown buffers.
  Exec("INSERT INTO v SELECT * FROM v");
  auto rows = db.Query("SELECT i, u, t, d, s, b, blobcol, ts, dt, n FROM v");
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  int count = 0;
  while (rows->Next()) {
    std::int64_t i;
    std::uint64_t u;
    std::uint8_t t;
    double d;
    std::string s, b, blob;
    NullTime ts, dt;
    std::optional<std::int64_t> n = 1;
    Status scanned = rows->Scan(i, u, t, d, s, b, blob, ts, dt, n);
    ASSERT_TRUE(scanned.ok()) << scanned.error().Error();
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(t, 200);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(s, longText);
    EXPECT_EQ(b, binary);
    EXPECT_EQ(blob, big);
    ASSERT_TRUE(ts.Valid);
    EXPECT_EQ(ts.Time, when);
    ASSERT_TRUE(dt.Valid);
    EXPECT_EQ(dt.Time, kZeroTime);
    EXPECT_FALSE(n.has_value());
    ++count;
  }
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(count, 2);
}

TEST_F(DriverTest, SingleRowsAndTheirErrors) {
  Exec("CREATE TABLE k (id INT PRIMARY KEY, name VARCHAR(10))");
  Exec("INSERT INTO k VALUES (1, 'one'), (2, 'two')");
  DB db(NewPool());
  std::string name;
  ASSERT_TRUE(db.QueryRow("SELECT name FROM k WHERE id = ?", MakeArgs(2)).Scan(name).ok());
  EXPECT_EQ(name, "two");
  Status none = db.QueryRow("SELECT name FROM k WHERE id = ?", MakeArgs(3)).Scan(name);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNoRows(none.error()));
  Status wrongCount = db.QueryRow("SELECT id, name FROM k WHERE id = 1").Scan(name);
  EXPECT_FALSE(wrongCount.ok());
  Status badSql = db.QueryRow("SELECT nope FROM k").Scan(name);
  ASSERT_FALSE(badSql.ok());
  EXPECT_NE(badSql.error().Error().find("Error 1054"), std::string::npos) << badSql.error().Error();
  auto dup = db.Exec("INSERT INTO k VALUES (?, ?)", MakeArgs(1, "again"));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().Error().find("Duplicate entry"), std::string::npos);
  auto args = db.Exec("INSERT INTO k VALUES (?, ?)", MakeArgs(5));
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().Error(), "sql: expected 2 arguments, got 1");
  // Reading only the first row of many leaves the connection usable.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.QueryRow("SELECT name FROM k ORDER BY id").Scan(name).ok());
    EXPECT_EQ(name, "one");
  }
}

TEST_F(DriverTest, KeptStatementsArePreparedOncePerConnection) {
  Exec("CREATE TABLE k (id INT PRIMARY KEY, name VARCHAR(10))");
  Exec("INSERT INTO k VALUES (1, 'one')");
  PoolLimits limits;
  limits.maxOpen = 1;
  auto pool = NewPool(limits);
  DB db(pool);
  auto kept = db.Keep("SELECT name FROM k WHERE id = ?");
  ASSERT_TRUE(kept.ok());
  std::uint64_t before = pool->Stats().prepares;
  for (int i = 0; i < 50; ++i) {
    std::string name;
    ASSERT_TRUE(kept->QueryRow(MakeArgs(1)).Scan(name).ok());
    EXPECT_EQ(name, "one");
  }
  EXPECT_EQ(pool->Stats().prepares, before);
  // A text the server rejects fails when it is kept, not at first use.
  EXPECT_FALSE(db.Keep("SELECT nope FROM k").ok());
  // Per-call statements are prepared each time.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.QueryRow("SELECT 1").err() == std::nullopt);
  EXPECT_EQ(pool->Stats().prepares, before + 4);
}

TEST_F(DriverTest, TransactionsCommitOrRollBack) {
  Exec("CREATE TABLE k (id INT PRIMARY KEY) ENGINE=InnoDB");
  DB db(NewPool());
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO k VALUES (?)", MakeArgs(1)).ok());
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_FALSE(tx->Commit().ok());  // done
    EXPECT_FALSE(tx->Exec("INSERT INTO k VALUES (?)", MakeArgs(9)).ok());
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO k VALUES (?)", MakeArgs(2)).ok());
    auto stmt = tx->Prepare("INSERT INTO k VALUES (?)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->Exec(MakeArgs(3)).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO k VALUES (?)", MakeArgs(4)).ok());
    // Left without commit: rolled back when it goes.
  }
  EXPECT_EQ(Column("SELECT id FROM k ORDER BY id"), std::vector<std::string>{"1"});
}

TEST_F(DriverTest, PoolKeepsItsLimits) {
  Exec("CREATE TABLE k (id INT PRIMARY KEY) ENGINE=InnoDB");
  PoolLimits limits;
  limits.maxOpen = 3;
  limits.maxIdle = 2;
  auto pool = NewPool(limits);
  DB db(pool);
  std::atomic<int> failures{0};
  std::atomic<int> maxSeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto tx = db.Begin();
        if (!tx.ok()) {
          ++failures;
          continue;
        }
        int open = pool->Stats().open;
        int seen = maxSeen.load();
        while (open > seen && !maxSeen.compare_exchange_weak(seen, open)) {
        }
        if (!tx->Exec("INSERT INTO k VALUES (?)", MakeArgs(t * 100 + i)).ok() ||
            !tx->Commit().ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxSeen.load(), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM k"), "160");
  PoolStats s = pool->Stats();
  EXPECT_LE(s.idle, 2);
  EXPECT_EQ(s.open, s.idle);  // nothing is out
}

TEST_F(DriverTest, ConnectionsAreRecycledAfterTheirLifetime) {
  PoolLimits limits;
  limits.maxOpen = 1;
  limits.maxLifetime = 1s;
  auto pool = NewPool(limits);
  DB db(pool);
  ASSERT_TRUE(db.Ping().ok());
  ASSERT_TRUE(db.Ping().ok());
  EXPECT_EQ(pool->Stats().connects, 1u);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(db.Ping().ok());
  EXPECT_EQ(pool->Stats().connects, 2u);
}

TEST_F(DriverTest, BrokenConnectionIsNotReused) {
  PoolLimits limits;
  limits.maxOpen = 1;
  auto pool = NewPool(limits);
  DB db(pool);
  std::string id;
  ASSERT_TRUE(db.QueryRow("SELECT CONNECTION_ID()").Scan(id).ok());
  Exec("KILL CONNECTION " + id);
  // The call that meets the dead connection fails; the pool then drops it.
  std::string again;
  Status first = db.QueryRow("SELECT CONNECTION_ID()").Scan(again);
  EXPECT_FALSE(first.ok());
  ASSERT_TRUE(db.QueryRow("SELECT CONNECTION_ID()").Scan(again).ok());
  EXPECT_NE(again, id);
  EXPECT_EQ(pool->Stats().connects, 2u);
}

// A reader that stops after the first row for longer than the server's
// write time-out (1 s on the pool's only connection), over a result larger
// than the loopback buffers (40 MB): the server gives a streamed result up
// once its writes have waited that long, while a result kept on the server
// is read to its end. The streamed case shows that the fixture provokes the
// break.
TEST_F(DriverTest, SlowReaderFinishesOnlyACursorKeptOnTheServer) {
  struct Case {
    const char* name;
    bool keptOnServer;
  };
  constexpr int kRows = 40000;
  const std::string sql = "SELECT seq, REPEAT('x', 1000) FROM seq_1_to_" + std::to_string(kRows);
  for (const Case& c : {Case{"streamed", false}, Case{"kept on the server", true}}) {
    SCOPED_TRACE(c.name);
    PoolLimits limits;
    limits.maxOpen = 1;
    DB db(NewPool(limits));
    ASSERT_TRUE(db.Exec("SET SESSION net_write_timeout = 1").ok());
    auto rows = c.keptOnServer ? db.QueryKeptOnServer(sql) : db.Query(sql);
    ASSERT_TRUE(rows.ok()) << rows.error().Error();
    int read = 0;
    std::int64_t last = 0;
    std::string filler;
    while (rows->Next()) {
      if (++read == 1) std::this_thread::sleep_for(3s);
      ASSERT_TRUE(rows->Scan(last, filler).ok());
    }
    EXPECT_EQ(rows->Err().ok(), c.keptOnServer);
    EXPECT_EQ(read == kRows && last == kRows, c.keptOnServer) << read << " rows";
  }
}

// A cursor kept on the server that is closed before its end (the sweep
// stopped between two rows) is closed there without reading the rest, and
// its connection serves the next statement.
TEST_F(DriverTest, CursorKeptOnTheServerClosedEarlyLeavesItsConnectionUsable) {
  PoolLimits limits;
  limits.maxOpen = 1;
  auto pool = NewPool(limits);
  DB db(pool);
  auto rows = db.QueryKeptOnServer("SELECT seq FROM seq_1_to_100000 WHERE seq > ?",
                                   MakeArgs(std::int64_t{5}));
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  std::int64_t first = 0;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(first).ok());
  EXPECT_EQ(first, 6);
  EXPECT_TRUE(rows->Close().ok());
  std::int64_t seven = 0;
  ASSERT_TRUE(db.QueryRow("SELECT 7").Scan(seven).ok());
  EXPECT_EQ(seven, 7);
  EXPECT_EQ(pool->Stats().connects, 1u);
}

TEST_F(DriverTest, DeadlineCutsALongQueryShort) {
  auto pool = NewPool();
  DB db(pool);
  auto start = std::chrono::steady_clock::now();
  auto rows = db.QueryWithDeadline("SELECT SLEEP(30)", {}, 300ms);
  Status s = platform::Ok();
  if (rows.ok()) {
    while (rows->Next()) {
    }
    s = rows->Err();
  } else {
    s = rows.error();
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Error(), kDeadlineText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  if (rows.ok()) (void)rows->Close();
  // The cancelled connection is dropped; the next call gets a fresh one.
  std::int64_t one = 0;
  ASSERT_TRUE(db.QueryRow("SELECT 1").Scan(one).ok());
  // A query that ends in time is not affected.
  auto quick = db.QueryWithDeadline("SELECT 7", {}, 10s);
  ASSERT_TRUE(quick.ok());
  ASSERT_TRUE(quick->Next());
  ASSERT_TRUE(quick->Scan(one).ok());
  EXPECT_EQ(one, 7);
}

// A statement that waits on the server for a lock held elsewhere (as a
// schema change waits on a metadata lock) holds its caller only as long as
// the connection's read time-out: the call fails as a lost connection, the
// pool drops that connection, and the next call gets a fresh one.
TEST_F(DriverTest, ReadTimeOutEndsAWaitOnTheServer) {
  auto holder = NewPool();
  DB held(holder);
  auto lease = held.Begin();
  ASSERT_TRUE(lease.ok());
  std::int64_t got = 0;
  ASSERT_TRUE(lease->QueryRow("SELECT GET_LOCK('tessaline_io_timeout', 0)").Scan(got).ok());
  ASSERT_EQ(got, 1);

  MySQLOptions o = Options();
  o.ioTimeoutSeconds = 1;
  PoolLimits limits;
  limits.maxOpen = 1;
  auto pool = NewPool(limits, o);
  DB db(pool);
  auto start = std::chrono::steady_clock::now();
  Status waited = db.QueryRow("SELECT GET_LOCK('tessaline_io_timeout', 30)").Scan(got);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited.ok());
  EXPECT_NE(waited.error().Error().find("Error 2013"), std::string::npos) << waited.error().Error();
  EXPECT_LT(took, 10s);
  EXPECT_GE(took, 900ms);
  std::int64_t one = 0;
  ASSERT_TRUE(db.QueryRow("SELECT 1").Scan(one).ok());
  EXPECT_EQ(pool->Stats().connects, 2u);
  (void)lease->Rollback();
}

TEST_F(DriverTest, TlsWithTheClientPairAndVerifiedServer) {
  MySQLOptions o = Options();
  o.host = "127.0.0.1";
  o.tls = true;
  o.caPath = peer_->ca;
  o.certPath = peer_->cert;
  o.keyPath = peer_->key;
  o.tlsVersions = "TLSv1.2,TLSv1.3";
  DB db(NewPool({}, o));
  std::string version;
  Status s = db.QueryRow(
                   "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                   "VARIABLE_NAME = 'Ssl_version'")
                 .Scan(version);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;

  // A server certificate that the configured CA did not sign is refused:
  // the client certificate is not a CA.
  MySQLOptions wrongCA = o;
  wrongCA.caPath = peer_->cert;
  DB refused(NewPool({}, wrongCA));
  EXPECT_FALSE(refused.Ping().ok());
}

}  // namespace
}  // namespace tessaline::db::testing
