#include "src/db/conn_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "src/platform/env.h"
#include "src/platform/log.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;
using platform::ErrorT;
using platform::Result;

// Empty parts are kept and the result has at least one element: "a;;b" gives "a", "" and "b", and
// an empty input gives one empty string. switchHostNameWithIp relies on this when it reads
// items[0] before checking the size.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

void LogResolveFailure(std::string_view host, std::string_view uri, const ErrorT& err) {
  clog::LogFields(clog::mod::kData, clog::op::kInit)
      .Errorf("Error while trying to resolve {} {},err: {}\n", host, uri, err);
}

// The server-certificate settings of the secure MSSQL form: encryption on,
// and the certificate checked against the configured CA.
std::string MSSQLVerifySetting(const std::string& caPath) {
  return fmt::format(";TrustServerCertificate=false;certificate={}", caPath);
}

// A credential in the MSSQL driver-string: braced, with "}" doubled, so that
// a ";" in it cannot end the item and add items of its own.
std::string MSSQLQuoted(std::string_view value) {
  std::string out = "{";
  // For example, a;b}c becomes {a;b}}c}.
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

Result<std::string> FetchConnParam(const DBSettingsSource& source) {
  auto param = source.GetDBConnParam();
  if (!param.ok()) {
    clog::LogFields(clog::mod::kMgmt, clog::op::kInit)
        .Errorf("Error while getting database conn param: {}", param.error());
  }
  return param;
}

}  // namespace

DBConnParams DBConnParamsFromEnv() {
  DBConnParams p;
  p.creds.URI = platform::GetEnv("DB_URI");
  p.creds.User = platform::GetEnv("DB_USER");
  p.creds.Password = platform::GetEnv("DB_PASS");
  return p;
}

// MySQL addresses look like db1:3306 and MSSQL ones like server=db1;port=1433, so a colon is what
// separates them. An address without one, even an empty one, counts as MSSQL.
DatastoreType DialectOf(std::string_view uri) {
  return uri.find(':') == std::string_view::npos ? DatastoreMSSQL : DatastoreMySQL;
}

Result<DBInfo> getDBInfo(const DBSettingsSource& source) {
  auto creds = source.GetDBCreds();
  if (!creds.ok()) return creds.error();
  DBInfo info;
  info.creds = std::move(*creds);
  info.type = DialectOf(info.creds.URI);
  return info;
}

// Success means at least one address, in the order the system returned them; switchHostNameWithIp
// takes the front element without checking.
Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return ErrorT::Plain(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  // Frees the list on every return below. It is set up after the rc check because a failed lookup
  // yields no list to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ai_family, addr, buf, sizeof(buf)) == nullptr) continue;
    std::string text(buf);
    bool seen = false;
    // A linear search drops repeats while keeping the order, so the system's first choice stays in
    // front.
    for (const auto& o : out) seen = seen || o == text;
    if (!seen) out.push_back(std::move(text));
  }
  if (out.empty()) return ErrorT::Plain(fmt::format("lookup {}: no such host", host));
  return out;
}

// Returns the address with its host replaced by the first resolved IP. Failures are logged here
// and give an empty string, not an error.
std::string switchHostNameWithIp(std::string_view uri, DatastoreType type,
                                 const Resolver& resolve) {
  if (type == DatastoreMySQL) {
    // The last colon is the one before the port, so a bracketed host with colons of its own stays
    // whole: [x:y]:3306 splits into [x:y] and :3306. The brackets are then removed, because the
    // resolver expects the bare host.
    std::size_t colon = uri.rfind(':');
    if (colon == std::string_view::npos) {
      LogResolveFailure(uri, uri, ErrorT::Plain("missing port in address"));
      return "";
    }
    std::string host(uri.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto addrs = resolve(host);
    if (!addrs.ok()) {
      LogResolveFailure(host, uri, addrs.error());
      return "";
    }
    const std::string& ip = addrs->front();
    // An IPv6 address keeps its port only inside brackets.
    std::string hostPart = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    return hostPart + std::string(uri.substr(colon));
  }
  std::vector<std::string> items = Split(uri, ';');
  std::size_t hostEq = items[0].find('=');
  // Items are taken by position: the first must hold the server and the second the port. Only the
  // presence of "=" is checked, not the key names.
  if (items.size() < 2 || hostEq == std::string::npos || items[1].find('=') == std::string::npos) {
    LogResolveFailure(uri, uri, ErrorT::Plain("address is not of the form server=host;port=N"));
    return "";
  }
  // For server=db1;port=1433 this takes db1 as the host and 1433 as the port. Items after the
  // second are not carried into the result.
  std::string host = items[0].substr(hostEq + 1);
  std::string port = items[1].substr(items[1].find('=') + 1);
  auto addrs = resolve(host);
  if (!addrs.ok()) {
    LogResolveFailure(host, uri, addrs.error());
    return "";
  }
  return "server=" + addrs->front() + ";port=" + port;
}

std::chrono::seconds DBIOTimeoutFrom(std::string_view text) {
  if (text.empty()) return kDefaultDBIOTimeout;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > kMaxDBIOTimeout.count()) {
      v = -1;
      break;
    }
    v = v * 10 + (c - '0');
  }
  if (v < 0 || v > kMaxDBIOTimeout.count()) {
    clog::LogFields(clog::mod::kDatabase, clog::op::kInit)
        .Warnf("TESSALINE_DB_IO_TIMEOUT \"{}\" is not a number of seconds up to {}; using {}", text,
               kMaxDBIOTimeout.count(), kDefaultDBIOTimeout.count());
    return kDefaultDBIOTimeout;
  }
  return std::chrono::seconds(v);
}

std::chrono::seconds DBIOTimeoutFromEnv() {
  return DBIOTimeoutFrom(platform::GetEnv("TESSALINE_DB_IO_TIMEOUT"));
}

bool DBCausalReadsFromEnv() { return platform::GetEnv("TESSALINE_DB_CAUSAL_READS") != "no"; }

HostSwitch HostSwitch::FromEnv() {
  HostSwitch h;
  // Only the exact value "yes" turns this on.
  h.useIp = platform::GetEnv("CONNECT_DB_USING_IP") == "yes";
  return h;
}

namespace {

Result<ConnectionString> Build(const DBSettingsSource& source, DatastoreType type,
                               const DBCreds& creds, const DBSecureInfo& secure,
                               std::string_view database, const HostSwitch& hosts) {
  // Fetched before the dialect is looked at, so a failure here stops a MySQL connection too,
  // although only MSSQL uses the value.
  auto extra = FetchConnParam(source);
  if (!extra.ok()) return extra.error();
  ConnectionString cs;
  cs.type = type;
  cs.user = creds.User;
  cs.password = creds.Password;
  cs.address = hosts.useIp ? switchHostNameWithIp(creds.URI, type, hosts.resolve) : creds.URI;
  cs.database = std::string(database);
  cs.secure = secure.Secure == "yes";
  if (type == DatastoreMySQL) {
    // The extra parameters only apply to MSSQL.
    cs.text = fmt::format("{}:{}@tcp({})/{}", cs.user, cs.password, cs.address, cs.database);
    if (cs.secure) cs.text += "?tls=custom";
    return cs;
  }
  cs.extra = *extra;
  cs.caPath = cs.secure ? secure.CAPath : std::string();
  // The text is either empty or begins with ";", so it can follow the password or the timeout
  // directly without running into the value before it.
  std::string verify = cs.secure ? ";encrypt=true" + MSSQLVerifySetting(cs.caPath) : "";
  const std::string user = MSSQLQuoted(cs.user);
  const std::string password = MSSQLQuoted(cs.password);
  // Without a database name, the database item and both timeout items are left out.
  if (database.empty()) {
    cs.text = fmt::format("{};user id={};password={}{}", cs.address, user, password, verify);
  } else {
    cs.text = fmt::format(
        "{};user id={};password={};database={};connection timeout=0{};dial "
        "timeout=30",
        cs.address, user, password, cs.database, verify);
  }
  // Appended as it stands, with no separator added here.
  cs.text += cs.extra;
  return cs;
}

}  // namespace

// The empty database name asks Build for a connection to the server alone; for MySQL the text then
// has nothing after the slash.
Result<ConnectionString> getConnectionString(const DBSettingsSource& source, DatastoreType type,
                                             const DBCreds& creds, const DBSecureInfo& secure,
                                             const HostSwitch& hosts) {
  return Build(source, type, creds, secure, "", hosts);
}

Result<ConnectionString> getDBConnectionString(const DBSettingsSource& source, DatastoreType type,
                                               const DBCreds& creds, const DBSecureInfo& secure,
                                               std::string_view database, const HostSwitch& hosts) {
  return Build(source, type, creds, secure, database, hosts);
}

// Both forms leave an existing database as it is, so the query can be repeated. The MSSQL form
// tests sys.databases first and uses the name twice, as a string literal and as a bracketed
// identifier.
std::string getCreateDBQuery(DatastoreType type, std::string_view name) {
  if (type == DatastoreMSSQL) {
    return fmt::format(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'{}') BEGIN CREATE DATABASE "
        "[{}] END",
        name, name);
  }
  return fmt::format("CREATE DATABASE IF NOT EXISTS {}", name);
}

}  // namespace tessaline::db
