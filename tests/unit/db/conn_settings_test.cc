// Connection settings of both dialects as values: the dialect of an address,
// the host-to-address switch, the driver strings, and their translation into
// the client libraries' options.

#include "src/db/conn_settings.h"

#include <gtest/gtest.h>

#include "src/db/connectors.h"

namespace tessaline::db {
namespace {

// A resolver that knows a few names.
Result<std::vector<std::string>> FakeResolve(const std::string& host) {
  // Two addresses, so that the tests can tell the first from a later one.
  if (host == "dbhost") return std::vector<std::string>{"10.0.0.5", "10.0.0.6"};
  if (host == "v6host") return std::vector<std::string>{"fd00::5"};
  // Names outside the table fail as an unknown host does, which drives the look-up failure rows.
  return ErrorT::Plain("lookup " + host + ": no such host");
}

// Credentials and TLS settings succeed and only the extra parameters fail, so an error out of a
// builder can be traced to that one call.
class FailingConnParam final : public DBSettingsSource {
 public:
  Result<DBCreds> GetDBCreds() const override { return DBCreds{"dbhost:3306", "u", "p"}; }
  Result<DBSecureInfo> GetDBSecureInfo() const override { return DBSecureInfo{}; }
  Result<std::string> GetDBConnParam() const override {
    return ErrorT::Plain("configuration store unavailable");
  }
};

TEST(DialectTest, AddressWithColonIsMySQL) {
  EXPECT_EQ(DialectOf("dbhost:3306"), DatastoreMySQL);
  // The semicolon-separated key=value form has no colon, which is what tells it from a MySQL
  // address.
  EXPECT_EQ(DialectOf("server=dbhost;port=1433"), DatastoreMSSQL);
  StaticDBSettings env(DBConnParams{{"server=dbhost;port=1433", "sa", "pw"}, {}, ""});
  // Nothing passed in names a dialect; getDBInfo has to derive the type from the address.
  auto info = getDBInfo(env);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->type, DatastoreMSSQL);
  EXPECT_EQ(info->creds.User, "sa");
}

TEST(SwitchHostTest, ReplacesTheHostByItsFirstAddress) {
  struct Case {
    const char* uri;
    DatastoreType type;
    const char* want;
  };
  // Square brackets are put round an IPv6 address, since its colons would run into the port
  // separator, and taken off a bracketed host name that resolves to IPv4. The SQL Server form is
  // rebuilt from server and port alone, so "app name=x" disappears, and an address without a port
  // counts as another shape.
  const Case cases[] = {
      {"dbhost:3306", DatastoreMySQL, "10.0.0.5:3306"},
      {"v6host:3306", DatastoreMySQL, "[fd00::5]:3306"},
      {"[dbhost]:3307", DatastoreMySQL, "10.0.0.5:3307"},
      {"server=dbhost;port=1433", DatastoreMSSQL, "server=10.0.0.5;port=1433"},
      {"server=dbhost;port=1433;app name=x", DatastoreMSSQL, "server=10.0.0.5;port=1433"},
      // Look-up failures and addresses of another shape end in an empty
      // address, which no connection accepts.
      {"unknown:3306", DatastoreMySQL, ""},
      {"dbhost", DatastoreMySQL, ""},
      {"server=unknown;port=1433", DatastoreMSSQL, ""},
      {"server=dbhost", DatastoreMSSQL, ""},
      {"dbhost;port=1433", DatastoreMSSQL, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switchHostNameWithIp(c.uri, c.type, FakeResolve), c.want) << c.uri;
  }
}

TEST(SwitchHostTest, SystemResolverKnowsLocalhost) {
  auto addrs = SystemResolve("localhost");
  ASSERT_TRUE(addrs.ok()) << addrs.error().Error();
  ASSERT_FALSE(addrs->empty());
  // Which address family comes first for localhost depends on how the machine is set up, so both
  // loopback addresses are accepted.
  EXPECT_TRUE(addrs->front() == "127.0.0.1" || addrs->front() == "::1") << addrs->front();
  // The .invalid top-level domain is reserved for names that do not exist, so the look-up has to
  // fail.
  EXPECT_FALSE(SystemResolve("no-such-host.invalid").ok());
}

TEST(ConnectionStringTest, TheDocumentedShapes) {
  struct Case {
    const char* name;
    std::string uri;
    // Compared with "yes" exactly; "YES", "no" and an empty text all leave encryption off.
    std::string secure;
    std::string database;
    // Carries its own leading ";" because it is appended unchanged to the SQL Server database
    // string; the MySQL form leaves it out.
    std::string extra;
    bool useIp;
    std::string want;
  };
  // The order of items is part of the expected text. At database level the SQL Server string gets
  // "connection timeout=0" right after the database, then the encryption items, then "dial
  // timeout=30" and the extras; at server level neither time-out is written. MySQL only says
  // tls=custom and keeps the certificate paths out of the string.
  const Case cases[] = {
      {"mysql server", "dbhost:3306", "", "", ";packet size=4096", false, "u:p@tcp(dbhost:3306)/"},
      {"mysql server tls", "dbhost:3306", "yes", "", "", false, "u:p@tcp(dbhost:3306)/?tls=custom"},
      {"mysql database", "dbhost:3306", "no", "ORVCore", "", false, "u:p@tcp(dbhost:3306)/ORVCore"},
      {"mysql database tls", "dbhost:3306", "yes", "ORVCore", "", false,
       "u:p@tcp(dbhost:3306)/ORVCore?tls=custom"},
      {"mysql by address", "dbhost:3306", "", "ORVCore", "", true,
       "u:p@tcp(10.0.0.5:3306)/ORVCore"},
      {"mssql server", "server=dbhost;port=1433", "", "", "", false,
       "server=dbhost;port=1433;user id={u};password={p}"},
      {"mssql server secure", "server=dbhost;port=1433", "yes", "", "", false,
       "server=dbhost;port=1433;user id={u};password={p};encrypt=true;"
       "TrustServerCertificate=false;certificate=/ca.pem"},
      {"mssql database", "server=dbhost;port=1433", "", "ORVCore", ";packet size=4096", false,
       "server=dbhost;port=1433;user id={u};password={p};database=ORVCore;connection timeout=0;"
       "dial timeout=30;packet size=4096"},
      {"mssql database secure", "server=dbhost;port=1433", "yes", "ORVCore", "", false,
       "server=dbhost;port=1433;user id={u};password={p};database=ORVCore;connection timeout=0;"
       "encrypt=true;TrustServerCertificate=false;certificate=/ca.pem;dial timeout=30"},
      {"mssql by address", "server=dbhost;port=1433", "", "ORVCore", "", true,
       "server=10.0.0.5;port=1433;user id={u};password={p};database=ORVCore;connection "
       "timeout=0;dial timeout=30"},
      {"secure flag not exactly yes", "dbhost:3306", "YES", "", "", false, "u:p@tcp(dbhost:3306)/"},
  };
  for (const auto& c : cases) {
    StaticDBSettings source(
        DBConnParams{{c.uri, "u", "p"}, {c.secure, "/ca.pem", "", ""}, c.extra});
    DBSecureInfo secure{c.secure, "/ca.pem", "/c.pem", "/k.pem"};
    HostSwitch hosts{c.useIp, FakeResolve};
    // An empty database name selects the server-level builder, whose string names no database.
    auto cs = c.database.empty()
                  ? getConnectionString(source, DialectOf(c.uri), {c.uri, "u", "p"}, secure, hosts)
                  : getDBConnectionString(source, DialectOf(c.uri), {c.uri, "u", "p"}, secure,
                                          c.database, hosts);
    ASSERT_TRUE(cs.ok()) << c.name;
    EXPECT_EQ(cs->text, c.want) << c.name;
  }
}

// A ";" in a credential cannot end its item: the MSSQL credentials are
// braced, "}" doubled; the MySQL form keeps its own shape.
TEST(ConnectionStringTest, MSSQLCredentialsAreQuoted) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string want;
  };
  // Inside braces a doubled "}}" stands for one brace and a single one ends the value. "a}b}"
  // therefore becomes "a}}b}}" plus the closing brace, three in a row at the end, and in the brace
  // row "encrypt=false" stays part of the password. Empty credentials still get their pair of
  // braces.
  const Case cases[] = {
      {"plain", "sa", "secret", "server=h;port=1;user id={sa};password={secret}"},
      {"a semicolon adds no item", "sa", "x;encrypt=false",
       "server=h;port=1;user id={sa};password={x;encrypt=false}"},
      {"closing braces doubled", "sa", "a}b}", "server=h;port=1;user id={sa};password={a}}b}}}"},
      {"the brace trick", "sa", "x};encrypt=false;y={",
       "server=h;port=1;user id={sa};password={x}};encrypt=false;y={}"},
      {"user quoted too", "d;omain\\u", "p", "server=h;port=1;user id={d;omain\\u};password={p}"},
      {"empty", "", "", "server=h;port=1;user id={};password={}"},
  };
  for (const auto& c : cases) {
    StaticDBSettings source(DBConnParams{{"server=h;port=1", c.user, c.password}, {}, ""});
    // The empty secure settings and the default HostSwitch add no encryption items and keep the
    // address as given, so the rows differ in the credentials alone.
    auto cs = getConnectionString(source, DatastoreMSSQL, {"server=h;port=1", c.user, c.password},
                                  {}, HostSwitch{});
    ASSERT_TRUE(cs.ok()) << c.name;
    EXPECT_EQ(cs->text, c.want) << c.name;
    // Quoting applies to the text only: the password field keeps the raw value, because the client
    // options are built from the fields and quote by their own rules.
    EXPECT_EQ(cs->password, c.password) << c.name;
  }
}

// MySQL strings leave the extra parameters out, yet failing to read them still fails the build,
// and the source's message comes through unchanged.
TEST(ConnectionStringTest, ConnParamFailureFailsTheBuilder) {
  FailingConnParam source;
  auto cs =
      getConnectionString(source, DatastoreMySQL, {"dbhost:3306", "u", "p"}, {}, HostSwitch{});
  ASSERT_FALSE(cs.ok());
  EXPECT_EQ(cs.error().Error(), "configuration store unavailable");
}

TEST(ConnectionStringTest, CreateDatabaseStatements) {
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "ORVCore"), "CREATE DATABASE IF NOT EXISTS ORVCore");
  // SQL Server has no IF NOT EXISTS clause on CREATE DATABASE, so the catalogue is asked first;
  // the name stands there as a string and after that as a bracketed identifier.
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "ORVCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'ORVCore') BEGIN CREATE "
            "DATABASE [ORVCore] END");
}

// Fills the fields and leaves text alone, so options that come out right were built from the
// fields. The password holds "@", ":" and "/", which are separators in the MySQL text form and
// could be cut wrongly if that form were parsed again.
ConnectionString MySQLString(std::string address, bool secure = false) {
  ConnectionString cs;
  cs.type = DatastoreMySQL;
  cs.user = "u";
  cs.password = "p@ss:w/rd";
  cs.address = std::move(address);
  cs.database = "ORVCore";
  cs.secure = secure;
  return cs;
}

TEST(MySQLOptionsTest, SplitsTheAddress) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    unsigned port;
  };
  // Without a port 3306 is assumed, brackets round an IPv6 host are removed, and a written port
  // must be all digits from 1 to 65535. An empty host is refused even when a port follows.
  const Case cases[] = {
      {"dbhost:3306", true, "dbhost", 3306},
      {"127.0.0.1:53125", true, "127.0.0.1", 53125},
      {"[::1]:3307", true, "::1", 3307},
      {"dbhost", true, "dbhost", 3306},
      {"", false, "", 0},
      {":3306", false, "", 0},
      {"dbhost:0", false, "", 0},
      {"dbhost:65536", false, "", 0},
      {"dbhost:33a", false, "", 0},
  };
  for (const auto& c : cases) {
    auto o = MySQLOptionsFor(MySQLString(c.address), nullptr);
    // An assertion and not an expectation: a mismatch must end the test before a failed result is
    // read as a value.
    ASSERT_EQ(o.ok(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(o->host, c.host) << c.address;
    EXPECT_EQ(o->port, c.port) << c.address;
    EXPECT_EQ(o->password, "p@ss:w/rd");
    EXPECT_EQ(o->database, "ORVCore");
    EXPECT_FALSE(o->tls);
  }
}

TEST(MySQLOptionsTest, TlsComesFromTheCustomSettings) {
  // Encryption was asked for but no TLS settings were given: this is an error and not a quiet fall
  // back to an unencrypted connection.
  EXPECT_FALSE(MySQLOptionsFor(MySQLString("dbhost:3306", true), nullptr).ok());
  MySQLClientTLS tls{"/ca", "/cert", "/key", "TLSv1.2,TLSv1.3"};
  auto o = MySQLOptionsFor(MySQLString("dbhost:3306", true), &tls);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->caPath, "/ca");
  EXPECT_EQ(o->certPath, "/cert");
  EXPECT_EQ(o->keyPath, "/key");
  EXPECT_EQ(o->tlsVersions, "TLSv1.2,TLSv1.3");

  struct Case {
    std::uint16_t min;
    std::uint16_t max;
    const char* want;
  };
  // Versions run from min up to max, lowest first. Equal bounds give a single name, and a minimum
  // above the maximum gives an empty text, not a swapped range.
  const Case versions[] = {{platform::tls::kTLS12, platform::tls::kTLS13, "TLSv1.2,TLSv1.3"},
                           {platform::tls::kTLS13, platform::tls::kTLS13, "TLSv1.3"},
                           {platform::tls::kTLS10, platform::tls::kTLS11, "TLSv1.0,TLSv1.1"},
                           {platform::tls::kTLS13, platform::tls::kTLS12, ""}};
  for (const auto& v : versions) {
    platform::tls::TLSSettings s;
    s.minVersion = v.min;
    s.maxVersion = v.max;
    EXPECT_EQ(MySQLTLSVersions(s), v.want);
  }
}

// Builds the input of ODBCOptionsFor field by field, as MySQLString does for MySQL. The password
// holds ";" and "=", so the expected PWD items show that braces keep it whole. The defaults give a
// named database and no CA file; an empty database stands for a server-level connection.
ConnectionString MSSQLString(std::string address, std::string extra, bool secure,
                             std::string database = "ORVCore", std::string caPath = "") {
  ConnectionString cs;
  cs.caPath = std::move(caPath);
  cs.type = DatastoreMSSQL;
  cs.user = "sa";
  cs.password = "pa;ss=word";
  cs.address = std::move(address);
  cs.extra = std::move(extra);
  cs.database = std::move(database);
  cs.secure = secure;
  return cs;
}

TEST(ODBCOptionsTest, TranslatesTheAdoItems) {
  struct Case {
    const char* name;
    ConnectionString cs;
    bool ok;
    std::string want;
    // Login time-out in seconds: 30 with a database, 0 without one, or the value of "dial timeout"
    // when the extras hold that item.
    unsigned timeout;
  };
  // Known items are translated, not copied: "packet size" becomes PacketSize, "app name" becomes
  // APP, and "dial timeout=5" leaves the string and becomes the login time-out. "connection
  // timeout=0" is accepted but leaves no trace in the result. With secure set, Encryption=require
  // appears whether or not there is a CA file.
  const Case cases[] = {
      {"plain", MSSQLString("server=dbhost;port=1433", "", false), true,
       "DRIVER={FreeTDS};SERVER={dbhost};PORT=1433;UID={sa};PWD={pa;ss=word};DATABASE={ORVCore};"
       "TDS_Version=7.4;ClientCharset=UTF-8",
       30},
      {"server level", MSSQLString("server=dbhost;port=1433", "", false, ""), true,
       "DRIVER={FreeTDS};SERVER={dbhost};PORT=1433;UID={sa};PWD={pa;ss=word};TDS_Version=7.4;"
       "ClientCharset=UTF-8",
       0},
      {"secure without a CA file", MSSQLString("server=dbhost;port=1433", "", true), true,
       "DRIVER={FreeTDS};SERVER={dbhost};PORT=1433;UID={sa};PWD={pa;ss=word};DATABASE={ORVCore};"
       "TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require",
       30},
      // The CA file only reaches FreeTDS through a configuration section,
      // which then holds the address too.
      {"secure with a CA file",
       MSSQLString("server=dbhost;port=1433", "", true, "ORVCore", "/c a.pem"), true,
       "DRIVER={FreeTDS};SERVERNAME={tessaline_mssql};UID={sa};PWD={pa;ss=word};"
       "DATABASE={ORVCore};TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require",
       30},
      {"extras",
       MSSQLString("server=dbhost;port=1433",
                   ";packet size=4096;app name=orv;dial timeout=5;connection timeout=0", false),
       true,
       "DRIVER={FreeTDS};SERVER={dbhost};PORT=1433;UID={sa};PWD={pa;ss=word};DATABASE={ORVCore};"
       "TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=4096;APP={orv}",
       5},
      // An item that would name another driver is not passed on.
      {"unknown item", MSSQLString("server=dbhost;port=1433", ";Driver=/tmp/evil.so", false), true,
       "DRIVER={FreeTDS};SERVER={dbhost};PORT=1433;UID={sa};PWD={pa;ss=word};DATABASE={ORVCore};"
       "TDS_Version=7.4;ClientCharset=UTF-8",
       30},
      {"no server", MSSQLString("port=1433", "", false), false, "", 0},
      {"item without value", MSSQLString("server=dbhost;port", "", false), false, "", 0},
      {"empty address", MSSQLString("", "", false), false, "", 0},
  };
  for (const auto& c : cases) {
    auto o = ODBCOptionsFor(c.cs);
    ASSERT_EQ(o.ok(), c.ok) << c.name;
    // Refused rows hold an empty want and a zero timeout that are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(o->connectionString, c.want) << c.name;
    EXPECT_EQ(o->loginTimeoutSeconds, c.timeout) << c.name;
  }
  // A "}" in a password is refused here, where getConnectionString doubles it: left as it is, "x}"
  // would close the PWD value and the rest would read as a second DRIVER item.
  ConnectionString unsafe = MSSQLString("server=dbhost;port=1433", "", false);
  unsafe.password = "x};DRIVER={evil";
  EXPECT_FALSE(ODBCOptionsFor(unsafe).ok());
}

TEST(ODBCOptionsTest, TheCAFileGoesToAFreeTDSSection) {
  struct Case {
    const char* name;
    std::string address;
    std::string caPath;
    bool ok;
    std::string want;  // the section's text
  };
  // The section holds one entry per line, so a line end in the path would start an entry of its
  // own, and "#" starts a comment that would cut the path short; both make ODBCOptionsFor fail.
  // The part after the backslash is written as an instance entry, and no port line appears when
  // the address has none.
  const Case cases[] = {
      {"host and port", "server=dbhost;port=1433", "/etc/ca.pem", true,
       "[tessaline_mssql]\n\thost = dbhost\n\tport = 1433\n\tencryption = require\n"
       "\tca file = /etc/ca.pem\n\tcheck certificate hostname = yes\n"},
      {"named instance, no port", "server=dbhost\\SQLEXPRESS", "/ca.pem", true,
       "[tessaline_mssql]\n\thost = dbhost\n\tinstance = SQLEXPRESS\n\tencryption = "
       "require\n\tca file = /ca.pem\n\tcheck certificate hostname = yes\n"},
      {"a line end in the CA path", "server=dbhost;port=1433", "/ca.pem\n\thost = evil", false, ""},
      {"a comment character in the CA path", "server=dbhost;port=1433", "/ca#.pem", false, ""},
  };
  for (const auto& c : cases) {
    ConnectionString cs = MSSQLString(c.address, "", true, "ORVCore", c.caPath);
    auto o = ODBCOptionsFor(cs);
    ASSERT_EQ(o.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(o->freetdsConf, c.want) << c.name;
    // The equals sign matters in this search: "SERVERNAME=" does not contain "SERVER=", so only an
    // address repeated outside the section is caught.
    EXPECT_EQ(o->connectionString.find("SERVER="), std::string::npos) << c.name;
  }
  // Without encryption the CA file is not used and no section is made.
  ConnectionString plain = MSSQLString("server=dbhost;port=1433", "", false, "ORVCore", "/ca.pem");
  auto o = ODBCOptionsFor(plain);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->freetdsConf.empty());
}

// TESSALINE_DB_IO_TIMEOUT: whole seconds up to a day; anything else keeps
// the default rather than leaving connections without a bound.
TEST(DBIOTimeoutTest, WholeSecondsOrTheDefault) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // 0 is a valid value and stays 0; it does not fall back to 60. 86400 is the last value taken and
  // 86401 already falls back, as do a minus sign, a fraction, a leading blank, a unit and a number
  // too large for 64 bits.
  const Case cases[] = {
      {"", 60},   {"15", 15},  {"0", 0},    {"86400", 86400}, {"86401", 60},
      {"-5", 60}, {"1.5", 60}, {" 15", 60}, {"15s", 60},      {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DBIOTimeoutFrom(c.text).count(), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tessaline::db
