#include "src/db/connectors.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "src/db/freetds_conf.h"
#include "src/db/odbc_driver.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"

namespace tessaline::db {
namespace {

namespace clog = platform::clog;

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrorT::Plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The number of PEM certificates in `pem`.
int CountCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  return count;
}

// Loads the client pair the way a TLS client would, checking that the key
// belongs to the certificate.
platform::Status LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return ErrorT::Plain(OpenSSLErrorText());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return ErrorT::Plain(OpenSSLErrorText());
  }
  return platform::Ok();
}

using platform::ToLower;

std::string Trim(std::string_view s) { return std::string(platform::Trim(s)); }

// An ODBC attribute value, braced so that ';' and '=' stay inside it (a
// password "a;DRIVER=x" stays one value). FreeTDS 1.3 ends a braced value at
// the first "}" followed by ";" and does not undo the "}}" escape of the ODBC
// rules: doubling a "}" would change the value, so "}" stays single and a
// value holding "};" (or ending in "}") is refused instead.
Result<std::string> ODBCValue(std::string_view v) {
  if (v.find("};") != std::string_view::npos || (!v.empty() && v.back() == '}')) {
    return ErrorT::Plain("a connection setting holds a character sequence ODBC cannot carry");
  }
  return "{" + std::string(v) + "}";
}

}  // namespace

std::string MySQLTLSVersions(const platform::tls::TLSSettings& settings) {
  struct Name {
    std::uint16_t version;
    const char* name;
  };
  static constexpr Name kNames[] = {{platform::tls::kTLS10, "TLSv1.0"},
                                    {platform::tls::kTLS11, "TLSv1.1"},
                                    {platform::tls::kTLS12, "TLSv1.2"},
                                    {platform::tls::kTLS13, "TLSv1.3"}};
  std::string out;
  for (const auto& n : kNames) {
    if (n.version < settings.minVersion || n.version > settings.maxVersion) continue;
    if (!out.empty()) out += ',';
    out += n.name;
  }
  return out;
}

Result<MySQLClientTLS> LoadMySQLClientTLS(const DBSecureInfo& secure,
                                          const platform::tls::TLSSettings& versions) {
  auto ca = ReadFile(secure.CAPath);
  if (!ca.ok()) {
    clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt)
        .Errorf("Unable to read Database CA cert - err:{}", ca.error());
    return ca.error();
  }
  if (CountCertificates(*ca) == 0) {
    clog::LogFields(clog::mod::kDatabase, clog::op::kInit)
        .Errorf("Failed to Append certs from pem");
    return ErrorT::Plain("Failed to Append certs from pem");
  }
  if (Status s = LoadKeyPair(secure.CertPath, secure.KeyPath); !s.ok()) {
    clog::LogFields(clog::mod::kDatabase, clog::op::kInit)
        .Errorf("Unable to Load DB client cert and client key - err:{}", s.error());
    return s.error();
  }
  MySQLClientTLS tls{secure.CAPath, secure.CertPath, secure.KeyPath, MySQLTLSVersions(versions)};
  if (tls.versions.empty()) {
    return ErrorT::Plain("the TLS settings allow no protocol version for the database");
  }
  return tls;
}

Result<MySQLOptions> MySQLOptionsFor(const ConnectionString& cs, const MySQLClientTLS* tls) {
  MySQLOptions o;
  o.user = cs.user;
  o.password = cs.password;
  o.database = cs.database;
  std::string_view addr = cs.address;
  if (addr.empty()) return ErrorT::Plain("no database address to connect to");
  std::size_t colon = addr.rfind(':');
  std::string_view host = addr;
  std::string_view port;
  if (colon != std::string_view::npos &&
      (addr.front() != '[' || (colon > 0 && addr[colon - 1] == ']'))) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return ErrorT::Plain(fmt::format("no host in database address {}", addr));
  o.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        return ErrorT::Plain(fmt::format("invalid port in database address {}", addr));
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
      return ErrorT::Plain(fmt::format("invalid port in database address {}", addr));
    }
    o.port = value;
  }
  if (cs.secure) {
    if (tls == nullptr) return ErrorT::Plain("tls: the TLS configuration \"custom\" is not set");
    o.tls = true;
    o.caPath = tls->caPath;
    o.certPath = tls->certPath;
    o.keyPath = tls->keyPath;
    o.tlsVersions = tls->versions;
  }
  return o;
}

Result<ODBCOptions> ODBCOptionsFor(const ConnectionString& cs) {
  // The address items and the extra parameters are key=value items joined by
  // semicolons; the user and password come from the settings themselves, so
  // that a semicolon in a password cannot add items.
  std::string items = cs.address + cs.extra;
  std::string server;
  std::string port;
  std::vector<std::string> attrs;
  bool encrypt = cs.secure;
  // The database-level string bounds connecting with "dial timeout=30".
  unsigned dialTimeout = cs.database.empty() ? 0 : 30;
  std::size_t start = 0;
  while (start <= items.size()) {
    std::size_t end = items.find(';', start);
    std::string_view item = std::string_view(items).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? items.size() + 1 : end + 1;
    std::size_t eq = item.find('=');
    if (Trim(item).empty()) continue;
    if (eq == std::string_view::npos) {
      return ErrorT::Plain(fmt::format("connection setting \"{}\" has no value", Trim(item)));
    }
    std::string key = ToLower(Trim(item.substr(0, eq)));
    std::string value = Trim(item.substr(eq + 1));
    if (key == "server") {
      server = value;
    } else if (key == "port") {
      port = value;
    } else if (key == "encrypt") {
      std::string v = ToLower(value);
      encrypt = v == "true" || v == "yes" || v == "strict" || v == "mandatory";
    } else if (key == "dial timeout") {
      unsigned v = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || v > 100000) {
          return ErrorT::Plain(fmt::format("invalid dial timeout \"{}\"", value));
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      dialTimeout = v;
    } else if (key == "connection timeout") {
      // 0, the only value the strings carry, means no limit, as in ODBC.
    } else if (key == "packet size") {
      attrs.push_back("PacketSize=" + value);
    } else if (key == "app name") {
      auto v = ODBCValue(value);
      if (!v.ok()) return v.error();
      attrs.push_back("APP=" + *v);
    } else if (key == "workstation id") {
      auto v = ODBCValue(value);
      if (!v.ok()) return v.error();
      attrs.push_back("WSID=" + *v);
    } else {
      // Settings without a FreeTDS counterpart are left out rather than
      // passed to the driver manager, where an unknown key could name
      // another driver.
      clog::LogFields(clog::mod::kDatabase, clog::op::kInit)
          .Warnf("Database connection setting \"{}\" is not used with the ODBC driver", key);
    }
  }
  if (server.empty()) return ErrorT::Plain("no database server in the connection string");
  auto uid = ODBCValue(cs.user);
  if (!uid.ok()) return uid.error();
  auto pwd = ODBCValue(cs.password);
  if (!pwd.ok()) return pwd.error();
  ODBCOptions o;
  std::string out = "DRIVER={FreeTDS}";
  if (encrypt && !cs.caPath.empty()) {
    // The CA file reaches FreeTDS only through a freetds.conf section: the
    // server's address goes there with it, and the string names the section.
    FreeTDSServer section;
    std::size_t backslash = server.find('\\');
    section.host = server.substr(0, backslash);
    if (backslash != std::string::npos) section.instance = server.substr(backslash + 1);
    section.port = port;
    section.caFile = cs.caPath;
    auto text = FreeTDSServerSection(section);
    if (!text.ok()) return text.error();
    o.freetdsConf = std::move(*text);
    out += ";SERVERNAME={" + std::string(kFreeTDSSection) + "}";
  } else {
    auto serverValue = ODBCValue(server);
    if (!serverValue.ok()) return serverValue.error();
    out += ";SERVER=" + *serverValue;
    if (!port.empty()) out += ";PORT=" + port;
  }
  out += ";UID=" + *uid + ";PWD=" + *pwd;
  if (!cs.database.empty()) {
    auto db = ODBCValue(cs.database);
    if (!db.ok()) return db.error();
    out += ";DATABASE=" + *db;
  }
  // TDS 7.4 (SQL Server 2012 and later) carries NVARCHAR and encryption.
  out += ";TDS_Version=7.4;ClientCharset=UTF-8";
  if (encrypt) out += ";Encryption=require";
  for (const auto& a : attrs) out += ";" + a;
  o.connectionString = std::move(out);
  o.loginTimeoutSeconds = dialTimeout;
  return o;
}

Result<std::unique_ptr<Connector>> ConnectorFor(const ConnectionString& cs,
                                                const MySQLClientTLS* tls,
                                                std::chrono::seconds ioTimeout, bool causalReads) {
  if (cs.type == DatastoreMySQL) {
    auto options = MySQLOptionsFor(cs, tls);
    if (!options.ok()) return options.error();
    options->ioTimeoutSeconds = static_cast<unsigned>(ioTimeout.count());
    options->causalReads = causalReads;
    return NewMySQLConnector(std::move(*options));
  }
  auto odbc = ODBCOptionsFor(cs);
  if (!odbc.ok()) return odbc.error();
  return NewODBCConnector(std::move(*odbc));
}

}  // namespace tessaline::db
