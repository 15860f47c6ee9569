// The ODBC driver of the SQL Server dialect, run through the MariaDB ODBC
// driver against the MariaDB peer: binding, result reading, transactions,
// results after a row count, broken connections and cancellation take the
// same ODBC calls whatever the driver behind them. What only SQL Server and
// FreeTDS can show (T-SQL texts, TDS encryption) is not covered here.

#include "src/db/odbc_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "src/db/connectors.h"
#include "src/db/freetds_conf.h"
#include "src/db/null_time.h"
#include "tests/integration/db/mariadb_env.h"

// MariaDB's ODBC driver keeps one buffer of a multi-statement text to the
// end of the process; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaodbc.so\n"; }

namespace tessaline::db::testing {
namespace {

using namespace std::chrono_literals;

class ODBCDriverTest : public MariaDBTest {
 protected:
  ODBCDriverTest() { initOnSetUp_ = false; }

  std::shared_ptr<Pool> NewPool(std::string extra = "", PoolLimits limits = {}) {
    ODBCOptions o;
    o.connectionString = "DRIVER={MariaDB Unicode};SERVER=" + peer_->host + ";PORT=" + peer_->port +
                         ";UID=" + peer_->user + ";PWD={" + peer_->password +
                         "};DATABASE=" + database_ + extra;
    o.loginTimeoutSeconds = 10;
    return Pool::Create(NewODBCConnector(o), limits);
  }
};

TEST_F(ODBCDriverTest, ValuesRoundTrip) {
  Exec(
      "CREATE TABLE v (i BIGINT, u BIGINT, t TINYINT UNSIGNED, d DOUBLE, s VARCHAR(600) "
      "CHARACTER SET utf8mb4, b VARBINARY(300), big LONGBLOB, ts DATETIME(3), n INT)");
  DB db(NewPool());
  std::string text = "Grüße " + std::string(590, 'x');
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i % 256);
  std::string big(20000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13) % 251);
  TimePoint when = *ParseDBTime("2024-03-01 10:00:00.125");
  auto r = db.Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   MakeArgs(std::int64_t{-5}, std::uint64_t{1} << 40, std::uint8_t{200}, 2.5, text,
                            Bytes{binary}, Bytes{big}, when, nullptr));
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->rowsAffected, 1);
  Exec("INSERT INTO v SELECT * FROM v");

  auto rows = db.Query("SELECT i, u, t, d, s, b, big, ts, n FROM v");
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  int count = 0;
  while (rows->Next()) {
    std::int64_t i;
    std::uint64_t u;
    std::uint8_t t;
    double d;
    std::string s, b, blob;
    NullTime ts;
    std::optional<std::int64_t> n = 1;
    Status scanned = rows->Scan(i, u, t, d, s, b, blob, ts, n);
    ASSERT_TRUE(scanned.ok()) << scanned.error().Error();
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, std::uint64_t{1} << 40);
    EXPECT_EQ(t, 200);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(s, text);
    EXPECT_EQ(b, binary);
    EXPECT_EQ(blob, big);
    ASSERT_TRUE(ts.Valid);
    EXPECT_EQ(ts.Time, when);
    EXPECT_FALSE(n.has_value());
    ++count;
  }
  EXPECT_TRUE(rows->Err().ok()) << rows->Err().error().Error();
  EXPECT_EQ(count, 2);
}

TEST_F(ODBCDriverTest, StatementsRowsAndErrors) {
  Exec("CREATE TABLE k (id INT PRIMARY KEY, name VARCHAR(10)) ENGINE=InnoDB");
  auto pool = NewPool();
  DB db(pool);
  ASSERT_TRUE(db.Exec("INSERT INTO k VALUES (1, 'one'), (2, 'two')").ok());
  auto kept = db.Keep("SELECT name FROM k WHERE id = ?");
  ASSERT_TRUE(kept.ok()) << kept.error().Error();
  std::uint64_t prepares = pool->Stats().prepares;
  for (int id : {1, 2, 1}) {
    std::string name;
    ASSERT_TRUE(kept->QueryRow(MakeArgs(id)).Scan(name).ok());
    EXPECT_EQ(name, id == 1 ? "one" : "two");
  }
  EXPECT_EQ(pool->Stats().prepares, prepares);
  std::string name;
  Status none = kept->QueryRow(MakeArgs(3)).Scan(name);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNoRows(none.error()));
  auto dup = db.Exec("INSERT INTO k VALUES (?, ?)", MakeArgs(1, "again"));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().Error().find("23000"), std::string::npos) << dup.error().Error();
  // An update that matches nothing is a success with no row.
  auto nothing = db.Exec("UPDATE k SET name = 'x' WHERE id = ?", MakeArgs(9));
  ASSERT_TRUE(nothing.ok()) << nothing.error().Error();
  EXPECT_EQ(nothing->rowsAffected, 0);
  auto two = db.Exec("UPDATE k SET name = CONCAT(name, '!')");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->rowsAffected, 2);
}

TEST_F(ODBCDriverTest, RowsAfterARowCount) {
  // A batch whose first result is a row count, like the identity suffix of
  // the SQL Server inserts.
  Exec("CREATE TABLE k (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(10))");
  DB db(NewPool(";OPTION=67108864"));  // multiple statements in one text
  std::int64_t id = 0;
  Status s = db.QueryRow("INSERT INTO k (name) VALUES (?); SELECT LAST_INSERT_ID()", MakeArgs("a"))
                 .Scan(id);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(id, std::stoll(Scalar("SELECT MAX(id) FROM k")));
}

TEST_F(ODBCDriverTest, TransactionsCommitOrRollBack) {
  Exec("CREATE TABLE k (id INT PRIMARY KEY) ENGINE=InnoDB");
  PoolLimits limits;
  limits.maxOpen = 1;  // every transaction reuses the one connection
  DB db(NewPool("", limits));
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO k VALUES (?)", MakeArgs(1)).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    auto stmt = tx->Prepare("INSERT INTO k VALUES (?)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->Exec(MakeArgs(2)).ok());
  }
  // Back in autocommit after both endings.
  ASSERT_TRUE(db.Exec("INSERT INTO k VALUES (?)", MakeArgs(3)).ok());
  EXPECT_EQ(Column("SELECT id FROM k ORDER BY id"), (std::vector<std::string>{"1", "3"}));
}

TEST_F(ODBCDriverTest, BrokenAndCancelledConnectionsAreDropped) {
  PoolLimits limits;
  limits.maxOpen = 1;
  auto pool = NewPool("", limits);
  DB db(pool);
  std::string id;
  ASSERT_TRUE(db.QueryRow("SELECT CONNECTION_ID()").Scan(id).ok());
  Exec("KILL CONNECTION " + id);
  std::string again;
  EXPECT_FALSE(db.QueryRow("SELECT CONNECTION_ID()").Scan(again).ok());
  ASSERT_TRUE(db.QueryRow("SELECT CONNECTION_ID()").Scan(again).ok());
  EXPECT_NE(again, id);

  auto start = std::chrono::steady_clock::now();
  auto rows = db.QueryWithDeadline("SELECT SLEEP(20)", {}, 300ms);
  Status s = rows.ok() ? platform::Ok() : rows.error();
  if (rows.ok()) {
    while (rows->Next()) {
    }
    s = rows->Err();
    (void)rows->Close();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Error(), kDeadlineText);
  // The cancelled connection is not reused.
  std::int64_t one = 0;
  ASSERT_TRUE(db.QueryRow("SELECT 1").Scan(one).ok());
  EXPECT_EQ(one, 1);
  EXPECT_EQ(pool->Stats().connects, 3u);
}

}  // namespace
}  // namespace tessaline::db::testing

namespace tessaline::db::testing {
namespace {

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The SQL Server path as far as it goes without a server: FreeTDS takes the
// translated settings and reports the refused connection, and Init reports
// it at the create-database step.
TEST(SQLServerPathTest, FreeTDSTakesTheSettingsAndReportsARefusedConnection) {
  std::string uri = "server=127.0.0.1;port=" + std::to_string(ClosedPort());
  StaticDBSettings source(DBConnParams{{uri, "sa", "pw"}, {}, ";packet size=4096"});
  auto cs =
      getDBConnectionString(source, DatastoreMSSQL, {uri, "sa", "pw"}, {}, "ORVCore", HostSwitch{});
  ASSERT_TRUE(cs.ok());
  auto connector = ConnectorFor(*cs, nullptr);
  ASSERT_TRUE(connector.ok()) << connector.error().Error();
  auto conn = (*connector)->Connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Error().find("08"), std::string::npos) << conn.error().Error();
  EXPECT_NE(conn.error().Error().find("FreeTDS"), std::string::npos) << conn.error().Error();

  SqlDB db;
  InitOptions options;
  options.hosts = HostSwitch{};
  Status s = db.Init(DBConnParams{{uri, "sa", "pw"}, {}, ""}, options);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(db.dbType(), DatastoreMySQL);  // nothing was switched in
  EXPECT_FALSE(db.Initialized());
}

// A stand-in SQL Server: answers the client's PRELOGIN with "encryption on"
// and records whether the client then starts TLS (its ClientHello arrives as
// a second PRELOGIN packet). FreeTDS loads the CA file just before it.
class PreloginServer {
 public:
  PreloginServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PreloginServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // After the client gave up: whether a PRELOGIN came, and a TLS one after it.
  std::pair<bool, bool> Seen() {
    if (thread_.joinable()) thread_.join();
    return {prelogin_, tls_};
  }

 private:
  // One TDS packet's type, or -1.
  static int ReadPacket(int conn) {
    unsigned char header[8];
    if (!ReadFull(conn, header, sizeof header)) return -1;
    std::size_t length = (std::size_t{header[2]} << 8) | header[3];
    std::vector<unsigned char> body(length > 8 ? length - 8 : 0);
    if (!ReadFull(conn, body.data(), body.size())) return -1;
    return header[0];
  }
  static bool ReadFull(int conn, unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(conn, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    timeval timeout{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    constexpr int kPrelogin = 0x12;
    prelogin_ = ReadPacket(conn) == kPrelogin;
    // Options VERSION (6 bytes at 11) and ENCRYPTION (1 byte at 17, ON).
    const unsigned char answer[] = {0x04, 0x01, 0x00, 26,   0x00, 0x00, 0x01, 0x00, 0x00,
                                    0x00, 11,   0x00, 6,    0x01, 0x00, 17,   0x00, 1,
                                    0xff, 15,   0,    0x07, 0xd0, 0,    0,    0x01};
    if (prelogin_ && ::send(conn, answer, sizeof answer, MSG_NOSIGNAL) == sizeof answer) {
      tls_ = ReadPacket(conn) == kPrelogin;
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  bool prelogin_ = false;
  bool tls_ = false;
  std::thread thread_;
};

// The configured CA file is what FreeTDS checks the server against: with a
// readable one the client goes on to TLS; with a missing one it stops before
// (were the file ignored, both would go on).
TEST(SQLServerPathTest, TheConfiguredCAFileReachesFreeTDS) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("freetds-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca "
                          "-keyout '" + (dir / "ca-key.pem").string() + "' -out '" + ca +
                          "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  struct Case {
    const char* name;
    std::string caPath;
    bool startsTLS;
  };
  for (const Case& c : {Case{"readable CA file", ca, true},
                        Case{"missing CA file", (dir / "missing.pem").string(), false}}) {
    SCOPED_TRACE(c.name);
    PreloginServer server;
    std::string uri = "server=127.0.0.1;port=" + std::to_string(server.Port());
    StaticDBSettings source(DBConnParams{{uri, "sa", "pw"}, {"yes", c.caPath, "", ""}, ""});
    auto cs = getDBConnectionString(source, DatastoreMSSQL, {uri, "sa", "pw"},
                                    {"yes", c.caPath, "", ""}, "ORVCore", HostSwitch{});
    ASSERT_TRUE(cs.ok());
    auto connector = ConnectorFor(*cs, nullptr);
    ASSERT_TRUE(connector.ok()) << connector.error().Error();
    EXPECT_FALSE((*connector)->Connect().ok());
    auto [prelogin, tls] = server.Seen();
    // The address came from the FreeTDS section: the server was reached.
    EXPECT_TRUE(prelogin);
    EXPECT_EQ(tls, c.startsTLS);
    const char* conf = std::getenv("FREETDSCONF");
    EXPECT_EQ(std::string(conf != nullptr ? conf : ""), FreeTDSConfPath());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::db::testing
